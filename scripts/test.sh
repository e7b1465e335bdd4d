#!/usr/bin/env bash
# Builds and runs the whole test suite twice: under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Exits non-zero on
# any failure; the last line is ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"

jobs=$(nproc)
status=0
for sanitizer in address thread; do
  dir=build/test-$sanitizer
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPENDRA_SANITIZER=$sanitizer >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests under $sanitizer sanitizer"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
done
exit $status
