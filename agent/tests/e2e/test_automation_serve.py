#!/usr/bin/python3
"""automation-serve with its token file: a good token serves the automation
API and nothing else, the helper headers are checked, and a token file that
changes or turns group-readable ends the service with 0; a short or
group-readable file is refused at the start."""

import os
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AutomationServe(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="automation-serve-")
        self.token_file = os.path.join(self.tmp, "token")
        self.token = "T" * 40
        self.write_token(self.token, 0o600)
        self.env = dict(os.environ, HOME=os.path.join(self.tmp, "home"),
                        TELVORO_AGENT_LOG_FILE=os.path.join(self.tmp, "serve.log"))
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def write_token(self, text, mode):
        with open(self.token_file, "w") as f:
            f.write(text)
        os.chmod(self.token_file, mode)

    def start(self):
        self.port = free_port()
        self.proc = subprocess.Popen([AGENT, "automation-serve", "--token-file", self.token_file,
                                      "--port", str(self.port)], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.fail("automation-serve did not listen")

    def get(self, path, headers):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_a_good_token_serves_the_automation_api_only(self):
        self.start()
        helper = {"x-telvoro-helper-token": f" {self.token} ", "x-telvoro-helper-access": "Owner",
                  "x-telvoro-helper-user": "ann smith!"}
        self.assertEqual(self.get("/agent/automations", helper)[0], 200)
        status, body = self.get("/agent/host/update", helper)
        self.assertEqual(status, 404)
        self.assertIn("automation-serve serves the automation API only", body)
        status, body = self.get("/agent/automations", dict(helper, **{"x-telvoro-helper-token": "T" * 39}))
        self.assertEqual(status, 403)
        self.assertIn("only the Telvoro Ruzur Azad may call this port", body)
        status, body = self.get("/agent/automations", dict(helper, **{"x-telvoro-helper-access": "admin"}))
        self.assertIn("the Ruzur Azad did not say what this caller may do", body)

    def test_a_changed_token_ends_the_service(self):
        self.start()
        self.write_token("U" * 40, 0o600)
        self.assertEqual(self.proc.wait(timeout=10), 0)

    def test_a_token_file_turned_group_readable_ends_the_service(self):
        self.start()
        os.chmod(self.token_file, 0o640)
        self.assertEqual(self.proc.wait(timeout=10), 0)

    def test_short_and_group_readable_files_are_refused_at_the_start(self):
        for text, mode, error in [("T" * 31, 0o600, "token file: not a token"),
                                  ("T" * 40, 0o640, "token file: readable by others (must be 0600)")]:
            with self.subTest(error=error):
                self.write_token(text, mode)
                done = subprocess.run([AGENT, "automation-serve", "--token-file", self.token_file],
                                      env=self.env, capture_output=True, timeout=30)
                self.assertEqual((done.returncode, done.stderr.decode()), (64, f"automation-serve: {error}\n"))


if __name__ == "__main__":
    unittest.main()
