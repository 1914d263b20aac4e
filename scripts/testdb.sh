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
# The server flushes its log to disk about once a second, not at every
# commit (innodb_flush_log_at_trx_commit=2): quick for tests, and a test
# server's data need not outlive a power cut. DAVORUV_TESTDB_DURABLE=1
# starts it with the server's default durability instead (a flush at every
# commit, =1), as production runs and as the benchmarks measure.
#
# The server listens on 127.0.0.1 at a free port (or at the given one, also
# from DAVORUV_TESTDB_PORT) and on a unix socket in dir/server. Starting again
# on a directory that holds data reuses that data and the account's
# password: together with a fixed port this restarts a stopped server as it
# was (fault tests stop the database in the middle of a run and start it
# again).
#
# Nothing here widens what a local user can do on this machine:
# - started as root, the server runs as the unprivileged "mysql" account,
#   which owns the data; otherwise it runs as the caller;
# - the account the tests use, davoruv, gets a random password, kept in the
#   option file dir/client.cnf (mode 0600, made under umask 077), and holds
#   rights only on the databases named davoruv... (the tests make their
#   own databases under that prefix and drop them again);
# - the server reads and writes files only in an empty private directory
#   (--secure-file-priv), so SELECT ... INTO DUMPFILE cannot reach the rest
#   of the file system;
# - no password is ever on a command line: the administrator is the OS
#   user over the unix socket (unix_socket authentication), the password
#   travels in SQL on standard input, and clients read dir/client.cnf
#   (mariadb --defaults-extra-file=dir/client.cnf).
# The schema is loaded into the database davoruv.
set -euo pipefail
umask 077

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cmd="${1:-}"
dir="${2:-${DAVORUV_TESTDB_DIR:-}}"
extra="${3:-}"

readonly SERVER_ACCOUNT=mysql
readonly TEST_USER=davoruv
readonly TEST_DB=davoruv
# A LIKE pattern as GRANT reads it: every database whose name starts with
# "davoruv" ('_' in the names the tests make matches itself as well).
readonly TEST_DB_PATTERN='davoruv%'

die() { echo "testdb: $*" >&2; exit 1; }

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

# 24 random letters and digits.
new_password() {
  local pw=""
  while [ "${#pw}" -lt 24 ]; do
    pw+="$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9')"
  done
  echo "${pw:0:24}"
}

# The password kept in an option file written by write_client_cnf.
read_password() {
  sed -n 's/^password=\([A-Za-z0-9]*\)$/\1/p' "$1"
}

write_client_cnf() {  # file port password
  # umask 077 is in force: the file is created 0600, never wider.
  cat >"$1" <<CNF
[client]
host=127.0.0.1
port=$2
user=$TEST_USER
password=$3
database=$TEST_DB
CNF
}

