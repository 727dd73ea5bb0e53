#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs every test: the normal build, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the suite without the window
# under ThreadSanitizer, and short fuzz runs.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the normal build's tests only
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/deps.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# In CI, warnings are errors.
preset=default
[ -n "${CI:-}" ] && preset=ci

echo "== formatting =="
# One style for every source file; clang-format's own report names each file and line.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "== core layers =="
scripts/check_layers.sh

echo "== layout font =="
# The window's texts are measured for Liberation Sans; another font runs wider and the window
# tests that check label widths fail. Say so before they run.
layout_font="Liberation Sans"
resolved=$(fc-match -f '%{family}' "$layout_font" 2>/dev/null || true)
if [[ ",$resolved," == *",$layout_font,"* ]]; then
  echo "$layout_font resolves."
else
  echo "WARNING: the layout font \"$layout_font\" does not resolve (fc-match gives \"${resolved:-nothing}\")." >&2
  echo "WARNING: the window falls back to a wider font; window tests on label widths will fail." >&2
  echo "WARNING: install fonts-liberation2 (scripts/deps.sh does) and run fc-cache." >&2
fi

echo "== normal build =="
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"

echo "== install check =="
scripts/check_install.sh build

[ $quick -eq 1 ] && exit 0

echo "== sanitized build (address, undefined) =="
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

echo "== sanitized build (thread) =="
# Every test but the window's: Qt is not built with ThreadSanitizer, and the window's thread
# runs no workers of ours. A data race fails its test as a leak does. The image past 4 GiB is
# left out: compressing it takes over two minutes under the sanitizer, and the container tests
# that run share every path with it.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --preset tsan -j "$jobs" -E '^ContainerWriter\.ImagesPastFourGibibytesKeepTheirOffsets$'


if [ -x scripts/fuzz.sh ]; then
  echo "== short fuzz runs =="
  scripts/fuzz.sh short
fi
