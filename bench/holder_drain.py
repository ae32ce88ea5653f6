#!/usr/bin/env python3
"""How fast a session holder drains a tool's output, beside dtach on this
machine, and what an idle holder costs in resident memory.

    bench/holder_drain.py [megabytes] [build folder or telvoro-agent]

The stand-in tool (build/fakes/fake_tool) waits for the line "go", prints the
given amount of text and ends. Through the holder, a console client attached
over the session socket sends "go" and reads output frames until "exit";
through dtach, an attached `dtach -a` on a pseudo-terminal of its own gets
"go" and is read until it ends. The two ways take turns, several runs each; the
best run of each counts, and each reports the bytes that reached its client.

The holder keeps no more than 8 MiB of output for a client that falls behind:
the client here keeps up (bench/drain_client.c, built with cc, reads in large
blocks and counts each frame's text without building the frame), so every
byte should arrive, and the figures show when one did not. The terminal turns each "\n" into "\r\n", so
a client gets a little more than the tool wrote.
Installs dtach (Debian package) when it is missing and this runs as root.
Not a test: it prints figures.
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

from dtach_peer import need_dtach

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MEGABYTES = int(sys.argv[1]) if len(sys.argv) > 1 else 64
TARGET = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build")
AGENT = TARGET if os.path.isfile(TARGET) else os.path.join(TARGET, "telvoro-agent")
TOOL = os.path.join(os.path.dirname(AGENT) if os.path.isfile(TARGET) else TARGET, "fakes", "fake_tool")
if not os.access(TOOL, os.X_OK):
    TOOL = os.path.join(ROOT, "build", "fakes", "fake_tool")
ROUNDS = 5


def start_holder(work, args):
    hold_request = {"program": TOOL, "args": args, "cwd": work, "dir": os.path.join(work, "sessions")}
    out = subprocess.run([AGENT, "session-hold"], input=json.dumps(hold_request).encode(),
                         capture_output=True, timeout=10, check=True).stdout
    return json.loads(out)


def holder_round(work, total):
    answer = start_holder(work, ["--bulk", str(total), "--wait-go"])
    out = subprocess.run([os.path.join(work, "drain_client"), answer["sock"]], capture_output=True, timeout=600,
                         check=True).stdout.split()
    return int(out[0]), float(out[1])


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
    """Best rate in MB/s of each way and the bytes its client got in that run;
    the ways take turns, so a busy moment of the machine weighs on both alike."""
    runs = {holder_round: [], dtach_round: []}
    for _ in range(ROUNDS):
        for round_fn, found in runs.items():
            got, elapsed = round_fn(work, total)
            found.append((total / elapsed / 1e6, got))
    return max(runs[holder_round]), max(runs[dtach_round]), runs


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
    need_dtach()
    total = MEGABYTES * 1_000_000
    # What a client reads at least: the tool's lines are 80 bytes, and the
    # terminal adds "\r" before each newline (its first line comes on top).
    expected = total + total // 80
    work = tempfile.mkdtemp(prefix="telvoro-drain-")
    try:
        subprocess.run(["cc", "-O2", "-o", os.path.join(work, "drain_client"),
                        os.path.join(ROOT, "bench", "drain_client.c")], check=True, timeout=120)
        (holder, holder_got), (dtach, dtach_got), runs = best_rates(work, total)
        holder_rss, dtach_rss = idle_figures(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"output drained, best of {ROUNDS} runs of {MEGABYTES} MB (at least {expected} bytes to arrive):")
    print(f"  holder  {holder:8.1f} MB/s, {holder_got} bytes arrived")
    print(f"  dtach   {dtach:8.1f} MB/s, {dtach_got} bytes arrived")
    print(f"  holder / dtach = {holder / dtach:.2f} (aim: at least 0.80)")
    for round_fn, found in runs.items():
        short = [got for _, got in found if got < expected]
        if short:
            print(f"  {round_fn.__name__}: {len(short)} of {ROUNDS} runs got fewer bytes: {short}")
    print(f"idle resident memory: holder {holder_rss} KiB, dtach {dtach_rss} KiB")


if __name__ == "__main__":
    main()
