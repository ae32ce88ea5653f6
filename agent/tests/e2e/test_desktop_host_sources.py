#!/usr/bin/python3
"""desktop-host bound to every interface admits callers by their source address
alone: loopback and private networks are served, while carrier-grade NAT space
(100.64.0.0/10) and public addresses are refused before a byte is read. The
test runs itself again in a network namespace of its own, where such addresses
can be put on the loopback interface."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
FAKES = os.environ["TELVORO_FAKES_DIR"]

# Set in the copy of this test that runs in the private network namespace.
INSIDE_FLAG = "TELVORO_E2E_DESKTOP_SOURCES_NETNS"
PRIVATE = "10.231.0.8"
CARRIER_NAT = "100.64.1.1"
PUBLIC = "198.51.100.8"
PORT = 1177


def token(subject):
    payload = base64.urlsafe_b64encode(json.dumps({"sub": subject, "exp": int(time.time()) + 3600}).encode())
    return "eyJhbGciOiJIUzI1NiJ9." + payload.decode().rstrip("=") + ".c2ln"


def ask(method, path, credential, source, body=None):
    """One request from `source`; (status, JSON) or None when the host closed
    the connection without answering."""
    data = json.dumps(body).encode() if body is not None else b""
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nx-telvoro-account: {credential}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\nConnection: close\r\n\r\n")
    with socket.socket() as s:
        s.settimeout(15)
        s.bind((source, 0))
        s.connect(("127.0.0.1", PORT))
        answer = b""
        try:
            s.sendall(head.encode() + data)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass
    if not answer:
        return None
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body or b"null")


class DesktopHostSources(unittest.TestCase):
    def test_carrier_nat_and_public_sources_are_refused_on_all_interfaces(self):
        if not os.environ.get(INSIDE_FLAG):
            self.run_in_private_network()
            return
        tmp = tempfile.mkdtemp(prefix="desktop-sources-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        app = token("user-a")
        scenario = os.path.join(tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"users": {app: "user-a"}}, f)
        accounts = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "fake_account_server.py"), "--anon-key", "anon",
             "--scenario", scenario, "--log", os.path.join(tmp, "accounts.log")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.stop, accounts)
        line = accounts.stdout.readline().decode()
        self.assertTrue(line.startswith("PORT "), line)
        log = os.path.join(tmp, "host.log")
        env = dict(os.environ, HOME=home, TELVORO_AGENT_LOG_FILE=log,
                   TELVORO_ACCOUNT_URL=f"http://127.0.0.1:{line.split()[1]}/", TELVORO_ACCOUNT_ANON_KEY="anon")
        host = subprocess.Popen([AGENT, "desktop-host", "--no-login-item", "--bind", "0.0.0.0",
                                 "--port", str(PORT)], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, host)

        def log_text():
            try:
                with open(log, encoding="utf-8") as f:
                    return f.read()
            except OSError:
                return ""
        deadline = time.monotonic() + 20
        while "agent host listening on 0.0.0.0" not in log_text():
            self.assertLess(time.monotonic(), deadline, log_text())
            time.sleep(0.05)

        self.assertEqual(ask("POST", "/agent/host/identity", app, "127.0.0.1", {"device_id": "dev-1"}),
                         (200, {"ok": True}))
        self.assertEqual(ask("GET", "/agent/host/update", app, PRIVATE)[0], 200)
        for source in (CARRIER_NAT, PUBLIC):
            with self.subTest(source=source):
                self.assertIsNone(ask("GET", "/agent/host/update", app, source))
                deadline = time.monotonic() + 10
                refused = f"agent host: refused {source} (not a private address)"
                while refused not in log_text():
                    self.assertLess(time.monotonic(), deadline, log_text())
                    time.sleep(0.05)

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for stream in (proc.stdin, proc.stdout):
            if stream:
                stream.close()

    def run_in_private_network(self):
        unshare, ip = shutil.which("unshare"), shutil.which("ip")
        if not unshare or not ip:
            self.skipTest("no unshare/ip to make a private network namespace")
        setup = " && ".join([f"{ip} link set lo up"] +
                            [f"{ip} addr add {a}/32 dev lo" for a in (PRIVATE, CARRIER_NAT, PUBLIC)])
        command = [unshare, "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        probe = subprocess.run(command + ["--", "/bin/sh", "-c", setup], capture_output=True, text=True,
                               timeout=30)
        if probe.returncode != 0:
            self.skipTest(f"no private network namespace here: {probe.stderr}")
        inner = subprocess.run(
            command + ["--", "/bin/sh", "-c", setup + ' && exec "$@"', "sh", sys.executable,
                       os.path.abspath(__file__), f"{type(self).__name__}.{self._testMethodName}"],
            env={**os.environ, INSIDE_FLAG: "1"}, capture_output=True, text=True, timeout=120)
        self.assertEqual(inner.returncode, 0, inner.stdout + inner.stderr)
        self.assertNotIn("skipped", inner.stderr)


if __name__ == "__main__":
    unittest.main()
