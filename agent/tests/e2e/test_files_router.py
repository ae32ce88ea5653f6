"""The file routes of port 1177 on the running agent, against a stand-in service.

The agent listens on 1177 only while its connection is active, so the stand-in
serves the bridge calls as well as the gate. Port 1177 is fixed: tests that
bind it must not run at the same time.
"""

import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
FAKES = os.environ.get(
    "TELVORO_FAKES_DIR", os.path.join(os.path.dirname(__file__), "..", "fakes")
)
DEVICE_ID = "0f0e0d0c-0b0a-4908-8706-050403020100"
USER_ID = "a1b2c3d4-e5f6-4789-8abc-def012345678"
API_KEY = "test-public-api-key"
PORT = 1177


def wait_for(predicate, limit=20.0, what="condition"):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def make_test_ca(folder):
    """A throw-away CA and a certificate for 127.0.0.1 signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
            "-subj", "/CN=throw-away test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "server.ext")


def gate_answer(user_id, **extra):
    return {"allowed": True, "user_id": user_id, "agentic": "full", **extra}


class FilesThroughTheRouter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="telvoro-e2e-router-")
        cls.fake = None
        cls.agent = None
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        root = cls.tmp.name
        cls.home = os.path.join(root, "home")
        # The user layout keeps the identity, with the device key, inside the home.
        cls.identity = os.path.join(cls.home, "telvoro", ".telbon")
        os.makedirs(os.path.join(cls.identity, "cloudcerts"), mode=0o700)
        os.chmod(cls.identity, 0o700)
        key = os.path.join(cls.identity, "cloudcerts", "UserCert.key")
        public = os.path.join(root, "device_pub.pem")
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
        subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-out", public],
                       check=True, capture_output=True)
        with open(os.path.join(cls.identity, "deviceuuid.txt"), "w") as f:
            f.write(DEVICE_ID + "\n")
        with open(os.path.join(cls.identity, "useruuid.txt"), "w") as f:
            f.write(USER_ID + "\n")
        cls.state = os.path.join(root, "state")
        cls.scenario = os.path.join(root, "scenario.json")
        cls.requests = os.path.join(root, "requests.jsonl")
        cls.log = os.path.join(root, "agent.log")
        cls.set_gate(gate_answer(USER_ID))
        make_test_ca(root)

        cls.fake = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "fake_service.py"),
             "--cert", os.path.join(root, "server.pem"), "--key", os.path.join(root, "server.key"),
             "--public-key", public, "--api-key", API_KEY, "--device-id", DEVICE_ID,
             "--user-id", USER_ID, "--scenario", cls.scenario, "--log", cls.requests],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.fake.stdout.readline()
        if not line.startswith("PORT "):
            raise AssertionError("the stand-in service did not start")
        base = f"https://127.0.0.1:{int(line.split()[1])}"
        properties = os.path.join(root, "agent.properties")
        with open(properties, "w", encoding="utf-8") as f:
            f.write(f"ostrelinApiUrl={base}/api\nostrelinPublicAuthKey={API_KEY}\n"
                    f"bridgeUrl={base}\nwebSocketUrlOnlineStatus={base.replace('https', 'wss')}/\n")

        wait_for(lambda: port_is_free(PORT), what=f"port {PORT} to be free")
        env = dict(os.environ)
        for name in ("INVOCATION_ID", "XPC_SERVICE_NAME", "NOTIFY_SOCKET", "JOURNAL_STREAM",
                     "TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE", "TELVORO_AGENT_TICKET_ONLY",
                     "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        # The stand-in's certificate is trusted through the test CA: by curl for
        # the gate, by the agent's own client for the bridge.
        ca = os.path.join(root, "ca.pem")
        env.update(HOME=cls.home, USER="e2e", TELVORO_AGENT_LOG_FILE=cls.log,
                   CURL_CA_BUNDLE=ca, TELVORO_AGENT_TEST_CA_FILE=ca,
                   TELVORO_AGENT_ALLOW_INSECURE_URLS="1")
        cls.agent = subprocess.Popen(
            [AGENT, "run", "--home", cls.home, "--state-dir", cls.state, "--properties", properties],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: (read_json(os.path.join(cls.state, "status.json")) or {}).get("state")
                     == "active", what="the agent to become active")
            # Its own log, not the port: another program holding the port must not pass.
            wait_for(lambda: f"agentic lumo host listening on 0.0.0.0:{PORT} " in cls.log_text(),
                     what=f"the agent to listen on {PORT}")
        except AssertionError:
            raise AssertionError("agent did not come up; its log:\n" + cls.log_text())

    @classmethod
    def tearDownClass(cls):
        if cls.agent is not None:
            cls.agent.send_signal(signal.SIGTERM)
            try:
                cls.agent.wait(timeout=15)
            except subprocess.TimeoutExpired:
                cls.agent.kill()
                cls.agent.wait()
        if cls.fake is not None:
            cls.fake.terminate()
            cls.fake.wait(timeout=10)
            cls.fake.stdout.close()
        cls.tmp.cleanup()

    @classmethod
    def set_gate(cls, answer):
        with open(cls.scenario, "w", encoding="utf-8") as f:
            json.dump({"gate": {"status": 200, "json": answer}}, f)

    @classmethod
    def log_text(cls):
        try:
            with open(cls.log, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def call(self, method, route, credential="tvdt_owner", body=None, headers=None, **query):
        if query:
            route += "?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
        sent = dict(headers or {})
        if credential is not None:
            sent["x-telvoro-account"] = credential
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            connection.request(method, route, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def call_json(self, *args, **kwargs):
        status, _, body = self.call(*args, **kwargs)
        return status, json.loads(body)

    def test_refusals_come_before_any_file_operation(self):
        self.assertEqual(self.call_json("GET", "/files/v1/roots", credential=None),
                         (403, {"error": "AGENT-UNAUTHORISED", "message": "no Telvoro sign-in sent"}))
        self.set_gate({"allowed": False, "reason": "not_a_member"})
        try:
            self.assertEqual(
                self.call_json("GET", "/files/v1/roots", credential="tvdt_stranger"),
                (403, {"error": "AGENT-UNAUTHORISED",
                       "message": "this account may not use this device (not_a_member)"}))
            self.set_gate(gate_answer("member-1", files_right="download", role="user"))
            self.assertEqual(
                self.call_json("POST", "/files/v1/mkdir", credential="tvdt_download_only",
                               body={"path": os.path.join(self.home, "nope")}),
                (403, {"detail": "download only", "error": "not_allowed"}))
            self.assertFalse(os.path.exists(os.path.join(self.home, "nope")))
        finally:
            self.set_gate(gate_answer(USER_ID))
        # Routes of subsystems this agent does not carry answer as absent.
        self.assertEqual(self.call_json("GET", "/agent/devices/local/sessions"),
                         (404, {"error": "AGENT-NOT-FOUND", "message": "no such endpoint"}))
        with open(self.requests, encoding="utf-8") as f:
            actions = [json.loads(entry["body"]).get("action") for entry in map(json.loads, f)
                       if entry.get("path", "").endswith("device_self")]
        self.assertIn("gate", actions)

    def test_the_identity_folder_is_never_served(self):
        for path in (self.identity, os.path.join(self.identity, "cloudcerts", "UserCert.key")):
            self.assertEqual(self.call_json("GET", "/files/v1/stat", path=path),
                             (400, {"detail": "not_served", "error": "bad_path"}), path)
        status, _, _ = self.call("GET", "/files/v1/content",
                                 path=os.path.join(self.identity, "cloudcerts", "UserCert.key"))
        self.assertEqual(status, 400)

    def test_files_go_in_and_out_and_into_the_trash(self):
        status, hello = self.call_json("GET", "/files/v1/hello")
        self.assertEqual((status, hello["enabled"], hello["os"]), (200, True, "linux"))
        folder = os.path.join(self.home, "transfer")
        self.assertEqual(self.call_json("POST", "/files/v1/mkdir", body={"path": folder}),
                         (200, {"ok": True}))

        data = os.urandom(3 * 1024 * 1024 + 17)
        target = os.path.join(folder, "a file.bin")
        split = 2 * 1024 * 1024
        self.assertEqual(self.call_json("PUT", "/files/v1/content", body=data[:split],
                                        path=target, offset="0"), (200, {"size": split}))
        status, again = self.call_json("PUT", "/files/v1/content", body=data[:split],
                                       path=target, offset="0")
        self.assertEqual((status, again["error"], again["size"]), (409, "offset", split))
        self.assertEqual(self.call_json("PUT", "/files/v1/content", body=data[split:],
                                        path=target, offset=str(split)), (200, {"size": len(data)}))
        self.assertEqual(self.call_json("GET", "/files/v1/item", path=target),
                         (200, {"size": len(data)}))
        self.assertEqual(
            self.call_json("POST", "/files/v1/commit",
                           body={"path": target, "sha256": hashlib.sha256(data).hexdigest()}),
            (200, {"ok": True}))

        status, headers, body = self.call("GET", "/files/v1/content", path=target)
        self.assertEqual((status, int(headers["Content-Length"])), (200, len(data)))
        self.assertTrue(body == data)
        status, headers, body = self.call("GET", "/files/v1/content", path=target,
                                          headers={"Range": "bytes=1000-"})
        self.assertEqual(status, 206)
        self.assertEqual(headers["Content-Range"], f"bytes 1000-{len(data) - 1}/{len(data)}")
        self.assertTrue(body == data[1000:])

        renamed = os.path.join(folder, "renamed.bin")
        self.assertEqual(self.call_json("POST", "/files/v1/rename",
                                        body={"from": target, "to": renamed}), (200, {"ok": True}))
        self.assertEqual(self.call_json("POST", "/files/v1/chmod",
                                        body={"path": renamed, "mode": "640"}), (200, {"ok": True}))
        self.assertEqual(os.stat(renamed).st_mode & 0o7777, 0o640)
        status, listing = self.call_json("GET", "/files/v1/list", path=folder)
        self.assertEqual([(e["name"], e["size"]) for e in listing["entries"]],
                         [("renamed.bin", len(data))])

        status, deleted = self.call_json("POST", "/files/v1/delete", body={"path": renamed})
        self.assertEqual(status, 200, deleted)
        self.assertTrue(deleted["trash"].startswith(os.path.join(self.home, ".telvoro-trash") + "/"))
        self.assertTrue(os.path.isfile(deleted["trash"]))
        self.assertFalse(os.path.exists(renamed))


if __name__ == "__main__":
    unittest.main()
