#!/usr/bin/env python3
"""How fast a session holder drains a tool's output, beside dtach on this
machine, and what an idle holder costs in resident memory.

    bench/holder_drain.py [megabytes] [build folder]

The stand-in tool (build/fakes/fake_tool) waits for the line "go", prints the
given amount of text and ends. Through the holder, a console client attached
over the session socket sends "go" and reads output frames until "exit";
through dtach, an attached `dtach -a` on a pseudo-terminal of its own gets
"go" and is read until it ends. The two ways take turns, several runs each; the
best run of each counts. Needs dtach (Debian package `dtach`). Not a test: it prints figures.
"""

import json
import os
import pty
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MEGABYTES = int(sys.argv[1]) if len(sys.argv) > 1 else 64
BUILD = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build")
AGENT = os.path.join(BUILD, "telvoro-agent")
TOOL = os.path.join(BUILD, "fakes", "fake_tool")
ROUNDS = 5


def start_holder(work, args):
    hold_request = {"program": TOOL, "args": args, "cwd": work, "dir": os.path.join(work, "sessions")}
    out = subprocess.run([AGENT, "session-hold"], input=json.dumps(hold_request).encode(),
                         capture_output=True, timeout=10, check=True).stdout
    return json.loads(out)


def holder_round(work, total):
    answer = start_holder(work, ["--bulk", str(total), "--wait-go"])
    conn = socket.socket(socket.AF_UNIX)
    conn.settimeout(60)
    conn.connect(answer["sock"])
    reader = conn.makefile("rb", buffering=1 << 16)

    def send(frame):
        conn.sendall(json.dumps(frame).encode() + b"\n")

    send({"type": "attach", "role": "console"})
    while json.loads(reader.readline()).get("type") != "attached":
        pass
    got = 0
    started = time.monotonic()
    send({"type": "input", "data": "go\r"})
    while True:
        frame = json.loads(reader.readline())
        if frame["type"] == "output":
            got += len(frame["data"])
        elif frame["type"] == "exit":
            break
    elapsed = time.monotonic() - started
    send({"type": "detach"})
    conn.close()
    return got, elapsed


def dtach_round(work, total):
    sock = os.path.join(work, "dtach.sock")
    subprocess.run(["dtach", "-n", sock, "-E", "-r", "none", TOOL, "--bulk", str(total), "--wait-go"],
                   check=True, timeout=10)
    pid, master = pty.fork()
    if pid == 0:
        os.execvp("dtach", ["dtach", "-a", sock, "-E", "-r", "none"])
    time.sleep(0.2)  # let it attach before the tool is told to go
    got = 0
    started = time.monotonic()
    os.write(master, b"go\r")
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        got += len(chunk)
    elapsed = time.monotonic() - started
    os.close(master)
    os.waitpid(pid, 0)
    return got, elapsed


def best_rates(work, total):
    """Best rate in MB/s of each way; the ways take turns, so a busy moment
    of the machine weighs on both alike."""
    rates = {holder_round: [], dtach_round: []}
    for _ in range(ROUNDS):
        for round_fn, found in rates.items():
            got, elapsed = round_fn(work, total)
            if got < total:
                raise SystemExit(f"{round_fn.__name__}: only {got} of {total} bytes arrived")
            found.append(total / elapsed / 1e6)
    return max(rates[holder_round]), max(rates[dtach_round])


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def idle_figures(work):
    answer = start_holder(work, [])
    time.sleep(1.0)
    holder = resident_kib(answer["holderPid"])
    conn = socket.socket(socket.AF_UNIX)
    conn.connect(answer["sock"])
    conn.sendall(b'{"type":"end"}\n')
    conn.close()
    sock = os.path.join(work, "idle.sock")
    subprocess.run(["dtach", "-n", sock, "-E", TOOL], check=True, timeout=10)
    time.sleep(1.0)
    found = subprocess.run(["pgrep", "-f", f"dtach -n {sock}"], capture_output=True, text=True).stdout.split()
    dtach = resident_kib(int(found[0])) if found else -1
    if found:
        os.kill(int(found[0]), 15)
    return holder, dtach


def main():
    for need in (AGENT, TOOL):
        if not os.access(need, os.X_OK):
            raise SystemExit(f"missing {need}: build first (cmake --build build)")
    if shutil.which("dtach") is None:
        raise SystemExit("dtach is not installed (apt-get install dtach)")
    total = MEGABYTES * 1_000_000
    work = tempfile.mkdtemp(prefix="telvoro-drain-")
    try:
        holder, dtach = best_rates(work, total)
        holder_rss, dtach_rss = idle_figures(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"output drained, best of {ROUNDS} runs of {MEGABYTES} MB:")
    print(f"  holder  {holder:8.1f} MB/s")
    print(f"  dtach   {dtach:8.1f} MB/s")
    print(f"  holder / dtach = {holder / dtach:.2f} (aim: at least 0.80)")
    print(f"idle resident memory: holder {holder_rss} KiB, dtach {dtach_rss} KiB")


if __name__ == "__main__":
    main()
