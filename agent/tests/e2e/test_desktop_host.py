#!/usr/bin/python3
"""desktop-host on a throwaway home against the account-server stand-in: the
app pushes its identity, its own account reaches the host's routes, a CLI
choice is kept, a file goes to the Trash, and an identity of another account
ends the host with 0."""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
FAKES = os.environ["TELVORO_FAKES_DIR"]


def token(subject):
    payload = base64.urlsafe_b64encode(json.dumps({"sub": subject, "exp": int(time.time()) + 3600}).encode())
    return "eyJhbGciOiJIUzI1NiJ9." + payload.decode().rstrip("=") + ".c2ln"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DesktopHost(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="desktop-host-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.app, self.other = token("user-a"), token("user-b")
        scenario = os.path.join(self.tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"users": {self.app: "user-a", self.other: "user-b"}}, f)
        self.accounts = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "fake_account_server.py"), "--anon-key", "anon",
             "--scenario", scenario, "--log", os.path.join(self.tmp, "accounts.log")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.accounts.stdout.readline().decode()
        self.assertTrue(line.startswith("PORT "), line)
        self.port = free_port()
        self.log = os.path.join(self.tmp, "host.log")
        env = dict(os.environ, HOME=self.home, TELVORO_AGENT_LOG_FILE=self.log,
                   TELVORO_ACCOUNT_URL=f"http://127.0.0.1:{line.split()[1]}/", TELVORO_ACCOUNT_ANON_KEY="anon")
        self.host = subprocess.Popen([AGENT, "desktop-host", "--no-login-item", "--port", str(self.port)],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "agent host listening" not in self.read_log():
            time.sleep(0.05)

    def tearDown(self):
        for proc in (self.host, self.accounts):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.host.stderr:
            self.host.stderr.close()
        self.accounts.stdout.close()
        self.accounts.stdin.close()

    def read_log(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def call(self, method, path, credential, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        request.add_header("x-telvoro-account", credential)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def test_the_pushed_account_is_served_and_another_ends_the_host(self):
        self.assertEqual(self.call("POST", "/agent/host/identity", self.app, {"device_id": "dev-1"}),
                         (200, {"ok": True}))
        status, answer = self.call("GET", "/agent/host/update", self.app)
        self.assertEqual((status, answer), (200, {"version": "1.2.54", "channel": "stable"}))
        self.assertEqual(self.call("GET", "/agent/host/update", self.other)[0], 403)

        # A choice outside the search folders is refused; clearing one is kept.
        self.assertEqual(self.call("POST", "/agent/cli/choice", self.app,
                                   {"cli": "claude", "executable": "/bin/sh"})[0], 400)
        self.assertEqual(self.call("POST", "/agent/cli/choice", self.app, {"cli": "claude", "executable": ""}),
                         (200, {"ok": True}))
        support = os.path.join(self.home, "Library", "Application Support", "Telvoro Ruzur Azad")
        with open(os.path.join(support, "cli-choice.json")) as f:
            self.assertEqual(json.load(f), {})

        # A deleted file goes to the Trash; a second of the same name keeps both.
        for _ in range(2):
            with open(os.path.join(self.home, "note.txt"), "w") as f:
                f.write("x")
            status, answer = self.call("POST", "/files/v1/delete", self.app, {"path": os.path.join(self.home, "note.txt")})
            self.assertEqual(status, 200, answer)
        self.assertEqual(len(os.listdir(os.path.join(self.home, ".Trash"))), 2)

        # A run of a tool that is not installed answers 127.
        status, answer = self.call("POST", "/agent/cli/run", self.app, {"cli": "xai", "prompt": "hi"})
        self.assertEqual((status, answer["exitCode"], answer["code"]), (200, 127, "cli_not_found"))

        status, answer = self.call("POST", "/agent/host/identity", self.other, {"device_id": "dev-2"})
        self.assertEqual((status, answer), (403, {"error": "AGENT-ACCOUNT-MISMATCH"}))
        self.assertEqual(self.host.wait(timeout=10), 0)
        self.assertIn("agent host: another account asked - ending (held sessions go on)", self.read_log())

    def test_a_second_host_on_the_port_ends_with_zero_and_sigterm_ends_the_first(self):
        env = dict(os.environ, HOME=self.home, TELVORO_AGENT_LOG_FILE=self.log)
        second = subprocess.run([AGENT, "desktop-host", "--no-login-item", "--port", str(self.port)],
                                env=env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        self.assertIn(f"agent host: port {self.port} is taken", self.read_log())
        self.host.terminate()
        self.assertEqual(self.host.wait(timeout=10), 0)
        self.assertIn("agent host: stopping (held sessions go on)", self.read_log())


if __name__ == "__main__":
    unittest.main()
