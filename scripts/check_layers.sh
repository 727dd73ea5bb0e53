#!/usr/bin/env bash
# The core's folders include one another in one direction only: each may include the folders
# listed after it and no other, so no folder ever depends on one above it.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]=""
  [image]="base"
  [settings]="base"
  [transfer]="base image"
  [pack]="base image"
  [operations]="base image pack settings transfer"
  [form]="base image operations settings transfer"
)
failed=0
for folder in "${!allowed[@]}"; do
  while IFS= read -r line; do
    file=${line%%:*}
    used=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"${line#*:}")
    [ "$used" = "$folder" ] && continue
    [ -z "${allowed[$used]+x}" ] && continue  # not a core folder (cli, skin...)
    if [[ " ${allowed[$folder]} " != *" $used "* ]]; then
      echo "layers: $file includes $used/, above $folder/" >&2
      failed=1
    fi
  done < <(grep -rnE '^#include "[a-z]+/' "src/$folder" | sed -E 's/^([^:]+):[0-9]+:/\1:/')
done
exit $failed
