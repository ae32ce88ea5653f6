#!/usr/bin/env bash
# What an idle agent costs: runs the built `telvoro-agent run` on a throwaway
# install for a while (60 s unless told otherwise) and reports the processor
# time it used and its resident memory, so builds can be compared.
#
#   bench/idle_agent.sh [seconds] [path to telvoro-agent]
#
# The install's service address is a closed local port: nothing outside is
# contacted. Everything it makes is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
agent=${2:-"$root/build/telvoro-agent"}

if [ ! -x "$agent" ]; then
  echo "no agent at $agent (build it first: scripts/build)" >&2
  exit 2
fi
case "$seconds" in
  '' | *[!0-9]*) echo "seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-idle-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
state="$work/state"
properties="$work/agent.properties"
identity="$home/telvoro/.telbon"
mkdir -p "$state" "$identity/cloudcerts"
chmod 700 "$identity"
cat >"$properties" <<'PROPS'
ostrelinApiUrl=https://127.0.0.1:9/
ostrelinPublicAuthKey=bench-key
bridgeUrl=https://127.0.0.1:9
webSocketUrlOnlineStatus=wss://127.0.0.1:9/
PROPS
cat /proc/sys/kernel/random/uuid >"$identity/deviceuuid.txt"
cat /proc/sys/kernel/random/uuid >"$identity/useruuid.txt"
openssl genrsa -out "$identity/cloudcerts/UserCert.key" 2048 2>/dev/null
chmod 600 "$identity/cloudcerts/UserCert.key"

unset INVOCATION_ID NOTIFY_SOCKET JOURNAL_STREAM
TELVORO_AGENT_LOG_FILE="$work/agent.log" HOME="$home" \
  "$agent" run --home "$home" --state-dir "$state" --properties "$properties" &
pid=$!

# Start-up work is not idle work: measure from a second in.
sleep 1
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the agent ended at once; its log:" >&2
  cat "$work/agent.log" >&2 || true
  exit 1
fi

# utime and stime of /proc/<pid>/stat, in clock ticks. The process name in
# parentheses may hold blanks, so the fields are counted after its ')'.
cpu_ticks() {
  local stat rest
  local -a fields
  stat=$(cat "/proc/$1/stat")
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  echo $((fields[11] + fields[12]))
}
status_kb() {
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}

ticks_per_second=$(getconf CLK_TCK)
start_ticks=$(cpu_ticks "$pid")
start_ns=$(date +%s%N)
sleep "$seconds"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the agent ended during the run; its log:" >&2
  cat "$work/agent.log" >&2 || true
  exit 1
fi
end_ticks=$(cpu_ticks "$pid")
end_ns=$(date +%s%N)
rss_kb=$(status_kb "$pid" VmRSS)
peak_kb=$(status_kb "$pid" VmHWM)
threads=$(status_kb "$pid" Threads)

awk -v ticks=$((end_ticks - start_ticks)) -v hz="$ticks_per_second" \
    -v ns=$((end_ns - start_ns)) -v rss="$rss_kb" -v peak="$peak_kb" -v threads="$threads" 'BEGIN {
  cpu = ticks / hz
  wall = ns / 1e9
  printf "wall time           %.1f s\n", wall
  printf "processor time      %.2f s (%.3f %% of one processor)\n", cpu, 100 * cpu / wall
  printf "resident memory     %.1f MiB (peak %.1f MiB)\n", rss / 1024, peak / 1024
  printf "threads             %d\n", threads
}'
