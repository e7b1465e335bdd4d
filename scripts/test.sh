#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, two at a time, builds the
# library with clang's lock checks, then builds and runs the whole test suite
# twice: under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer. Exits non-zero on any failure; the last line is its own
# count over both runs, "N passed, N failed, N skipped" (ctest's "100% tests
# passed" counts a skipped test as passed).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"

jobs=$(nproc)
status=0

# ---- fuzzing: every target the fuzz project builds (its fuzz_targets.txt
# lists "target seed-folder"), two at a time, each for PENDRA_FUZZ_SECONDS
# (25 by default). New inputs go to the build folder; the checked-in seeds
# stay as they are. A finding fails the command and keeps its input. Each
# target's executions come from libFuzzer's final statistics.
fuzz=build/fuzz
fuzz_seconds=${PENDRA_FUZZ_SECONDS:-25}
cmake -S fuzz -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$fuzz" -j "$jobs"
mapfile -t fuzz_targets <"$fuzz/fuzz_targets.txt"
echo "== fuzzing ${#fuzz_targets[@]} targets for $fuzz_seconds s each, two at a time"
fuzz_started=$SECONDS
fuzz_one() {
  local target=$1 seeds=fuzz/corpus/$2
  local log="$fuzz/logs/$target.log" runs verdict
  mkdir -p "$fuzz/corpus/$target" "$fuzz/artifacts"
  if "$fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$fuzz/artifacts/$target-" "$fuzz/corpus/$target" "$seeds" >"$log" 2>&1; then
    verdict=ok
  else
    tail -n 40 "$log"
    verdict="FAILED (input in $fuzz/artifacts/, log $log)"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  printf 'fuzz %-32s %12s executions in %s s: %s\n' "$target" "${runs:-?}" "$fuzz_seconds" "$verdict"
  [ "$verdict" = ok ]
}
mkdir -p "$fuzz/logs"
fuzz_pids=()
for line in "${fuzz_targets[@]}"; do
  if [ "${#fuzz_pids[@]}" -ge 2 ]; then
    wait "${fuzz_pids[0]}" || status=1
    fuzz_pids=("${fuzz_pids[@]:1}")
  fi
  read -r target seeds <<<"$line"
  fuzz_one "$target" "$seeds" &
  fuzz_pids+=($!)
done
for pid in "${fuzz_pids[@]}"; do wait "$pid" || status=1; done
echo "== fuzzing took $((SECONDS - fuzz_started)) s"
# ---- end of fuzzing

# ---- packaging: the C host built against the installed package ----
bash scripts/check-package.sh || status=1
# ---- end of packaging ----

# The library once with clang, whose thread-safety analysis checks that every
# guarded member is used under its lock.
echo "== lock annotations checked by clang"
cmake -S . -B build/thread-safety -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_COMPILER=clang-14 -DPENDRA_WERROR=ON -DPENDRA_BUILD_TESTS=OFF -DPENDRA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/thread-safety -j "$jobs" --target pendra || status=1

for sanitizer in address thread; do
  dir=build/test-$sanitizer
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPENDRA_SANITIZER=$sanitizer -DPENDRA_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests under $sanitizer sanitizer"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee ctest.log) || status=1
done

# ctest ends with "N% tests passed, F tests failed out of T" and lists each
# skipped test as "... (Skipped)" under "The following tests did not run".
total=0 failed=0 skipped=0
for sanitizer in address thread; do
  log=build/test-$sanitizer/ctest.log
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -1)
  if [ -z "$counts" ]; then
    echo "pendra: no summary of ctest in $log" >&2
    status=1
    continue
  fi
  read -r run_failed run_total <<<"$counts"
  total=$((total + run_total))
  failed=$((failed + run_failed))
  skipped=$((skipped + $(grep -c '(Skipped)$' "$log" || true)))
done
echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit $status
