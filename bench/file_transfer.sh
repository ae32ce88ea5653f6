#!/usr/bin/env bash
# Files through port 1177 of the built agent beside the same files through
# nginx (Debian's package, with its WebDAV PUT for the uploads), in one run on
# loopback, each row as agent time / nginx time. nginx runs one worker with
# sendfile, from its own configuration in a temporary folder on a high port.
# The agent is connected to the stand-in service (agent/tests/fakes).
#
#   bench/file_transfer.sh [runs] [path to telvoro-agent]
#
#   SIZE_MB=256      the single download and the upload
#   PARALLEL_MB=1024 the file of the parallel download
#   STREAMS=8        its ranged streams
#   NO_EXPECT=1      uploads without "Expect: 100-continue" (for builds that
#                    do not answer it, where curl would wait 1 s a part)
#   PACE=256M        the reader's pace (curl --limit-rate) of the paced row
#   CPU_ONLY=1       only the processor-time rows of the downloads
#
# Each row is measured `runs` times (3 unless told); it shows the median and
# the spread. As root it runs in a network namespace of its own (see
# agent_stand_in.sh); otherwise port 1177 must be free. Everything it makes is
# removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
agent=${2:-"$root/build/telvoro-agent"}
size_mb=${SIZE_MB:-256}
parallel_mb=${PARALLEL_MB:-1024}
streams=${STREAMS:-8}
part_mb=8  # the largest upload part the host takes is 8 MiB + 64 KiB
nginx_bin=${NGINX:-/usr/sbin/nginx}

for n in "$runs" "$size_mb" "$parallel_mb" "$streams"; do
  case "$n" in '' | *[!0-9]* | 0) echo "runs and sizes are whole numbers above 0, not '$n'" >&2; exit 2 ;; esac
done
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }
[ -x "$nginx_bin" ] || { echo "no nginx at $nginx_bin (Debian package nginx)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-transfer-XXXXXX")
pids=()
trap 'stop_started; rm -rf "$work"' EXIT

start_connected_agent "$agent"

