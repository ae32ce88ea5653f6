#!/usr/bin/env bash
# Every costly shape at once against one agent, asked as read-only members
# would (several accounts, 16 connections each), while the owner asks
# GET /agent/cli/detect every second and holds one attachment:
#   output   the owner's held session whose record holds 8 MiB of escape-rich
#            output; 3 accounts x 16 `output?since=0`, half never reading
#            (asking again once the agent ends one), half reading whole answers
#            in a loop
#   attach   3 accounts x 16 attachments to that session that send small
#            input frames without pause and never read
#            (ATTACH_MESSAGE_BYTES=65535: valid input messages of 64 KiB each)
#   v1       one v1 project with 200 000 message files beside 100 000 empty
#            project_<n> folders; 16 v1 lists at once, looping
#   watch    12 watchers that stop reading, on two sessions printing 1 MB/s;
#            4 honest watchers of a third
#   bodies   2 accounts x 16 connections posting 1 MiB bodies of [{},{},...]
#            without pause (only with BODIES=1)
# After DURATION seconds (60) the agent is sent SIGTERM with all of it still
# running. A shape is left out with OUTPUT=0, ATTACH=0, V1=0 or WATCH=0;
# V1_LISTS=n asks n lists at once in place of 16.
#
#   [DURATION=60] bench/ceiling.sh [path to telvoro-agent]
#
# Prints the agent's resident memory (sampled 5 times a second: its peak and
# VmHWM), the owner's slowest detect and how many took over 5 s, the honest
# watchers' lines lost and worst lag (how long nothing came counts too), per
# shape how many requests were answered, refused or ended by the agent, and
# the time from SIGTERM to the agent's exit. An agent past 1 GiB is ended and
# reported so. Also the first memory sample at or above the backstop's 192 MiB
# mark beside the backstop's own first reading there (its log line), and how
# many stalled watchers' connections are still open, seen from their side, at
# the stop. As root it runs in a network namespace of its own (see
# agent_stand_in.sh). Everything it makes is removed; no process is left.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
duration=${DURATION:-60}
case "$duration" in '' | *[!0-9]* | 0) echo "DURATION is a whole number of seconds above 0" >&2; exit 2 ;; esac
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }
shapes=()
for shape in output attach v1 watch bodies; do
  switch=$(tr '[:lower:]' '[:upper:]' <<<"$shape")
  on=1
  [ "$shape" != bodies ] || on=0
  [ "${!switch:-$on}" = 0 ] || shapes+=("$shape")
done

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-ceiling-XXXXXX")
pids=()
socks=()
loads=()
clean_up() {
  local s
  touch "$work/stop" 2>/dev/null || true
  for s in "${socks[@]}"; do sock=$s end_held_tool; done
  stop_started
  if [ -n "${KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap clean_up EXIT

has() { [[ " ${shapes[*]} " == *" $1 "* ]]; }
load() {
  PYTHONPATH="$root/bench" /usr/bin/python3 "$root/bench/ceiling_load.py" "$1" "$work" "${@:2}" \
    2>>"$work/load.err" &
  pids+=($!)
  loads+=($!)
}

start_connected_agent "$agent"
admit_by_token tvdt_owner tvdt_out_0 tvdt_out_1 tvdt_out_2 tvdt_att_0 tvdt_att_1 tvdt_att_2 tvdt_v1 tvdt_watch \
  tvdt_body_0 tvdt_body_1
hold_escape_session "$agent" tvdt_owner
socks+=("$sock")
owner_session=$session_id
# What the record holds depends on how the holder read it (it keeps a bounded
# count of pieces): the whole answer's size, as the owner gets it.
record=$(curl -s -o /dev/null -w '%{size_download}' -H "x-telvoro-account: tvdt_owner" \
  "http://127.0.0.1:1177/agent/devices/local/sessions/$owner_session/output?since=0")
if has v1; then
  plant_v1_messages
  plant_v1_folders
fi
watched=()
if has watch; then
  for s in 1 2 3; do
    mkdir -p "$work/tool-$s"
    answer=$(printf '{"program":"/usr/bin/python3","args":["%s","%s","%s","%s"],"cwd":"%s","dir":"%s"}' \
      "$root/bench/line_printer.py" 1048576 "$((duration + 30))" 200 "$work/tool-$s" "$home/.telvoro/sessions" |
      HOME="$home" "$agent" session-hold)
    socks+=("$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sock"])' "$answer")")
    watched+=("$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sessionId"])' "$answer")")
  done
fi

before=$(status_value "$agent_pid" VmRSS)
load memory "$agent_pid"
load owner tvdt_owner "$owner_session"
! has output || load output "$owner_session" tvdt_out_0 tvdt_out_1 tvdt_out_2
! has attach || load attach "$owner_session" tvdt_att_0 tvdt_att_1 tvdt_att_2
! has v1 || load v1 tvdt_v1
! has bodies || load bodies tvdt_body_0 tvdt_body_1
! has watch || load watch tvdt_watch "${watched[2]}" "${watched[0]}" "${watched[1]}"

end_loads "$duration"

/usr/bin/python3 - "$work" "$before" "$duration" "$stop_took" "$(cut -d' ' -f1-3 /proc/loadavg)" "$record" \
  "${shapes[@]}" <<'PY'
import json, os, sys
work, before, duration, stop_took, load = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
record, shapes = int(sys.argv[6]), sys.argv[7:]


