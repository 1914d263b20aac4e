#!/usr/bin/env bash
# Writes the demonstration's sample data, the same every time for the same
# arguments:
#
#   scripts/demo-data.sh --out DIR [--node-address A] [--node-port P]
#                        [--start-time SECONDS]
#
#   DIR/demo-data.sql  rows for videro_node, videro_domain and videro_buy
#   DIR/nodes.json     the node simulator's configuration for those nodes
#                      (node clocks from --start-time, or else from the
#                      simulator's start)
#   DIR/nodes.tsv      one line per node: index id name address port
#                      password group role (role: live, closed, down,
#                      expired, restarts)
#
# 20 nodes in two groups on consecutive loopback addresses from A (default
# 127.0.2.1), all at port P (default 6780, the nodes' usual admin port).
# Node 10 is closed, node 20 refuses connections, node 7's stored session is
# to be expired by the caller (demo.sh logs every node in first), node 5 is
# the one whose counters the caller restarts now and then. 10 customers with
# a purchase each and 5 domains each, split over the two groups; one host is
# a domain in both groups, one domain belongs to no purchase, some domains
# have offsets or begin values, and each group serves one host that no
# domain lists. Host traffic runs from a few Mbit/s to a few Gbit/s.
#
# Ids start at 9001 so the rows stay apart from a real control system's own.
# The SQL only adds rows: INSERT IGNORE keeps rows that exist; a demo node
# row that exists under the same id and name gets the address and port of
# this run.
set -euo pipefail

usage() {
  echo "usage: $0 --out DIR [--node-address A] [--node-port P] [--start-time SECONDS]" >&2
  exit 2
}

out="" address="127.0.2.1" port=6780 start_time=""
while [ $# -gt 0 ]; do
  case "$1" in
  --out) [ $# -ge 2 ] || usage; out="$2"; shift 2 ;;
  --node-address) [ $# -ge 2 ] || usage; address="$2"; shift 2 ;;
  --node-port) [ $# -ge 2 ] || usage; port="$2"; shift 2 ;;
  --start-time) [ $# -ge 2 ] || usage; start_time="$2"; shift 2 ;;
  *) usage ;;
  esac
done
[ -n "$out" ] || usage

readonly NODES=20 FIRST_ID=9001 FIRST_BUY=9001 FIRST_DOMAIN=9001
readonly CLOSED=10 DOWN=20 EXPIRED=7 RESTARTS=5

if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "demo-data: --node-port must be 1..65535, not '$port'" >&2
  exit 2
fi
if [ -n "$start_time" ] && ! [[ "$start_time" =~ ^[0-9]{1,12}$ ]]; then
  echo "demo-data: --start-time must be seconds since 1970, not '$start_time'" >&2
  exit 2
fi
if ! [[ "$address" =~ ^127\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] ||
   [ "${BASH_REMATCH[1]}" -gt 255 ] || [ "${BASH_REMATCH[2]}" -gt 255 ] ||
   [ "${BASH_REMATCH[3]}" -lt 1 ] || [ "$((BASH_REMATCH[3] + NODES - 1))" -gt 254 ]; then
  echo "demo-data: --node-address must be a loopback address 127.x.y.z with z+$((NODES - 1)) <= 254, not '$address'" >&2
  exit 2
fi
net="127.${BASH_REMATCH[1]}.${BASH_REMATCH[2]}"
first_host_octet="${BASH_REMATCH[3]}"

# A fixed pseudo-random sequence (the C library's classic generator), so
# the same arguments give the same data.
seed=20150206
next_random() {  # next_random N: sets r to 0..N-1
  seed=$(((seed * 1103515245 + 12345) % 2147483648))
  r=$(((seed / 65536) % $1))
}

# Customers (one purchase each) and their hosts. Customers 1-5 buy in group
# 1, 6-10 in group 2.
customers=(acme globex initech umbrella hooli stark wayne wonka soylent cyberdyne)
services=(www img video dl api)
# Typical object size per service in bytes: turns traffic into requests.
object_bytes=(30000 60000 900000 4000000 4000)
# Total download per host over all nodes, Mbit/s: a few Mbit/s to a few Gbit/s.
mbits=(2 3 5 8 12 20 30 50 80 120 200 300 500 800 1200 2000 3000 4000)

domain_host=() domain_group=() domain_buy=() domain_user=() domain_service=()
domain_offset=() domain_upoffset=() domain_down_begin=() domain_up_begin=()
add_domain() {  # host group buy user service offset upoffset down_begin up_begin
  domain_host+=("$1"); domain_group+=("$2"); domain_buy+=("$3"); domain_user+=("$4")
  domain_service+=("$5"); domain_offset+=("$6"); domain_upoffset+=("$7")
  domain_down_begin+=("$8"); domain_up_begin+=("$9")
}

for c in "${!customers[@]}"; do
  group=$((c < 5 ? 1 : 2))
  for s in "${!services[@]}"; do
    offset=1 upoffset=1 down_begin=0 up_begin=0
    case "$c.$s" in
    0.1) offset=1.2 upoffset=1.5 ;;       # img.acme: billed with offsets
    4.2) offset=1.1 ;;                    # video.hooli
    7.0) offset=1.25 upoffset=1.25 ;;     # www.wonka
    2.3) down_begin=100 up_begin=10 ;;    # dl.initech: a committed base rate
    8.4) down_begin=50 ;;                 # api.soylent
    esac
    add_domain "${services[s]}.${customers[c]}.example" "$group" "$((FIRST_BUY + c))" \
      "${customers[c]}" "$s" "$offset" "$upoffset" "$down_begin" "$up_begin"
  done