# nginx: one worker, sendfile, WebDAV PUT under /up/, everything in $work.
nginx_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/static/up" "$work/nginx/body"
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
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/body;
  fastcgi_temp_path $work/nginx/body;
  uwsgi_temp_path $work/nginx/body;
  scgi_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/static;
    client_max_body_size 16m;
    location /up/ { dav_methods PUT; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
nginx_master=$!

echo "making files of $size_mb and $parallel_mb MiB"
head -c "$((size_mb * 1048576))" /dev/urandom >"$work/static/big.bin"
head -c "$((parallel_mb * 1048576))" /dev/urandom >"$work/static/huge.bin"
ln "$work/static/big.bin" "$home/bench/big.bin"
ln "$work/static/huge.bin" "$home/bench/huge.bin"
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/big.bin" -r 0-0 && break; sleep 0.1; done
nginx_worker=$(pgrep -P "$nginx_master" | head -1)
[ -n "$nginx_worker" ] || { echo "nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

credential=(-H "x-telvoro-account: tvdt_bench")
quoted() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
files="http://127.0.0.1:1177/files/v1"
curl -sf "${credential[@]}" "$files/hello" >/dev/null  # the gate's answer is cached from here on
agent_url() { echo "$files/content?path=$(quoted "$home/bench/$1")"; }
nginx_url() { echo "http://127.0.0.1:$nginx_port/$1"; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }

# One download: peer (agent|nginx), file name; prints the seconds. With
# $pace set, the reader takes at most that many bytes a second.
download_once() {
  local url extra=()
  if [ "$1" = agent ]; then url=$(agent_url "$2"); extra=("${credential[@]}"); else url=$(nginx_url "$2"); fi
  if [ -n "${pace:-}" ]; then extra+=(--limit-rate "$pace"); fi
  curl -sf "${extra[@]}" -o "$work/down.out" -w '%{time_total}' "$url"
  cmp -s "$work/down.out" "$work/static/$2" || { echo "the download from $1 differs" >&2; exit 1; }
  rm -f "$work/down.out"
}

# $streams ranged streams side by side, each "bytes=N-" cut after its share,
# the form both peers take; prints the seconds of the slowest.
parallel_once() {
  local url extra=() share i start
  if [ "$1" = agent ]; then url=$(agent_url "$2"); extra=("${credential[@]}"); else url=$(nginx_url "$2"); fi
  share=$(((parallel_mb * 1048576 + streams - 1) / streams))
  start=$(now)
  local jobs=()
  for ((i = 0; i < streams; i++)); do
    (curl -s "${extra[@]}" -r "$((i * share))-" "$url" 2>/dev/null | head -c "$share" | wc -c >"$work/stream.$i") &
    jobs+=($!)
  done
  wait "${jobs[@]}"
  since "$start"
  local total=0
  for ((i = 0; i < streams; i++)); do total=$((total + $(cat "$work/stream.$i"))); done
  [ "$total" -eq $((parallel_mb * 1048576)) ] || { echo "the parallel download from $1 got $total bytes" >&2; exit 1; }
}

# The upload as parts of $part_mb MiB from one curl: the agent appends them
# to its part file (then the commit checks the digest, timed on its own);
# nginx stores each as a file by WebDAV PUT. Prints the seconds of the parts.
upload_once() {
  rm -f "$home/bench/uploaded.bin" "$home/bench/uploaded.bin.telpart" "$work/static/up/"*
  local args=() offset=0 part start target
  target=$(quoted "$home/bench/uploaded.bin")
  for part in "$work/parts"/part-*; do
    if [ "$1" = agent ]; then
      args+=(-T "$part" "$files/content?path=$target&offset=$offset")
    else
      args+=(-T "$part" "$(nginx_url "up/$(basename "$part")")")
    fi
    offset=$((offset + $(stat -c %s "$part")))
  done
  if [ "$1" = agent ]; then args=("${credential[@]}" "${args[@]}"); fi
  if [ -n "${NO_EXPECT:-}" ]; then args=(-H 'Expect:' "${args[@]}"); fi
  start=$(now)
  curl -sf "${args[@]}" >/dev/null
  since "$start"
}

commit_once() {
  local start
  start=$(now)
  curl -sf "${credential[@]}" -H 'Content-Type: application/json' \
    --data "{\"path\":\"$home/bench/uploaded.bin\",\"sha256\":\"$digest\"}" "$files/commit" >/dev/null
  since "$start"
  cmp -s "$home/bench/uploaded.bin" "$work/static/big.bin" || { echo "the upload through 1177 differs" >&2; exit 1; }
}

mkdir "$work/parts"
split -b "${part_mb}M" -d -a 5 "$work/static/big.bin" "$work/parts/part-"
digest=$(sha256sum "$work/static/big.bin" | cut -d' ' -f1)

# A row: label, then the measuring function and its arguments after the
# peer; runs agent and nginx in turn, $runs times, and prints the median
# times, the median ratio and the ratios' spread.
row() {
  local label=$1 fn=$2
  shift 2
  local agent_times=() nginx_times=() ratios=() a n
  for ((r = 0; r < runs; r++)); do
    a=$("$fn" agent "$@")
    n=$("$fn" nginx "$@")
    agent_times+=("$a")
    nginx_times+=("$n")
    ratios+=("$(awk -v a="$a" -v n="$n" 'BEGIN { printf "%.2f", a / n }')")
  done
  printf '%-40s %8.3f s %8.3f s   %s\n' "$label" "$(median "${agent_times[@]}")" "$(median "${nginx_times[@]}")" \
    "$(median "${ratios[@]}") (runs: ${ratios[*]})"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Processor time of each peer over one download or upload, in ms, from the
# scheduler's account of every thread; the median of $runs turns.
cpu_row() {
  local label=$1 fn=$2 file=${3:-}
  local a0 n0 agent_ms=() nginx_ms=() ratios=() a n
  for ((r = 0; r < runs; r++)); do
    a0=$(cpu_ns "$agent_pid"); "$fn" agent $file >/dev/null; a=$(( $(cpu_ns "$agent_pid") - a0 ))
    n0=$(cpu_ns "$nginx_worker"); "$fn" nginx $file >/dev/null; n=$(( $(cpu_ns "$nginx_worker") - n0 ))
    agent_ms+=("$(awk -v a="$a" 'BEGIN { printf "%.1f", a / 1e6 }')")
    nginx_ms+=("$(awk -v n="$n" 'BEGIN { printf "%.1f", n / 1e6 }')")
    ratios+=("$(awk -v a="$a" -v n="$n" 'BEGIN { printf "%.2f", (n > 0 ? a / n : 0) }')")
  done
  printf '%-40s %7.1f ms %7.1f ms   %s\n' "$label" "$(median "${agent_ms[@]}")" "$(median "${nginx_ms[@]}")" \
    "$(median "${ratios[@]}") (runs: ${ratios[*]})"
}

echo
echo "loopback, $(nproc) processors; $runs runs a row, medians; nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///')"
printf '%-40s %10s %10s   %s\n' "work" "agent" "nginx" "agent time / nginx time"
if [ -z "${CPU_ONLY:-}" ]; then
  row "$size_mb MiB download, one curl" download_once big.bin
  row "$parallel_mb MiB, $streams parallel ranged streams" parallel_once huge.bin
  row "$size_mb MiB upload, parts of $part_mb MiB" upload_once
fi
cpu_row "processor time, $size_mb MiB download" download_once big.bin
pace=${PACE:-256M}
cpu_row "the same, reader paced to $pace/s" download_once big.bin
pace=""
if [ -z "${CPU_ONLY:-}" ]; then
  cpu_row "processor time, $size_mb MiB upload" upload_once
  printf '%-40s %8.3f s\n' "agent commit with sha256 (after upload)" "$(upload_once agent >/dev/null; commit_once)"
fi
