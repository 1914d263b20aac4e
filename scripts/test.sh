#!/usr/bin/env bash
# Runs every test on this machine: installs what is missing, builds the
# service with clang's thread-safety analysis (every finding an error),
# builds with AddressSanitizer and UndefinedBehaviorSanitizer, starts a
# private MariaDB server and runs ctest. Then builds the tests labelled
# "threads" (see davoruv_test in tests/CMakeLists.txt) with ThreadSanitizer
# in a second tree and runs them again there. Stops the server, also when tests fail.
#
# Fails when a test fails in either run, or when ThreadSanitizer reported
# anything at all: reports go to files (log_path), so a race inside a
# program that a test started (the service binary of tests/service) counts
# even when that test only looks at the program's log.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${DAVORUV_TEST_BUILD:-build-asan}"
tsan_build="${DAVORUV_TSAN_BUILD:-build-tsan}"
tsa_build="${DAVORUV_TSA_BUILD:-build-clang-tsa}"

scripts/install-deps.sh

# The lock rules written on the members (GUARDED_BY and friends) are checked
# by the compiler: the service and its libraries, built by clang.
cmake -S . -B "$tsa_build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DDAVORUV_TESTS=OFF -DDAVORUV_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
cmake --build "$tsa_build" -j"$(nproc)" --target davoruv

cmake -S . -B "$build" -DDAVORUV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)"

# A failed start must stop the run here, not leave the tests without a server.
db_env="$(scripts/testdb.sh start)"
eval "$db_env"
trap 'scripts/testdb.sh stop "$DAVORUV_TESTDB_DIR"' EXIT

status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 || status=1

# Only what the threaded tests need is built in the second tree.
cmake -S . -B "$tsan_build" -DDAVORUV_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$tsan_build" -j"$(nproc)" --target davoruv_threaded_tests

reports="$root/$tsan_build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir "$tsan_build" -L threads --no-tests=error --output-on-failure -j2 \
    --timeout 600 || status=1
if compgen -G "$reports/tsan.*" >/dev/null; then
  echo "test.sh: ThreadSanitizer reports (also in $reports):"
  cat "$reports"/tsan.*
  status=1
fi

exit "$status"
