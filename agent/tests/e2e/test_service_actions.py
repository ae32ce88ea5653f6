"""`report` and `migrate --from-java --check` against a stand-in service over HTTPS."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
FAKES = os.environ.get(
    "TELVORO_FAKES_DIR", os.path.join(os.path.dirname(__file__), "..", "fakes")
)
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"

DEVICE_ID = "0f0e0d0c-0b0a-4908-8706-050403020100"
USER_ID = "a1b2c3d4-e5f6-4789-8abc-def012345678"
API_KEY = "test-public-api-key"
CHANNELS = '["canary", "owner", "stable"]'
OUR_HEADER_ORDER = [
    "Content-Type",
    "Authorization",
    "apikey",
    "X-Telvoro-Device-Id",
    "X-Telvoro-Device-Ts",
    "X-Telvoro-Device-Sig",
    "X-Telvoro-Device-Sig-V",
    "X-Telvoro-Device-Nonce",
    "X-Telvoro-Device-Caps",
    "X-Telvoro-Client-Version",
]


def openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_test_ca(folder):
    """A throw-away CA and a certificate for 127.0.0.1 signed by it."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
            "-subj", "/CN=throw-away test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "server.ext",
            cwd=folder)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class ServiceActions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telvoro-e2e-actions-")
        cls.fake = None
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        tmp = cls.tmp
        make_test_ca(tmp)
        cls.home = os.path.join(tmp, "home")
        data = os.path.join(cls.home, "telvoro", ".telbon")
        os.makedirs(os.path.join(data, "cloudcerts"), mode=0o700)
        openssl("genrsa", "-out", os.path.join(data, "cloudcerts", "UserCert.key"), "2048",
                cwd=tmp)
        openssl("rsa", "-in", os.path.join(data, "cloudcerts", "UserCert.key"), "-pubout",
                "-out", "device_pub.pem", cwd=tmp)
        write(os.path.join(data, "deviceuuid.txt"), DEVICE_ID.upper() + "\n")
        write(os.path.join(data, "useruuid.txt"), USER_ID + "\n")
        # A curl settings file in the agent's home that would break every request
        # if curl read it.
        write(os.path.join(cls.home, ".curlrc"), "proxy = \"http://127.0.0.1:9\"\n")
        cls.state = os.path.join(tmp, "state")
        os.makedirs(cls.state)
        cls.scenario = os.path.join(tmp, "scenario.json")
        cls.log = os.path.join(tmp, "requests.jsonl")
        write(cls.scenario, "{}")

        cls.fake = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "fake_service.py"),
             "--cert", os.path.join(tmp, "server.pem"), "--key", os.path.join(tmp, "server.key"),
             "--public-key", os.path.join(tmp, "device_pub.pem"), "--api-key", API_KEY,
             "--device-id", DEVICE_ID, "--user-id", USER_ID,
             "--scenario", cls.scenario, "--log", cls.log],
            stdout=subprocess.PIPE, text=True)
        line = cls.fake.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"the stand-in service did not start: {line!r}")
        port = int(line.split()[1])
        write(os.path.join(cls.home, "telvoro", "shared", "telvoro.properties"),
              f"ostrelinApiUrl=https://127.0.0.1:{port}/api\n"
              f"ostrelinPublicAuthKey={API_KEY}\n")

        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(HOME=cls.home, CURL_CA_BUNDLE=os.path.join(tmp, "ca.pem"),
                   TELVORO_AGENT_LOG_FILE=os.path.join(tmp, "agent.log"))
        for name in ("TELVORO_AGENT_ALLOW_INSECURE_URLS", "CURL_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        cls.env = env

    @classmethod
    def tearDownClass(cls):
        if cls.fake is not None:
            cls.fake.terminate()
            try:
                cls.fake.wait(timeout=10)
            except subprocess.TimeoutExpired:
                cls.fake.kill()
                cls.fake.wait()
            cls.fake.stdout.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        write(self.scenario, "{}")
        write(self.log, "")
        update_json = os.path.join(self.state, "update.json")
        if os.path.exists(update_json):
            os.remove(update_json)

    def answer(self, action, status=200, body=None):
        entry = {"status": status}
        if isinstance(body, str):
            entry["body"] = body
        else:
            entry["json"] = {} if body is None else body
        write(self.scenario, json.dumps({action: entry}))

    def agent(self, *args, home=None):
        common = ["--home", home or self.home, "--state-dir", self.state]
        return subprocess.run([AGENT, *args[:1], *common, *args[1:]], env=self.env,
                              capture_output=True, text=True, timeout=120)

    def requests(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def only_request(self):
        sent = self.requests()
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(sent[0]["problems"], [], "the stand-in refused the signature")
        self.assertEqual(sent[0]["path"], "/api/device_self")
        return sent[0]

    def test_report_sends_one_signed_agent_report(self):
        r = self.agent("report", "--kind", "version", "--detail", "x")
        self.assertEqual((r.returncode, r.stdout), (0, "reported version 1.2.54 stable\n"),
                         r.stderr)
        sent = self.only_request()
        self.assertEqual(sent["body"], json.dumps({
            "action": "agent_report", "channel": "stable", "detail": "x",
            "deviceid": DEVICE_ID, "kind": "version", "useruuid": USER_ID,
            "version": "1.2.54"}, separators=(",", ":")))
        ours = [h for h in sent["header_order"] if h in OUR_HEADER_ORDER]
        self.assertEqual(ours, OUR_HEADER_ORDER)
        self.assertEqual(sent["headers"]["X-Telvoro-Client-Version"], "1.2.54")

    def test_report_channel_and_detail(self):
        write(os.path.join(self.state, "update.json"), '{"channel": "owner"}')
        long_detail = "é" * 599 + "x"
        r = self.agent("report", "--kind", "bad", "--detail", long_detail)
        self.assertEqual((r.returncode, r.stdout), (0, "reported bad 1.2.54 owner\n"), r.stderr)
        self.assertEqual(json.loads(self.only_request()["body"])["detail"], "é" * 500)

        write(self.log, "")
        r = self.agent("report", "--kind", "bad", "--detail", "d", "--channel", "canary")
        self.assertEqual((r.returncode, r.stdout), (0, "reported bad 1.2.54 canary\n"), r.stderr)

        write(os.path.join(self.state, "update.json"), '{"channel": "test"}')
        write(self.log, "")
        r = self.agent("report", "--kind", "bad", "--detail", "d")
        self.assertEqual((r.returncode, r.stdout), (0, "reported bad 1.2.54 stable\n"), r.stderr)

    def test_report_failures(self):
        cases = [
            (["--kind", "version"], 64, "report needs --kind version|bad --detail <text>\n"),
            (["--kind", "new", "--detail", "d"], 1,
             'report: kind must be one of ["version", "bad"]\n'),
            (["--kind", "bad", "--detail", "d", "--channel", "test"], 1,
             f"report: channel must be one of {CHANNELS}\n"),
        ]
        for args, code, err in cases:
            with self.subTest(args=args):
                r = self.agent("report", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (code, "", err))
        self.assertEqual(self.requests(), [], "nothing is sent for bad values")

        self.answer("agent_report", status=500, body="oops")
        r = self.agent("report", "--kind", "version", "--detail", "x")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "report: device_self 500\n"))

    def test_migrate_check_follows_the_rollout(self):
        cases = [
            ({"agent": {"channel": "owner"}}, 200, 0, "open owner\n"),
            ({"agent": {}}, 200, 0, "open stable\n"),
            ({"agent": {"rollout_paused": True, "channel_paused": True}}, 200, 3,
             "paused rollout_paused\n"),
            ({"agent": {"channel_paused": True}}, 200, 3, "paused channel_paused\n"),
            ({"agent": {"channel": "test"}}, 200, 3, "paused unknown_channel\n"),
            ({"agent": None}, 200, 3, "paused status_unavailable\n"),
            ({}, 200, 3, "paused status_unavailable\n"),
            ({"agent": {"channel": 5}}, 200, 3,
             "paused status_unavailable: device_self: agent malformed\n"),
            ({"error": "down"}, 503, 3, "paused status_unavailable: device_self 503\n"),
        ]
        for answer, status, code, out in cases:
            with self.subTest(answer=answer, status=status):
                write(self.log, "")
                self.answer("status", status=status, body=answer)
                r = self.agent("migrate", "--from-java", "--check")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (code, out, ""))
                body = json.loads(self.only_request()["body"])
                self.assertEqual(body["action"], "status")
                self.assertEqual((body["deviceid"], body["useruuid"]), (DEVICE_ID, USER_ID))
                self.assertIn(body["device_info"], ({"container": "0"}, {"container": "1"}))

    def test_migrate_check_without_an_answer(self):
        self.answer("status", body="not json")
        r = self.agent("migrate", "--check", "--from-java", "--delete-self-ssh-key")
        self.assertEqual((r.returncode, r.stdout),
                         (3, "paused status_unavailable: device_self: not JSON\n"))

        empty_home = os.path.join(self.tmp, "empty-home")
        os.makedirs(empty_home, exist_ok=True)
        r = self.agent("migrate", "--from-java", "--check", home=empty_home)
        self.assertEqual(r.returncode, 3)
        self.assertTrue(r.stdout.startswith("paused status_unavailable: config: "), r.stdout)

    def test_migrate_usage(self):
        usage = ("migrate --from-java (--check | --delete-self-ssh-key "
                 "[--authorized-keys <file>]...)\n")
        for args in ([], ["--check"], ["--from-java"]):
            with self.subTest(args=args):
                r = self.agent("migrate", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (64, "", usage))


if __name__ == "__main__":
    unittest.main()
