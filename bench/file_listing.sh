#!/usr/bin/env bash
# The owner's file API on a folder of ENTRIES (200 000) files with names of
# 200 bytes: LISTS (4) listings of it at once, again as soon as each is read
# whole, beside RANGES (4) ranged downloads looping over a sparse file of
# 3 GiB ("bytes=N-" from random places, read whole), while the owner also asks
# GET /agent/cli/detect every second; after DURATION seconds (30) SIGTERM.
#
#   [ENTRIES=n] [LISTS=n] [RANGES=n] [DURATION=30] bench/file_listing.sh [path to telvoro-agent]
#
# Prints the agent's resident memory (its peak and VmHWM), the listings' and
# downloads' counts and slowest, the owner's slowest detect and the time from
# SIGTERM to exit. As root it runs in a network namespace of its own (see
# agent_stand_in.sh). Everything it makes is removed; no process is left.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
duration=${DURATION:-30}
entries=${ENTRIES:-200000}
lists=${LISTS:-4}
ranges=${RANGES:-4}
case "$duration$entries$lists$ranges" in *[!0-9]*) echo "counts are whole numbers" >&2; exit 2 ;; esac
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-listing-XXXXXX")
pids=()
loads=()
clean_up() {
  touch "$work/stop" 2>/dev/null || true
  stop_started
  rm -rf "$work"
}
trap clean_up EXIT

start_connected_agent "$agent"
/usr/bin/python3 - "$home/bench/many" "$entries" "$home/bench/sparse.bin" <<'PY'
import os, sys
folder, count, sparse = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(folder, exist_ok=True)
for n in range(count):
    os.close(os.open(os.path.join(folder, f"{n:08d}-" + "n" * 191), os.O_CREAT | os.O_WRONLY, 0o644))
with open(sparse, "wb") as f:
    f.truncate(3 << 30)
PY
before=$(status_value "$agent_pid" VmRSS)
/usr/bin/python3 "$root/bench/ceiling_load.py" memory "$work" "$agent_pid" 2>>"$work/load.err" &
pids+=($!)
loads+=($!)
/usr/bin/python3 "$root/bench/member_bodies_load.py" detect "$work" tvdt_owner 2>>"$work/load.err" &
pids+=($!)
loads+=($!)
/usr/bin/python3 - "$work" "$home/bench/many" "$home/bench/sparse.bin" "$lists" "$ranges" 2>>"$work/load.err" <<'PY' &
import http.client, json, os, random, sys, threading, time, urllib.parse
work, folder, sparse, lists, ranges = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
figures = {"list": [], "range": [], "failed": {}}
lock = threading.Lock()


def loop(kind, target, headers):
    while not os.path.exists(os.path.join(work, "term")):
        began = time.monotonic()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", 1177, timeout=120)
            conn.request("GET", target, headers=dict(headers(), **{"x-telvoro-account": "tvdt_owner"}))
            answer = conn.getresponse()
            while answer.read(1 << 20):
                pass
            conn.close()
            outcome = answer.status
        except (OSError, http.client.HTTPException) as e:
            outcome = type(e).__name__
        with lock:
            if outcome in (200, 206):
                figures[kind].append(time.monotonic() - began)
            else:
                figures["failed"][f"{kind} {outcome}"] = figures["failed"].get(f"{kind} {outcome}", 0) + 1


quoted = lambda p: urllib.parse.quote(p, safe="")
targets = [("list", f"/files/v1/list?path={quoted(folder)}", dict)] * lists
targets += [("range", f"/files/v1/content?path={quoted(sparse)}",
             lambda: {"Range": "bytes=%d-" % random.randrange((3 << 30) - (64 << 20), 3 << 30)})] * ranges
threads = [threading.Thread(target=loop, args=t) for t in targets]
for t in threads:
    t.start()
for t in threads:
    t.join()
with open(os.path.join(work, "files.json"), "w") as f:
    json.dump(figures, f)
PY
pids+=($!)
loads+=($!)

end_loads "$duration"

/usr/bin/python3 - "$work" "$before" "$duration" "$stop_took" "$entries" <<'PY'
import json, os, sys
work, before, duration, stop_took, entries = sys.argv[1:6]


def figures(kind):
    try:
        with open(os.path.join(work, kind + ".json")) as f:
            return json.load(f)
    except OSError:
        return None


mib = lambda kib: f"{kib / 1024:.0f} MiB"
print(f"file listing: {duration} s over a folder of {entries} files with names of 200 bytes and a sparse 3 GiB file")
m = figures("memory")
if m:
    guard = f"; ENDED past 1 GiB at {m['guarded_at']:.1f} s" if "guarded_at" in m else ""
    print(f"agent resident: before {mib(int(before))}, peak {mib(m['peak_kib'])} at {m.get('peak_at', 0):.1f} s "
          f"(VmHWM {mib(m.get('run_hwm_kib', m['hwm_kib']))}){guard}")
f = figures("files")
if f:
    for kind in ("list", "range"):
        took = sorted(f[kind])
        print(f"{kind}: {len(took)} read whole, slowest {took[-1] if took else 0:.2f} s")
    print(f"failed: {f['failed'] or 'none'}")
o = figures("detect")
if o:
    d = o["detect"]
    print(f"owner's detect: {d['asked']} asked, slowest answered {d['slowest']:.2f} s, {d['over5']} over 5 s or failed")
print(f"stop: SIGTERM to exit {stop_took}")
PY
[ ! -s "$work/load.err" ] || { echo "the callers' errors:"; tail -5 "$work/load.err" | sed 's/^/  /'; }
clean_up
trap - EXIT
