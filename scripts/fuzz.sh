#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) in
# build-fuzz/ and runs every one of them at the same time, each for the
# given number of seconds (default 60), starting from the seeds in
# tests/fuzz/seeds/<target>/. Fails when any target finds a crash, a leak,
# undefined behaviour or a time-out; the finding's input is left in
# build-fuzz/findings/<target>/ and its report in build-fuzz/logs/.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTARNMIN_FUZZ=ON -DTARNMIN_TESTS=OFF \
  -DTARNMIN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/seeds/*/; do targets+=("$(basename "$seeds")"); done
fi
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/logs
pids=()
for t in "${targets[@]}"; do
  # The corpus grows in a scratch copy; the seeds in the tree stay as they are.
  rm -rf "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  (cd "build-fuzz/findings/$t" &&
   ../../tests/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -max_len=65536 -print_final_stats=1 \
     ../../corpus/"$t" ../../../tests/fuzz/seeds/"$t" >../../logs/"$t".log 2>&1) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${targets[$i]}: no finding in ${seconds}s ($(grep -o 'stat::number_of_executed_units: [0-9]*' "build-fuzz/logs/${targets[$i]}.log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    failed=1
    echo "fuzz ${targets[$i]}: FINDING, see build-fuzz/logs/${targets[$i]}.log" >&2
    tail -n 40 "build-fuzz/logs/${targets[$i]}.log" >&2
  fi
done
exit $failed
