#!/usr/bin/env bash
# Builds the library and the benchmarks in Release (build/bench) and runs
# the benchmark suite; bench/README.md lists the figures and the settings.
# Arguments go to the benchmark program (Google Benchmark's flags).
#   bash scripts/bench.sh                      quick figures, both journal modes, about 5 minutes
#   PENDRA_BENCH_FULL=1 bash scripts/bench.sh  and the figures over stored rows
#   PENDRA_BENCH_BUILD_ONLY=1 bash scripts/bench.sh  builds only
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPENDRA_BUILD_BENCH=ON \
  -DPENDRA_BUILD_TESTS=OFF -DPENDRA_BUILD_EXAMPLES=OFF -DPENDRA_BUILD_TOOL=OFF >/dev/null
# At most eight jobs, fewer on a shared machine: PENDRA_BUILD_JOBS=4.
jobs=${PENDRA_BUILD_JOBS:-$(nproc)}; ((jobs > 8)) && jobs=8
cmake --build build/bench -j "$jobs"
[[ ${PENDRA_BENCH_BUILD_ONLY:-0} == 1 ]] && exit 0
# The files go on the disk of the build folder unless told otherwise: a
# temporary directory in memory would make every floor meaningless.
export PENDRA_BENCH_DIR="${PENDRA_BENCH_DIR:-$PWD/build/bench/files}"
./build/bench/bench/pendra_bench "$@"
