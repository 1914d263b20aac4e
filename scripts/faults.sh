#!/usr/bin/env bash
# The fault-injection tests alone (tests/faults: hostile nodes, hostile text,
# the database stopped and started again, the real executable stopped in the
# middle of its cycles), under AddressSanitizer and UndefinedBehaviorSanitizer
# in build-faults, against a private MariaDB server. They also run as part of
# scripts/test.sh; this is the quick way to repeat them. Bounded: every test
# has its ctest time-out; the whole run takes about two minutes.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${DAVORUV_FAULTS_BUILD:-build-faults}"

cmake -S . -B "$build" -DDAVORUV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)" --target davoruv node_faults_test process_faults_test

db_env="$(scripts/testdb.sh start)"  # a failed start stops here
eval "$db_env"
trap 'scripts/testdb.sh stop "$DAVORUV_TESTDB_DIR"' EXIT

ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$build" -R '^(NodeFaults|HostileText|DbOutage|SnapshotStop|ProcessFaults)Test\.' \
    --no-tests=error --output-on-failure -j2 --timeout 300
