#!/usr/bin/python3
"""Headless AI tool calls of desktop-host ("/agent/cli/run") whose callers go
away: the tool is killed and reaped at once and the call is logged as
cancelled, instead of running on to its time limit. A tool that leaves a
background child holding its output is stopped with its whole process group,
and the runs give their blocking-pool threads back, so the pool's other routes
keep answering."""

import json
import os
import signal
import socket
import time
import unittest

import test_desktop_host as desktop

# The stand-in tool: notes its process id where the test finds it, then waits.
FAKE_GROK = """#!/bin/sh
echo $$ > grok.pid.tmp && mv grok.pid.tmp grok.pid
exec sleep 120
"""

# A tool that names its files after the prompt's first line and leaves a
# background child that holds its standard output and error, then waits.
FAKE_GROK_WITH_CHILD = """#!/bin/sh
IFS= read -r name
sleep 300 &
echo $! > "$name.child"
echo $$ > "$name.tmp" && mv "$name.tmp" "$name.pid"
exec sleep 300
"""

RUNS = 9


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def process_gone(pid):
    """True when the process has been reaped (a zombie still counts as there)."""
    return not os.path.exists(f"/proc/{pid}")


def process_ended(pid, parent):
    """True when the process is gone, or is a zombie left to a parent other
    than `parent` (what becomes of an orphan's zombie is not ours to say)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return True
    return fields[0] == "Z" and int(fields[1]) != parent


def kill_leftovers(pids):
    """Stops what a failed run left behind, so it does not outlive the test."""
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"sleep" in f.read():
                    os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class HeadlessRunCancel(unittest.TestCase):
    # The desktop host on a throw-away home, as its own test runs it.
    setUp = desktop.DesktopHost.setUp
    tearDown = desktop.DesktopHost.tearDown
    read_log = desktop.DesktopHost.read_log
    call = desktop.DesktopHost.call

    def install_tool(self, text):
        tool = os.path.join(self.home, "bin", "grok")
        os.makedirs(os.path.dirname(tool))
        with open(tool, "w") as f:
            f.write(text)
        os.chmod(tool, 0o755)
        self.assertEqual(self.call("POST", "/agent/host/identity", self.app, {"device_id": "dev-1"}),
                         (200, {"ok": True}))

    def start_run(self, prompt):
        body = json.dumps({"cli": "xai", "prompt": prompt}).encode()
        request = (f"POST /agent/cli/run HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                   f"x-telvoro-account: {self.app}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        caller = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        caller.sendall(request)
        return caller

    def read_pid(self, name):
        with open(os.path.join(self.home, name)) as f:
            return int(f.read())

    def test_a_caller_that_goes_away_ends_the_tool(self):
        self.install_tool(FAKE_GROK)
        caller = self.start_run("hello")
        pid_file = os.path.join(self.home, "grok.pid")
        wait_for(lambda: os.path.exists(pid_file), 20, "the tool to start")
        pid = self.read_pid("grok.pid")
        caller.close()

        wait_for(lambda: "agent host: headless xai call (fast false) - cancelled after " in self.read_log(),
                 20, "the cancelled call in the log")
        wait_for(lambda: process_gone(pid), 10, "the tool to be killed and reaped")
        self.assertIsNone(self.host.poll(), "the host went on serving")

    def test_cancelled_runs_end_whole_and_give_the_pool_back(self):
        self.install_tool(FAKE_GROK_WITH_CHILD)
        # More runs than the pool has threads: each holds one while its tool runs.
        callers = [self.start_run(f"run{i}\n") for i in range(RUNS)]
        started = lambda: [i for i in range(RUNS) if os.path.exists(os.path.join(self.home, f"run{i}.pid"))]
        wait_for(lambda: len(started()) >= RUNS - 1, 20, "the tools to start")
        processes = [self.read_pid(f"run{i}.pid") for i in started()]
        processes += [self.read_pid(f"run{i}.child") for i in started()]
        self.addCleanup(kill_leftovers, processes)
        for caller in callers:
            caller.close()
        closed_at = time.monotonic()

        agent = self.host.pid
        wait_for(lambda: all(process_ended(pid, agent) for pid in processes), 10,
                 "every tool and its background child to end")
        ended_after = time.monotonic() - closed_at
        wait_for(lambda: self.read_log().count("agent host: headless xai call (fast false) - cancelled after ")
                 == RUNS, 10, "every run to be logged as cancelled")

        # Routes on the blocking pool answer at once.
        answered_in = {}
        for method, path, body in (("GET", "/agent/host/update", None),
                                   ("POST", "/agent/host/identity", {"device_id": "dev-1"})):
            asked_at = time.monotonic()
            self.assertEqual(self.call(method, path, self.app, body)[0], 200, path)
            answered_in[path] = time.monotonic() - asked_at
            self.assertLess(answered_in[path], 2.0, path)
        print(f"\n{len(processes)} processes ended {ended_after:.2f} s after {RUNS} callers left; "
              + ", ".join(f"{path} answered in {s * 1000:.0f} ms" for path, s in answered_in.items()))
        self.assertIsNone(self.host.poll(), "the host went on serving")


if __name__ == "__main__":
    unittest.main()
