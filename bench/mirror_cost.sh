#!/usr/bin/env bash
# What the agent's mirror of held sessions costs: SESSIONS held sessions whose
# tool (`yes` with a line of terminal colours) prints without pause, mirrored
# by the agent and watched by nobody; over the given seconds, the processor
# share of the agent's threads by name, and how much output the holders made.
#
#   bench/mirror_cost.sh [seconds] [path to telvoro-agent]
#
#   SESSIONS=4
#
# As root it runs in a network namespace of its own (see agent_stand_in.sh);
# otherwise port 1177 must be free. Everything it makes is removed at the
# end. Not a test: it prints figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
agent=${2:-"$root/build/telvoro-agent"}
sessions=${SESSIONS:-4}
for n in "$seconds" "$sessions"; do
  case "$n" in '' | *[!0-9]* | 0) echo "seconds and SESSIONS are whole numbers above 0, not '$n'" >&2; exit 2 ;; esac
done
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-mirror-XXXXXX")
pids=()
socks=()
end_tools() {
  local s
  for s in "${socks[@]}"; do sock=$s end_held_tool; done
}
trap 'end_tools; stop_started; rm -rf "$work"' EXIT

start_connected_agent "$agent"
pid=$agent_pid
# A line as a busy terminal prints it: colours around short words.
line=$(printf '\\u001b[1;32mok\\u001b[0m \\u001b[33m%s\\u001b[0m ' $(seq 1 6))
for _ in $(seq 1 "$sessions"); do
  hold_busy_tool "$agent" "$line"
  socks+=("$sock")
done
# Mirrored once the host's next look at the sessions folder adopts them.
for _ in $(seq 1 100); do
  [ "$(grep -c . <(cat /proc/"$pid"/task/*/comm | grep -x agent-mirror))" -ge "$sessions" ] && break
  sleep 0.1
done

snapshot() {
  local task
  for task in /proc/"$pid"/task/*; do
    printf '%s\t%s\n' "$(cat "$task/comm")" "$(cut -d' ' -f1 "$task/schedstat")"
  done 2>/dev/null
}
holder_seq() {
  /usr/bin/python3 -c 'import json, socket, sys
total = 0
for path in sys.argv[1:]:
    c = socket.socket(socket.AF_UNIX); c.settimeout(5); c.connect(path)
    c.sendall(b"{\"type\":\"info\"}\n")
    total += json.loads(c.makefile("rb").readline()).get("seq", 0)
print(total)' "${socks[@]}"
}
snapshot >"$work/before"
seq_before=$(holder_seq)
start_ns=$(date +%s%N)
sleep "$seconds"
snapshot >"$work/after"
seq_after=$(holder_seq)
end_ns=$(date +%s%N)
awk -F '\t' -v ns=$((end_ns - start_ns)) -v chunks=$((seq_after - seq_before)) -v sessions="$sessions" '
  FNR == NR { before[$1] += $2; next }
  { after[$1] += $2 }
  END {
    printf "%d sessions printing without pause, %.0f s: %.0f output chunks a second from their holders\n", sessions, ns / 1e9, chunks / (ns / 1e9)
    for (k in after) { d = after[k] - before[k]; total += d; if (d > 0.001 * ns) printf "  %-16s %5.1f %% of a processor\n", k, 100 * d / ns }
    printf "  %-16s %5.1f %% of a processor\n", "agent, all", 100 * total / ns
    if (chunks > 0) printf "  processor time of the mirror per chunk: %.1f us\n", (after["agent-mirror"] - before["agent-mirror"]) / chunks / 1000
  }' "$work/before" "$work/after"
