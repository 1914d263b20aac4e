#!/usr/bin/env bash
# The service at work, in one command: installs what is missing, builds
# build/davoruv and the node simulator (release), starts a throwaway MariaDB
# with the schema and sample data (20 nodes in two groups, 52 domains, 10
# purchases), simulated nodes with live traffic, and the service in console
# mode from a program directory (default ./run/). Shows the newest
# statistics rows as they arrive. Ctrl-C stops the service, the simulator
# and the database, and leaves nothing running.
#
#   scripts/demo.sh [options]
#
#   --minutes N | --seconds N   stop by itself after that long (also
#                               DEMO_SECONDS=N); default: until Ctrl-C
#   --dir DIR                   the program directory (default ./run)
#
#   Your own MySQL/MariaDB instead of a throwaway server (--host selects it):
#   --host H  --port P (3306)  --user U (root)  --database D (davoruv_demo)
#   --password W                (or DAVORUV_DEMO_PASSWORD=W, kept out of ps)
#   --sample-data               add the sample rows (ids 9001 and up) to it
#     The demo works only in a database of its own: one it creates (a name
#     that does not exist yet; the user needs the right to create it), an
#     empty one, or one an earlier demo run made (it holds the table
#     davoruv_demo). Any other database is refused and left untouched: the
#     service would log in to its nodes and write statistics beside a real
#     instance's.
#
#   --node-address A            first node address (127.0.2.1); nodes take
#   --node-port P               A, A+1, ... at port P (6780)
#   --restart-every S           seconds between counter restarts of node
#                               edge-05 (150; 0 = never)
#   --prebuilt DIR              use DIR/davoruv and DIR/tools/nodesim/nodesim
#                               of a build tree as they are: nothing is
#                               installed or built
#
#   A standby taking over: while the demo runs, start a copy of its program
#   directory by hand (cp -r run run2 && rm -f run2/log/* && run2/davoruv);
#   it stands by until you kill -9 the demo's service, then writes the rows.
#   See "Running two instances" in docs/operations.md.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

die() { echo "demo: $*" >&2; exit 1; }
usage() {  # [status]: 0 for --help (to stdout), else 2 (to stderr)
  local status="${1:-2}"
  if [ "$status" -eq 0 ]; then exec 3>&1; else exec 3>&2; fi
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&3
  exit "$status"
}

# ---- options ---------------------------------------------------------------

seconds="${DEMO_SECONDS:-0}"
prog="$root/run"
own_db=0 sample_data=0 db_options_without_host=""
db_host="" db_port=3306 db_user=root db_name=davoruv_demo db_password="${DAVORUV_DEMO_PASSWORD:-}"
node_address=127.0.2.1 node_port=6780 restart_every=150 prebuilt=""

need_value() { [ "$2" -ge 2 ] || { echo "demo: $1 needs a value" >&2; usage; }; }
while [ $# -gt 0 ]; do
  case "$1" in
  --minutes) need_value "$1" $#; [[ "$2" =~ ^[0-9]{1,6}$ ]] || die "--minutes takes a whole number"
    seconds=$((10#$2 * 60)); shift 2 ;;
  --seconds) need_value "$1" $#; seconds="$2"; shift 2 ;;
  --dir) need_value "$1" $#; prog="$2"; shift 2 ;;
  --host) need_value "$1" $#; db_host="$2"; own_db=1; shift 2 ;;
  --port) need_value "$1" $#; db_port="$2"; db_options_without_host+=" $1"; shift 2 ;;
  --user) need_value "$1" $#; db_user="$2"; db_options_without_host+=" $1"; shift 2 ;;
  --password) need_value "$1" $#; db_password="$2"; db_options_without_host+=" $1"; shift 2 ;;
  --database) need_value "$1" $#; db_name="$2"; db_options_without_host+=" $1"; shift 2 ;;
  --sample-data) sample_data=1; shift ;;
  --node-address) need_value "$1" $#; node_address="$2"; shift 2 ;;
  --node-port) need_value "$1" $#; node_port="$2"; shift 2 ;;
  --restart-every) need_value "$1" $#; restart_every="$2"; shift 2 ;;
  --prebuilt) need_value "$1" $#; prebuilt="$2"; shift 2 ;;
  -h|--help) usage 0 ;;
  *) echo "demo: unknown option '$1'" >&2; usage ;;
  esac
done

