#!/usr/bin/env bash
# Small file-API requests of the built agent beside nginx (Debian's package)
# doing the same on loopback, in one run: a stat of one file (nginx: a GET of
# that small file) and the listing of a 20-file folder (nginx: its JSON index).
#
#   bench/file_requests.sh [bursts] [path to telvoro-agent]
#
#   BURST=190   requests a burst; the agent takes 200 connections from
#               loopback at once, then 60 a second
#   PARALLEL=48 connections open at once (the agent holds 64, and counts one
#               until its task has ended, a moment after the client saw the end)
#
# The requests come in bursts within the agent's connection limits, one
# request a connection, each burst after the loopback bucket has refilled.
# Rows: requests a second (median of the bursts) and processor time a request
# (the whole process's for the agent, the one worker's for nginx), each with
# the agent / nginx ratio. As root it runs in a network namespace of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bursts=${1:-5}
agent=${2:-"$root/build/telvoro-agent"}
burst=${BURST:-190}
parallel=${PARALLEL:-48}
nginx_bin=${NGINX:-/usr/sbin/nginx}

for n in "$bursts" "$burst" "$parallel"; do
  case "$n" in '' | *[!0-9]* | 0) echo "counts are whole numbers above 0, not '$n'" >&2; exit 2 ;; esac
done
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }
if [ ! -x "$nginx_bin" ]; then
  [ "$(id -u)" = 0 ] || { echo "no nginx at $nginx_bin (Debian package nginx-light)" >&2; exit 2; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light >/dev/null
fi

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-requests-XXXXXX")
pids=()
trap 'stop_started; rm -rf "$work"' EXIT

client="$work/burst_client"
g++ -O2 -std=c++20 -o "$client" "$root/bench/burst_client.cpp"

start_connected_agent "$agent"

nginx_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/static/folder" "$work/nginx"
nginx_user=""
[ "$(id -u)" = 0 ] && nginx_user="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port backlog=512;
    root $work/static;
    location /folder/ { autoindex on; autoindex_format json; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
nginx_master=$!

# The same files on both sides: one small file, a folder of 20.
echo "one small file" >"$work/static/file.txt"
for i in $(seq -w 1 20); do head -c $((10#$i * 100)) /dev/urandom >"$work/static/folder/file-$i.bin"; done
cp "$work/static/file.txt" "$home/bench/file.txt"
cp -r "$work/static/folder" "$home/bench/folder"
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/file.txt" && break; sleep 0.1; done
nginx_worker=$(pgrep -P "$nginx_master" | head -1)
[ -n "$nginx_worker" ] || { echo "nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

quoted() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
header="x-telvoro-account: tvdt_bench"
curl -sf -H "$header" "http://127.0.0.1:1177/files/v1/hello" >/dev/null  # the gate's answer is cached from here on
stat_target="/files/v1/stat?path=$(quoted "$home/bench/file.txt")"
list_target="/files/v1/list?path=$(quoted "$home/bench/folder")"
curl -sf -H "$header" "http://127.0.0.1:1177$stat_target" >/dev/null || { echo "the agent's stat failed" >&2; exit 1; }
curl -sf -H "$header" "http://127.0.0.1:1177$list_target" >/dev/null || { echo "the agent's list failed" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One burst: peer, target; prints "<requests a second> <processor µs a request>".
burst_once() {
  local port pid extra=() out seconds failed before after
  if [ "$1" = agent ]; then port=1177; pid=$agent_pid; extra=("$header"); else port=$nginx_port; pid=$nginx_worker; fi
  before=$(cpu_ns "$pid")
  out=$("$client" 127.0.0.1 "$port" "$burst" "$parallel" "$2" "${extra[@]}")
  after=$(cpu_ns "$pid")
  read -r seconds failed <<<"$out"
  [ "$failed" = 0 ] || { echo "$failed of $burst requests to $1 failed" >&2; exit 1; }
  awk -v s="$seconds" -v n="$burst" -v c=$((after - before)) 'BEGIN { printf "%.0f %.1f\n", n / s, c / n / 1000 }'
}

# A row: label, agent target, nginx target.
row() {
  local label=$1 rates=() cpus=() nrates=() ncpus=() a n
  for ((b = 0; b < bursts; b++)); do
    sleep 3.6  # the loopback bucket refills (60 a second, 200 at most)
    read -r -a a <<<"$(burst_once agent "$2")"
    read -r -a n <<<"$(burst_once nginx "$3")"
    rates+=("${a[0]}"); cpus+=("${a[1]}"); nrates+=("${n[0]}"); ncpus+=("${n[1]}")
  done
  local ar nr ac nc
  ar=$(median "${rates[@]}"); nr=$(median "${nrates[@]}"); ac=$(median "${cpus[@]}"); nc=$(median "${ncpus[@]}")
  printf '%-28s %8.0f/s %8.0f/s %6.2f   %8.1f µs %8.1f µs %6.2f\n' "$label" "$ar" "$nr" \
    "$(awk -v a="$ar" -v n="$nr" 'BEGIN { print a / n }')" "$ac" "$nc" \
    "$(awk -v a="$ac" -v n="$nc" 'BEGIN { print (n > 0 ? a / n : 0) }')"
}

echo
echo "loopback, $(nproc) processors; bursts of $burst, $parallel at once, $bursts bursts a row, medians; nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///')"
printf '%-28s %10s %10s %6s   %11s %11s %6s\n' "work" "agent" "nginx" "ratio" "agent cpu" "nginx cpu" "ratio"
row "stat of one file" "$stat_target" "/file.txt"
row "list of a 20-file folder" "$list_target" "/folder/"
