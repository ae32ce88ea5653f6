"""Device Lumo in a hostile world: FIFOs and links planted in the state folder
in place of its files, and config answers with floods of broken targets, very
long names, control characters and absurd numbers. Nothing may hang, read or
write through a link, or stop answering."""

import base64
import json
import os
import signal
import subprocess
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from test_devicelumo import AGENT, CODE, DEVICE_ID, Case, wait_for

FILES = ("device.key", "install_id", "enrol.json", "identity.json", "config.json", "status.json",
         "audit.log", "audit.log.1", "audit.log.2", "audit.log.3")


def b64url(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


class Hostile(Case):
    def run_cmd(self, *args, env=None, stdin=b""):
        # Nothing here may wait on what sits in the folder.
        r = subprocess.run([AGENT, "devicelumo", *args], input=stdin, capture_output=True,
                           env=env or self.env(), timeout=20)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def elsewhere(self, name, data):
        """A file outside the state folder that only a planted link leads to."""
        path = os.path.join(self.tmp, "elsewhere", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def plant(self, name, kind, target=None):
        os.makedirs(self.state, exist_ok=True)
        if os.path.lexists(self.file(name)):
            os.remove(self.file(name))
        if kind == "fifo":
            os.mkfifo(self.file(name), 0o600)
        else:
            os.symlink(target, self.file(name))

    def enrolled(self, api):
        """A device.key and identity.json the API stand-in knows."""
        seed = os.urandom(32)
        public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        os.makedirs(self.state, exist_ok=True)
        with open(self.file("device.key"), "wb") as f:
            f.write(seed)
        os.chmod(self.file("device.key"), 0o600)
        self.put("identity.json", json.dumps({"device_id": DEVICE_ID, "company": "Acme", "install_id": "mid-x",
                                              "public_key": b64url(public), "enrolled_at": 1}))
        return {"devices": {DEVICE_ID: b64url(public)}}

    def test_operator_commands_read_no_link_and_wait_on_no_fifo(self):
        secret_line = json.dumps({"time": "secret", "src": "secret"}) + "\n"
        seed = os.urandom(32)
        links = {
            "audit.log": self.elsewhere("lines", secret_line.encode()),
            "audit.log.1": self.elsewhere("more-lines", secret_line.encode()),
            "status.json": self.elsewhere("status", b'{"mode":"devicelumo","state":"connected","name":"secret"}'),
            "identity.json": self.elsewhere("identity", json.dumps({"device_id": DEVICE_ID}).encode()),
            "device.key": self.elsewhere("seed", seed),
        }
        for name, target in links.items():
            self.plant(name, "link", target)
        self.assertEqual(self.run_cmd("audit", "--json", "--state-dir", self.state), (0, "", ""))
        code, out, _ = self.run_cmd("status", "--json", "--state-dir", self.state)
        self.assertEqual((code, json.loads(out)["state"]), (1, "not_enrolled"))
        code, out, _ = self.run_cmd("unregister", "--state-dir", self.state, "--api-url", "http://127.0.0.1:9")
        self.assertEqual((code, out), (0, "not enrolled - nothing to unregister\n"))
        self.assertFalse(os.path.lexists(self.file("device.key")), "the link itself is removed")
        for target in links.values():
            self.assertTrue(os.path.exists(target), target)

        for name in FILES:
            self.plant(name, "fifo")
        self.assertEqual(self.run_cmd("audit", "--state-dir", self.state)[:2],
                         (0, f"no inbound connections recorded ({self.file('audit.log')})\n"))
        self.assertEqual(self.run_cmd("status", "--state-dir", self.state)[:2], (1, "Device Lumo: not_enrolled\n"))
        code, _, err = self.run_cmd("enrol", "--state-dir", self.state, "--api-url", "http://127.0.0.1:9",
                                    env=self.env(TELVORO_LOBBY_CODE=CODE))
        self.assertEqual(code, 3, err)
        self.assertIn("device.key not usable: not a regular file", err)

    def test_service_replaces_what_was_planted_and_never_hangs_on_it(self):
        api = self.api({})
        secret_status = self.elsewhere("status", b'{"state":"secret"}')
        api.set({**self.enrolled(api), "config": {"status": 200, "json": {"status": "lobby"}}})
        self.plant("config.json", "fifo")
        self.plant("status.json", "link", secret_status)
        proc = self.start_service(api)
        wait_for(lambda: (self.status_json() or {}).get("state") == "lobby", what="the lobby state")
        for name in ("config.json", "status.json"):
            self.assertTrue(os.path.isfile(self.file(name)) and not os.path.islink(self.file(name)), name)
        with open(secret_status) as f:
            self.assertEqual(f.read(), '{"state":"secret"}')
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_config_answers_with_floods_long_texts_and_absurd_numbers(self):
        api = self.api({})
        broken = [{} for _ in range(20000)]
        long_name = "n\x1b[2J" * 20000
        targets = [{"device_id": "t1", "device_name": long_name, "role": "db\n", "position": 1,
                    "reach": {"kind": "ports", "ports": [22] * 5000 + [2 ** 64, -1, 1.5, "x"]}},
                   {"device_id": "t2", "position": 2 ** 64, "reach": "network"},
                   {"device_id": "t3", "position": 1e300, "reach": "network"}] + broken
        api.set({**self.enrolled(api), "config": {"status": 200, "json": {
            "status": "paused", "poll_seconds": 2 ** 64 - 1, "name": long_name, "config_version": "v\r1",
            "waiting_reason": long_name, "targets": targets}}})
        proc = self.start_service(api)
        status = wait_for(lambda: (self.status_json() or {}).get("state") == "paused" and self.status_json(),
                          what="the paused state")
        self.assertEqual(len(status["dropped_targets"]), 100)
        self.assertEqual(status["dropped_targets"][:2], ["target t2: no position", "target t3: no position"])
        code, out, _ = self.run_cmd("status", "--state-dir", self.state)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Device Lumo: paused by an admin - no connections\n"), out[:200])
        self.assertNotIn("\x1b", out)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertLessEqual(err.count(b"devicelumo: target dropped: "), 100)
        self.assertNotIn(b"\x1b", err)
        self.assertLess(max(len(line) for line in err.splitlines()), 1000, "the service's texts are cut in the log")
        self.assertEqual(status["next_poll"] - status["last_poll_ok"], 60)

    def test_status_of_a_large_document_is_still_shown(self):
        # A thousand targets whose names fill a config answer of a megabyte make a
        # status.json of more than that, written pretty as the service writes it.
        entry = {"role": "db", "device_name": "n" * 900, "reach": {"kind": "network", "ports": []},
                 "routing": "lan", "state": "failed", "since": 1700000000,
                 "error": {"code": "target_offline", "message": "the device did not answer in time"},
                 "retry_at": 1700000030}
        self.put("status.json", json.dumps({
            "mode": "devicelumo", "state": "connecting", "device_id": DEVICE_ID,
            "targets": [{"position": i, "device_id": f"t{i}", **entry} for i in range(1, 1001)]}, indent=2))
        self.assertGreater(os.path.getsize(self.file("status.json")), 1 << 20)
        code, out, _ = self.run_cmd("status", "--state-dir", self.state)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Device Lumo: active - connecting\n"), out[:200])
        self.assertEqual(out.count(" failed - whole network, routing lan (the device did not answer in time)"),
                         1000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
