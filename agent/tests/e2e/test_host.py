"""The local host of `telvoro-agent run` on port 1177: callers admitted or refused
by the service's gate answer, and the address block after repeated refused
sign-ins. The stand-in serves HTTPS with a throw-away CA, because the gate is
asked through curl, which only speaks https."""

import http.client
import ipaddress
import json
import os
import shutil
import socket
import subprocess
import sys
import unittest

from agent_harness import DEVICE_ID, HOST_PORT, USER_ID, Stack

OWNER = {"allowed": True, "user_id": USER_ID, "agentic": "full"}
STRANGER = {"allowed": False, "reason": "not_member"}
UNAVAILABLE = "this device cannot check your sign-in right now; try again shortly"

# Sources that port 1177 serves besides loopback; addresses in these are used to
# connect from when the machine has one.
SERVED_NETWORKS = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12",
                                                     "192.168.0.0/16")]
# Set in the copy of this test that runs in a private network namespace.
PRIVATE_NET_FLAG = "TELVORO_E2E_PRIVATE_NET"
NAMESPACE_PRIVATE = "10.231.0.7"
NAMESPACE_PUBLIC = "198.51.100.7"


def gate(answer, status=200):
    return {"gate": {"status": status, "json": answer}}


def ask(method, path, credential=None, source=None, connection=None):
    """One request to port 1177; returns (status, JSON body or text)."""
    conn = connection or http.client.HTTPConnection(
        "127.0.0.1", HOST_PORT, timeout=15, source_address=(source, 0) if source else None)
    try:
        headers = {} if credential is None else {"x-telvoro-account": credential}
        conn.request(method, path, headers=headers)
        answer = conn.getresponse()
        body = answer.read().decode("utf-8", "replace")
    finally:
        conn.close()
    try:
        return answer.status, json.loads(body)
    except ValueError:
        return answer.status, body


