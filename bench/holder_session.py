#!/usr/bin/env python3
"""What a held session costs beside a dtach session on this machine, in one run:
private memory and threads of each holder with many sessions held, and the
round trip of a keystroke through the holder and through dtach.

    bench/holder_session.py [sessions] [build folder or telvoro-agent]

Memory: `sessions` holders (50 unless told) each keep /bin/cat in a terminal
with a watching client attached, as the agent's mirror always is; beside them
as many `dtach -n` masters keep /bin/cat. Each process's private memory is
Private_Clean + Private_Dirty of /proc/<pid>/smaps_rollup (pages shared with
the other holders, the program's code among them, are not private); the
median of each side counts.

Keystroke: a console client of one holder sends one character at a time as an
"input" frame and waits for its echo in an "output" frame; through dtach an
attached `dtach -a` on a pseudo-terminal of its own gets the character and is
read until the echo comes back. The two take turns in blocks; the median of
each side counts.

Installs dtach (Debian package) when it is missing and this runs as root.
Not a test: it prints figures.
"""

import json
import os
import pty
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from dtach_peer import need_dtach

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SESSIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
TARGET = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build")
AGENT = TARGET if os.path.isfile(TARGET) else os.path.join(TARGET, "telvoro-agent")
TOOL = "/bin/cat"
KEYS_PER_BLOCK = 200
BLOCKS = 10


def start_holder(work):
    hold_request = {"program": TOOL, "args": [], "cwd": work, "dir": os.path.join(work, "sessions")}
    out = subprocess.run([AGENT, "session-hold"], input=json.dumps(hold_request).encode(),
                         capture_output=True, timeout=20, check=True).stdout
    return json.loads(out)


class HolderClient:
    def __init__(self, sock, role):
        self.conn = socket.socket(socket.AF_UNIX)
        self.conn.settimeout(20)
        self.conn.connect(sock)
        self.reader = self.conn.makefile("rb")
        self.send({"type": "attach", "role": role})
        while json.loads(self.reader.readline())["type"] != "attached":
            pass

    def send(self, frame):
        self.conn.sendall(json.dumps(frame).encode() + b"\n")

    def close(self):
        self.conn.close()


def end_holder(sock):
    try:
        conn = socket.socket(socket.AF_UNIX)
        conn.connect(sock)
        conn.sendall(b'{"type":"end"}\n')
        conn.close()
    except OSError:
        pass


def private_kib(pid):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def dtach_masters(socks):
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if len(args) > 2 and os.path.basename(args[0]) == b"dtach" and args[1] == b"-n" and args[2].decode() in socks:
            found[args[2].decode()] = int(pid)
    return list(found.values())


def memory_figures(work):
    holders = [start_holder(work) for _ in range(SESSIONS)]
    watchers = [HolderClient(h["sock"], "watch") for h in holders]
    socks = [os.path.join(work, f"d{i}.sock") for i in range(SESSIONS)]
    for sock in socks:
        subprocess.run(["dtach", "-n", sock, "-E", "-r", "none", TOOL], check=True, timeout=10)
    time.sleep(1.0)
    os.sync()  # a freshly built program's pages would count as dirty until written back
    try:
        holder_pids = [h["holderPid"] for h in holders]
        dtach_pids = dtach_masters(set(socks))
        figures = {
            "holder": (statistics.median(private_kib(p) for p in holder_pids),
                       statistics.median(threads(p) for p in holder_pids)),
            "dtach": (statistics.median(private_kib(p) for p in dtach_pids),
                      statistics.median(threads(p) for p in dtach_pids)),
        }
        return figures
    finally:
        for w in watchers:
            w.close()
        for h in holders:
            end_holder(h["sock"])
        for pid in dtach_masters(set(socks)):
            os.kill(pid, 15)


def holder_keys(client, count):
    times = []
    for i in range(count):
        key = "ab"[i % 2]
        started = time.perf_counter()
        client.send({"type": "input", "data": key})
        while True:
            frame = json.loads(client.reader.readline())
            if frame["type"] == "output" and key in frame["data"]:
                break
        times.append(time.perf_counter() - started)
    return times


def dtach_keys(master, count):
    times = []
    for i in range(count):
        key = b"ab"[i % 2:i % 2 + 1]
        started = time.perf_counter()
        os.write(master, key)
        while True:
            select.select([master], [], [], 20)
            if key in os.read(master, 4096):
                break
        times.append(time.perf_counter() - started)
    return times


def keystroke_figures(work):
    holder = start_holder(work)
    console = HolderClient(holder["sock"], "console")
    sock = os.path.join(work, "keys.sock")
    subprocess.run(["dtach", "-n", sock, "-E", "-r", "none", TOOL], check=True, timeout=10)
    pid, master = pty.fork()
    if pid == 0:
        os.execvp("dtach", ["dtach", "-a", sock, "-E", "-r", "none"])
    try:
        time.sleep(0.5)  # let it attach
        holder_keys(console, 50)  # warm both up
        dtach_keys(master, 50)
        ours, theirs = [], []
        for _ in range(BLOCKS):
            ours += holder_keys(console, KEYS_PER_BLOCK)
            theirs += dtach_keys(master, KEYS_PER_BLOCK)
        return statistics.median(ours) * 1000, statistics.median(theirs) * 1000
    finally:
        console.close()
        end_holder(holder["sock"])
        os.kill(pid, 15)
        os.close(master)
        os.waitpid(pid, 0)
        for p in dtach_masters({sock}):
            os.kill(p, 15)


def main():
    if not os.access(AGENT, os.X_OK):
        raise SystemExit(f"missing {AGENT}: build first (cmake --build build)")
    need_dtach()
    work = tempfile.mkdtemp(prefix="telvoro-hold-")
    try:
        memory = memory_figures(work)
        ours, theirs = keystroke_figures(work)
    finally:
        time.sleep(0.5)
        shutil.rmtree(work, ignore_errors=True)
    (h_kib, h_threads), (d_kib, d_threads) = memory["holder"], memory["dtach"]
    print(f"{AGENT}, {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    print(f"private memory of one held session ({SESSIONS} held, medians):")
    print(f"  holder {h_kib / 1024:6.2f} MB, {h_threads} thread(s)   (aim: at most 0.50 MB, 2 threads)")
    print(f"  dtach  {d_kib / 1024:6.2f} MB, {d_threads} thread(s)   holder / dtach = {h_kib / d_kib:.1f}")
    print(f"keystroke round trip, median of {BLOCKS * KEYS_PER_BLOCK}:")
    print(f"  holder {ours:6.3f} ms")
    print(f"  dtach  {theirs:6.3f} ms   holder / dtach = {ours / theirs:.2f} (aim: at most 1.10)")


if __name__ == "__main__":
    main()
