#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang) and runs them.
#   scripts/fuzz.sh short            a fixed number of runs per target, from the seed corpora
#                                    (what the test command runs; same result on any machine)
#   scripts/fuzz.sh long [SECONDS]   SECONDS per target (default 600), keeping what it learns in
#                                    the build folder's fuzz-corpus/ for the next long run
#   scripts/fuzz.sh seeds            writes tests/fuzz/corpus/ again from the image writer
# XP_FUZZ_BUILD=DIR builds in DIR instead of the preset's build-fuzz/.
# A crash, a sanitizer report, a leak or an input taking over 30 s fails the run; the input is
# kept in the build folder's fuzz-artifacts/ (replay: build-fuzz/bin/TARGET FILE).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-short}
build=${XP_FUZZ_BUILD:-build-fuzz}

# Runs per target in short mode, and the longest input each target gets. The image inputs must
# hold a few directory tables; the reply inputs must reach past one over-long line (16384); the
# settings inputs past one read of the reader (4096); the datafile inputs hold a few games.
targets=(fuzz_image_scan fuzz_image_extract fuzz_xbe_title fuzz_ftp_reply fuzz_settings_file
         fuzz_container_cci fuzz_container_cso fuzz_container_zso fuzz_datafile)
declare -A runs=([fuzz_image_scan]=30000 [fuzz_image_extract]=8000 [fuzz_xbe_title]=20000 [fuzz_ftp_reply]=50000
                 [fuzz_settings_file]=15000 [fuzz_container_cci]=200000 [fuzz_container_cso]=80000
                 [fuzz_container_zso]=70000 [fuzz_datafile]=20000)
# The compressed images' inputs must hold a header, an index and some blocks of a small image.
declare -A max_len=([fuzz_image_scan]=32768 [fuzz_image_extract]=32768 [fuzz_xbe_title]=4096 [fuzz_ftp_reply]=40000
                    [fuzz_settings_file]=9000 [fuzz_container_cci]=16384 [fuzz_container_cso]=16384
                    [fuzz_container_zso]=24576 [fuzz_datafile]=4096)
# The extraction starts from the same images as the scan.
declare -A seeds_of=([fuzz_image_extract]=fuzz_image_scan)

case "$mode" in
  short|long|seeds) ;;
  *) echo "usage: $0 short | long [SECONDS] | seeds" >&2; exit 2 ;;
esac

if [ "$build" = build-fuzz ]; then
  cmake --preset fuzz >/dev/null
else
  cmake --preset fuzz -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" fuzz_make_corpus

if [ "$mode" = seeds ]; then
  "$build/bin/fuzz_make_corpus" tests/fuzz/corpus
  echo "seed corpora written to tests/fuzz/corpus/"
  exit 0
fi

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in "${targets[@]}"; do
  seeds="tests/fuzz/corpus/${seeds_of[$t]:-$t}"
  if [ "$mode" = short ]; then
    # A fresh working corpus each time, so every short run does the same work.
    work="$build/fuzz-work/$t"
    rm -rf "$work"
    limit=(-runs="${runs[$t]}" -seed=1)
  else
    work="$build/fuzz-corpus/$t"
    limit=(-max_total_time="${2:-600}")
  fi
  mkdir -p "$work"
  # The targets keep their scratch files below TMPDIR; libFuzzer may end without cleaning up.
  scratch="$build/fuzz-tmp"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  echo "== $t (${limit[*]})"
  if ! TMPDIR="$PWD/$scratch" "$build/bin/$t" "${limit[@]}" -max_len="${max_len[$t]}" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" "$seeds" \
      >"$build/fuzz-$t.log" 2>&1; then
    status=1
    echo "FAILED: $t (log: $build/fuzz-$t.log)"
    grep -E "ERROR|SUMMARY|Test unit written" "$build/fuzz-$t.log" || tail -20 "$build/fuzz-$t.log"
  else
    grep -E "^Done|stat::number_of_executed_units|DONE" "$build/fuzz-$t.log" | tail -2
  fi
done
exit $status
