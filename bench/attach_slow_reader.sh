#!/usr/bin/env bash
# Whether an owner's watcher on a slow link stays attached to a tool that
# prints without pause. The session's tool is `yes` with a long line; the
# watcher opens "/agent/attach" on port 1177 with a raw socket, sends its
# attach frame, then reads at most RATE bytes a second and answers every ping
# it reads with a pong at once. It sends nothing else, so only its pongs tell
# the agent it is there.
#
#   bench/attach_slow_reader.sh [seconds] [path to telvoro-agent]
#
#   RATE=65536     bytes the watcher reads a second
#   RCVBUF=2097152 the watcher's receive buffer as asked (the kernel doubles
#                  it): what a slow link holds in flight; 0 leaves the
#                  kernel's own (small, self-tuning)
#   PONGS=1        0: the watcher answers no ping, and so sends nothing at all
#
# Prints whether the agent kept the watcher attached (from the agent's log: a
# close queued behind output may reach a slow reader late), when each ping
# reached the watcher, how much output it got and how far it fell
# behind the tool, and the agent's log lines about the attachment. As root it
# runs in a network namespace of its own (see agent_stand_in.sh); otherwise
# port 1177 must be free. Everything it makes is removed at the end. Not a
# test: it prints figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
agent=${2:-"$root/build/telvoro-agent"}
rate=${RATE:-65536}
rcvbuf=${RCVBUF:-2097152}
pongs=${PONGS:-1}

for n in "$seconds" "$rate"; do
  case "$n" in '' | *[!0-9]* | 0) echo "seconds and RATE are whole numbers above 0, not '$n'" >&2; exit 2 ;; esac
done
case "$rcvbuf" in '' | *[!0-9]*) echo "RCVBUF is a whole number, not '$rcvbuf'" >&2; exit 2 ;; esac
case "$pongs" in 0 | 1) ;; *) echo "PONGS is 0 or 1, not '$pongs'" >&2; exit 2 ;; esac
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-slow-XXXXXX")
pids=()
trap 'end_held_tool; stop_started; rm -rf "$work"' EXIT

start_connected_agent "$agent"
hold_busy_tool "$agent" "$(printf 'slow link %.0s' $(seq 1 20))"

/usr/bin/python3 - "$session_id" "$seconds" "$rate" "$rcvbuf" "$sock" "$work/agent.log" "$pongs" <<'PY'
import base64, datetime, json, os, re, socket, sys, time

session_id, seconds, rate, rcvbuf = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
holder_sock, agent_log, pongs = sys.argv[5], sys.argv[6], sys.argv[7] == "1"


def masked(opcode, payload):
    mask = os.urandom(4)
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def agent_let_go():
    """Seconds from the agent's "attached" line to its "detached" line, and why; none while attached.
    A close the agent queued behind output reaches a slow reader late, or not at all within the run."""
    stamps, reason = {}, ""
    with open(agent_log) as log:
        for line in log:
            found = re.match(r"(\S+Z) \S+\s+agentic lumo: (attached|detached|an attached caller .*)", line)
            if not found:
                continue
            at = datetime.datetime.strptime(found[1], "%Y-%m-%dT%H:%M:%SZ")
            kind = found[2].split()[0]
            if kind == "an":
                reason = found[2]
            else:
                stamps[kind] = at
    if "detached" not in stamps or "attached" not in stamps:
        return None
    return (stamps["detached"] - stamps["attached"]).total_seconds(), reason


def holder_seq():
    """The tool's latest output number, asked of the holder as a watching client."""
    try:
        c = socket.socket(socket.AF_UNIX)
        c.settimeout(5)
        c.connect(holder_sock)
        c.sendall(b'{"type":"attach","role":"watch","since":999999999999}\n')
        line = c.makefile("rb").readline()
        c.close()
        return json.loads(line).get("seq")
    except (OSError, ValueError):
        return None


s = socket.socket()
if rcvbuf:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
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
s.sendall(masked(1, json.dumps({"type": "attach", "sessionId": session_id}).encode()))
start = time.monotonic()
got_rcvbuf = s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)

buffer = bytearray()
pings, outputs, output_bytes, last_seq, ended, close_code = [], 0, 0, 0, None, None
taken = 0  # bytes read; the pace allows rate * elapsed
while ended is None:
    elapsed = time.monotonic() - start
    if elapsed >= seconds:
        break
    allowed = int(rate * elapsed) - taken
    if allowed <= 0:
        time.sleep(min(0.05, -allowed / rate + 0.001))
        continue
    s.settimeout(max(0.05, min(1.0, seconds - elapsed)))
    try:
        piece = s.recv(min(allowed, 65536))
    except socket.timeout:
        continue
    except OSError:  # reset by the agent
        piece = b""
    if not piece:
        ended = time.monotonic() - start
        break
    taken += len(piece)
    buffer += piece
    while len(buffer) >= 2:
        opcode, length, header = buffer[0] & 0x0F, buffer[1] & 0x7F, 2
        if length == 126:
            length, header = int.from_bytes(buffer[2:4], "big"), 4
        elif length == 127:
            length, header = int.from_bytes(buffer[2:10], "big"), 10
        if len(buffer) < header + length:
            break
        payload = bytes(buffer[header:header + length])
        del buffer[:header + length]
        if opcode == 9:
            pings.append(time.monotonic() - start)
            if not pongs:
                continue
            try:
                s.sendall(masked(10, payload))
            except OSError:
                pass  # the agent let go: its end is read next
        elif opcode == 8:
            close_code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
            ended = time.monotonic() - start
            break
        elif opcode == 1:
            frame = json.loads(payload)
            if frame.get("type") == "output":
                outputs += 1
                output_bytes += len(payload)
                last_seq = frame["seq"]
let_go = agent_let_go()
s.close()
tool_seq = holder_seq()

print(f"watcher reading {rate} B/s, receive buffer {got_rcvbuf} B (asked {rcvbuf or 'the default'}), {seconds} s, "
      + ("answering pings" if pongs else "answering no ping"))
if let_go is None:
    print(f"the agent kept the watcher attached for the whole {seconds} s")
else:
    print(f"the agent let the watcher go after {let_go[0]:.0f} s: {let_go[1] or 'detached'}")
if ended is not None:
    how = f"close frame {close_code}" if close_code is not None else "connection ended"
    print(f"the watcher saw its end after {ended:.1f} s ({how})")
print(f"pings read: {len(pings)}, at s: " + " ".join(f"{t:.1f}" for t in pings))
print(f"output frames: {outputs}, {output_bytes / 1048576:.1f} MiB of frames, "
      f"{output_bytes / max(ended or seconds, 1) / 1024:.1f} KiB/s")
if tool_seq is not None:
    print(f"last output seq read: {last_seq}; the tool's at the end: {tool_seq} (behind by {tool_seq - last_seq})")
PY
echo "the agent's log on the attachment:"
grep -E 'agentic lumo: (attached|detached|an attached caller)' "$work/agent.log" | sed 's/^/  /' || true
