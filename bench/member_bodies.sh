#!/usr/bin/env bash
# Read-only members of several accounts sending 1 MiB request bodies on a
# member route, 16 connections per account, each all but its last byte, then
# the last byte, again and again, while the owner asks GET /agent/cli/detect
# every second:
#   objects  2 accounts x 16 bodies of [{},{},...] (ACCOUNTS=2), beside
#            another account's 8 v1 lists over a project of 200 000 message
#            files keeping the members' pool threads busy (BUSY=0 leaves it out)
#   keys     3 accounts x 16 bodies of random keys (ACCOUNTS=3), 0.3 s apart,
#            nothing else (BUSY=1 adds the lists)
#   bracket  4 accounts x 16 bodies of [{},...,{}]] (ACCOUNTS=4): JSON but for
#   stray    the end; stray: [{},...,{},x]
#   unfinished  3 accounts x 3 attachments (ACCOUNTS=3), each beginning a
#            message and sending it on in one-byte continuation frames, never
#            the last, while answering pings; beside them another member's
#            attach every 2 s, timed to its first frame
#   query    4 accounts x 16 connections asking the automations list with a
#            query of about 3 000 parameters (a head near its 16 KiB limit)
#            again as soon as answered; headers: the same with 60 headers of
#            240 bytes; lists: the automations and v1 lists, plain
#   knock    another local account (uid 65534) opening connections to
#            loopback without a credential and closing them, as fast as
#            16 threads go
#
#   [SHAPE=objects|keys|bracket|stray|unfinished|query|headers|lists|knock] [ACCOUNTS=n] [BUSY=0|1] [DURATION=30]
#     bench/member_bodies.sh [path to telvoro-agent]
#
# Prints the agent's resident memory (sampled 5 times a second: its peak and
# VmHWM), the owner's median and slowest detect and how many took over 5 s,
# the bodies' answers by status (or the attachments' ends, how long their
# messages lived and the other member's first frames) and the time from
# SIGTERM to the agent's exit.
# An agent past 1 GiB is ended and reported so. As root it runs in a network
# namespace of its own (see agent_stand_in.sh). Everything it makes is
# removed; no process is left.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
duration=${DURATION:-30}
shape=${SHAPE:-objects}
case "$shape" in objects) default_accounts=2 pause=0 default_busy=1 ;; keys) default_accounts=3 pause=0.3 default_busy=0 ;;
  bracket | stray) default_accounts=4 pause=0 default_busy=0 ;; unfinished) default_accounts=3 pause=0 default_busy=0 ;;
  query | headers | lists | knock) default_accounts=4 pause=0 default_busy=0 ;;
  *) echo "SHAPE is objects, keys, bracket, stray, unfinished, query, headers, lists or knock" >&2; exit 2 ;; esac
accounts=${ACCOUNTS:-$default_accounts}
busy=${BUSY:-$default_busy}
case "$duration$accounts" in *[!0-9]*) echo "DURATION and ACCOUNTS are whole numbers" >&2; exit 2 ;; esac
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-bodies-XXXXXX")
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
admit_by_token tvdt_owner "${tokens[@]}" tvdt_v1 tvdt_honest
[ "$busy" = 0 ] || plant_v1_messages
before=$(status_value "$agent_pid" VmRSS)
if [ "$busy" != 0 ]; then
  V1_LISTS=8 /usr/bin/python3 "$root/bench/ceiling_load.py" v1 "$work" tvdt_v1 2>>"$work/load.err" &
  pids+=($!)
  loads+=($!)
fi
/usr/bin/python3 "$root/bench/ceiling_load.py" memory "$work" "$agent_pid" 2>>"$work/load.err" &
pids+=($!)
loads+=($!)
/usr/bin/python3 "$root/bench/member_bodies_load.py" detect "$work" tvdt_owner 2>>"$work/load.err" &
pids+=($!)
loads+=($!)
# The owner is known to the agent before the members come.
for _ in $(seq 1 50); do [ -e "$work/detect.started" ] && break; sleep 0.1; done
if [ "$shape" = unfinished ]; then
  /usr/bin/python3 "$root/bench/ceiling_load.py" unfinished "$work" "${tokens[@]}" 2>>"$work/load.err" &
  pids+=($!)
  loads+=($!)
  /usr/bin/python3 "$root/bench/ceiling_load.py" first "$work" tvdt_honest 2>>"$work/load.err" &
