#!/usr/bin/env python3
"""A keystroke's round trip through `telvoro-agent attach`, beside dtach, as a
person types: each side's client runs on a pseudo-terminal of its own, and
one key at a time is written to that terminal and read back once the held
tool's terminal has echoed it.

    bench/attach_keys.py [keys] [build folder or telvoro-agent]

Round trip: one held session (`telvoro-agent session-hold`) keeps /bin/cat
in a terminal and `telvoro-agent attach <id>` is attached to it; beside it a
`dtach -n` master keeps /bin/cat and `dtach -a` is attached. The two take
turns in blocks of 20 keys, so a change in the machine's load meets both
alike, until each has typed `keys` (1000 unless told); the median of each
side counts.

First key: how long after an attach the first key typed comes back. The
console attaches anew each time (ctrl-\\ d detaches it), types one key as
soon as the screen is cleared (its sign that the holder answered), and waits
for the echo; the median and the slowest of 20 count.

Installs dtach (Debian package) when it is missing and this runs as root.
Not a test: it prints figures.
"""

import json
import os
import pty
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tty

from dtach_peer import need_dtach

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
TARGET = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build")
AGENT = TARGET if os.path.isfile(TARGET) else os.path.join(TARGET, "telvoro-agent")
TOOL = "/bin/cat"
BLOCK = 20
ATTACHES = 20
CLEAR = b"\x1b[H\x1b[2J"


class Terminal:
    """A program on a pseudo-terminal of its own, read and written as a person would."""

    def __init__(self, argv, env):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            # Raw from the start, as the client will make it: no echo of the
            # terminal's own and no signal keys before the client takes over.
            tty.setraw(0)
            os.execvpe(argv[0], argv, env)
        self.seen = b""

    def read_until(self, wanted, limit=20.0):
        end = time.perf_counter() + limit
        while wanted not in self.seen:
            left = end - time.perf_counter()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise SystemExit(f"no {wanted!r} within {limit} s; got {self.seen[-200:]!r}")
            try:
                self.seen += os.read(self.master, 65536)
            except OSError:
                raise SystemExit(f"the terminal closed before {wanted!r}; got {self.seen[-200:]!r}")

    def key(self, key):
        """One key and its echo; the round trip in seconds."""
        self.seen = b""
        started = time.perf_counter()
        os.write(self.master, key)
        self.read_until(key)
        return time.perf_counter() - started

    def close(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.master)


def start_holder(work, env):
    hold_request = {"program": TOOL, "args": [], "cwd": work, "dir": os.path.join(work, "sessions")}
    out = subprocess.run([AGENT, "session-hold"], input=json.dumps(hold_request).encode(), env=env,
                         capture_output=True, timeout=20, check=True).stdout
    return json.loads(out)


def end_holder(sock):
    try:
        conn = socket.socket(socket.AF_UNIX)
        conn.connect(sock)
        conn.sendall(b'{"type":"end"}\n')
        conn.close()
    except OSError:
        pass


def dtach_master(sock):
    """The process id of the `dtach -n` master of `sock`, if it runs."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if len(args) > 2 and os.path.basename(args[0]) == b"dtach" and args[1] == b"-n" and args[2] == sock.encode():
            return int(pid)
    return None


def keys(terminal, count):
    return [terminal.key(b"ab"[i % 2:i % 2 + 1]) for i in range(count)]


def first_keys(hid, env):
    times = []
    for i in range(ATTACHES):
        console = Terminal([AGENT, "attach", hid], env)
        console.read_until(CLEAR)
        times.append(console.key(b"xy"[i % 2:i % 2 + 1]))
        os.write(console.master, b"\x1cd")
        console.read_until(b"detached")
        os.waitpid(console.pid, 0)
        os.close(console.master)
    return times


def quartiles(times):
    low, _, high = statistics.quantiles(times, n=4)
    return f"[{low * 1000:.3f} .. {high * 1000:.3f}]"


def main():
    if not os.access(AGENT, os.X_OK):
        raise SystemExit(f"missing {AGENT}: build first (cmake --build build)")
    need_dtach()
    work = tempfile.mkdtemp(prefix="telvoro-keys-")
    env = dict(os.environ, HOME=work, TELVORO_SESSIONS_DIR=os.path.join(work, "sessions"), TERM="xterm")
    holder = start_holder(work, env)
    sock = os.path.join(work, "keys.sock")
    subprocess.run(["dtach", "-n", sock, "-E", "-r", "none", TOOL], check=True, timeout=10)
    console = Terminal([AGENT, "attach", holder["hid"]], env)
    peer = Terminal(["dtach", "-a", sock, "-E", "-r", "none"], env)
    try:
        console.read_until(CLEAR)
        keys(console, 50)  # warm both up
        keys(peer, 50)
        ours, theirs = [], []
        while len(ours) < KEYS:
            ours += keys(console, min(BLOCK, KEYS - len(ours)))
            theirs += keys(peer, min(BLOCK, KEYS - len(theirs)))
        console.close()
        first = first_keys(holder["hid"], env)
    finally:
        peer.close()
        end_holder(holder["sock"])
        master = dtach_master(sock)
        if master:
            os.kill(master, signal.SIGTERM)
        time.sleep(0.2)
        shutil.rmtree(work, ignore_errors=True)
    ours_ms, theirs_ms = statistics.median(ours) * 1000, statistics.median(theirs) * 1000
    print(f"{AGENT}, {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    print(f"keystroke round trip on a terminal, median of {KEYS} (quartiles in brackets):")
    print(f"  telvoro-agent attach {ours_ms:6.3f} ms {quartiles(ours)}")
    print(f"  dtach -a             {theirs_ms:6.3f} ms {quartiles(theirs)}")
    print(f"  attach / dtach = {ours_ms / theirs_ms:.2f} (aim: at most 1.10)")
    print(f"first key after an attach, {ATTACHES} attaches:")
    print(f"  median {statistics.median(first) * 1000:6.3f} ms, slowest {max(first) * 1000:6.3f} ms   (aim: within 50 ms)")


if __name__ == "__main__":
    main()
