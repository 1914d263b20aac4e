#!/usr/bin/env bash
# Builds the Debian package of the service from a release build in
# build-deb/ (or $DAVORUV_PACKAGE_BUILD) and prints the path of the .deb.
# Install it with: apt install ./build-deb/davoruv_<version>_<arch>.deb
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${DAVORUV_PACKAGE_BUILD:-build-deb}"

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDAVORUV_SANITIZE=OFF -DDAVORUV_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target davoruv davoruv_unit
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
ls "$root/$build"/davoruv_*.deb
