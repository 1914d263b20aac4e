#!/usr/bin/env bash
# Builds the service and runs it in console mode from a program directory
# under ./run/ with a sample configuration. Ctrl-C stops it cleanly.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDAVORUV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target davoruv

prog="$root/run"
mkdir -p "$prog/config" "$prog/log"
cp build/davoruv "$prog/davoruv"
if [ ! -f "$prog/config/davoruv.ini" ]; then
  cp config/davoruv.ini.sample "$prog/config/davoruv.ini"
fi
echo "demo: program directory $prog; log file $prog/log/davoruv.log"
echo "demo: press Ctrl-C to stop"
exec "$prog/davoruv"
