#!/usr/bin/env bash
# What an idle agent costs: runs the built `telvoro-agent run`, connected to
# the stand-in service on loopback (so its bridge and its host on port 1177
# are up), and reports over a quiet stretch its resident memory, its share of
# one processor and its wake-ups per second, with the threads that woke.
# Then a burst of transfers through port 1177, and the resident memory right
# after it and a minute later.
#
#   bench/idle_agent.sh [seconds] [path to telvoro-agent]
#
#   BURST=0        skip the burst
#   SETTLE=60      seconds after the burst before the last reading
#
# As root it runs in a network namespace of its own (see agent_stand_in.sh);
# otherwise port 1177 must be free. Everything it makes is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
agent=${2:-"$root/build/telvoro-agent"}
settle=${SETTLE:-60}

case "$seconds" in
  '' | *[!0-9]* | 0) echo "seconds must be a whole number above 0, not '$seconds'" >&2; exit 2 ;;
esac
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-idle-XXXXXX")
pids=()
trap 'stop_started; rm -rf "$work"' EXIT

start_connected_agent "$agent"
pid=$agent_pid

# Start-up work is not idle work: measure from a few seconds in.
sleep 5
alive() { kill -0 "$pid" 2>/dev/null || { echo "the agent ended; its log:" >&2; cat "$work/agent.log" >&2; exit 1; }; }
alive

thread_switches "$pid" | sort >"$work/threads.before"
start_cpu=$(cpu_ns "$pid")
start_switches=$(context_switches "$pid")
start_ns=$(date +%s%N)
sleep "$seconds"
alive
end_cpu=$(cpu_ns "$pid")
end_switches=$(context_switches "$pid")
end_ns=$(date +%s%N)
thread_switches "$pid" | sort >"$work/threads.after"
idle_rss=$(status_value "$pid" VmRSS)

awk -v cpu=$((end_cpu - start_cpu)) -v ns=$((end_ns - start_ns)) \
  -v switches=$((end_switches - start_switches)) -v rss="$idle_rss" -v threads="$(status_value "$pid" Threads)" 'BEGIN {
  wall = ns / 1e9
  printf "idle, connected      %.1f s\n", wall
  printf "resident memory      %.1f MB\n", rss * 1024 / 1e6
  printf "processor share      %.4f %% of one processor (%.1f ms)\n", 100 * cpu / ns, cpu / 1e6
  printf "wake-ups             %.2f a second\n", switches / wall
  printf "threads              %d\n", threads
}'
# Threads that woke, summed by name: "name: wake-ups a second (threads)".
join -t "$(printf '\t')" "$work/threads.before" "$work/threads.after" 2>/dev/null |
  awk -F '\t' -v wall="$seconds" '$5 > $3 { n[$2] += $5 - $3; t[$2]++ }
    END { for (k in n) printf "  %-18s %6.2f a second (%d thread%s)\n", k ":", n[k] / wall, t[k], (t[k] > 1 ? "s" : "") }' |
  sort -k2 -gr || true

[ "${BURST:-1}" = 0 ] && exit 0

# The burst: 256 MiB down three times and up once in 8 MiB parts.
head -c $((256 * 1048576)) /dev/urandom >"$home/bench/big.bin"
split -b 8M -d -a 5 "$home/bench/big.bin" "$work/part-"
quoted() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
files="http://127.0.0.1:1177/files/v1"
credential=(-H "x-telvoro-account: tvdt_bench")
for _ in 1 2 3; do
  curl -sf "${credential[@]}" -o /dev/null "$files/content?path=$(quoted "$home/bench/big.bin")"
done
args=()
offset=0
for part in "$work"/part-*; do
  args+=(-T "$part" "$files/content?path=$(quoted "$home/bench/up.bin")&offset=$offset")
  offset=$((offset + $(stat -c %s "$part")))
done
curl -sf -H 'Expect:' "${credential[@]}" "${args[@]}" >/dev/null
alive
after=$(status_value "$pid" VmRSS)
sleep "$settle"
alive
settled=$(status_value "$pid" VmRSS)
awk -v idle="$idle_rss" -v after="$after" -v settled="$settled" -v settle="$settle" -v peak="$(status_value "$pid" VmHWM)" 'BEGIN {
  printf "after a burst        %.1f MB resident (peak %.1f MB)\n", after * 1024 / 1e6, peak * 1024 / 1e6
  printf "%d s later           %.1f MB resident, %.2f times the idle size\n", settle, settled * 1024 / 1e6, settled / idle
}'
