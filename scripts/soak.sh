#!/usr/bin/env bash
# The soak run: 200 simulated nodes with 500 hosts each and a day of node
# (60 s) and domain (300 s) cycles on the simulated clock, against a private
# MariaDB server, in a Release build (build-soak). Prints resident memory,
# descriptors and threads every simulated hour and fails when they grow or a
# row is missing. Bounded: DAVORUV_SOAK_HOURS simulated hours (default 24)
# and a wall-clock limit of DAVORUV_SOAK_LIMIT seconds (default 10800).
#
#   scripts/soak.sh                      a simulated day
#   DAVORUV_SOAK_HOURS=3 scripts/soak.sh a quick check
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${DAVORUV_SOAK_BUILD:-build-soak}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDAVORUV_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target soak_test

db_env="$(scripts/testdb.sh start)"  # a failed start stops here
eval "$db_env"
trap 'scripts/testdb.sh stop "$DAVORUV_TESTDB_DIR"' EXIT

DAVORUV_SOAK=1 DAVORUV_SOAK_HOURS="${DAVORUV_SOAK_HOURS:-24}" \
  timeout "${DAVORUV_SOAK_LIMIT:-10800}" "$build/tests/faults/soak_test"
