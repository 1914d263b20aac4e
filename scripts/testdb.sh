#!/usr/bin/env bash
# A throwaway MariaDB server for the tests and the demonstration.
#
#   scripts/testdb.sh start [dir [port]]  start a server with its data in dir
#                                   (default: a new temp folder), print the
#                                   environment to use it as shell exports
#   scripts/testdb.sh stop [dir [keep]]   stop exactly the server started
#                                   there; with "keep" the directory and its
#                                   data stay, for a later start
#
# The server listens on 127.0.0.1 at a free port (or at the given one, also
# from DAVORUV_TESTDB_PORT) and on a unix socket in dir. Starting again on a
# directory that holds data reuses that data: together with a fixed port
# this restarts a stopped server as it was (fault tests stop the database
# in the middle of a run and start it again).
# A user davoruv/davoruv with all rights is created; root has no password on
# the socket. The schema is loaded into the database davoruv.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cmd="${1:-}"
dir="${2:-${DAVORUV_TESTDB_DIR:-}}"
extra="${3:-}"

# Below the kernel's ephemeral range (32768 and up): a port there can be
# taken by an outgoing connection between this check and the server's bind.
find_free_port() {
  local port
  for port in $(seq 24306 24999); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

case "$cmd" in
start)
  if [ -z "$dir" ]; then dir="$(mktemp -d /tmp/davoruv-testdb.XXXXXX)"; fi
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  if [ -f "$dir/server.pid" ] && kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
    echo "testdb: a server already runs on $dir" >&2
    exit 1
  fi
  port="${extra:-${DAVORUV_TESTDB_PORT:-}}"
  if [ -z "$port" ]; then
    port="$(find_free_port)"
  elif (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "testdb: port $port is in use" >&2
    exit 1
  fi
  user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
      cat "$dir/install.log" >&2
      exit 1
    }
  fi
  mariadbd --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
    --bind-address=127.0.0.1 --port="$port" --socket="$dir/mysqld.sock" \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/mysqld.err" \
    --skip-name-resolve --innodb-buffer-pool-size=64M --max-connections=500 \
    --innodb-flush-log-at-trx-commit=2 >/dev/null 2>&1 &
  server_pid=$!
  echo "$server_pid" >"$dir/server.pid"
  for _ in $(seq 1 300); do
    if mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e 'select 1' >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "testdb: server failed to start:" >&2
      tail -n 30 "$dir/mysqld.err" >&2
      exit 1
    fi
    sleep 0.2
  done
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <<SQL
CREATE USER IF NOT EXISTS 'davoruv'@'127.0.0.1' IDENTIFIED BY 'davoruv';
CREATE USER IF NOT EXISTS 'davoruv'@'localhost' IDENTIFIED BY 'davoruv';
GRANT ALL PRIVILEGES ON *.* TO 'davoruv'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'davoruv'@'localhost' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS davoruv;
SQL
  if [ -f "$root/sql/schema.sql" ]; then
    mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot davoruv <"$root/sql/schema.sql"
  fi
  cat <<ENV
export DAVORUV_TESTDB_DIR='$dir'
export DAVORUV_TEST_DB_HOST=127.0.0.1
export DAVORUV_TEST_DB_PORT=$port
export DAVORUV_TEST_DB_USER=davoruv
export DAVORUV_TEST_DB_PASSWD=davoruv
export DAVORUV_TEST_DB_NAME=davoruv
export DAVORUV_TEST_DB_SOCKET='$dir/mysqld.sock'
ENV
  ;;
stop)
  if [ -z "$dir" ] || [ ! -f "$dir/server.pid" ]; then
    echo "testdb: nothing to stop" >&2
    exit 0
  fi
  pid="$(cat "$dir/server.pid")"
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
  fi
  rm -f "$dir/server.pid"
  if [ "$extra" != keep ]; then
    case "$dir" in /tmp/davoruv-testdb.*) rm -rf "$dir" ;; esac
  fi
  ;;
*)
  echo "usage: $0 start [dir [port]] | stop [dir [keep]]" >&2
  exit 2
  ;;
esac