def refused_without_answer(source):
    """True when port 1177 closes a connection from this address without answering."""
    with socket.socket() as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", HOST_PORT))
        try:
            s.sendall(b"GET /files/v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"x-telvoro-account: member\r\n\r\n")
            return s.recv(1024) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True


def local_ipv4_addresses():
    """This machine's own IPv4 addresses, from the kernel's local routes."""
    found = set()
    try:
        with open("/proc/net/fib_trie", encoding="ascii") as f:
            last = None
            for line in f:
                words = line.split()
                if len(words) == 2 and words[0] == "|--":
                    last = words[1]
                elif "/32 host LOCAL" in line and last:
                    found.add(ipaddress.ip_address(last))
    except OSError:
        pass
    return found


def source_addresses():
    """A local address in a served private network and one outside every served
    range (either may be None)."""
    private = public = None
    for address in sorted(local_ipv4_addresses()):
        if address.is_loopback or address.is_link_local:
            continue
        if any(address in n for n in SERVED_NETWORKS):
            private = private or str(address)
        elif address not in ipaddress.ip_network("100.64.0.0/10"):
            public = public or str(address)
    return private, public


def status_of(stack):
    return stack.status().get("state")


class GateAdmission(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(tls=True, scenario=gate(OWNER), prefix="telvoro-e2e-host-")
        try:
            cls.stack.start_agent()
            cls.stack.wait_for_state("active")
            cls.stack.wait_for_log("agentic lumo host listening on 0.0.0.0:1177")
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def gate_tokens(self):
        return [json.loads(e["body"])["token"] for e in self.stack.fake.actions("gate")]

    def test_gate_answers_decide_admission(self):
        fake = self.stack.fake
        device_refusal = {"error": "AGENT-UNAUTHORISED",
                          "message": "this account may not use this device (not_member)"}
        agentic_refusal = {"error": "AGENT-UNAUTHORISED",
                           "message": "this account may not use Vezoraz lumo on this device "
                                      "(not_member)"}
        no_sign_in = {"error": "AGENT-UNAUTHORISED", "message": "no Telvoro sign-in sent"}
        # gate answer, credential, path, status, body (None: admitted, any answer but a refusal)
        cases = [
            (OWNER, "owner-1", "/files/v1/hello", 200, None),
            (OWNER, "owner-2", "/agent/sessions", None, None),
            (STRANGER, "stranger-1", "/files/v1/hello", 403, device_refusal),
            (STRANGER, "stranger-2", "/agent/sessions", 403, agentic_refusal),
            (OWNER, None, "/files/v1/hello", 403, no_sign_in),
            (OWNER, "   ", "/agent/sessions", 403, no_sign_in),
        ]
        for answer, credential, path, status, body in cases:
            with self.subTest(credential=credential, path=path):
                fake.set_scenario(gate(answer))
                asked_before = len(self.gate_tokens())
                got_status, got_body = ask("GET", path, credential)
                if body is None:
                    self.assertNotIn(got_status, (401, 403, 503), got_body)
                else:
                    self.assertEqual((got_status, got_body), (status, body))
                if status == 200:
                    self.assertEqual((got_body["version"], got_body["enabled"]), (1, True))
                asked = self.gate_tokens()[asked_before:]
                self.assertEqual(asked, [credential] if credential and credential.strip() else [])

        # Each gate request was a good signed device request with the caller's token.
        for entry in fake.actions("gate"):
            self.assertEqual(entry["problems"], [])
            body = json.loads(entry["body"])
            self.assertEqual(entry["body"], json.dumps(body, separators=(",", ":"), sort_keys=True))
            self.assertEqual((body["deviceid"], body["useruuid"]), (DEVICE_ID, USER_ID))

    def test_answers_are_cached_but_failures_are_not(self):
        fake = self.stack.fake
        fake.set_scenario(gate(STRANGER))
        for _ in range(3):
            self.assertEqual(ask("GET", "/files/v1/hello", "cached-stranger")[0], 403)
        self.assertEqual(self.gate_tokens().count("cached-stranger"), 1)

        fake.set_scenario(gate({"error": "down"}, status=500))
        self.assertEqual(ask("GET", "/files/v1/hello", "while-down"),
                         (503, {"error": "AGENT-GATE-UNAVAILABLE", "message": UNAVAILABLE}))
        fake.set_scenario(gate(OWNER))
        self.assertEqual(ask("GET", "/files/v1/hello", "while-down")[0], 200)
        self.assertEqual(ask("GET", "/files/v1/hello", "while-down")[0], 200)
        self.assertEqual(self.gate_tokens().count("while-down"), 2)
        self.assertIn("agentic lumo: the account check is not available: ", self.stack.log_text())

    def test_loopback_callers_are_never_blocked(self):
        self.stack.fake.set_scenario(gate(STRANGER))
        for _ in range(11):
            self.assertEqual(ask("GET", "/files/v1/hello", "loopback-stranger")[0], 403)
        self.stack.fake.set_scenario(gate(OWNER))
        self.assertEqual(ask("GET", "/files/v1/hello", "loopback-owner")[0], 200)
        self.assertNotIn("blocked for", self.stack.log_text())


class RefusalLimiter(unittest.TestCase):
    def test_ten_refused_sign_ins_block_the_address(self):
        private, public = source_addresses()
        if private is None:
            if os.environ.get(PRIVATE_NET_FLAG):
                self.fail("the private network namespace has no private address")
            self.run_in_private_network()
            return

        stack = Stack(tls=True, scenario=gate(STRANGER), prefix="telvoro-e2e-limiter-")
        self.addCleanup(stack.close)
        stack.start_agent()
        stack.wait_for_state("active")
        stack.wait_for_log("agentic lumo host listening on 0.0.0.0:1177")

        if public is not None:
            with self.subTest(source=public):
                self.assertTrue(refused_without_answer(public))

        # A connection opened before the block is kept.
        held = http.client.HTTPConnection("127.0.0.1", HOST_PORT, timeout=15,
                                          source_address=(private, 0))
        held.connect()
        self.addCleanup(held.close)

        blocked = f"agentic lumo: {private} blocked for 300 s after repeated refused sign-ins"
        for attempt in range(1, 11):
            status, body = ask("GET", "/files/v1/hello", "stranger", source=private)
            self.assertEqual((status, body["error"]), (403, "AGENT-UNAUTHORISED"),
                             f"refused sign-in {attempt}")
            if attempt == 9:
                self.assertNotIn(blocked, stack.log_text())
        stack.wait_for_log(blocked)
        self.assertEqual(len(stack.fake.actions("gate")), 1, "a refusal is cached")

        stack.fake.set_scenario(gate(OWNER))
        self.assertTrue(refused_without_answer(private))
        stack.wait_for_log("agentic lumo host: refusing connections (Blocked; at most 64, "
                           "16 per address)")
        # Served and admitted; the file routes themselves serve loopback callers only.
        self.assertEqual(ask("GET", "/files/v1/hello", "member", connection=held),
                         (403, {"detail": "loopback only", "error": "not_allowed"}))
        self.assertEqual(ask("GET", "/files/v1/hello", "member")[0], 200)
        self.assertEqual(status_of(stack), "active")

    def run_in_private_network(self):
        """Runs this test again in a network namespace of its own, where a private
        address can be put on the loopback interface; without one every source on
        this machine is loopback, which is never blocked."""
        unshare, ip = shutil.which("unshare"), shutil.which("ip")
        if not unshare or not ip:
            self.skipTest("no private address here, and no unshare/ip to make one")
        setup = (f"{ip} link set lo up && {ip} addr add {NAMESPACE_PRIVATE}/32 dev lo && "
                 f"{ip} addr add {NAMESPACE_PUBLIC}/32 dev lo")
        command = [unshare, "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        probe = subprocess.run(command + ["--", "/bin/sh", "-c", setup], capture_output=True,
                               text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest(f"no private address here, and no network namespace: {probe.stderr}")
        inner = subprocess.run(
            command + ["--", "/bin/sh", "-c", setup + ' && exec "$@"', "sh", sys.executable,
                       os.path.abspath(__file__), f"{type(self).__name__}.{self._testMethodName}"],
            env={**os.environ, PRIVATE_NET_FLAG: "1"}, capture_output=True, text=True,
            timeout=120)
        self.assertEqual(inner.returncode, 0, inner.stdout + inner.stderr)
        self.assertNotIn("skipped", inner.stderr)


if __name__ == "__main__":
    unittest.main()