[[ "$seconds" =~ ^[0-9]{1,8}$ ]] || die "--seconds (DEMO_SECONDS) takes a whole number of seconds, not '$seconds'"
seconds=$((10#$seconds))
[[ "$restart_every" =~ ^[0-9]{1,6}$ ]] || die "--restart-every takes a whole number of seconds"
restart_every=$((10#$restart_every))
if [ "$own_db" -eq 0 ] && [ -n "$db_options_without_host" ]; then
  die "${db_options_without_host# } only apply to your own server: give --host too"
fi
if [ "$own_db" -eq 1 ]; then
  [ -n "$db_host" ] || die "--host is empty"
  [[ "$db_port" =~ ^[0-9]{1,5}$ ]] && [ "$((10#$db_port))" -ge 1 ] && [ "$((10#$db_port))" -le 65535 ] ||
    die "--port must be 1..65535, not '$db_port'"
  db_port=$((10#$db_port))
  [ -n "$db_user" ] || die "--user is empty"
  [[ "$db_name" =~ ^[A-Za-z0-9_$]{1,64}$ ]] || die "--database takes a plain name (letters, digits, _ and \$)"
  for value in "$db_host" "$db_user" "$db_password"; do
    case "$value" in *$'\n'* | *$'\r'*) die "database options cannot hold line breaks" ;; esac
    # The service's configuration reader keeps 128 characters of a value.
    [ "${#value}" -le 127 ] || die "database options are limited to 127 characters"
  done
fi
mkdir -p "$prog" || die "cannot make the program directory $prog"
prog="$(cd "$prog" && pwd)"
case "$prog/" in "$root"/ | "$root"/src/* | "$root"/sql/* | "$root"/scripts/* | "$root"/config/* | "$root"/tests/* | "$root"/tools/*)
  die "the program directory must not be inside the source tree's tracked folders" ;;
esac

# The sample data and the simulator's configuration come first: making them
# checks the node options.
mkdir -p "$prog/demo" "$prog/config" "$prog/log"
scripts/demo-data.sh --out "$prog/demo" --node-address "$node_address" --node-port "$node_port" ||
  die "the sample data could not be made"

# ---- build -----------------------------------------------------------------

if [ -n "$prebuilt" ]; then
  davoruv_bin="$prebuilt/davoruv" nodesim_bin="$prebuilt/tools/nodesim/nodesim"
else
  scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDAVORUV_TESTS=OFF -DDAVORUV_SANITIZE=OFF >/dev/null
  cmake --build build -j"$(nproc)" --target davoruv nodesim
  davoruv_bin="$root/build/davoruv" nodesim_bin="$root/build/tools/nodesim/nodesim"
fi
[ -x "$davoruv_bin" ] || die "no executable $davoruv_bin"
[ -x "$nodesim_bin" ] || die "no executable $nodesim_bin"
for tool in mariadb curl setsid ps awk; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

# ---- processes this script starts, and their ending -------------------------

service_pid="" sim_pid="" testdb_dir="" db_ready=0 started_at=0 exit_status=0

# True while pid runs (a child that has ended but is not reaped yet counts as
# ended).
running() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# SIGTERM, then up to wait_s seconds for it to end, then SIGKILL. Reaps it.
stop_process() {  # pid name wait_s
  local pid="$1" name="$2" i
  running "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < $3 * 10; i++)); do
    running "$pid" || break
    [ "$i" -ne 30 ] || echo "demo: waiting for the $name to stop ..."
    sleep 0.1
  done
  if running "$pid"; then
    echo "demo: the $name did not stop within $3 s of SIGTERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    exit_status=1
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap '' INT TERM
  [ "$exit_status" -ne 0 ] || exit_status=$status
  [ -t 1 ] && printf '\033[?25h'  # the cursor, hidden while drawing
  echo
  if [ -n "$service_pid" ]; then
    echo "demo: stopping the service (pid $service_pid)"
    stop_process "$service_pid" service 30
  fi
  if [ "$db_ready" -eq 1 ] && [ "$started_at" -gt 0 ]; then
    print_summary || true
  fi
  if [ -n "$sim_pid" ]; then
    echo "demo: stopping the node simulator (pid $sim_pid)"
    stop_process "$sim_pid" "node simulator" 10
  fi
  if [ -n "$testdb_dir" ]; then
    echo "demo: stopping the throwaway database"
    scripts/testdb.sh stop "$testdb_dir" || exit_status=1
    case "$testdb_dir" in /tmp/davoruv-testdb.?*) rm -rf "$testdb_dir" ;; esac
  fi
  echo "demo: stopped; program directory $prog"
  exit "$exit_status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- database --------------------------------------------------------------

client_cnf="$prog/demo/client.cnf"

cnf_quote() { local v="${1//\\/\\\\}"; printf '"%s"' "${v//\"/\\\"}"; }
write_client_cnf() {
  rm -f "$client_cnf"  # an existing file would keep its mode
  (umask 077 && cat >"$client_cnf" <<CNF)
[client]
host=$(cnf_quote "$db_host")
port=$db_port
user=$(cnf_quote "$db_user")
password=$(cnf_quote "$db_password")
CNF
}
# On the server (no database selected) and in the demo's database.
sql_server() { mariadb --defaults-file="$client_cnf" --batch --skip-column-names "$@"; }
sql() { sql_server --database="$db_name" "$@"; }

# The table that marks a database as the demo's own.
readonly DEMO_MARK=davoruv_demo

# Makes sure db_name is the demo's own database: creates it when it does not
# exist, adopts it when it holds no table, and refuses any other.
claim_own_database() {
  local exists tables marked
  exists="$(sql_server -e "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '$db_name'")" ||
    die "cannot look for database '$db_name' on $db_host:$db_port"
  if [ "$exists" -eq 0 ]; then
    echo "demo: creating database $db_name for the demo"
    sql_server -e "CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4" ||
      die "cannot create database '$db_name' on $db_host:$db_port as $db_user (give --database an existing empty database or one this user may create)"
  else
    tables="$(sql_server -e "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$db_name'")" ||
      die "cannot list the tables of '$db_name'"
    marked="$(sql_server -e "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$db_name' AND TABLE_NAME = '$DEMO_MARK'")" ||
      die "cannot list the tables of '$db_name'"
    if [ "$marked" -eq 0 ] && [ "$tables" -gt 0 ]; then
      die "database '$db_name' on $db_host:$db_port holds $tables tables the demo did not make; it is left untouched. The demo works only in a database of its own: give --database a new name (the demo creates it) or an empty database"
    fi
  fi
  sql -e "CREATE TABLE IF NOT EXISTS $DEMO_MARK (created_at BIGINT NOT NULL); INSERT INTO $DEMO_MARK SELECT UNIX_TIMESTAMP() FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM $DEMO_MARK)" ||
    die "cannot mark database '$db_name' as the demo's"
}

# The rows of each statistics table written since the service started: for
# the final summary and to tell new cycles apart.
counts_now() {
  local s="$started_at"
  sql -e "SELECT (SELECT COUNT(*) FROM realtime_list WHERE time >= $s), (SELECT COUNT(*) FROM realtime_list_all WHERE time >= $s), (SELECT COUNT(*) FROM domain_stat_host_bandwidth WHERE time >= $s), (SELECT COUNT(*) FROM domain_stat_product_bandwidth WHERE time >= $s), (SELECT COUNT(*) FROM domain_stat_temp WHERE time >= $s)"
}

print_summary() {
  local c
  c="$(counts_now 2>/dev/null)" || return 1
  read -r c_node c_all c_dom c_buy c_temp <<<"$c"
  echo "demo: rows written: realtime_list=$c_node realtime_list_all=$c_all domain_stat_host_bandwidth=$c_dom domain_stat_product_bandwidth=$c_buy domain_stat_temp=$c_temp"
  if [ "$c_temp" -eq 0 ]; then
    echo "demo: (domain_stat_temp is written every 10 minutes, the first time 10 minutes after the start)"
  fi
}

if [ "$own_db" -eq 0 ]; then
  # In a folder of its own from the start, so that it can be stopped even
  # when it fails half-way; in a session of its own, so that a Ctrl-C
  # reaches this script only and the stop order stays ours.
  testdb_dir="$(mktemp -d /tmp/davoruv-testdb.XXXXXX)"
  echo "demo: starting a throwaway MariaDB server in $testdb_dir"
  # At a port below the usual ephemeral range (32768 and up), where the local
  # end of some client connection can hold a port that nothing listens on;
  # another try at another port if it is taken all the same.
  exports=""
  for _ in 1 2 3 4 5; do
    if exports="$(DAVORUV_TESTDB_PORT=$((20000 + RANDOM % 12000)) setsid scripts/testdb.sh start \
        "$testdb_dir" 2>"$prog/demo/testdb.err")"; then
      break
    fi
    exports=""
    sleep 1
  done
  [ -n "$exports" ] || { cat "$prog/demo/testdb.err" >&2; die "the throwaway database did not start"; }
  db_host=127.0.0.1 db_user=davoruv db_name=davoruv
  db_port="$(sed -n 's/^export DAVORUV_TEST_DB_PORT=\([0-9]*\)$/\1/p' <<<"$exports")"
  db_password="$(sed -n 's/^export DAVORUV_TEST_DB_PASSWD=\([A-Za-z0-9]*\)$/\1/p' <<<"$exports")"
  [ -n "$testdb_dir" ] && [ -n "$db_port" ] && [ -n "$db_password" ] ||
    die "unexpected output of scripts/testdb.sh (no port or password)"
  sample_data=1
fi
write_client_cnf
if ! error="$(sql_server -e 'select 1' 2>&1 >/dev/null)"; then
  die "cannot reach $db_host:$db_port as $db_user: $error"
fi
[ "$own_db" -eq 0 ] || claim_own_database
if ! error="$(sql -e 'select 1' 2>&1 >/dev/null)"; then
  die "cannot use database '$db_name' on $db_host:$db_port as $db_user: $error"
fi
db_ready=1
echo "demo: database $db_name on $db_host:$db_port"

# The tables the service reads and writes, with the columns it names.
readonly TABLE_COLUMNS=(
  "videro_node:id,name,ip,unicom_ip,admin_port,password,groupid,SessionID,auth_domain,zel_version,version_ext,is_close,zel_LastLoginTime"
  "videro_domain:id,hostname,username,buy_id,group_id,\`offset\`,upoffset,down_begin_val,up_begin_val"
  "videro_buy:id,username,product_id"
  "realtime_list:id,group_id,node_id,time,StartTime,EndTime,CurrentUserConnections,CurrentUpstreamConnections,TotalSendKB,TotalRecvKB,TotalSendToResponseKB,TotalRecvFromResponseKB,bandwidth_down,bandwidth_up,down_increase,up_increase,upstream_bandwidth_down,upstream_bandwidth_up,upstream_down_increase,upstream_up_increase"
  "realtime_list_all:id,time,bandwidth_down,bandwidth_up,user_down,user_up,upstream_bandwidth_down,upstream_bandwidth_up,upstream_down,upstream_up"
  "domain_stat_host_bandwidth:id,group_id,buy_id,domain_id,time,Host,down_increase,up_increase,bandwidth_down,bandwidth_up,RequestCount_increase,IpCount_increase"
  "domain_stat_product_bandwidth:id,buy_id,time,down_increase,up_increase,bandwidth_down,bandwidth_up,RequestCount_increase"
  "domain_stat_temp:id,group_id,node_id,time,NO,ProxyID,Host,Balance,Enable,StartTime,EndTime,RequestCount,UploadCount,DownloadCount,IpCount,UserConnections,UpstreamConnections,bandwidth_down,bandwidth_up"
)
if [ "$own_db" -eq 1 ]; then
  echo "demo: creating the tables that are missing"
  sql <sql/schema.sql || die "sql/schema.sql could not be applied"
  for entry in "${TABLE_COLUMNS[@]}"; do
    if ! error="$(sql -e "SELECT ${entry#*:} FROM ${entry%%:*} LIMIT 0" 2>&1)"; then
      die "table ${entry%%:*} lacks columns the service uses (it is left unchanged): $error"
    fi
  done
fi

if [ "$sample_data" -eq 1 ]; then
  echo "demo: adding the sample nodes, domains and purchases"
  sql <"$prog/demo/demo-data.sql" || die "the sample data could not be loaded"
fi

# ---- simulated nodes -------------------------------------------------------

rm -f "$prog/demo/ready.json"
max_seconds=0
[ "$seconds" -eq 0 ] || max_seconds=$((seconds + 600))  # a backstop only
setsid "$nodesim_bin" --config "$prog/demo/nodes.json" --ready-file "$prog/demo/ready.json" \
  --max-seconds "$max_seconds" >"$prog/demo/nodesim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 150); do
  [ ! -f "$prog/demo/ready.json" ] || break
  running "$sim_pid" || break
  sleep 0.1
done
if [ ! -f "$prog/demo/ready.json" ]; then
  cat "$prog/demo/nodesim.log" >&2
  die "the node simulator did not start (a port in use? try --node-port or --node-address)"
fi
control_port="$(sed -n 's/.*"control_port" *: *\([0-9]*\).*/\1/p' "$prog/demo/ready.json")"
[ -n "$control_port" ] || die "no control port in $prog/demo/ready.json"
control() {  # path json
  curl -sS -m 5 -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$control_port$1" >/dev/null
}
echo "demo: 20 simulated nodes from $node_address port $node_port (control port $control_port)"

restart_index="" restart_name=""
while IFS=$'\t' read -r index id name address port password group role; do
  [ "$role" != restarts ] || { restart_index="$index"; restart_name="$name"; }
done <"$prog/demo/nodes.tsv"

# The control system keeps the nodes logged in: every node that answers gets
# a session stored in videro_node, as after an earlier run of the service;
# then the "expired" node's session runs out, so the service has to log it in
# again. Only the demo's own node rows are touched.
demo_nodes="$(sql -e "SELECT COUNT(*) FROM videro_node WHERE id BETWEEN 9001 AND 9020 AND name LIKE 'edge-%'")"
if [ "$demo_nodes" -gt 0 ]; then
  while IFS=$'\t' read -r index id name address port password group role; do
    [ "$role" != down ] || continue
    # The password goes to curl on its standard input: a command line is
    # visible to every local user in ps.
    answer="$(printf 'Username=admin&Password=%s' "$password" |
      curl -sS -m 5 --data-binary @- \
        "http://$address:$port/zelmar/webcache.zel?type=sign&cmd=in" 2>/dev/null)" || continue
    session="$(sed -n 's/.*"SessionID":"\([A-Za-z0-9_-]*\)".*/\1/p' <<<"$answer")"
    [ -n "$session" ] || continue
    sql -e "UPDATE videro_node SET SessionID='$session' WHERE id=$id AND name='$name'" </dev/null
    [ "$role" != expired ] || control /expire "{\"node\": $index}" </dev/null
  done <"$prog/demo/nodes.tsv"
else
  echo "demo: videro_node holds none of the sample nodes (add them with --sample-data)"
fi

# ---- the service -----------------------------------------------------------

readonly INTERVAL=60
# The status page and the metrics: 9531, or the next free port.
status_port=9531
while (exec 3<>"/dev/tcp/127.0.0.1/$status_port") 2>/dev/null; do
  status_port=$((status_port + 1))
  [ "$status_port" -lt 9600 ] || die "no free port for the status listener in 9531-9599"
done
cp "$davoruv_bin" "$prog/davoruv"
ini="$prog/config/davoruv.ini"
# Both files hold the database password: made afresh under umask 077, so
# neither is readable by others for a moment (an existing file would keep
# its mode).
if [ -f "$ini" ]; then
  rm -f "$ini.previous"
  (umask 077 && cp "$ini" "$ini.previous")
  rm -f "$ini"
fi
(umask 077 && cat >"$ini") <<INI
; Written by scripts/demo.sh for this run (the one before is davoruv.ini.previous).
[mysql]
mysql_host=$db_host
mysql_user=$db_user
mysql_passwd=$db_password
mysql_db=$db_name
mysql_port=$db_port

[ZelStat]
zel_stat_timeval=$INTERVAL
domain_stat_timeval=$INTERVAL
offset=1
request_zip=0

[status]
listen=127.0.0.1:$status_port
INI

# What an operator runs before a (re)start: the settings, the tables and one
# request to every open node (the sample network has a closed node, one
# that never answers and one whose session has expired). It writes nothing;
# its exit status says whether everything is usable.
echo "demo: $prog/davoruv -check"
check_status=0
"$prog/davoruv" -check || check_status=$?
echo "demo: the check ended with status $check_status (0: all usable; 2: an open node is not)"

log_file="$prog/log/davoruv.log"
console="$prog/console.log"
log_offset=0
[ ! -f "$log_file" ] || log_offset="$(stat -c %s "$log_file")"
started_at="$(date +%s)"
setsid "$prog/davoruv" >"$console" 2>&1 </dev/null &
service_pid=$!
sleep 1
if ! running "$service_pid"; then
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  started_at=0  # no rows to sum up
  cat "$console" >&2
  if grep -q 'DavOruvService has existed!' "$console"; then
    die "another davoruv runs on this host (one instance per host): stop it first"
  fi
  die "the service ended at once (console output above, log in $log_file)"
fi
echo "demo: service pid $service_pid; console output $console; log $log_file"
echo "demo: status page http://127.0.0.1:$status_port/  metrics http://127.0.0.1:$status_port/metrics"

# ---- the screen ------------------------------------------------------------

# One query for everything shown: sections start with a line "@name".
screen_query() {
  local s="$started_at"
  local newest_node="(SELECT MAX(time) FROM realtime_list_all WHERE time >= $s)"
  local newest_domain="(SELECT MAX(time) FROM domain_stat_host_bandwidth WHERE time >= $s)"
  local newest_buy="(SELECT MAX(time) FROM domain_stat_product_bandwidth WHERE time >= $s)"
  sql <<SQL
SELECT '@counts';
SELECT (SELECT COUNT(*) FROM realtime_list WHERE time >= $s),
       (SELECT COUNT(*) FROM realtime_list_all WHERE time >= $s),
       (SELECT COUNT(*) FROM domain_stat_host_bandwidth WHERE time >= $s),
       (SELECT COUNT(DISTINCT time) FROM domain_stat_host_bandwidth WHERE time >= $s),
       (SELECT COUNT(*) FROM domain_stat_product_bandwidth WHERE time >= $s),
       (SELECT COUNT(*) FROM domain_stat_temp WHERE time >= $s),
       (SELECT COALESCE(MAX(time), 0) FROM domain_stat_temp WHERE time >= $s),
       (SELECT COUNT(*) FROM domain_stat_temp);
SELECT '@total';
SELECT time, bandwidth_down, bandwidth_up, user_down, user_up, upstream_bandwidth_down, upstream_bandwidth_up
  FROM realtime_list_all WHERE time >= $s ORDER BY id DESC LIMIT 1;
SELECT '@nodes';
SELECT n.id, COALESCE(n.name, ''), COALESCE(n.groupid, 0), COALESCE(n.is_close, 0),
       COALESCE(r.bandwidth_down, ''), COALESCE(r.bandwidth_up, ''), COALESCE(r.StartTime, 0),
       (SELECT COUNT(*) FROM realtime_list x WHERE x.node_id = n.id AND x.time >= $s),
       COALESCE(n.zel_LastLoginTime, '')
  FROM videro_node n LEFT JOIN realtime_list r ON r.node_id = n.id AND r.time = $newest_node
  ORDER BY n.id LIMIT 60;
SELECT '@domains';
SELECT COUNT(*), COALESCE(SUM(bandwidth_down), 0) FROM domain_stat_host_bandwidth WHERE time = $newest_domain;
SELECT time, Host, group_id, bandwidth_down, bandwidth_up, down_increase, RequestCount_increase
  FROM domain_stat_host_bandwidth WHERE time = $newest_domain
  ORDER BY bandwidth_down DESC, Host LIMIT 12;
SELECT '@buys';
SELECT p.time, p.buy_id, COALESCE(b.username, '?'), p.bandwidth_down, p.bandwidth_up, p.down_increase,
       p.RequestCount_increase
  FROM domain_stat_product_bandwidth p LEFT JOIN videro_buy b ON b.id = p.buy_id
  WHERE p.time = $newest_buy ORDER BY p.bandwidth_down DESC, p.buy_id LIMIT 12;
SQL
}

# Log lines of this run "<date> <time> notice:begin stat domain...": the
# domain cycles so far and the time of the newest.
domain_cycles=0 domain_cycle_at=0
scan_log() {
  local last
  [ -f "$log_file" ] || return 0
  domain_cycles="$(tail -c +"$((log_offset + 1))" "$log_file" | grep -c 'notice:begin stat domain' || true)"
  [ "$domain_cycles" -gt 0 ] || return 0
  last="$(tail -c +"$((log_offset + 1))" "$log_file" | grep 'notice:begin stat domain' | tail -n 1 | cut -d' ' -f1,2)"
  domain_cycle_at="$(date -d "$last" +%s 2>/dev/null || echo 0)"
}

# Formats the query's answer as the screen (awk, as python is not on every
# machine).
render() {  # now rows cols
  awk -F'\t' -v now="$1" -v rows="$2" -v cols="$3" -v start="$started_at" -v interval="$INTERVAL" \
    -v pid="$service_pid" -v prog="$prog" -v dcycles="$domain_cycles" -v dcycle_at="$domain_cycle_at" \
    -v restart_name="$restart_name" -v restart_every="$restart_every" -v last_restart="$last_restart" \
    -v bounded="$seconds" -v sport="$status_port" '
function clock(t) { return strftime("%H:%M:%S", t) }
function due(t,   d) { d = t - now; return d > 0 ? "in " d " s" : "now" }
function mbit(v) { return v == "" ? "-" : sprintf("%.1f", v) }
function line(s) { sub(/ +$/, "", s); out[++n] = s }
/^@/ { section = substr($0, 2); part = 0; next }
section == "counts" { c_node = $1; c_all = $2; c_dom = $3; c_domcycles = $4; c_buy = $5; c_temp = $6; temp_at = $7; temp_all = $8 }
section == "total" { total_at = $1; t_down = $2; t_up = $3; t_user_down = $4; t_user_up = $5; t_odown = $6; t_oup = $7 }
section == "nodes" { nn++; nid[nn] = $1; nname[nn] = $2; ngrp[nn] = $3; nclose[nn] = $4; ndown[nn] = $5; nup[nn] = $6; nstart[nn] = $7; nrows[nn] = $8; nlogin[nn] = $9 }
section == "domains" && part == 0 { d_count = $1; d_sum = $2; part = 1; next }
section == "domains" { nd++; d_at = $1; dhost[nd] = $2; dgrp[nd] = $3; ddown[nd] = $4; dup[nd] = $5; dmb[nd] = $6; dreq[nd] = $7 }
section == "buys" { nb++; b_at = $1; bid[nb] = $2; bname[nb] = $3; bdown[nb] = $4; bup[nb] = $5; bmb[nb] = $6; breq[nb] = $7 }
END {
  up = now - start
  head = sprintf("DavOruv demo: service pid %d, running %dm%02ds", pid, int(up / 60), up % 60)
  if (bounded > 0) head = head sprintf(", stops by itself in %d s", start + bounded - now > 0 ? start + bounded - now : 0)
  line(head "   (Ctrl-C stops everything)")
  line(sprintf("Program directory %s: console.log, log/davoruv.log, config/davoruv.ini", prog))
  line(sprintf("Status page http://127.0.0.1:%d/  metrics http://127.0.0.1:%d/metrics", sport, sport))
  line("")
  # When the next rows are due.
  if (c_all == 0) {
    line("Node cycle:   the first one starts as soon as the service has its database connection.")
  } else {
    line(sprintf("Node cycle:   %d written, the newest at %s; next node cycle due %s (every %d s).", \
      c_all, clock(total_at), due(total_at + interval), interval))
    if (c_node == 0) line("              Node rows start with the second node cycle: the first only reads the counters.")
  }
  if (c_domcycles > 0) {
    line(sprintf("Domain cycle: %d with rows, the newest at %s; next domain cycle due %s.", \
      c_domcycles, clock(d_at), due(dcycle_at > 0 ? dcycle_at + interval : d_at + interval)))
  } else if (dcycles > 0) {
    line(sprintf("Domain cycle: the first (at %s) only read the proxy lists; domain rows start with the", clock(dcycle_at)))
    line(sprintf("              second domain cycle, due %s.", due(dcycle_at + interval)))
  } else {
    line(sprintf("Domain cycle: the first starts 10 s after the service (due %s) and only reads the proxy", due(start + 10)))
    line(sprintf("              lists; domain rows start with the second, due %s.", due(start + 10 + interval)))
  }
  if (c_temp > 0) {
    line(sprintf("Snapshot:     domain_stat_temp: %d rows, the newest written at %s (every 10 minutes).", temp_all, clock(temp_at)))
  } else {
    line(sprintf("Snapshot:     domain_stat_temp is written every 10 minutes; the first rows %s.", \
      due(start + 602) == "now" ? "any moment now" : "at about " clock(start + 602)))
  }
  line(sprintf("Rows so far:  realtime_list %d, realtime_list_all %d, domain_stat_host_bandwidth %d,", c_node, c_all, c_dom))
  line(sprintf("              domain_stat_product_bandwidth %d, domain_stat_temp %d", c_buy, c_temp))
  if (restart_every > 0 && restart_name != "")
    line(sprintf("Node %s restarts its counters every %d s; next restart %s.", restart_name, restart_every, \
      due((last_restart > 0 ? last_restart : start) + restart_every)))
  line("")

  if (c_all > 0) {
    line(sprintf("System total at %s (realtime_list_all): clients %s Mbit/s down, %s up, %.1f GB down", \
      clock(total_at), mbit(t_down), mbit(t_up), t_user_down / 1024))
    line(sprintf("              in the cycle; origin side %s Mbit/s down, %s up.", mbit(t_odown), mbit(t_oup)))
    line("")
  }

  # Nodes, as many per line as the terminal width allows.
  width = 52; per = int(cols / (width + 2)); if (per < 1) per = 1
  line(c_all > 0 ? sprintf("Nodes (realtime_list, cycle of %s), Mbit/s down / up:", clock(total_at)) : "Nodes (videro_node):")
  s = ""; k = 0
  for (i = 1; i <= nn; i++) {
    if (nclose[i] != 0) note = "closed"
    else if (ndown[i] != "") note = (nstart[i] >= start ? "restart " clock(nstart[i]) : "")
    else if (c_all <= 1) note = "first reading"
    else if (nrows[i] > 0) note = "no row this cycle"
    else note = "no answer"
    if (note == "" && nlogin[i] != "") { split(nlogin[i], lt, " "); split(lt[2], hms, ":"); note = sprintf("login %02d:%02d:%02d", hms[1], hms[2], hms[3]) }
    cell = sprintf("%5d %-8.8s g%-2d %8s %7s %-16.16s", nid[i], nname[i], ngrp[i], mbit(ndown[i]), mbit(nup[i]), note)
    s = (k == 0) ? cell : s "  " cell
    if (++k == per) { line(s); s = ""; k = 0 }
  }
  if (k > 0) line(s)
  line("")

  room = rows - n - 8; if (room < 3) room = 3
  if (nd > 0) {
    line(sprintf("Top domains at %s (domain_stat_host_bandwidth, %d rows, %.1f Mbit/s in all):", clock(d_at), d_count, d_sum))
    line(sprintf("  %-26s %3s %10s %9s %10s %9s", "host", "grp", "Mbit/s dn", "up", "MB down", "requests"))
    for (i = 1; i <= nd && i <= room; i++)
      line(sprintf("  %-26.26s %3d %10.1f %9.1f %10.1f %9d", dhost[i], dgrp[i], ddown[i], dup[i], dmb[i], dreq[i]))
    line("")
  }
  if (nb > 0) {
    line(sprintf("Purchases at %s (domain_stat_product_bandwidth), Mbit/s down / up, MB down:", clock(b_at)))
    per = int(cols / 50); if (per < 1) per = 1
    s = ""; k = 0
    for (i = 1; i <= nb; i++) {
      cell = sprintf("%6d %-10.10s %8.1f %7.1f %9.1f", bid[i], bname[i], bdown[i], bup[i], bmb[i])
      s = (k == 0) ? cell : s "   " cell
      if (++k == per) { line(s); s = ""; k = 0 }
    }
    if (k > 0) line(s)
    line("")
  }
  # What does not fit the terminal is left out: a frame taller or wider than
  # the screen would scroll on every redraw.
  for (i = 1; i <= n && i < rows; i++) print substr(out[i], 1, cols - 1)
}'
}


# ---- run -------------------------------------------------------------------

tty=0
[ -t 1 ] && tty=1
last_restart=0 last_counts=""
[ "$tty" -eq 0 ] || printf '\033[?25l\033[H\033[2J'
while :; do
  now="$(date +%s)"
  if ! running "$service_pid"; then
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
    tail -n 20 "$console" >&2
    die "the service ended by itself (console output above, log in $log_file)"
  fi
  running "$sim_pid" || die "the node simulator ended by itself (see $prog/demo/nodesim.log)"
  if [ "$restart_every" -gt 0 ] && [ -n "$restart_index" ] &&
     [ "$now" -ge $(( (last_restart > 0 ? last_restart : started_at) + restart_every )) ]; then
    control /restart "{\"node\": $restart_index}" || echo "demo: the node simulator refused /restart" >&2
    last_restart="$now"
  fi
  scan_log
  if [ "$tty" -eq 1 ]; then
    read -r rows cols < <(stty size </dev/tty 2>/dev/null || echo 50 100)
    [[ "$rows" =~ ^[0-9]+$ ]] && [ "$rows" -ge 10 ] || rows=50
    [[ "$cols" =~ ^[0-9]+$ ]] && [ "$cols" -ge 40 ] || cols=100
    frame="$(screen_query 2>&1 | render "$now" "$rows" "$cols")" || true
    # Home, the frame with each line cleared to its end, then the rest cleared.
    printf '\033[H%s\033[K\n\033[J' "${frame//$'\n'/$'\033[K\n'}"
  else
    # Not a terminal (a file, a pipe, a test): the screen once per new cycle.
    counts="$(counts_now 2>/dev/null || true)"
    if [ "$counts" != "$last_counts" ]; then
      last_counts="$counts"
      echo "---- $(date +%H:%M:%S)"
      screen_query 2>&1 | render "$now" 1000 110 || true
    fi
  fi
  if [ "$seconds" -gt 0 ] && [ "$now" -ge $((started_at + seconds)) ]; then
    break
  fi
  sleep 2
done
exit 0