case "$cmd" in
start)
  if [ -z "$dir" ]; then dir="$(mktemp -d /tmp/davoruv-testdb.XXXXXX)"; fi
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  if [ -f "$dir/server.pid" ] && kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
    die "a server already runs on $dir"
  fi
  port="${extra:-${DAVORUV_TESTDB_PORT:-}}"
  if [ -z "$port" ]; then
    port="$(find_free_port)"
  elif (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    die "port $port is in use"
  fi

  # dir/data and dir/files belong to the server's account; dir itself stays
  # the caller's (it holds client.cnf), and the server's group may only pass
  # through it.
  mkdir -p "$dir/data" "$dir/files" "$dir/server"
  user_opt=()
  admin_user="$(id -un)"
  if [ "$(id -u)" -eq 0 ]; then
    getent passwd "$SERVER_ACCOUNT" >/dev/null ||
      die "there is no '$SERVER_ACCOUNT' account to run the server as (scripts/install-deps.sh installs mariadb-server, which makes it)"
    user_opt=(--user="$SERVER_ACCOUNT")
    admin_user=root
    chgrp "$(id -gn "$SERVER_ACCOUNT")" "$dir"
    chmod 0710 "$dir"
    chown -R "$SERVER_ACCOUNT:" "$dir/data" "$dir/files" "$dir/server"
    runuser -u "$SERVER_ACCOUNT" -- test -w "$dir/data" ||
      die "the '$SERVER_ACCOUNT' account cannot reach $dir/data (is a parent directory closed to it?)"
  fi
  if [ -n "$(ls -A "$dir/files")" ]; then
    die "$dir/files, the server's only file directory, must be empty"
  fi

  if [ ! -d "$dir/data/mysql" ]; then
    # A private temporary directory: servers set up at the same moment (tests
    # run in parallel) must not share, or clean up, each other's files.
    mariadb-install-db --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
      --tmpdir="$dir/server" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
      cat "$dir/install.log" >&2
      exit 1
    }
  fi
  flush_at_commit=2
  if [ "${DAVORUV_TESTDB_DURABLE:-0}" = 1 ]; then flush_at_commit=1; fi
  mariadbd --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
    --bind-address=127.0.0.1 --port="$port" --socket="$dir/server/mysqld.sock" \
    --pid-file="$dir/server/mysqld.pid" --log-error="$dir/server/mysqld.err" \
    --secure-file-priv="$dir/files" --tmpdir="$dir/server" \
    --skip-name-resolve --innodb-buffer-pool-size=64M --max-connections=500 \
    --innodb-flush-log-at-trx-commit="$flush_at_commit" >/dev/null 2>&1 &
  server_pid=$!
  echo "$server_pid" >"$dir/server.pid"
  admin() { mariadb --no-defaults --socket="$dir/server/mysqld.sock" -u"$admin_user" "$@"; }
  for _ in $(seq 1 300); do
    if admin -e 'select 1' >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "testdb: server failed to start:" >&2
      tail -n 30 "$dir/server/mysqld.err" >&2
      exit 1
    fi
    sleep 0.2
  done

  # A restart keeps the password the account already has.
  cnf="$dir/client.cnf"
  password=""
  if [ -f "$cnf" ]; then password="$(read_password "$cnf")"; fi
  if [ -z "$password" ]; then password="$(new_password)"; fi
  write_client_cnf "$cnf.new" "$port" "$password"
  mv -f "$cnf.new" "$cnf"
  # Earlier versions of this script gave the account every right on every
  # database: a reused data directory loses them here.
  admin <<SQL
CREATE USER IF NOT EXISTS '$TEST_USER'@'127.0.0.1';
CREATE USER IF NOT EXISTS '$TEST_USER'@'localhost';
ALTER USER '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER '$TEST_USER'@'localhost' IDENTIFIED BY '$password';
REVOKE ALL PRIVILEGES, GRANT OPTION FROM '$TEST_USER'@'127.0.0.1';
REVOKE ALL PRIVILEGES, GRANT OPTION FROM '$TEST_USER'@'localhost';
GRANT ALL PRIVILEGES ON \`$TEST_DB_PATTERN\`.* TO '$TEST_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$TEST_DB_PATTERN\`.* TO '$TEST_USER'@'localhost';
CREATE DATABASE IF NOT EXISTS $TEST_DB;
SQL
  if [ -f "$root/sql/schema.sql" ]; then
    admin "$TEST_DB" <"$root/sql/schema.sql"
  fi
  cat <<ENV
export DAVORUV_TESTDB_DIR='$dir'
export DAVORUV_TEST_DB_HOST=127.0.0.1
export DAVORUV_TEST_DB_PORT=$port
export DAVORUV_TEST_DB_USER=$TEST_USER
export DAVORUV_TEST_DB_PASSWD=$password
export DAVORUV_TEST_DB_CNF='$cnf'
export DAVORUV_TEST_DB_NAME=$TEST_DB
export DAVORUV_TEST_DB_SOCKET='$dir/server/mysqld.sock'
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
