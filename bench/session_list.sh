#!/usr/bin/env bash
# The held-session list of port 1177 (GET /agent/devices/local/sessions) with
# many running sessions, beside `tmux ls` with as many tmux sessions, in one
# run: first on a quiet machine, then with twice as many busy loops as there
# are processors. The agent is connected to the stand-in service
# (agent/tests/fakes); its sessions are holders of /bin/cat started with
# `telvoro-agent session-hold` in its sessions folder, which it adopts.
#
#   bench/session_list.sh [sessions] [path to telvoro-agent]
#
#   RUNS=20   requests (and `tmux ls` runs) a row; the median counts
#
# Installs tmux (Debian package) when it is missing and this runs as root.
# As root it runs in a network namespace of its own (see agent_stand_in.sh);
# otherwise port 1177 must be free. Everything it makes is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sessions=${1:-50}
agent=${2:-"$root/build/telvoro-agent"}
runs=${RUNS:-20}

for n in "$sessions" "$runs"; do
  case "$n" in '' | *[!0-9]* | 0) echo "sessions and runs are whole numbers above 0, not '$n'" >&2; exit 2 ;; esac
done
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }
if ! command -v tmux >/dev/null; then
  [ "$(id -u)" = 0 ] || { echo "tmux is not installed (apt-get install tmux)" >&2; exit 2; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq tmux >/dev/null
fi

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-list-XXXXXX")
pids=()
burners=()
socks=()
tmux_socket="telvoro-bench-$$"
stop_burners() {
  local p
  for p in "${burners[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${burners[@]}"; do wait "$p" 2>/dev/null || true; done
  burners=()
}
end_holders() {
  local s
  for s in "${socks[@]}"; do
    /usr/bin/python3 -c 'import socket, sys
c = socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); c.sendall(b"{\"type\":\"end\"}\n")' "$s" 2>/dev/null || true
  done
}
trap 'stop_burners; end_holders; tmux -L "$tmux_socket" kill-server 2>/dev/null || true; stop_started; rm -rf "$work"' EXIT

start_connected_agent "$agent"
sessions_dir="$home/.telvoro/sessions"
for _ in $(seq 1 "$sessions"); do
  answer=$(echo "{\"program\":\"/bin/cat\",\"cwd\":\"$work\",\"dir\":\"$sessions_dir\"}" | HOME="$home" "$agent" session-hold)
  socks+=("$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sock"])' "$answer")")
done
for i in $(seq 1 "$sessions"); do
  tmux -L "$tmux_socket" -f /dev/null new-session -d -s "s$i" /bin/cat
done

credential=(-H "x-telvoro-account: tvdt_bench")
list_url="http://127.0.0.1:1177/agent/devices/local/sessions"
# The first request adopts the holders (and the gate's answer is cached from here on).
curl -sf "${credential[@]}" -o "$work/list.json" "$list_url"
/usr/bin/python3 - "$work/list.json" "$sessions" <<'PY'
import json, sys
listed = json.load(open(sys.argv[1]))["sessions"]
running = [s for s in listed if s["state"] == "running"]
answered = [s for s in running if "clients" in s]
if len(running) != int(sys.argv[2]) or len(answered) != len(running):
    sys.exit(f"the list shows {len(running)} running sessions, {len(answered)} with their holder's answer")
PY

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_ns() { date +%s%N; }

# The time of one request in ms; an unknown path of the same routes shows
# what the host costs without the list.
request_ms() {
  local t
  t=$(curl -s "${credential[@]}" -o /dev/null -w '%{time_total}' "$1")
  awk -v t="$t" 'BEGIN { printf "%.1f", t * 1000 }'
}
tmux_ms() {
  local start
  start=$(now_ns)
  tmux -L "$tmux_socket" ls >/dev/null
  awk -v a="$start" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'
}

slowest() { printf '%s\n' "$@" | sort -g | tail -1; }

row() {
  local label=$1 ours=() host=() theirs=()
  for _ in $(seq 1 "$runs"); do
    ours+=("$(request_ms "$list_url")")
    host+=("$(request_ms "${list_url%/sessions}/none")")
    theirs+=("$(tmux_ms)")
  done
  printf '%-26s %8.1f ms %8.1f ms %8.1f ms   (slowest: %s, %s, %s ms)\n' "$label" "$(median "${ours[@]}")" \
    "$(median "${host[@]}")" "$(median "${theirs[@]}")" "$(slowest "${ours[@]}")" "$(slowest "${host[@]}")" \
    "$(slowest "${theirs[@]}")"
}

echo
echo "$sessions running sessions, $(nproc) processors, $runs runs a row, medians; tmux $(tmux -V | cut -d' ' -f2)"
printf '%-26s %11s %11s %11s\n' "" "agent list" "no list" "tmux ls"
row "quiet (load $(cut -d' ' -f1 /proc/loadavg))"
for _ in $(seq 1 $(($(nproc) * 2))); do
  (while :; do :; done) &
  burners+=($!)
done
sleep 2
row "$(($(nproc) * 2)) busy loops"
stop_burners
echo "aim: the agent's list at most 60 ms, also with the busy loops"
