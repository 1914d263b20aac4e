#!/usr/bin/env bash
# Runs every test on this machine: installs what is missing, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, starts a private MariaDB
# server, runs ctest, stops the server (also when tests fail).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${DAVORUV_TEST_BUILD:-build-asan}"

scripts/install-deps.sh
cmake -S . -B "$build" -DDAVORUV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)"

eval "$(scripts/testdb.sh start)"
trap 'scripts/testdb.sh stop "$DAVORUV_TESTDB_DIR"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
