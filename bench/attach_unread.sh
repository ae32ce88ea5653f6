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
hold_busy_tool "$agent" "$(printf 'unread %.0s' $(seq 1 24))"

/usr/bin/python3 - "$agent_pid" "$session_id" "$seconds" "$clients" <<'PY'
import base64, json, os, select, socket, sys, time

pid, session_id, seconds, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])


def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def attach():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", 1177))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /agent/attach HTTP/1.1\r\nHost: 127.0.0.1:1177\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"x-telvoro-account: tvdt_bench\r\n\r\n").encode())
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
    s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    return s


time.sleep(2)  # the holder and the agent's mirror settle
before = rss_kib()
start = time.monotonic()
callers = [attach() for _ in range(clients)]
peak, last, samples = before, before, []
while time.monotonic() - start < seconds:
    time.sleep(0.5)
    last = rss_kib()
    peak = max(peak, last)
    samples.append((time.monotonic() - start, last))
mib = lambda kib: f"{kib / 1024:.1f} MiB"
print(f"callers that never read: {clients}, watched {seconds} s")
print(f"agent VmRSS before: {mib(before)}; highest: {mib(peak)} (+{mib(peak - before)}); last: {mib(last)}")
print("VmRSS every 5 s: " + " ".join(f"{mib(kib)}" for at, kib in samples[9::10]))
PY
echo "the agent's log on the attachments:"
grep -E 'agentic lumo: (attached|detached|an attached caller)' "$work/agent.log" | sed 's/^/  /' || true
