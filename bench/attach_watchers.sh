#!/usr/bin/env bash
# Whether read-only watchers keep up with busy held sessions. Each session's
# tool prints numbered, time-stamped lines at RATE bytes a second for the
# given seconds, then exits; WATCHERS read-only callers (16 to an account)
# and one owner per session attach to them over "/agent/attach" and read all
# they get until the "exit" frame. For each watcher: lines lost (numbers
# missing after the first whole line it saw), lines out of order, the largest
# lag of a line (received minus printed), and how long after the tool's last
# line it got the exit. Also the agent's share of a processor, by thread, its
# peak resident memory, and how long the owner's `detect`, asked every second
# meanwhile, took to be answered.
#
# With STALLED, that many more read-only watchers attach to the first
# sessions and stop reading once attached (pinging every 20 s, so they are
# never silent), and the WATCHERS that read are put on the other sessions:
# whether the readers keep up while the agent holds output for callers that
# do not read, and when it lets those go.
#
#   bench/attach_watchers.sh [seconds] [path to telvoro-agent]
#
#   SESSIONS=4 WATCHERS=48 RATE=204800   four sessions at 200 kB/s (default)
#   SESSIONS=1 WATCHERS=8 RATE=1048576   one session at 1 MB/s
#   LINE=200                             bytes of a printed line
#   SESSIONS=3 WATCHERS=4 STALLED=12 RATE=1048576
#                                        12 stop reading on sessions 1-2,
#                                        4 read session 3 (STALLED_ON=2)
#
# As root it runs in a network namespace of its own (see agent_stand_in.sh);
# otherwise port 1177 must be free. Everything it makes is removed at the
# end. Not a test: it prints figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
agent=${2:-"$root/build/telvoro-agent"}
sessions=${SESSIONS:-4}
watchers=${WATCHERS:-48}
rate=${RATE:-204800}
line=${LINE:-200}
stalled=${STALLED:-0}
stalled_on=${STALLED_ON:-$((sessions > 1 ? sessions - 1 : 1))}

for n in "$seconds" "$sessions" "$rate" "$line"; do
  case "$n" in '' | *[!0-9]* | 0) echo "seconds, SESSIONS, RATE and LINE are whole numbers above 0, not '$n'" >&2; exit 2 ;; esac
done
for n in "$watchers" "$stalled" "$stalled_on"; do
  case "$n" in '' | *[!0-9]*) echo "WATCHERS, STALLED and STALLED_ON are whole numbers, not '$n'" >&2; exit 2 ;; esac
done
if [ "$stalled" -gt 0 ]; then
  [ "$stalled_on" -ge 1 ] && [ "$stalled_on" -lt "$sessions" ] ||
    { echo "STALLED_ON is from 1 to SESSIONS - 1" >&2; exit 2; }
  [ $(((stalled + stalled_on - 1) / stalled_on)) -le 14 ] || { echo "at most 14 stalled watchers a session" >&2; exit 2; }
fi
[ "$line" -ge 40 ] || { echo "LINE is at least 40" >&2; exit 2; }
readers_on=$((stalled > 0 ? sessions - stalled_on : sessions))
[ $(((watchers + readers_on - 1) / readers_on)) -le 14 ] || { echo "at most 14 watchers a session" >&2; exit 2; }
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-watchers-XXXXXX")
pids=()
socks=()
end_tools() {
  local s
  for s in "${socks[@]}"; do sock=$s end_held_tool; done
}
trap 'end_tools; stop_started; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

start_connected_agent "$agent"
pid=$agent_pid

# The owner and the read-only accounts, each its own credential.
accounts=$(((watchers + stalled + 15) / 16))
readers=()
for n in $(seq 0 $((accounts - 1))); do readers+=("tvdt_reader_$n"); done
admit_by_token tvdt_bench "${readers[@]}"

ids=()
for s in $(seq 1 "$sessions"); do
  mkdir -p "$work/tool-$s"
  answer=$(printf '{"program":"/usr/bin/python3","args":["%s","%s","%s","%s"],"cwd":"%s","dir":"%s"}' \
    "$root/bench/line_printer.py" "$rate" "$((seconds + 5))" "$line" "$work/tool-$s" "$home/.telvoro/sessions" |
    HOME="$home" "$agent" session-hold)
  socks+=("$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sock"])' "$answer")")
  ids+=("$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sessionId"])' "$answer")")
