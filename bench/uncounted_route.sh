#!/usr/bin/env bash
# A path nobody counts before it builds, through a member route: read-only
# members of 4 accounts (ACCOUNTS=4), 16 connections each, post 1 MiB bodies
# that are JSON but for their last byte, again and again, while the owner
# asks GET /agent/cli/detect every second. A route that builds such a body's
# tree before its error grows the process unless what its job allocates is
# charged to its caller.
#
#   [ACCOUNTS=n] [DURATION=20] bench/uncounted_route.sh [path to telvoro-agent]
#
# Prints the agent's resident memory (sampled 5 times a second: its peak and
# VmHWM), the owner's median and slowest detect and how many took over 5 s,
# the bodies' answers by status and the time from SIGTERM to the agent's exit.
# An agent past 1 GiB is ended and reported so. As root it runs in a network
# namespace of its own (see agent_stand_in.sh). Everything it makes is
# removed; no process is left.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
duration=${DURATION:-20}
accounts=${ACCOUNTS:-4}
case "$duration$accounts" in *[!0-9]*) echo "DURATION and ACCOUNTS are whole numbers" >&2; exit 2 ;; esac
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-uncounted-XXXXXX")
pids=()
loads=()
clean_up() {
  touch "$work/stop" 2>/dev/null || true
  stop_started
  if [ -n "${KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap clean_up EXIT

tokens=()
for n in $(seq 1 "$accounts"); do tokens+=("tvdt_body_$n"); done
start_connected_agent "$agent"
admit_by_token tvdt_owner "${tokens[@]}"
before=$(status_value "$agent_pid" VmRSS)
/usr/bin/python3 "$root/bench/ceiling_load.py" memory "$work" "$agent_pid" 2>>"$work/load.err" &
pids+=($!)
loads+=($!)
/usr/bin/python3 "$root/bench/member_bodies_load.py" detect "$work" tvdt_owner 2>>"$work/load.err" &
pids+=($!)
loads+=($!)
# The owner is known to the agent before the members come.
for _ in $(seq 1 50); do [ -e "$work/detect.started" ] && break; sleep 0.1; done
/usr/bin/python3 "$root/bench/uncounted_route_load.py" "$work" "${tokens[@]}" 2>>"$work/load.err" &
pids+=($!)
loads+=($!)

end_loads "$duration"

/usr/bin/python3 - "$work" "$before" "$duration" "$stop_took" "$accounts" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, os, sys
work, before, duration, stop_took, accounts, load = sys.argv[1:7]


def figures(kind):
    try:
        with open(os.path.join(work, kind + ".json")) as f:
            return json.load(f)
    except OSError:
        return None


mib = lambda kib: f"{kib / 1024:.0f} MiB"
print(f"uncounted route: {duration} s of {accounts} accounts x 16 bodies JSON but for their last byte; "
      f"load average {load}")
m = figures("memory")
if m:
    guard = f"; ENDED past 1 GiB at {m['guarded_at']:.1f} s" if "guarded_at" in m else ""
    print(f"agent resident: before {mib(int(before))}, peak {mib(m['peak_kib'])} at {m.get('peak_at', 0):.1f} s "
          f"(VmHWM {mib(m.get('run_hwm_kib', m['hwm_kib']))}){guard}")
    print("  every 5 s (s: MiB): " + " ".join(f"{t}:{v}" for t, v in m["series"]))
o = figures("detect")
if o:
    d = o["detect"]
    print(f"owner's detect: {d['asked']} asked, median {d['median']:.2f} s, slowest answered {d['slowest']:.2f} s, "
          f"{d['over5']} over 5 s or failed, failed: {d['failed']}")
b = figures("bodies")
if b:
    print(f"bodies: answered {b['answered']}, failed {b['failed']} "
          f"({', '.join(f'{k}: {v}' for k, v in sorted(b['statuses'].items()))})")
print(f"stop: SIGTERM to exit {stop_took}")
PY
[ ! -s "$work/load.err" ] || { echo "the callers' errors:"; tail -5 "$work/load.err" | sed 's/^/  /'; }
clean_up
trap - EXIT
left=$(pgrep -af -- "$work|$root/bench/(ceiling_load|member_bodies_load|uncounted_route_load)\.py" || true)
echo "left running: ${left:-none}"
