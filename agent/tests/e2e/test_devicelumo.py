"""The devicelumo commands against the Device Lumo API stand-in, which checks
every request's Ed25519 signature: enrolment accepted, refused and not reached,
the service waiting in the lobby and approved, config answers good and bad,
removal, unregister, and the operator's status and audit output."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
FAKES = os.environ.get(
    "TELVORO_FAKES_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

DEVICE_ID = "0f0e0d0c-0b0a-4908-8706-050403020100"
CODE = "C0de_-" + "x" * 58
DROPPED_ENV = ("TELVORO_LOBBY_CODE", "TELVORO_DEVICELUMO_STATE_DIR", "TELVORO_DEVICELUMO_API",
               "TELVORO_DEVICELUMO_BRIDGE", "TELVORO_LUMO_NAME", "TELVORO_LUMO_TAGS",
               "TELVORO_LUMO_INTERNET", "TELVORO_LUMO_INSTALL_ID", "TELVORO_AGENT_LOG_FILE",
               "JOURNAL_STREAM", "INVOCATION_ID")


def wait_for(predicate, limit=15.0, what="condition"):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class FakeApi:
    def __init__(self, folder, scenario):
        self.scenario_path = os.path.join(folder, "scenario.json")
        self.log_path = os.path.join(folder, "requests.jsonl")
        self.set(scenario)
        open(self.log_path, "w").close()
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "fake_devicelumo_api.py"),
             "--scenario", self.scenario_path, "--log", self.log_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError(f"the API stand-in did not start: {line!r}")
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def set(self, scenario):
        with open(self.scenario_path + ".tmp", "w") as f:
            json.dump(scenario, f)
        os.replace(self.scenario_path + ".tmp", self.scenario_path)

    def requests(self, path=""):
        with open(self.log_path) as f:
            entries = [json.loads(line) for line in f if line.endswith("\n")]
        return [e for e in entries if e["path"].endswith(path)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="devicelumo-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.state = os.path.join(self.tmp, "state")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in DROPPED_ENV}
        env["TELVORO_AGENT_ALLOW_INSECURE_URLS"] = "1"
        env.update(extra)
        return env

    def run_cmd(self, *args, env=None, stdin=b""):
        r = subprocess.run([AGENT, "devicelumo", *args], input=stdin, capture_output=True,
                           env=env or self.env(), timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def api(self, scenario):
        api = FakeApi(self.tmp, scenario)
        self.addCleanup(api.stop)
        return api

    def file(self, name):
        return os.path.join(self.state, name)

    def put(self, name, text):
        os.makedirs(self.state, exist_ok=True)
        with open(self.file(name), "w") as f:
            f.write(text)

    def status_json(self):
        try:
            with open(self.file("status.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def start_service(self, api, **env):
        proc = subprocess.Popen(
            [AGENT, "devicelumo", "run", "--allow-root", "--state-dir", self.state, "--api-url", api.url,
             "--bridge-url", "http://127.0.0.1:9"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(**env))

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=10)
        self.addCleanup(stop)
        return proc


ENROLLED = {"status": 200, "json": {"device_id": DEVICE_ID.upper(), "status": "lobby", "company": "Acme"}}
LOBBY = {"status": 200, "json": {"status": "lobby", "waiting_reason": "new\x1b[31m device",
                                 "poll_seconds": 300}}
ACTIVE = {"status": 200, "json": {
    "status": "active", "name": "build box", "config_version": "v2", "multi_mode": "fallback",
    "target_address": "100.81.0.9",
    "targets": [{"device_id": "target-1", "device_name": "Office\x07", "role": "db", "position": 1,
                 "reach": {"kind": "ports", "ports": [443, 22]}},
                {"device_id": "target-2", "position": 0, "reach": "network"}]}}


class Usage(Case):
    def test_usage_errors_and_help(self):
        code, out, err = self.run_cmd()
        self.assertEqual(code, 64)
        self.assertTrue(err.startswith("usage: telvoro-agent devicelumo run [--allow-root]"))
        code, out, err = self.run_cmd("help")
        self.assertEqual(code, 0)
        self.assertIn("\n             and enrol now: exit 0 enrolled, 2 refused", out)
        self.assertEqual(self.run_cmd("status", "--state-dir"), (64, "", "--state-dir needs a value\n"))
        code, out, err = self.run_cmd("run", "--bogus")
        self.assertEqual(code, 64)
        self.assertTrue(err.startswith("unknown option --bogus\nusage: telvoro-agent devicelumo run"))
        code, _, err = self.run_cmd("fly")
        self.assertEqual(code, 64)
        self.assertTrue(err.startswith("unknown devicelumo command fly\n"))

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_run_as_root_needs_allow_root(self):
        code, _, err = self.run_cmd("run", "--state-dir", self.state)
        self.assertEqual(code, 77)
        self.assertTrue(err.startswith("devicelumo does not run as root."))
        self.assertFalse(os.path.exists(self.state))


class Enrol(Case):
    def test_accepted_enrolment_is_signed_and_kept(self):
        api = self.api({"enrol": ENROLLED})
        code, out, err = self.run_cmd("enrol", "--state-dir", self.state, "--api-url", api.url,
                                      "--name", "box", "--tags", "web,db",
                                      env=self.env(TELVORO_LOBBY_CODE=CODE[:30] + "\n " + CODE[30:]))
        self.assertEqual((code, err.count("enrol refused")), (0, 0), err)
        self.assertEqual(out, f"enrolled: Device Lumo device {DEVICE_ID} - waits in the company's "
                              "Device Lobby until an admin approves it\n")
        [request] = api.requests("/enrol")
        self.assertTrue(request["verified"])
        body = json.loads(request["body"])
        self.assertEqual(body["lobby_code"], CODE)
        self.assertEqual(body["facts"]["name"], "box")
        self.assertEqual(body["facts"]["tags"], ["web", "db"])
        with open(self.file("identity.json")) as f:
            self.assertEqual(json.load(f)["device_id"], DEVICE_ID)
        self.assertFalse(os.path.exists(self.file("enrol.json")))
        self.assertEqual(os.stat(self.file("device.key")).st_mode & 0o777, 0o600)
        code, out, _ = self.run_cmd("enrol", "--state-dir", self.state, env=self.env(TELVORO_LOBBY_CODE=CODE))
        self.assertEqual((code, out), (0, f"already enrolled as Device Lumo device {DEVICE_ID} "
                                          "(company Acme) - nothing to do\n"))

    def test_refused_and_unreached_enrolments(self):
        api = self.api({"enrol": {"status": 403, "json": {"error": "invalid_code", "message": "x"}}})
        code, _, err = self.run_cmd("enrol", "--state-dir", self.state, "--api-url", api.url,
                                    "--lobby-code-stdin", stdin=CODE.encode())
        self.assertEqual(code, 2)
        self.assertEqual(err.splitlines()[-1], "devicelumo enrol refused: the Device Lobby Code is wrong "
                                               "or was rotated - re-run the installer with the current code")
        self.assertFalse(os.path.exists(self.file("enrol.json")))

        code, _, err = self.run_cmd("enrol", "--state-dir", self.state, "--api-url", "http://127.0.0.1:9",
                                    env=self.env(TELVORO_LOBBY_CODE=CODE))
        self.assertEqual(code, 3)
        self.assertIn("devicelumo enrol: not reached yet (the server could not be reached (", err)
        self.assertTrue(os.path.exists(self.file("enrol.json")))

    def test_code_sources(self):
        code, out, _ = self.run_cmd("enrol", "--state-dir", self.state, "--no-wait",
                                    env=self.env(TELVORO_LOBBY_CODE=CODE))
        self.assertEqual((code, out), (0, "Lobby Code C0de\u2026xxxx kept - the service enrols\n"))
        self.put("code.txt", CODE)
        code, _, err = self.run_cmd("enrol", "--state-dir", self.state, "--lobby-code-file", self.file("code.txt"),
                                    env=self.env(TELVORO_LOBBY_CODE=""))
        self.assertEqual(code, 64)  # a set variable is the only source looked at
        self.assertTrue(err.startswith("devicelumo enrol: no Device Lobby Code"))
        code, _, err = self.run_cmd("enrol", "--state-dir", self.state, env=self.env(TELVORO_LOBBY_CODE="short"))
        self.assertEqual(code, 2)


class Service(Case):
    def test_lobby_then_approved_then_unregistered(self):
        api = self.api({"enrol": ENROLLED, "config": LOBBY})
        proc = self.start_service(api, TELVORO_LOBBY_CODE=CODE)
        wait_for(lambda: (self.status_json() or {}).get("state") == "lobby", what="the lobby state")
        polls = api.requests("/config")
        self.assertTrue(all(p["verified"] for p in polls + api.requests("/enrol")))
        self.assertEqual(polls[0]["headers"]["X-Telvoro-Device"], DEVICE_ID)
        facts = json.loads(polls[0]["body"])["facts"]
        self.assertLessEqual(set(facts), {"agent_version", "cpu_count", "local_ip", "os", "ram_mb"})
        self.assertEqual(facts["agent_version"], "1.2.54")
        code, out, _ = self.run_cmd("status", "--state-dir", self.state)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Device Lumo: in the Device Lobby - waiting for an admin's approval\n"))

        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"devicelumo: config  - lobby (new[31m device), 0 target(s), fallback", err)
        self.assertEqual(self.status_json()["state"], "stopped")
        code, out, _ = self.run_cmd("status", "--state-dir", self.state)
        self.assertEqual(out.splitlines()[:2], ["Device Lumo: stopped",
                                                "Service:     not running (sudo systemctl start telvoro-devicelumo)"])

        api.set({"config": ACTIVE})
        proc = self.start_service(api)
        wait_for(lambda: (self.status_json() or {}).get("config_version") == "v2", what="the active config")
        status = self.status_json()
        self.assertEqual(status["state"], "connecting")
        self.assertEqual(status["inbound_address"], "100.81.0.9")
        self.assertEqual(status["dropped_targets"], ["target target-2: no position"])
        with open(self.file("config.json")) as f:
            self.assertEqual(json.load(f)["targets"][0]["reach"], {"kind": "ports", "ports": [22, 443]})
        code, out, _ = self.run_cmd("status", "--state-dir", self.state)
        # No helper is installed here, so the runner's connect fails and says why.
        self.assertIn("\n  1. Office [db] failed - ports 22, 443, routing lan (", out)
        self.assertIn("Inbound:     the target host reaches this device at 100.81.0.9 (only the target host itself)",
                      out)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=10)

        code, out, err = self.run_cmd("unregister", "--state-dir", self.state, "--api-url", api.url)
        self.assertEqual((code, out), (0, f"unregistered Device Lumo device {DEVICE_ID}\n"), err)
        self.assertTrue(api.requests("/unregister")[0]["verified"])
        for gone in ("device.key", "identity.json", "config.json"):
            self.assertFalse(os.path.exists(self.file(gone)), gone)
        self.assertEqual(self.status_json()["state"], "removed")

    def test_bad_config_answer_keeps_polling_and_removal_ends(self):
        api = self.api({"enrol": ENROLLED, "config": [{"status": 200, "json": {"status": 7}},
                                                      {"status": 200, "json": {"status": "removed"}}]})
        self.start_service(api, TELVORO_LOBBY_CODE=CODE)
        wait_for(lambda: (self.status_json() or {}).get("last_error") ==
                 "config not understood: the config has no known status", what="the refused config")
        # The next poll is a minute away; a restart polls at once.
        code, out, err = self.run_cmd("run", "--allow-root", "--state-dir", self.state, "--api-url", api.url)
        self.assertEqual(code, 78, err)
        self.assertIn("devicelumo: removed by an admin - the service ends", err)
        self.assertFalse(os.path.exists(self.file("device.key")))
        self.assertEqual(self.status_json()["state"], "needs_operator")

    def test_unregister_without_the_service_keeps_the_state(self):
        api = self.api({"enrol": ENROLLED})
        self.run_cmd("enrol", "--state-dir", self.state, "--api-url", api.url, env=self.env(TELVORO_LOBBY_CODE=CODE))
        code, _, err = self.run_cmd("unregister", "--state-dir", self.state, "--api-url", "http://127.0.0.1:9")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("devicelumo unregister failed: the server could not be reached ("))
        self.assertTrue(err.endswith(f" - remove device {DEVICE_ID} in the Telvoro app (Company settings -> "
                                     "Users -> Device Lumo)\n"))
        self.assertTrue(os.path.exists(self.file("device.key")))
        os.remove(self.file("device.key"))
        self.assertEqual(self.run_cmd("unregister", "--state-dir", self.state)[:2],
                         (0, "not enrolled - nothing to unregister\n"))
        self.assertFalse(os.path.exists(self.file("identity.json")))

    def test_no_code_ends_the_service(self):
        code, _, err = self.run_cmd("run", "--allow-root", "--state-dir", self.state,
                                    "--api-url", "http://127.0.0.1:9")
        self.assertEqual(code, 78)
        self.assertEqual(self.status_json()["state"], "needs_operator")


class Operator(Case):
    def test_status_of_a_machine_never_enrolled(self):
        self.assertEqual(self.run_cmd("status", "--state-dir", self.state)[:2],
                         (1, "Device Lumo: not_enrolled\n"))
        code, out, _ = self.run_cmd("status", "--json", "--state-dir", self.state)
        self.assertEqual(code, 1)
        self.assertEqual(json.loads(out), {"mode": "devicelumo", "state": "not_enrolled", "device_id": None,
                                           "service_running": True})

    def test_status_lines_of_targets_and_messages(self):
        self.put("status.json", json.dumps({
            "mode": "devicelumo", "state": "connected", "name": "box\x1b[2J", "device_id": DEVICE_ID,
            "multi_mode": "fallback", "operator": "do this", "last_error": "hidden",
            "targets": [
                {"position": 1, "device_name": "Office", "role": "db", "state": "connected",
                 "reach": {"kind": "network", "ports": []}, "routing": "lan", "local_varnet": "100.81.0.2",
                 "target_address": "100.81.0.1", "direct": True, "interface": "telvip0",
                 "routes": ["10.0.0.0/8", "192.168.1.0/24"], "traffic": "ok",
                 "error": {"code": "x", "message": "never shown"}},
                {"position": 2, "device_id": "t2", "role": "", "state": "failed", "reach": "device",
                 "routing": "full", "error": {"code": "start_failed", "message": "boom"}}],
            "last_poll_ok": 0}))
        code, out, _ = self.run_cmd("status", "--state-dir", self.state)
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines(), [
            "Device Lumo: active - connected (direct, traffic ok)",
            "Name:        box[2J",
            f"Device id:   {DEVICE_ID}",
            "Mode:        fallback",
            "  1. Office [db] connected - whole network, routing lan, 100.81.0.2 -> 100.81.0.1 (direct) on telvip0 "
            "[routes 10.0.0.0/8, 192.168.1.0/24], traffic ok",
            "  2. t2 [] failed - device only, routing full (boom)",
            "Action:      do this",
            "Last poll:   1970-01-01T00:00:00Z"])

    def test_audit_lines(self):
        def record(i, **extra):
            r = {"time": "2024-01-01T00:00:00Z", "ts": 1, "target": "t1", "target_name": "Office",
                 "action": "allowed", "proto": "tcp", "src": f"100.81.0.{i}", "src_port": 5000, "dst": "100.81.0.9",
                 "dst_port": 22, "bytes": 0}
            r.update(extra)
            return json.dumps(r) + "\n"
        self.put("audit.log.1", "".join(record(i) for i in range(100)))
        self.put("audit.log", "".join(record(200 + i) for i in range(30)))
        code, out, _ = self.run_cmd("audit", "--state-dir", self.state)
        lines = out.splitlines()
        self.assertEqual((code, len(lines)), (0, 50))
        self.assertEqual(lines[0], "2024-01-01T00:00:00Z  allowed tcp  100.81.0.80:5000 -> 100.81.0.9:22  via Office")
        self.assertTrue(lines[-1].startswith("2024-01-01T00:00:00Z  allowed tcp  100.81.0.229:5000"))
        self.assertEqual(len(self.run_cmd("audit", "--tail", "+7", "--json", "--state-dir", self.state)[1]
                             .splitlines()), 7)
        for bad in ("-5", "1e3"):
            self.assertEqual(self.run_cmd("audit", "--tail", bad, "--state-dir", self.state),
                             (64, "", "--tail takes a number\n"))
        self.assertEqual(self.run_cmd("audit", "--tail", "0", "--state-dir", self.state)[1],
                         f"no inbound connections recorded ({self.state}/audit.log)\n")
        self.put("audit.log", record(1, dst_port=0, target_name="", action="dropped", proto="udp",
                                     interface="telvip0"))
        os.remove(self.file("audit.log.1"))
        self.assertEqual(self.run_cmd("audit", "--state-dir", self.state)[1],
                         "2024-01-01T00:00:00Z  dropped udp  100.81.0.1:5000 -> 100.81.0.9  via t1 on telvip0\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
