#!/usr/bin/env bash
# Installs the Debian packages the service, its tools and its tests need.
# Idempotent: packages already present are left alone. Run as root or via sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libjsoncpp-dev libmariadb-dev zlib1g-dev rapidjson-dev
  libcpp-httplib-dev
  # mariadb-server also makes the "mysql" account the test server runs as
  # (scripts/testdb.sh, with runuser from util-linux).
  mariadb-server mariadb-client util-linux
  curl procps
  # systemd-analyze checks the service's unit (verify, offline security).
  systemd
  # promtool checks the metrics output and the example alert rules; a
  # headless browser renders the status page.
  prometheus chromium
  dpkg-dev file
  clang-14 libclang-rt-14-dev llvm-14
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# The server package must not start a system instance of its own: the tests
# run a private server on a private socket.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
