#!/usr/bin/env bash
# The layer check on a copy of the tree: it passes on the tree as it is, and fails on each
# include that no rule allows, naming the file and the include.
#   check_layers_test.sh SOURCE_FOLDER
set -euo pipefail
source=${1:?the source folder}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/scripts"
cp "$source/scripts/check_layers.sh" "$scratch/scripts/"
cp -r "$source/src" "$scratch/src"

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

if ! out=$("$scratch/scripts/check_layers.sh" 2>&1); then
  fail "the tree as it is: $out"
fi

# file planted | its include
cases=(
  'image/Planted.h|#include "cli/Json.h"'
  'base/Planted.h|#include "skin/Label.h"'
  'operations/Planted.h|#include "Unit1.h"'
  'image/Planted.h|#include <cli/Json.h>'
  'transfer/Planted.h|#include "image/../cli/Json.h"'
  'pack/Planted.h|#include "fmt/core.h"'
  'spare/Planted.h|#include "base/Error.h"'
)
for c in "${cases[@]}"; do
  file=src/${c%%|*}
  include=${c#*|}
  mkdir -p "$scratch/$(dirname "$file")"
  printf '#pragma once\n\n%s\n' "$include" >"$scratch/$file"
  if out=$("$scratch/scripts/check_layers.sh" 2>&1); then
    fail "$file with $include passed"
  elif [[ $out != *"$file"* ]]; then
    fail "$file with $include: the refusal does not name the file: $out"
  elif [[ $file != src/spare/* && $out != *"${include#*include }"* ]]; then
    fail "$file with $include: the refusal does not name the include: $out"
  fi
  rm "$scratch/$file"
  rmdir "$scratch/$(dirname "$file")" 2>/dev/null || true
done
exit $failed
