#!/usr/bin/env python3
"""Processor time of the scheduler's first pass over many new automations, as
the count grows: a pass should cost in proportion to the automations.

    bench/scheduler_pass.py [counts] [path to telvoro-agent]

counts: comma-separated numbers of automations (default 1,10,100,1000,2000).
For each count, `telvoro-agent automation-serve` starts on a home of its own
with the framework marked installed, the scheduler on and that many enabled
automations with a daily schedule, all new to it; its first tick starts a
pass, which gives every automation its slot in "automation-scheduler.json".
Once all slots are there, the process's processor time (user + system, all
its threads) is read. The row of one automation is the cost of starting the
program; the others show the pass on top of it. Not a test: it prints figures.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNTS = [int(n) for n in (sys.argv[1] if len(sys.argv) > 1 else "1,10,100,1000,2000").split(",")]
AGENT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build", "telvoro-agent")
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f)


def prepare(work, count):
    home = os.path.join(work, "home")
    state = os.path.join(work, "state")
    automation_home = os.path.join(home, "telvoro", "automation")
    write_json(os.path.join(automation_home, "framework", "version.json"), {"version": "bench"})
    write_json(os.path.join(state, "automation.json"), {"scheduler": True})
    for i in range(count):
        aid = f"a-{i:06x}"
        write_json(os.path.join(automation_home, "automations", aid, "automation.json"),
                   {"id": aid, "name": f"bench {i}", "enabled": True, "prompt": "say hello",
                    "schedule": {"mode": "daily", "hours": [3], "minute": 7}})
    token = os.path.join(work, "token")
    with open(token, "w") as f:
        f.write("T" * 40)
    os.chmod(token, 0o600)
    return home, state, token


def slots_written(state):
    try:
        with open(os.path.join(state, "automation-scheduler.json")) as f:
            return len(json.load(f)["slots"])
    except (OSError, ValueError, KeyError):
        return 0


def one_count(count):
    work = tempfile.mkdtemp(prefix="telvoro-sched-")
    proc = None
    try:
        home, state, token = prepare(work, count)
        env = dict(os.environ, HOME=home, TELVORO_AGENT_LOG_FILE=os.path.join(work, "serve.log"))
        started = time.monotonic()
        proc = subprocess.Popen([AGENT, "automation-serve", "--token-file", token, "--port", str(free_port()),
                                 "--home", home, "--state-dir", state], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while slots_written(state) < count:
            if proc.poll() is not None:
                raise SystemExit(f"automation-serve ended ({proc.returncode}); see its log")
            if time.monotonic() - started > 300:
                raise SystemExit("the pass did not finish within 300 s")
            time.sleep(0.02)
        elapsed = time.monotonic() - started
        time.sleep(0.1)  # the pass thread ends right after its save
        return cpu_seconds(proc.pid), elapsed
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if not os.access(AGENT, os.X_OK):
        raise SystemExit(f"missing {AGENT}: build first (cmake --build build)")
    print(f"{AGENT}, {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
    print(f"{'automations':>12} {'processor time':>15} {'until all slots':>16}")
    base = None
    for count in COUNTS:
        cpu, elapsed = one_count(count)
        base = cpu if base is None else base
        print(f"{count:>12} {cpu:>13.2f} s {elapsed:>14.2f} s")
    print(f"aim: the pass over 1000 new automations under 0.5 s of processor time "
          f"(the first row, {COUNTS[0]} automation(s), is mostly the program's start: {base:.2f} s)")


if __name__ == "__main__":
    main()
