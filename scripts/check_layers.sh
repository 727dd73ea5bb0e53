#!/usr/bin/env bash
# What each folder of src/ may include besides its own files; anything else is refused: a folder
# above it, a folder this list does not know, a path that climbs ("../"), and any file in a folder
# without a rule. So no folder depends on one above it, and a new folder or a new kind of
# include needs a line here first.
set -euo pipefail
cd "$(dirname "$0")/.."

# "window" is the files at the top of src/ (the window's entry, TForm1, its start arguments). A
# name ending in "/" is a folder of src/; one without is a file at the top of src/ (Version.h is
# generated there).
declare -A allowed=(
  [base]=""
  [image]="base/"
  [settings]="base/"
  [transfer]="base/ image/"
  [pack]="base/ image/"
  [operations]="base/ image/ pack/ settings/ transfer/"
  [form]="base/ image/ operations/ settings/ transfer/"
  [cli]="base/ image/ operations/ pack/ settings/ transfer/ Version.h"
  [skin]="base/"
  [window]="base/ image/ operations/ pack/ settings/ transfer/ form/ skin/ Version.h"
)

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"]'

# Sets name to the project's name for what an include names ("image/", "Unit1.h"), or to nothing
# for a system header. Quoted includes are always the project's; <...> ones when they name
# something of src/.
project_name() {
  local quote=$1 target=$2 first
  name=
  if [[ /$target/ == */../* ]]; then
    name=$target  # a way around the rules, whatever it starts with
  elif [[ $target == */* ]]; then
    first=${target%%/*}
    if [ "$quote" = '"' ] || [ -d "src/$first" ]; then name="$first/"; fi
  elif [ "$quote" = '"' ] || [ -e "src/$target" ] || [ "$target" = Version.h ]; then
    name=$target
  fi
}

failed=0
refuse() {
  echo "layers: $*" >&2
  failed=1
}

sources=(--include='*.cpp' --include='*.h' --include='*.hpp' --include='*.cc' --include='*.inc')
folder_of() {
  local relative=${1#src/}
  folder=window
  [[ $relative == */* ]] && folder=${relative%%/*}
  return 0
}

while IFS= read -r file; do
  folder_of "$file"
  [ -n "${allowed[$folder]+x}" ] ||
    refuse "$file lies in $folder/, which has no rule in scripts/check_layers.sh"
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \
  -o -name '*.inc' \) | sort)

while IFS= read -r line; do
  file=${line%%:*}
  line=${line#*:}
  number=${line%%:*}
  text=${line#*:}
  folder_of "$file"
  [ -n "${allowed[$folder]+x}" ] || continue
  [[ $text =~ $include ]] || continue
  quote=${BASH_REMATCH[1]}
  target=${BASH_REMATCH[2]}
  project_name "$quote" "$target"
  [ -z "$name" ] && continue
  # Its own files: those of its folder, or for the window the other files at the top of src/.
  [ "$name" = "$folder/" ] && continue
  [ "$folder" = window ] && [[ $name != */ ]] && [ -f "src/$name" ] && continue
  if [[ " ${allowed[$folder]} " != *" $name "* ]]; then
    rule=${allowed[$folder]:-nothing but its own files}
    close='"'
    [ "$quote" = '<' ] && close='>'
    refuse "$file:$number includes $quote$target$close; $folder may include $rule"
  fi
done < <(grep -rnE "$include" "${sources[@]}" src | sort -t: -k1,1 -k2,2n)
exit $failed