done

PYTHONPATH="$root/bench" /usr/bin/python3 - "$work" "$pid" "$seconds" "$watchers" "$stalled" "$stalled_on" "${ids[@]}" <<'PY'
import asyncio, http.client, json, multiprocessing, os, sys, threading, time

import websockets
from line_tally import LineTally

work, pid, seconds, watchers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
stalled, stalled_on, ids = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7:]


def cpu_by_thread():
    seconds_by_name = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except OSError:
            continue
        seconds_by_name[name] = seconds_by_name.get(name, 0) + ns / 1e9
    return seconds_by_name


class Watcher(LineTally):
    def __init__(self, credential, session, stalls=False):
        super().__init__()
        self.credential, self.session, self.stalls = credential, session, stalls
        self.exit_at = None
        self.error = None
        self.ended_at = None

    async def run(self, deadline):
        if self.stalls:
            await asyncio.sleep(2)  # after the others' sign-in checks
        try:
            async with websockets.connect("ws://127.0.0.1:1177/agent/attach",
                                          extra_headers={"x-telvoro-account": self.credential},
                                          open_timeout=30, close_timeout=2, max_size=2 ** 22,
                                          ping_interval=20 if self.stalls else None, ping_timeout=None,
                                          max_queue=1 if self.stalls else 32) as ws:
                # Live output only: a replay of what was printed before it came
                # would count as lag.
                await ws.send(json.dumps({"type": "attach", "sessionId": self.session, "since": 10 ** 15}))
                if self.stalls:
                    # Reads nothing more, and keeps pinging, until the run ends.
                    await ws.recv()
                    await asyncio.sleep(max(0, deadline - 110 - time.monotonic()))
                    self.error = "stalled"
                    ws.transport.abort()
                    return
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        self.error = "no exit before the deadline"
                        return
                    frame = json.loads(await asyncio.wait_for(ws.recv(), left))
                    kind = frame.get("type")
                    if kind == "output":
                        self.take(frame.get("data", ""), time.time())
                    elif kind == "exit":
                        self.exit_at = time.time()
                        return
                    elif kind == "error":
                        self.error = f"{frame.get('code')}: {frame.get('message')}"
                        return
        except Exception as e:  # noqa: BLE001 - a bench reports every failure
            self.error = repr(e)
        finally:
            self.ended_at = time.time()


def watch_group(plan, deadline_in):
    """One process's watchers: [(credential, session, stalls)]; their findings."""
    group = [Watcher(credential, session, stalls) for credential, session, stalls in plan]

    async def main():
        # What is left of the stalled ones' pings when they go is not news.
        asyncio.get_running_loop().set_exception_handler(
            lambda loop, context: None if "never retrieved" in context.get("message", "")
            else loop.default_exception_handler(context))
        deadline = time.monotonic() + deadline_in
        await asyncio.gather(*(w.run(deadline) for w in group))

    asyncio.run(main())
    return [(w.session, w.credential, w.last, w.lost, w.disorder, w.most_lag, w.exit_at, w.error, w.ended_at, w.stalls)
            for w in group]


# A process for each session's watchers, so the readers keep up themselves;
# the stalled ones on the first sessions, the readers on the others.
plans = [[] for _ in ids]
readers_from = stalled_on if stalled else 0
for n in range(watchers):
    k = readers_from + n % (len(ids) - readers_from)
    plans[k].append((f"tvdt_reader_{n // 16}", ids[k], False))
for n in range(stalled):
    k = n % stalled_on
    plans[k].append((f"tvdt_reader_{(watchers + n) // 16}", ids[k], True))
for k, session in enumerate(ids):
    plans[k].append(("tvdt_bench", session, False))


def ask_owner(done, took):
    """The owner's `detect` on a fresh connection every second until `done`."""
    while not done.wait(1.0):
        started = time.monotonic()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", 1177, timeout=30)
            conn.request("GET", "/agent/cli/detect", headers={"x-telvoro-account": "tvdt_bench"})
            answered = conn.getresponse().status == 200
            conn.close()
        except OSError:
            answered = False
        took.append(time.monotonic() - started if answered else float("inf"))


def peak_rss_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


