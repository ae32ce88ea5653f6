"""The systemd unit shipped in packaging/: systemd's own checker finds nothing
to say about it (skipped where systemd-analyze is not installed), and the
agent run as `service` under a stand-in service manager does what the unit
relies on: it reports readiness, pings the watchdog, and after a restart the
installer asked for exits with the code the unit restarts it on."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import AGENT, HOST_PORT, Stack, _die_with_parent, port_is_free, stop_process, wait_for  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
UNIT = os.path.join(REPO, "packaging", "telvoro-agent.service")
INSTALLED_BINARY = "/opt/telbon/bin/telvoro-agent"


def unit_settings():
    """The unit's settings of its [Service] section, name to list of values."""
    settings = {}
    section = None
    with open(UNIT, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                name, _, value = line.partition("=")
                settings.setdefault(name, []).append(value)
    return settings


class NotifySocket:
    """The service manager's side of the notify protocol: a datagram socket
    that keeps every message the agent sends."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while not self.done.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.messages.append(data.decode("utf-8", "replace"))

    def has(self, line):
        with self.lock:
            return any(line in message.split("\n") for message in self.messages)

    def close(self):
        self.done.set()
        self.thread.join(timeout=5)
        self.sock.close()


class SystemdUnit(unittest.TestCase):
    def test_systemd_finds_nothing_to_say(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed here")
        with open(UNIT, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"ExecStart={INSTALLED_BINARY} ", text)
        folder = tempfile.mkdtemp(prefix="telvoro-unit-")
        self.addCleanup(shutil.rmtree, folder, True)
        # The checker also wants the program to exist: the built one stands in.
        copy = os.path.join(folder, "telvoro-agent.service")
        with open(copy, "w", encoding="utf-8") as f:
            f.write(text.replace(f"ExecStart={INSTALLED_BINARY} ", f"ExecStart={AGENT} "))
        done = subprocess.run([analyze, "verify", copy], capture_output=True, text=True, timeout=60)
        said = [line for line in (done.stdout + done.stderr).splitlines() if "telvoro-agent" in line]
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(said, [])

    def test_the_unit_asks_for_what_the_agent_does(self):
        settings = unit_settings()
        self.assertEqual(settings["Type"], ["notify"])
        self.assertEqual(settings["KillMode"], ["process"])
        self.assertEqual(len(settings["WatchdogSec"]), 1)
        restart_codes = settings["RestartForceExitStatus"][0].split()
        self.assertIn("service", settings["ExecStart"][0].split())

        stack = Stack(prefix="telvoro-e2e-unit-")
        self.addCleanup(stack.close)
        notify = NotifySocket(os.path.join(stack.tmp, "notify"))
        self.addCleanup(notify.close)
        env = stack.env()
        env.update(INVOCATION_ID="e2e", NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="2000000",
                   TELVORO_AGENT_TEST_IDLE_S="1")
        wait_for(lambda: port_is_free(HOST_PORT), what=f"port {HOST_PORT} to be free")
        agent = subprocess.Popen(
            [AGENT, "service", "--home", stack.home, "--state-dir", stack.state,
             "--properties", stack.properties],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        self.addCleanup(stop_process, agent)

        wait_for(lambda: notify.has("READY=1"), what="READY=1")
        wait_for(lambda: notify.has("WATCHDOG=1"), what="a watchdog ping")
        # Written after the start, so this run restarts at its next idle moment.
        request = os.path.join(stack.state, "restart-request")
        with open(request, "w", encoding="utf-8") as f:
            f.write(f"{int(time.time()) + 3600}\n")
        try:
            code = agent.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the agent did not restart\n" + stack.log_tail())
        self.assertIn("restarting onto the installed binary", stack.log_text())
        self.assertTrue(notify.has("STOPPING=1"))
        self.assertFalse(os.path.exists(request))
        self.assertEqual(code, 75, stack.log_tail())
        self.assertIn(str(code), restart_codes)
        self.assertIn(str(code), settings["SuccessExitStatus"][0].split())


if __name__ == "__main__":
    unittest.main()
