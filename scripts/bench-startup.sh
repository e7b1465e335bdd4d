#!/usr/bin/env bash
# Times PNManagerAlloc over stored rows as whole processes: from the start of
# a process until every stored queue has had its first send, and its exit,
# paired run by run (A B A B ...) with a process making COMMITS single
# commits in the rollback journal on the same disk (pendra_bench --pairs).
# Each shape is written once, opened once by the library, copied for each
# journal mode (put in WAL by the sqlite3 shell for WAL), and every run opens
# the file the run before left, as a host restarting over its backlog does.
#   bash scripts/bench-startup.sh             the shapes of the targets:
#       100,000 rows in 200 queues, batchSize 100   <= 1 x 200 single commits
#       1,000,000 rows in 1,000 queues, batchSize 10 <= 0.2 s
#       100,000 rows in 10,000 queues, batchSize 16  <= 0.5 s
#   bash scripts/bench-startup.sh ROWS QUEUES BATCH COMMITS [RUNS]   one shape, against COMMITS
# PENDRA_BENCH_JOURNAL=rollback|wal (default both); 5 pairs a shape and mode.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/install-deps.sh sqlite3
PENDRA_BENCH_BUILD_ONLY=1 bash scripts/bench.sh
case ${PENDRA_BENCH_JOURNAL:-both} in
  rollback) modes=(rollback) ;;
  wal) modes=(wal) ;;
  *) modes=(rollback wal) ;;
esac
runs=5
if (($# >= 4)); then
  shapes=("$1 $2 $3 $4 ratio:1")
  runs=${5:-5}
else
  shapes=("100000 200 100 200 ratio:1" "1000000 1000 10 200 seconds:0.2" "100000 10000 16 200 seconds:0.5")
fi
dir=${PENDRA_BENCH_DIR:-$PWD/build/bench/files}/startup
rm -rf "$dir"
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
bench=$PWD/build/bench/bench/pendra_bench
for shape in "${shapes[@]}"; do
  read -r rows queues batch commits check <<<"$shape"
  rows_file=$dir/rows-$rows-$queues.db
  "$bench" --child rows "$rows_file" 600 "$rows" "$queues"
  for mode in "${modes[@]}"; do
    db=$dir/$mode.db
    rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
    cp "$rows_file" "$db"
    [[ $mode == wal ]] && sqlite3 -init /dev/null "$db" 'PRAGMA journal_mode=WAL;' >/dev/null
    # No writeback of the file just written inside the pairs.
    "$bench" --child quiet "$dir" 30 >/dev/null
    echo
    echo "== $mode: PNManagerAlloc over $rows rows in $queues queues, batchSize $batch, until every queue" \
      "has had its first send (A), against $commits rollback single commits (B)"
    "$bench" --pairs "$runs" "$check" 600 -- "$bench" --child start "$db" 600 8 "$batch" "$queues" \
      --vs "$bench" --child commits "$dir" 600 "$commits"
    echo "journal mode after the runs: $(sqlite3 -init /dev/null "$db" 'PRAGMA journal_mode;')"
  done
  rm -f "$rows_file"
done
