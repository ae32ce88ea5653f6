#!/usr/bin/python3
"""A headless AI tool call of desktop-host ("/agent/cli/run") whose caller
goes away: the tool is killed and reaped at once and the call is logged as
cancelled, instead of running on to its time limit."""

import json
import os
import socket
import time
import unittest

import test_desktop_host as desktop

# The stand-in tool: notes its process id where the test finds it, then waits.
FAKE_GROK = """#!/bin/sh
echo $$ > grok.pid.tmp && mv grok.pid.tmp grok.pid
exec sleep 120
"""


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def process_gone(pid):
    """True when the process has been reaped (a zombie still counts as there)."""
    return not os.path.exists(f"/proc/{pid}")


class HeadlessRunCancel(unittest.TestCase):
    # The desktop host on a throw-away home, as its own test runs it.
    setUp = desktop.DesktopHost.setUp
    tearDown = desktop.DesktopHost.tearDown
    read_log = desktop.DesktopHost.read_log
    call = desktop.DesktopHost.call

    def test_a_caller_that_goes_away_ends_the_tool(self):
        tool = os.path.join(self.home, "bin", "grok")
        os.makedirs(os.path.dirname(tool))
        with open(tool, "w") as f:
            f.write(FAKE_GROK)
        os.chmod(tool, 0o755)
        self.assertEqual(self.call("POST", "/agent/host/identity", self.app, {"device_id": "dev-1"}),
                         (200, {"ok": True}))

        body = json.dumps({"cli": "xai", "prompt": "hello"}).encode()
        request = (f"POST /agent/cli/run HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                   f"x-telvoro-account: {self.app}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        caller = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        caller.sendall(request)
        pid_file = os.path.join(self.home, "grok.pid")
        wait_for(lambda: os.path.exists(pid_file), 20, "the tool to start")
        with open(pid_file) as f:
            pid = int(f.read())
        caller.close()

        wait_for(lambda: "agent host: headless xai call (fast false) - cancelled after " in self.read_log(),
                 20, "the cancelled call in the log")
        wait_for(lambda: process_gone(pid), 10, "the tool to be killed and reaped")
        self.assertIsNone(self.host.poll(), "the host went on serving")


if __name__ == "__main__":
    unittest.main()