done
# The same host accelerated in the other group too: a domain per group.
add_domain "img.globex.example" 2 "$((FIRST_BUY + 1))" globex 1 1 1 0 0
# A domain whose purchase is not in videro_buy: rows, but no purchase figures.
add_domain "beta.initech.example" 1 0 initech 0 1 1 0 0

# Hosts the nodes serve: every domain's host in its group, and one host per
# group that no domain lists.
host_name=() host_group=() host_service=() host_mbit=()
for d in "${!domain_host[@]}"; do
  host_name+=("${domain_host[d]}"); host_group+=("${domain_group[d]}")
  host_service+=("${domain_service[d]}")
  next_random "${#mbits[@]}"; host_mbit+=("${mbits[r]}")
done
host_name+=("old.acme.example" "test.hooli.example")
host_group+=(1 2); host_service+=(0 4); host_mbit+=(3 2)

node_address() { echo "$net.$((first_host_octet + $1))"; }
node_role() {  # node number 1..NODES
  case "$1" in
  "$CLOSED") echo closed ;;
  "$DOWN") echo down ;;
  "$EXPIRED") echo expired ;;
  "$RESTARTS") echo restarts ;;
  *) echo live ;;
  esac
}

mkdir -p "$out"
sql="$out/demo-data.sql" json="$out/nodes.json" tsv="$out/nodes.tsv"

