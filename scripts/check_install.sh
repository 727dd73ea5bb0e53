#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what an installed copy needs: both programs
# in bin/ and runnable, a valid menu entry, the icons, the manual pages, and completions that
# offer every option the programs' own --help lists.
#   scripts/check_install.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

failures=0
fail() {
  echo "install check: $*" >&2
  failures=$((failures + 1))
}
need() {
  [ -s "$prefix/$1" ] || fail "missing $1"
}

need bin/xisopelta
need bin/xisopelta-cli
need share/applications/xisopelta.desktop
need share/icons/hicolor/scalable/apps/xisopelta.svg
for size in 16 22 24 32 48 64 128 256; do
  png=share/icons/hicolor/${size}x${size}/apps/xisopelta.png
  need "$png"
  if [ -s "$prefix/$png" ]; then
    file "$prefix/$png" | grep -q "PNG image data, $size x $size" || fail "$png is not $size x $size"
  fi
done
need share/man/man1/xisopelta-cli.1.gz
need share/man/man1/xisopelta.1.gz
need share/bash-completion/completions/xisopelta-cli
need share/zsh/vendor-completions/_xisopelta-cli
need share/mime/packages/xisopelta.xml

desktop-file-validate "$prefix/share/applications/xisopelta.desktop" || fail "the .desktop file is not valid"
grep -q '^MimeType=.*application/x-iso9660-image;' "$prefix/share/applications/xisopelta.desktop" ||
  fail "the .desktop file does not offer the program for disc images"

# Compressed images: the types our package defines (CCI, ZSO) and CSO's, which the shared
# database has, are offered; in a scratch database beside the shared one, each kind of file is
# told by its name and first bytes (a .cci without "CCIM" stays a Nintendo 3DS ROM).
mime_types="application/x-cci application/x-compressed-iso application/x-zso"
for type in $mime_types; do
  grep -q "^MimeType=.*$type;" "$prefix/share/applications/xisopelta.desktop" ||
    fail "the .desktop file does not offer the program for $type"
done
if command -v update-mime-database >/dev/null; then
  mime="$prefix/mime-check/share/mime"
  mkdir -p "$mime/packages" "$prefix/mime-check/files"
  cp /usr/share/mime/packages/freedesktop.org.xml "$mime/packages/" 2>/dev/null || true
  cp "$prefix/share/mime/packages/xisopelta.xml" "$mime/packages/"
  update-mime-database "$mime" >/dev/null 2>&1 || true
  for glob in 'application/x-cci:*.cci' 'application/x-zso:*.zso'; do
    grep -qF ":$glob" "$mime/globs2" 2>/dev/null ||
      fail "share/mime/packages/xisopelta.xml does not define $glob"
  done
  if command -v gio >/dev/null && [ -f "$mime/packages/freedesktop.org.xml" ]; then
    files="$prefix/mime-check/files"
    for kind in cci:CCIM:application/x-cci cso:CISO:application/x-compressed-iso zso:ZISO:application/x-zso; do
      IFS=: read -r ext magic type <<<"$kind"
      { printf '%s' "$magic"; head -c 2044 /dev/zero; } >"$files/game.$ext"
      found=$(XDG_DATA_DIRS="$prefix/mime-check/share" XDG_DATA_HOME="$prefix/none" \
        gio info -a standard::content-type "$files/game.$ext" 2>/dev/null | sed -n 's/^ *standard::content-type: //p')
      [ "$found" = "$type" ] || fail "a .$ext file starting with $magic is '$found', not $type"
    done
    head -c 2048 /dev/zero >"$files/rom.cci"
    found=$(XDG_DATA_DIRS="$prefix/mime-check/share" XDG_DATA_HOME="$prefix/none" \
      gio info -a standard::content-type "$files/rom.cci" 2>/dev/null | sed -n 's/^ *standard::content-type: //p')
    [ "$found" != application/x-cci ] || fail "a .cci file without CCIM is taken for an Xbox image"
  fi
fi

# Both programs run from the prefix and agree on the version; the window needs no display for it.
version=$(sed -n 's/^set(XP_VERSION "${PROJECT_VERSION}\(.*\)")$/\1/p' CMakeLists.txt)
version="$(sed -n 's/^project(xisopelta VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)$version"
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/xisopelta" --version)" = "xisopelta $version" ] ||
  fail "xisopelta --version does not print $version"
[ "$("$prefix/bin/xisopelta-cli" --version)" = "xisopelta-cli $version" ] ||
  fail "xisopelta-cli --version does not print $version"

cli="$prefix/bin/xisopelta-cli"
# The (sub)commands, as the program's own --help lists them, so that a new one is checked too.
subcommands_of() {
  "$cli" "$@" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p'
}
options_of() {
  "$cli" "$@" --help | sed -n '/^Options:/,/^$/p' | grep -oE -- '(^|[ ,])--?[A-Za-z][A-Za-z-]*' | tr -d ' ,'
}
commands=$(subcommands_of)
[ -n "$commands" ] || fail "xisopelta-cli --help lists no subcommands"
entries=()
for command in $commands; do
  entries+=("$command")
  for sub in $(subcommands_of "$command"); do entries+=("$command $sub"); done
