#!/usr/bin/env bash
# What callers that attach to a busy held session and never read cost the
# agent. The session's tool is `yes` with a long line, printing without
# pause; each caller opens "/agent/attach" on port 1177 with a raw socket of
# a small receive buffer, sends its attach frame and reads nothing more. The
# agent's resident memory (VmRSS) is sampled twice a second: before, while the
# callers hang on, and after the agent has let them go.
#
#   bench/attach_unread.sh [seconds] [path to telvoro-agent]
#
#   CLIENTS=1   never-reading callers at once
#   SEND=1      the callers are read-only members who, after the attach
#               frame, send small input frames without pause (each earns an
#               error frame); the owner asks GET /agent/cli/detect every second
#
# Prints the resident memory before, the highest seen and the last sample, and
# the agent's log lines about the attachments. As root it runs in a network namespace
# of its own (see agent_stand_in.sh); otherwise port 1177 must be free.
# Everything it makes is removed at the end. Not a test: it prints figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
agent=${2:-"$root/build/telvoro-agent"}
clients=${CLIENTS:-1}

for n in "$seconds" "$clients"; do
  case "$n" in '' | *[!0-9]* | 0) echo "seconds and clients are whole numbers above 0, not '$n'" >&2; exit 2 ;; esac
done
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-unread-XXXXXX")
pids=()
trap 'end_held_tool; stop_started; rm -rf "$work"' EXIT

start_connected_agent "$agent"
if [ "${SEND:-0}" = 1 ]; then
  # The owner is admitted first; every later credential is a read-only member's.
  curl -sf -H "x-telvoro-account: tvdt_owner" -o /dev/null "http://127.0.0.1:1177/agent/cli/detect"
  # Sixteen credentials per read-only account, each account a member of its
  # own (a member holds at most its share of the port); the gate keeps each
  # answer for an hour.
  for n in $(seq 1 "$clients"); do
    if [ $(((n - 1) % 16)) = 0 ]; then
      echo "{\"gate\":{\"status\":200,\"json\":{\"allowed\":true,\"agentic\":\"readonly\",\"user_id\":\"$(cat /proc/sys/kernel/random/uuid)\",\"ttl\":3600}}}" \
        >"$work/scenario.json.tmp"
      mv "$work/scenario.json.tmp" "$work/scenario.json"
    fi
    curl -sf -H "x-telvoro-account: tvdt_member$n" -o /dev/null "http://127.0.0.1:1177/agent/devices/local/sessions"
  done
fi
hold_busy_tool "$agent" "$(printf 'unread %.0s' $(seq 1 24))"

/usr/bin/python3 - "$agent_pid" "$session_id" "$seconds" "$clients" "${SEND:-0}" <<'PY'
import base64, json, os, select, socket, sys, threading, time, urllib.request

pid, session_id, seconds, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
send = sys.argv[5] == "1"


def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def frame(payload):
    mask = os.urandom(4)
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def attach(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", 1177))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /agent/attach HTTP/1.1\r\nHost: 127.0.0.1:1177\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"x-telvoro-account: {f'tvdt_member{n}' if send else 'tvdt_bench'}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:  # a byte at a time: nothing after the head is taken
        byte = s.recv(1)
        if not byte:
            sys.exit("the agent closed the attach before its answer")
        head += byte
    if b" 101 " not in head.split(b"\r\n")[0]:
        sys.exit(f"no upgrade: {head!r}")
    payload = json.dumps({"type": "attach", "sessionId": session_id}).encode()
    mask = os.urandom(4)
    s.sendall(frame(payload))
    s.setblocking(False)
    return s


owner = {"slowest": 0.0, "late": 0, "asked": 0}


def owner_asks(until):
    while time.monotonic() < until:
        began = time.monotonic()
        try:
            request = urllib.request.Request("http://127.0.0.1:1177/agent/cli/detect",
                                             headers={"x-telvoro-account": "tvdt_owner"})
            urllib.request.urlopen(request, timeout=30).read()
            took = time.monotonic() - began
        except Exception:
            took = 30.0
        owner["slowest"] = max(owner["slowest"], took)
        owner["asked"] += 1
        owner["late"] += took > 5
        time.sleep(max(0.0, 1 - took))


inputs = frame(json.dumps({"type": "input", "data": "x"}).encode()) * 256


time.sleep(2)  # the holder and the agent's mirror settle
before = rss_kib()
start = time.monotonic()
callers = [attach(n) for n in range(1, clients + 1)]
if send:
    threading.Thread(target=owner_asks, args=(start + seconds,), daemon=True).start()
peak, last, samples = before, before, []
next_sample = start + 0.5
sent_at = {}
while time.monotonic() - start < seconds:
    if send:
        # Small frames without pause, as much as each socket takes; nothing is read.
        writable = select.select([], callers, [], max(0.0, next_sample - time.monotonic()))[1]
        for s in writable:
            try:
                # Whole frames only: a write cut short goes on where it stopped.
                sent_at[s] = (sent_at.get(s, 0) + s.send(inputs[sent_at.get(s, 0):])) % len(inputs)
            except (BlockingIOError, ConnectionError):
                pass
        if time.monotonic() < next_sample:
            continue
        next_sample += 0.5
    else:
        time.sleep(0.5)
    last = rss_kib()
    peak = max(peak, last)
    samples.append((time.monotonic() - start, last))
mib = lambda kib: f"{kib / 1024:.1f} MiB"
print(f"callers that never read: {clients}, watched {seconds} s")
print(f"agent VmRSS before: {mib(before)}; highest: {mib(peak)} (+{mib(peak - before)}); last: {mib(last)}")
print("VmRSS every 5 s: " + " ".join(f"{mib(kib)}" for at, kib in samples[9::10]))
if send:
    print(f"owner's detect: slowest {owner['slowest']:.2f} s, {owner['late']} of {owner['asked']} past 5 s")
PY
echo "the agent's log on the attachments:"
grep -E 'agentic lumo: (attached|detached|an attached caller)' "$work/agent.log" | sed 's/^/  /' || true