{
  echo "-- DavOruv demonstration data: 20 nodes at $net.$first_host_octet.. port $port,"
  echo "-- ${#customers[@]} purchases, ${#domain_host[@]} domains. Only adds rows."
  echo
  echo "INSERT IGNORE INTO videro_buy (id, username, product_id) VALUES"
  for c in "${!customers[@]}"; do
    sep=","; [ "$c" -eq $((${#customers[@]} - 1)) ] && sep=";"
    echo "  ($((FIRST_BUY + c)), '${customers[c]}', $((101 + c % 3)))$sep"
  done
  echo
  echo "INSERT IGNORE INTO videro_domain (id, hostname, username, buy_id, group_id, \`offset\`, upoffset, down_begin_val, up_begin_val) VALUES"
  for d in "${!domain_host[@]}"; do
    sep=","; [ "$d" -eq $((${#domain_host[@]} - 1)) ] && sep=";"
    echo "  ($((FIRST_DOMAIN + d)), '${domain_host[d]}', '${domain_user[d]}', ${domain_buy[d]}, ${domain_group[d]}, ${domain_offset[d]}, ${domain_upoffset[d]}, ${domain_down_begin[d]}, ${domain_up_begin[d]})$sep"
  done
  echo
  echo "INSERT INTO videro_node (id, name, ip, unicom_ip, admin_port, password, groupid, SessionID, is_close) VALUES"
  for ((i = 1; i <= NODES; i++)); do
    sep=","; [ "$i" -eq "$NODES" ] && sep=""
    printf "  (%d, 'edge-%02d', '%s', '', %d, 'demo-pw-%02d', %d, NULL, %d)%s\n" \
      $((FIRST_ID + i - 1)) "$i" "$(node_address $((i - 1)))" "$port" "$i" \
      $((i <= NODES / 2 ? 1 : 2)) $((i == CLOSED ? 1 : 0)) "$sep"
  done
  echo "ON DUPLICATE KEY UPDATE"
  echo "  ip = IF(name = VALUES(name), VALUES(ip), ip),"
  echo "  admin_port = IF(name = VALUES(name), VALUES(admin_port), admin_port);"
} >"$sql"

# Per node: every host of its group that falls on this node (each host is
# served by 7 of the 10 nodes of its group), with that node's share of the
# host's traffic; the node counters follow from its hosts.
host_nodes=7
{
  echo "{"
  # Without a start time the simulator's clocks start at its own start.
  [ -z "$start_time" ] || echo "  \"start_time\": $start_time,"
  echo "  \"time_scale\": 1,"
  echo "  \"workers\": 8,"
  echo "  \"control\": {\"address\": \"127.0.0.1\", \"port\": 0},"
  echo "  \"nodes\": ["
  for ((i = 1; i <= NODES; i++)); do
    group=$((i <= NODES / 2 ? 1 : 2))
    slot=$(((i - 1) % (NODES / 2)))
    hosts_json="" send=0 recv=0 users=0 upstreams=0 proxy_id=0
    for h in "${!host_name[@]}"; do
      [ "${host_group[h]}" -eq "$group" ] || continue
      [ $(((slot + h) % (NODES / 2))) -lt "$host_nodes" ] || continue
      next_random 41
      download=$((host_mbit[h] * 131072 / host_nodes * (80 + r) / 100))
      [ "$download" -gt 0 ] || download=1
      upload=$((download / 20 + 1))
      request=$((download / object_bytes[host_service[h]] + 1))
      ip=$((request / 40 + 1))
      user=$((request / 4 + 1)) upstream=$((request / 25 + 1))
      proxy_id=$((proxy_id + 1))
      send=$((send + download)) recv=$((recv + upload))
      users=$((users + user)) upstreams=$((upstreams + upstream))
      [ -z "$hosts_json" ] || hosts_json+=","
      hosts_json+=$'\n'"        {\"host\": \"${host_name[h]}\", \"proxy_id\": $proxy_id, \"balance\": $((h % 2)), \"request\": $request, \"upload\": $upload, \"download\": $download, \"ip\": $ip, \"user_connections\": $user, \"upstream_connections\": $upstream}"
    done
    send_kb=$((send / 1024 + 1)) recv_kb=$((recv / 1024 + 1))
    next_random 20; days=$((r + 1))
    next_random 900000000; tick_base=$((r + 100000000))
    down=false; [ "$i" -eq "$DOWN" ] && down=true
    sep=","; [ "$i" -eq "$NODES" ] && sep=""
    cat <<NODE
    {
      "count": 1, "address": "$(node_address $((i - 1)))", "port": $port,
      "password": "demo-pw-$(printf %02d "$i")", "session_prefix": "edge$(printf %02d "$i")-",
      "tick_base": $tick_base, "started_s_ago": $((days * 86400)), "down": $down,
      "rates": {"send_kb": $send_kb, "recv_kb": $recv_kb,
                "send_to_response_kb": $((recv_kb / 4 + 1)), "recv_from_response_kb": $((send_kb * 15 / 100 + 1))},
      "user_connections": $users, "upstream_connections": $upstreams,
      "hosts": [$hosts_json
      ]
    }$sep
NODE
  done
  echo "  ]"
  echo "}"
} >"$json"

{
  for ((i = 1; i <= NODES; i++)); do
    printf "%d\t%d\tedge-%02d\t%s\t%d\tdemo-pw-%02d\t%d\t%s\n" $((i - 1)) $((FIRST_ID + i - 1)) \
      "$i" "$(node_address $((i - 1)))" "$port" "$i" $((i <= NODES / 2 ? 1 : 2)) "$(node_role "$i")"
  done
} >"$tsv"