done

# The manual page reads as one and documents every subcommand.
man_text=$(MANWIDTH=200 man -l "$prefix/share/man/man1/xisopelta-cli.1.gz" 2>/dev/null) ||
  fail "the manual page of xisopelta-cli does not format"
for entry in "${entries[@]}"; do
  grep -q "xisopelta-cli $entry" <<<"$man_text" || fail "the manual page lacks 'xisopelta-cli $entry'"
done
grep -q "$version" <<<"$man_text" || fail "the manual page does not name version $version"
# help2man puts the --help's first line under DESCRIPTION too; the page says it once, in NAME.
for page in xisopelta-cli xisopelta; do
  text=$(MANWIDTH=200 man -l "$prefix/share/man/man1/$page.1.gz" 2>/dev/null || true)
  name_line=$(sed -n '/^NAME/{n;s/^ *[^ ]* - //p;q}' <<<"$text")
  [ -n "$name_line" ] || fail "the manual page of $page has no NAME line"
  [ "$(grep -cF "$name_line" <<<"$text")" -eq 1 ] ||
    fail "the manual page of $page says its description line more than once"
done

# Both completions offer every command, and for each (sub)command every option of its --help.
bash_file="$prefix/share/bash-completion/completions/xisopelta-cli"
zsh_file="$prefix/share/zsh/vendor-completions/_xisopelta-cli"
bash -n "$bash_file" || fail "the bash completion does not parse"
if command -v zsh >/dev/null; then zsh -n "$zsh_file" || fail "the zsh completion does not parse"; fi
# The zsh completion's branch for a command: from its case label (alone or in a|b) to ";;".
zsh_branch() {
  awk -v c="$1" '
    !inside && $0 ~ "^ *([a-z|]+\\|)?" c "(\\|[a-z|]+)?\\)" { inside = 1 }
    inside { print }
    inside && /;;/ { exit }' "$zsh_file"
}
for command in $commands; do
  grep -qE "['\"]$command:" "$zsh_file" || fail "the zsh completion does not offer '$command'"
  branch=$(zsh_branch "$command")
  [ -n "$branch" ] || fail "the zsh completion has no branch for '$command'"
  for option in $(options_of "$command"); do
    [ "$(subcommands_of "$command")" ] && break  # its options are checked below, per subcommand
    grep -qe "$option\b" <<<"$branch" || fail "the zsh completion lacks '$command $option'"
  done
done
for entry in "" "${entries[@]}"; do
  [[ -z $entry || $entry == *" "* ]] || continue  # the program's own options, and subcommands'
  # shellcheck disable=SC2086
  for option in $(options_of $entry); do
    grep -qe "$option\b" "$zsh_file" || fail "the zsh completion lacks '$entry $option'"
  done
done

# The bash completion works: it offers the commands, and every option of the command typed.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  complete_words() {
    bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _xisopelta_cli; printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_file" "$@"
  }
  [ "$(complete_words xisopelta-cli "" | sort | tr '\n' ' ')" = "$(sort <<<"$commands" | tr '\n' ' ')" ] ||
    fail "bash completion of 'xisopelta-cli' is not the commands of --help"
  [ "$(complete_words xisopelta-cli u | tr '\n' ' ')" = "upload " ] ||
    fail "bash completion of 'xisopelta-cli u' is not 'upload'"
  [ "$(complete_words xisopelta-cli upload --pas | tr '\n' ' ')" = "--password-stdin --passive " ] ||
    fail "bash completion of 'upload --pas' is wrong"
  [ "$(complete_words xisopelta-cli settings s | tr '\n' ' ')" = "show set " ] ||
    fail "bash completion of 'settings s' is wrong"
  # Images plain and compressed, in any case, before other files.
  images="$prefix/complete-images"
  mkdir -p "$images"
  touch "$images/a.iso" "$images/b.cci" "$images/c.CSO" "$images/d.zso" "$images/notes.txt"
  [ "$(cd "$images" && complete_words xisopelta-cli info "" | sort | tr '\n' ' ')" = "a.iso b.cci c.CSO d.zso " ] ||
    fail "bash completion of 'info' does not offer the plain and compressed images"
  for entry in "" "${entries[@]}"; do
    # shellcheck disable=SC2086
    offered=$(complete_words xisopelta-cli $entry -)
    # shellcheck disable=SC2086
    for option in $(options_of $entry); do
      grep -qxe "$option" <<<"$offered" || fail "the bash completion lacks '$entry $option'"
    done
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "install check: $failures problem(s)" >&2
  exit 1
fi
echo "install check: all files in place, the .desktop file is valid"
