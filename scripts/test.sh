#!/usr/bin/env bash
# Fuzzes the serialized error reader for 30 seconds, builds the library with
# clang's lock checks, then builds and runs the whole test suite twice: under
# AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer. Exits non-zero on any failure; the last line is ctest's
# summary.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"

jobs=$(nproc)
status=0

# New inputs go to the build folder; the checked-in seeds stay as they are.
fuzz=build/fuzz
cmake -S fuzz -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$fuzz" -j "$jobs"
mkdir -p "$fuzz/corpus"
echo "== fuzzing the serialized error reader for 30 s"
if ! "$fuzz/parse_serialized_error_fuzzer" -max_total_time=30 -artifact_prefix="$fuzz/" \
    "$fuzz/corpus" fuzz/corpus/parse_serialized_error >"$fuzz/fuzz.log" 2>&1; then
  tail -n 40 "$fuzz/fuzz.log"
  echo "fuzzing found a fault: the input is saved in $fuzz/, the log in $fuzz/fuzz.log"
  status=1
fi

# The library once with clang, whose thread-safety analysis checks that every
# guarded member is used under its lock.
echo "== lock annotations checked by clang"
cmake -S . -B build/thread-safety -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_COMPILER=clang-14 -DPENDRA_BUILD_TESTS=OFF -DPENDRA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/thread-safety -j "$jobs" --target pendra || status=1

for sanitizer in address thread; do
  dir=build/test-$sanitizer
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPENDRA_SANITIZER=$sanitizer >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests under $sanitizer sanitizer"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
done
exit $status
