#!/usr/bin/env bash
# Times `pendra add` as whole processes, each paired run by run (A B A B ...)
# with its floor on the same disk, in both journal modes (pendra_bench --pairs):
#   - with no live run, on a file of ROWS stored rows in QUEUES queues, against
#     a one-row insert by the sqlite3 shell on the same file     (target <= 2 x);
#   - with a live `pendra run` on an empty file, against a durable spool-file
#     write (write, fsync, rename, fsync of the folder: spool_write) (target <= 3 x).
# The tool is built in Release in build/bench-tool, the benchmarks in build/bench.
#   bash scripts/bench-tool.sh [ROWS QUEUES [RUNS]]   defaults 1000000 1000 5
# PENDRA_BENCH_JOURNAL=rollback|wal (default both).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}" sqlite3
PENDRA_BENCH_BUILD_ONLY=1 bash scripts/bench.sh
cmake -S . -B build/bench-tool -G Ninja -DCMAKE_BUILD_TYPE=Release -DPENDRA_BUILD_TOOL=ON -DPENDRA_BUILD_BENCH=OFF \
  -DPENDRA_BUILD_TESTS=OFF -DPENDRA_BUILD_EXAMPLES=OFF -DPENDRA_INSTALL=OFF >/dev/null
jobs=${PENDRA_BUILD_JOBS:-$(nproc)}; ((jobs > 8)) && jobs=8
cmake --build build/bench-tool -j "$jobs"
case ${PENDRA_BENCH_JOURNAL:-both} in
  rollback) modes=(rollback) ;;
  wal) modes=(wal) ;;
  *) modes=(rollback wal) ;;
esac
rows=${1:-1000000} queues=${2:-1000} runs=${3:-5}
dir=${PENDRA_BENCH_DIR:-$PWD/build/bench/files}/tool
bench=$PWD/build/bench/bench/pendra_bench
spool=$PWD/build/bench/bench/spool_write
tool=$PWD/build/bench-tool/tools/pendra/pendra
# Nothing listens there: a live run's attempt is refused at once, and the
# queue then waits an hour.
url=http://127.0.0.1:9/
run_pid=
cleanup() {
  if [[ -n $run_pid ]]; then kill "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
rm -rf "$dir"
mkdir -p "$dir/spool"
trap cleanup EXIT
# A row as the library writes it: an id shaped as the library's, the
# standard columns; a new one each run.
id="upper(printf('%s-%s-4%s-%s%s-%s', hex(randomblob(4)), hex(randomblob(2)), substr(hex(randomblob(2)), 2),"
id+=" substr('89AB', 1 + abs(random() % 4), 1), substr(hex(randomblob(2)), 2), hex(randomblob(6))))"
insert="INSERT INTO requests (id, queue, type, url, headers, body, allowedStatus, creationTime, status)"
insert+=" VALUES ($id, 'shell', 1, '$url', '{}', x'78', '200,201,204', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 0);"

"$bench" --child rows "$dir/rows.db" 600 "$rows" "$queues"
for mode in "${modes[@]}"; do
  db=$dir/$mode.db
  cp "$dir/rows.db" "$db"
  [[ $mode == wal ]] && sqlite3 -init /dev/null "$db" 'PRAGMA journal_mode=WAL;' >/dev/null
  "$bench" --child quiet "$dir" 30 >/dev/null
  echo
  echo "== $mode: pendra add with no live run on $rows rows in $queues queues (A)," \
    "against a one-row insert by the sqlite3 shell on the same file (B)"
  "$bench" --pairs "$runs" ratio:2 600 -- "$tool" --db "$db" add bench "$url" -d x \
    --vs sqlite3 -init /dev/null "$db" "$insert"
  echo "journal mode after the runs: $(sqlite3 -init /dev/null "$db" 'PRAGMA journal_mode;')"
  rm -f "$db" "$db-journal" "$db-wal" "$db-shm"

  live=$dir/live-$mode.db
  "$bench" --child empty "$live" 600 "$mode"
  "$tool" --db "$live" run --threads 4 --retry-delay 3600 >"$dir/run-$mode.log" 2>&1 &
  run_pid=$!
  for _ in $(seq 300); do [[ -S $live.sock ]] && break; sleep 0.1; done
  [[ -S $live.sock ]] || { echo "pendra run did not open $live.sock within 30 s" >&2; exit 1; }
  "$bench" --child quiet "$dir" 30 >/dev/null
  echo
  echo "== $mode: pendra add with a live run (A), against a durable spool-file write (B)"
  "$bench" --pairs "$runs" ratio:3 600 -- "$tool" --db "$live" add bench "$url" -d x --vs "$spool" "$dir/spool"
  kill "$run_pid"
  wait "$run_pid" || true
  run_pid=
  echo "journal mode after the runs: $(sqlite3 -init /dev/null "$live" 'PRAGMA journal_mode;')"
done
