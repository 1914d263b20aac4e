#!/usr/bin/env bash
# Runs the benchmarks: installs what is missing, builds a Release tree
# (build-bench, or DAVORUV_BENCH_BUILD; no sanitizers), starts a private
# MariaDB server, runs the benchmark programs and prints their tables.
# Stops the server at the end, also when a benchmark fails. The tables are
# also kept in <build>/bench-results.txt.
#
#   scripts/bench.sh [fast] [cycles] [ingest] [memory] [parser] [readers]
#                    [readers-big] [write] [page]
#                                             default: all but readers-big
#
# The database server runs with its default durability, a log flush at
# every commit (innodb_flush_log_at_trx_commit=1), as in production: the
# write figures depend on it.
#   fast    FAST MODE for quick runs: the server flushes its log about once
#           a second instead (=2, as the tests run it). The write figures
#           are then not production's; the tables say so.
#
#   cycles  node and domain cycle, 1000 nodes x 20 hosts, four node
#           behaviours (prompt, 100 ms delay, 5% silent, 5% refusing), each
#           with max_requests_in_flight 256 and 1 and their ratio; the
#           one-at-a-time figures of the slow cases come from a 100-node
#           subset, scaled and marked (about 6 minutes)
#   ingest  one node's proxy list of 10,000 hosts: entries per second of
#           each part, and the peak memory of one list (under a minute)
#   memory  resident size of the jobs' state for 1000 nodes x 1000 hosts and
#           bytes per stored host entry (about a minute)
#   parser  the proxy-list readers side by side on one 10,000-host answer
#   readers domain cycle of 1000 nodes x 1000 hosts with one answer reader
#           and with one per core, idle and with one core kept busy; one
#           heavy node (48 MiB realtime, 40 MiB proxy list) among 60 healthy
#           ones: who answered and the peak memory (a few minutes)
#   readers-big  2000 nodes x 5000 hosts (ten million entries per cycle),
#           one idle cycle per setting: cycle time and peak memory, or where
#           this machine gives out (bounded by DAVORUV_BENCH_BIG_LIMIT_S,
#           default 900 s)
#   write   rows per second for 10,000 node rows and 100,000 domain rows
#           (in transactions, pipelined, multi-row) and the snapshot flush of
#           200,000 and 1,000,000 pairs, each beside one autocommit per row
#           in the same run, and the queue's bytes per waiting pair (about
#           15 minutes at the default durability)
#   page    the status listener's answers for 10,000 nodes and a day of
#           history (1,440 points), beside the /metrics text (seconds)
#
# Each program is bounded: a fixed number of repetitions per case, cut short
# by a time budget per case (at least one repetition always runs). Options
# for the programs themselves (see the top of bench/*.cc) go in
# DAVORUV_BENCH_CYCLES_ARGS, DAVORUV_BENCH_INGEST_ARGS,
# DAVORUV_BENCH_MEMORY_ARGS, DAVORUV_BENCH_PARSER_ARGS,
# DAVORUV_BENCH_READERS_ARGS, DAVORUV_BENCH_WRITE_ARGS and
# DAVORUV_BENCH_PAGE_ARGS, e.g.
# DAVORUV_BENCH_CYCLES_ARGS="--subset 0" measures every one-at-a-time figure
# on all nodes (about 12 minutes more).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${DAVORUV_BENCH_BUILD:-build-bench}"

durable=1
which=()
for w in "$@"; do
  case "$w" in
  fast) durable=0 ;;
  cycles | ingest | memory | parser | readers | readers-big | write | page) which+=("$w") ;;
  *)
    echo "usage: $0 [fast] [cycles] [ingest] [memory] [parser] [readers] [readers-big] [write] [page]" >&2
    exit 2
    ;;
  esac
done
if [ "${#which[@]}" -eq 0 ]; then which=(cycles ingest memory parser readers write page); fi
if [ "$durable" = 0 ]; then
  echo "bench: FAST MODE: the database flushes its log once a second, not at every commit" >&2
fi

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDAVORUV_SANITIZE=OFF \
  -DDAVORUV_TESTS=ON -DDAVORUV_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target davoruv_benchmarks

# The server picks a free port just before it binds, so a server starting
# at the same moment (another test run) can take it: try a few times, each
# in a directory of our own that stop removes again.
db_env=""
for attempt in 1 2 3; do
  db_dir="$(mktemp -d /tmp/davoruv-testdb.XXXXXX)"
  if db_env="$(DAVORUV_TESTDB_DURABLE=$durable scripts/testdb.sh start "$db_dir")"; then break; fi
  scripts/testdb.sh stop "$db_dir"
  rm -rf "$db_dir"
  db_env=""
  echo "bench: the database server did not start (attempt $attempt)" >&2
  sleep 2
done
if [ -z "$db_env" ]; then exit 1; fi
eval "$db_env"
trap 'scripts/testdb.sh stop "$DAVORUV_TESTDB_DIR"' EXIT

results="$build/bench-results.txt"
: >"$results"
for w in "${which[@]}"; do
  case "$w" in
  cycles) args="${DAVORUV_BENCH_CYCLES_ARGS:-}"; program=cycle_bench ;;
  ingest) args="${DAVORUV_BENCH_INGEST_ARGS:-}"; program=ingest_bench ;;
  memory) args="${DAVORUV_BENCH_MEMORY_ARGS:-}"; program=memory_bench ;;
  parser) args="${DAVORUV_BENCH_PARSER_ARGS:-}"; program=parser_bench ;;
  write) args="${DAVORUV_BENCH_WRITE_ARGS:-}"; program=write_bench ;;
  readers) args="${DAVORUV_BENCH_READERS_ARGS:-}"; program=readers_bench ;;
  page) args="${DAVORUV_BENCH_PAGE_ARGS:-}"; program=page_bench ;;
  readers-big)
    args="--nodes 2000 --hosts 5000 --reps 1 --busy 0 --cases cycle"
    program=readers_bench
    ;;
  esac
  echo "== $program $args" | tee -a "$results"
  started=$SECONDS
  if [ "$w" = readers-big ]; then
    # Bounded, and a run the machine cannot finish is a result, not a failure.
    # shellcheck disable=SC2086 # the options are words on purpose
    timeout "${DAVORUV_BENCH_BIG_LIMIT_S:-900}" "$build/bench/$program" $args |
      tee -a "$results" ||
      echo "($program ended with status ${PIPESTATUS[0]}: where this machine gives out)" |
      tee -a "$results"
  else
    # shellcheck disable=SC2086 # the options are words on purpose
    "$build/bench/$program" $args | tee -a "$results"
  fi
  echo "($program took $((SECONDS - started)) s)" | tee -a "$results"
  echo | tee -a "$results"
done