done, owner_took = threading.Event(), []
asker = threading.Thread(target=ask_owner, args=(done, owner_took))
cpu_before, wall_before = cpu_by_thread(), time.monotonic()
asker.start()
with multiprocessing.Pool(len(ids)) as pool:
    results = [r for group in pool.starmap(watch_group, [(plan, seconds + 120) for plan in plans]) for r in group]
cpu_after, wall = cpu_by_thread(), time.monotonic() - wall_before
done.set()
asker.join()
ends = {}
for k, session in enumerate(ids):
    with open(f"{work}/tool-{k + 1}/done") as f:
        last, at = f.read().split()
    ends[session] = (int(last), int(at) / 1e6)


def report(name, group):
    failed = [r for r in group if r[7]]
    fine = [r for r in group if not r[7]]
    print(f"{name}: {len(group)}, failed {len(failed)}" + (f" ({failed[0][7]})" if failed else ""))
    if failed:
        # When each ended, from the tool's last line (negative: before it), and what it had lost by then.
        ended = sorted(r[8] - ends[r[0]][1] for r in failed)
        print(f"  failed ones ended {ended[0]:+.0f} to {ended[-1]:+.0f} s from the tool's last line; lines lost "
              f"by then: {sum(r[3] for r in failed)}, the most {max(r[3] for r in failed)}; largest lag of a line "
              f"{max(r[5] for r in failed):.1f} s; lines never got {sum(r[3] + ends[r[0]][0] - (r[2] or 0) for r in failed)}")
    if not fine:
        return
    missing = [r[3] + ends[r[0]][0] - (r[2] or 0) for r in fine]
    behind = sorted(r[6] - ends[r[0]][1] for r in fine if r[6])
    print(f"  lines lost: total {sum(missing)}, watchers with a loss {sum(1 for m in missing if m)}, "
          f"most {max(missing)}; out of order {sum(r[4] for r in fine)}")
    lags = sorted(r[5] for r in fine)
    print(f"  largest lag of a line: {lags[-1]:.1f} s (median watcher {lags[len(lags) // 2]:.1f} s)")
    if behind:
        print(f"  exit after the last line: most {behind[-1]:.1f} s, median {behind[len(behind) // 2]:.1f} s")


print(f"{len(ids)} session(s) printing {seconds} s; lines printed: " + ", ".join(str(ends[s][0]) for s in ids))
report("read-only watchers", [r for r in results if r[1] != "tvdt_bench" and not r[9]])
if stalled:
    print(f"stalled read-only watchers: {stalled}, on {stalled_on} session(s); let go by the agent: see the log below")
report("owner watchers", [r for r in results if r[1] == "tvdt_bench"])
total = sum(cpu_after.values()) - sum(cpu_before.get(k, 0) for k in cpu_after)
print(f"agent: {100 * total / wall:.0f} % of a processor over {wall:.0f} s, peak resident {peak_rss_mib():.0f} MiB; "
      f"owner's detect: {len(owner_took)} asked, slowest {max(owner_took, default=0):.2f} s, "
      f"{sum(1 for t in owner_took if t > 5)} over 5 s; by thread:")
for name in sorted(cpu_after, key=lambda k: cpu_before.get(k, 0) - cpu_after[k])[:6]:
    print(f"  {name:16} {100 * (cpu_after[name] - cpu_before.get(name, 0)) / wall:5.1f} %")
PY
if [ "$stalled" -gt 0 ]; then
  # Whole seconds of the log's clock, from the first attachment.
  /usr/bin/python3 - "$work/agent.log" <<'PY'
import datetime, re, sys
times = {"attached": [], "stopped": []}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\S+Z) INFO  agentic lumo: (attached|an attached caller stopped reading)", line)
    if m:
        at = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%SZ").timestamp()
        times["attached" if m.group(2) == "attached" else "stopped"].append(at)
if times["attached"] and times["stopped"]:
    first = min(times["attached"])
    print(f"let go for not reading: {len(times['stopped'])}, {min(times['stopped']) - first:.0f} to "
          f"{max(times['stopped']) - first:.0f} s after the first attachment")
else:
    print("let go for not reading: none")
PY
fi
echo "the agent's log on the attachments (count, line):"
grep -oE 'agentic lumo: (an attached caller .*|attached|detached)' "$work/agent.log" | sort | uniq -c | sed 's/^/  /' || true
grep -E " (WARN|ERROR) |adopt|mirror" "$work/agent.log" | grep -v tel-vipd | tail -5 | sed 's/^/  /' || true
