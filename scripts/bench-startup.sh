#!/usr/bin/env bash
# Times PNManagerAlloc over stored rows as whole processes with farm-bench:
# from the start of a process until every stored queue has had its first
# send, and its exit. Each run is paired with a process running COMMITS
# single commits on the same disk (farm-bench's A/B ratio). Every run opens
# the file the run before left: the rows it marked loaded go back to pending
# at open, as when a host restarts over its backlog.
#   bash scripts/bench-startup.sh [ROWS QUEUES BATCH COMMITS [RUNS]]
# defaults: 100000 200 100 200 5 (also: 1000000 1000 10 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
PENDRA_BENCH_BUILD_ONLY=1 bash scripts/bench.sh
rows=${1:-100000} queues=${2:-200} batch=${3:-100} commits=${4:-200} runs=${5:-5}
dir=${PENDRA_BENCH_DIR:-$PWD/build/bench/files}/startup
rm -rf "$dir"
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
bench=$PWD/build/bench/bench/pendra_bench
"$bench" --child rows "$dir/rows.db" 600 "$rows" "$queues"
farm-bench -n "$runs" --timeout 3600 --vs "$bench --child commits $dir 600 $commits" -- \
  "$bench" --child start "$dir/rows.db" 600 8 "$batch" "$queues"
