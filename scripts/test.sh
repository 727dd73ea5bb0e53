#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs every test: the normal build, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and short fuzz runs.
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

if [ -x scripts/fuzz.sh ]; then
  echo "== short fuzz runs =="
  scripts/fuzz.sh short
fi