elif [ "$shape" = knock ]; then
  chmod 1777 "$work"  # where the other account writes its figures
  setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 "$root/bench/member_bodies_load.py" knock \
    "$work" 2>>"$work/load.err" &
elif [ "$shape" = query ] || [ "$shape" = headers ] || [ "$shape" = lists ]; then
  # LAN addresses of this network namespace, one an account, the agent's at .1.
  [ -n "${TELVORO_BENCH_NETNS:-}" ] || { echo "the request shapes need a network namespace of their own (root)" >&2; exit 2; }
  for n in 1 $(seq 10 $((9 + accounts))); do ip addr add "10.77.0.$n/32" dev lo; done
  /usr/bin/python3 "$root/bench/member_bodies_load.py" requests "$work" "$shape" "${tokens[@]}" \
    2>>"$work/load.err" &
else
  /usr/bin/python3 "$root/bench/member_bodies_load.py" bodies "$work" "$shape" "$pause" "${tokens[@]}" \
    2>>"$work/load.err" &
fi
pids+=($!)
loads+=($!)

end_loads "$duration"

/usr/bin/python3 - "$work" "$before" "$duration" "$stop_took" "$shape" "$accounts" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "$busy" <<'PY'
import json, os, sys
work, before, duration, stop_took, shape, accounts, load, busy = sys.argv[1:9]


def figures(kind):
    try:
        with open(os.path.join(work, kind + ".json")) as f:
            return json.load(f)
    except OSError:
        return None


mib = lambda kib: f"{kib / 1024:.0f} MiB"
what = {"unfinished": "x 3 attachments with unfinished messages", "query": "x 16 lists with long queries",
        "headers": "x 16 lists with 60 headers", "lists": "x 16 lists",
        "knock": "(ignored): another local account's 16 threads opening and closing connections"}.get(shape, f"x 16 bodies of {shape}")
print(f"member bodies: {duration} s of {accounts} accounts {what}"
      f"{', beside 8 v1 lists' if busy != '0' else ''}; load average {load}")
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
b = figures("bodies") or figures("requests") or figures("knock")
if b:
    print(f"{'bodies' if shape not in ('query', 'headers', 'lists', 'knock') else 'requests'}: answered {b['answered']}, failed {b['failed']} "
          f"({', '.join(f'{k}: {v}' for k, v in sorted(b['statuses'].items()))})")
u = figures("unfinished")
if u:
    lived = u["lived"]
    longest = f"{lived['longest']:.1f} s" if lived["longest"] is not None else "none ended"
    print(f"unfinished messages: {u['answered']} attachments, {u['ended']} ended "
          f"({', '.join(f'{k}: {v}' for k, v in sorted(u['statuses'].items()))}); "
          f"ended after: median {lived['median'] or 0:.1f} s, longest {longest}")
f = figures("first")
if f:
    d = f["first"]
    print(f"other member's attach: {d['asked']} asked, first frame median {d['median'] or 0:.2f} s, "
          f"slowest {d['slowest'] or 0:.2f} s, {d['over2']} over 2 s, {d['none_in_10s']} none within 10 s")
v = figures("v1")
if v:
    print(f"v1 lists: answered {v['answered']}, refused {v['refused']}, ended {v['ended']} "
          f"({', '.join(f'{k}: {n}' for k, n in sorted(v['statuses'].items()))})")
print(f"stop: SIGTERM to exit {stop_took}")
PY
[ ! -s "$work/load.err" ] || { echo "the callers' errors:"; tail -5 "$work/load.err" | sed 's/^/  /'; }
clean_up
trap - EXIT
left=$(pgrep -af -- "$work|$root/bench/(ceiling_load|member_bodies_load)\.py" || true)
echo "left running: ${left:-none}"