def figures(kind):
    try:
        with open(os.path.join(work, kind + ".json")) as f:
            return json.load(f)
    except OSError:
        return None


def counts(f):
    statuses = ", ".join(f"{k}: {v}" for k, v in sorted(f["statuses"].items()))
    return f"answered {f['answered']}, refused {f['refused']}, ended {f['ended']} ({statuses})"


mib = lambda kib: f"{kib / 1024:.0f} MiB"
print(f"ceiling: {duration} s of {' '.join(shapes) or 'no shape'}, with the owner's detect and attach; "
      f"load average {load}")
m = figures("memory")
if m:
    guard = f"; ENDED past 1 GiB at {m['guarded_at']:.1f} s" if "guarded_at" in m else ""
    print(f"agent resident: before {mib(before)}, peak {mib(m['peak_kib'])} at {m.get('peak_at', 0):.1f} s "
          f"(VmHWM {mib(m.get('run_hwm_kib', m['hwm_kib']))} before the stop, {mib(m['hwm_kib'])} at the end){guard}")
    print("  every 5 s (s: MiB): " + " ".join(f"{t}:{v}" for t, v in m["series"]))
    if "mark_at" in m:
        import datetime, re
        seen = None
        with open(os.path.join(work, "agent.log"), errors="replace") as f:
            for line in f:
                hit = re.match(r"(\S+)Z \S+ +agent host: memory at (\d+) MiB, near the ceiling", line)
                if hit:
                    at = datetime.datetime.fromisoformat(hit.group(1)).replace(tzinfo=datetime.timezone.utc)
                    seen = (at.timestamp() - m["mark_wall"], int(hit.group(2)))
                    break
        print(f"  first sample at or above 192 MiB: {mib(m['mark_kib'])} at {m['mark_at']:.1f} s; the backstop's "
              + ("first reading there: never" if seen is None else
                 f"first reading there: {seen[1]} MiB, {seen[0]:+.0f} s from that sample (log seconds)"))
o = figures("owner")
if o:
    d = o.get("detect", {})
    print(f"owner's detect: {d.get('asked', 0)} asked, slowest answered {d.get('slowest', 0):.2f} s, "
          f"{d.get('over5', 0)} over 5 s or failed, failed: {d.get('failed', {})}")
    a = o.get("attach", {})
    print(f"owner's attach: " + (f"{a['error']} after {a['seconds']:.2f} s" if "error" in a else
          f"{a.get('status')} and its first frame in {a.get('seconds', 0):.2f} s"
          + ("; ended by the agent before the stop" if a.get("ended") else "")))
if "output" in shapes and (f := figures("output")):
    print(f"output of a record answered whole in {record / 2 ** 20:.1f} MiB "
          f"(48: 24 never reading, 24 reading whole answers): {counts(f)}; "
          f"slowest whole answer {f.get('slowest', 0):.1f} s, largest {f.get('largest', 0) / 2 ** 20:.1f} MiB")
if "attach" in shapes and (f := figures("attach")):
    print(f"attach (48 sending without reading): upgrades {counts(f)}")
if "v1" in shapes and (f := figures("v1")):
    print(f"v1 ({os.environ.get('V1_LISTS', '16')} lists looping): {counts(f)}; answers without the 200 000 pending: {f.get('wrong', 0)}; "
          f"slowest {f.get('slowest', 0):.1f} s, largest {f.get('largest', 0) / 2 ** 20:.1f} MiB")
if "bodies" in shapes and (f := figures("bodies")):
    print(f"bodies (32 posting 1 MiB): {counts(f)}")
if "watch" in shapes and (f := figures("watch")):
    print(f"stalled watchers' connections still open at the stop, seen from their side: "
          f"{f.get('stalled_open', 0)} of {f.get('stalled', 0)}")
    honest = f.get("honest", [])
    refused = sum(sum(h["refused"].values()) for h in honest)
    firsts = [h["first"] for h in honest]
    print(f"honest watchers ({len(honest)}, attaching again when turned away or let go): lines lost "
          f"{sum(h['lost'] for h in honest)}, worst lag {max((h['lag'] for h in honest), default=0):.1f} s "
          f"(how long nothing came counts), out of order {sum(h['disorder'] for h in honest)}; "
          f"turned away {refused} times, let go {sum(len(h['ended']) for h in honest)} times "
          f"{sorted(set(e for h in honest for e in h['ended']))}; last line numbers {[h['lines'] for h in honest]}; "
          f"first line after "
          + ", ".join("never" if t is None else f"{t:.1f} s" for t in firsts))
print(f"stop: SIGTERM to exit {stop_took}")
PY
echo "the agent's log (count, line):"
grep -oE 'agentic lumo: an attached caller [a-z ]*|did not end within [0-9]+ ms|refusing connections \([a-z -]+|sign-in checks at their limit|near the ceiling|ended the work of callers|are served again' \
  "$work/agent.log" | sort | uniq -c | sort -rn | head -8 | sed 's/^/  /' || true
[ ! -s "$work/load.err" ] || { echo "the callers' errors:"; tail -5 "$work/load.err" | sed 's/^/  /'; }
clean_up
trap - EXIT
left=$(pgrep -af -- "$work|$root/bench/(ceiling_load|line_printer)\.py" || true)
echo "left running: ${left:-none}"
