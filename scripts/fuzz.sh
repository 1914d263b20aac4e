#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 (in build-fuzz) and runs
# each one for the given number of seconds (default 60), one after another.
#
#   scripts/fuzz.sh [seconds]
#
# Target <name> is fuzz/<name>_fuzzer.cc; it starts from its seed corpus
# fuzz/corpus/<name>/ (read only) plus what earlier runs found, kept in
# build-fuzz/corpus/<name>/, and uses the dictionary fuzz/dict/<name>.dict
# when there is one. A crashing input is saved under
# build-fuzz/artifacts/<name>/ and the full output in build-fuzz/<name>.log;
# replay one with build-fuzz/<name>_fuzzer <file>. Exits non-zero when any
# target crashed, leaked, timed out or failed one of its checks.
# Too long for scripts/test.sh; run it by hand or on a schedule.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds]   (a whole number above 0, default 60)" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${DAVORUV_FUZZ_BUILD:-build-fuzz}"

scripts/install-deps.sh
cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if symbolizer="$(command -v llvm-symbolizer-14)"; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi

failed=()
for source in fuzz/*_fuzzer.cc; do
  name="$(basename "$source" _fuzzer.cc)"
  seeds="fuzz/corpus/$name"
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/$name.log"
  if [ ! -d "$seeds" ]; then
    echo "fuzz.sh: $name has no seed corpus $seeds" >&2
    failed+=("$name")
    continue
  fi
  options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  if [ -f "fuzz/dict/$name.dict" ]; then options+=(-dict="fuzz/dict/$name.dict"); fi
  mkdir -p "$work" "$artifacts"
  echo "fuzz.sh: $name for ${seconds}s"
  result="ok"
  if ! "$build/${name}_fuzzer" "${options[@]}" "$work" "$seeds" >"$log" 2>&1; then
    result="FAILED"
    failed+=("$name")
    tail -n 60 "$log"
  fi
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  printf 'fuzz.sh: %-22s %-6s %s executions, corpus %s files\n' "$name" "$result" \
    "${executions:-?}" "$(find "$work" -type f | wc -l)"
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]} (inputs in $build/artifacts/, output in $build/<name>.log)" >&2
  exit 1
fi
echo "fuzz.sh: every target ran ${seconds}s without a finding"
