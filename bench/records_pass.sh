#!/usr/bin/env bash
# The agent's look at the records of its sessions folder when the home's user
# has planted running records there (bench/records_planted.py). For each count
# of records whose sockets accept and never answer: the seconds from a restart
# to listening on port 1177, the owner's slowest answer among rounds of
# concurrent lists while the passes go on, and the seconds a stop takes during
# them and half a second into a start. Then FLOOD records whose holders answer and send FLOOD_MIB of output
# each: the agent's resident and peak memory and its threads once they are
# adopted.
#
#   bench/records_pass.sh [counts] [path to telvoro-agent]
#
#   counts: blank-separated, default "0 12 40"; FLOOD=100 FLOOD_MIB=8 ROUNDS=5
#
# As root it runs in a network namespace of its own (see agent_stand_in.sh);
# otherwise port 1177 must be free. Everything it makes is removed at the
# end. Not a test: it prints figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
counts=${1:-"0 12 40"}
agent=${2:-"$root/build/telvoro-agent"}
flood=${FLOOD:-100}
flood_mib=${FLOOD_MIB:-8}
rounds=${ROUNDS:-5}
for n in $counts; do
  case "$n" in '' | *[!0-9]*) echo "counts are whole numbers, not '$n'" >&2; exit 2 ;; esac
done
for n in "$flood" "$flood_mib" "$rounds"; do
  case "$n" in '' | *[!0-9]* | 0) echo "FLOOD, FLOOD_MIB and ROUNDS are whole numbers above 0, not '$n'" >&2; exit 2 ;; esac
done
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-records-XXXXXX")
pids=()
planted=""
end_planted() {
  [ -z "$planted" ] || { kill "$planted" 2>/dev/null || true; wait "$planted" 2>/dev/null || true; }
  planted=""
  rm -rf "$home/.telvoro/sessions"
}
trap 'end_planted; stop_started; rm -rf "$work"' EXIT

start_connected_agent "$agent"
sessions_dir="$home/.telvoro/sessions"
credential=(-H "x-telvoro-account: tvdt_bench")
url="http://127.0.0.1:1177/agent/devices/local/sessions"
curl -sf "${credential[@]}" -o /dev/null "$url"  # the gate's answer is cached from here on

# The same agent again, as start_connected_agent started it; sets $listen_s,
# or with "stop" stops it half a second in and sets $start_stop_s instead.
restart_agent() {
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  mv "$work/agent.log" "$work/agent.log.$agent_pid"
  local from
  from=$(date +%s%N)
  launch_agent "$agent"
  if [ "${1:-}" = stop ]; then
    sleep 0.5
    start_stop_s=$(seconds_to_exit)
    return 0
  fi
  for _ in $(seq 1 6000); do
    grep -q 'agentic lumo host listening on 0.0.0.0:1177 ' "$work/agent.log" 2>/dev/null && break
    sleep 0.05
  done
  listen_s=$(awk -v a="$from" -v b="$(date +%s%N)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
}

plant() {
  /usr/bin/python3 "$root/bench/records_planted.py" "$sessions_dir" "$@" >"$work/planted.out" &
  planted=$!
  for _ in $(seq 1 200); do grep -q READY "$work/planted.out" 2>/dev/null && break; sleep 0.05; done
}

# The slowest of `rounds` rounds of 8 concurrent lists, in seconds.
slowest_list() {
  local n r
  local -a curls
  : >"$work/times"
  for r in $(seq 1 "$rounds"); do
    curls=()
    for n in $(seq 1 8); do
      curl -s --max-time 120 "${credential[@]}" -o /dev/null -w '%{time_total}\n' "$url" >>"$work/times" &
      curls+=($!)
    done
    wait "${curls[@]}" || true
  done
  sort -g "$work/times" | tail -1
}

echo "records whose sockets accept and never answer; $(nproc) processors"
for count in $counts; do
  plant "$count" silent
  restart_agent stop
  restart_agent
  slowest=$(slowest_list)
  curl -s --max-time 120 "${credential[@]}" -o /dev/null "$url" &
  curls=($!)
  sleep 0.2
  took=$(seconds_to_exit)
  wait "${curls[@]}" 2>/dev/null || true
  printf '%4d records: listening %6s s after the restart, slowest list %6.2f s, a stop during a list %5s s, half a second into the start %5s s\n' \
    "$count" "$listen_s" "$slowest" "$took" "$start_stop_s"
  end_planted
  restart_agent
done

plant "$flood" flood "$flood_mib"
before=$(status_value "$agent_pid" VmRSS)
# The host's passes adopt them; the list settles once they are all looked at.
for _ in $(seq 1 30); do
  curl -s --max-time 120 "${credential[@]}" -o "$work/list.json" "$url" || true
  sleep 1
done
adopted=$(/usr/bin/python3 -c 'import json, sys
print(sum(1 for s in json.load(open(sys.argv[1]))["sessions"] if s["state"] == "running"))' "$work/list.json")
printf '%4d flooding records of %d MiB: %d adopted, resident %s -> %s MB (peak %s MB), %s threads\n' "$flood" \
  "$flood_mib" "$adopted" "$(mb "$before")" "$(mb "$(status_value "$agent_pid" VmRSS)")" \
  "$(mb "$(status_value "$agent_pid" VmHWM)")" "$(status_value "$agent_pid" Threads)"
