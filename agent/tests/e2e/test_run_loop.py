"""The long-running agent: start, the single-instance lock, files, and the stop."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

from agent_harness import (AGENT, AGENT_ENV_DROPPED, DEVICE_ID, USER_ID, WHOAMI_PORT, openssl,
                           port_is_free, read_json, stop_process, wait_for, write)

# The service is a closed port: these tests look at the agent's own files only.
PROPERTIES = (
    "ostrelinApiUrl=https://127.0.0.1:9/\n"
    "ostrelinPublicAuthKey=test-key\n"
    "bridgeUrl=https://127.0.0.1:9\n"
    "webSocketUrlOnlineStatus=wss://127.0.0.1:9/\n"
)


def starts(install):
    journal = read_json(install.file("restarts.json")) or {}
    return journal.get("starts", [])


class Install:
    """A throwaway install: home, state folder and properties under a temporary folder."""

    def __init__(self, root, with_identity=True):
        self.root = root
        self.home = os.path.join(root, "home")
        self.state = os.path.join(root, "state")
        self.properties = os.path.join(root, "agent.properties")
        self.identity = os.path.join(self.home, "telvoro", ".telbon")
        self.log = os.path.join(root, "agent.log")
        os.makedirs(self.identity, mode=0o700)
        os.chmod(self.identity, 0o700)
        write(self.properties, PROPERTIES)
        if with_identity:
            write(os.path.join(self.identity, "deviceuuid.txt"), DEVICE_ID + "\n")
            write(os.path.join(self.identity, "useruuid.txt"), USER_ID + "\n")
            key = os.path.join(self.identity, "cloudcerts", "UserCert.key")
            os.makedirs(os.path.dirname(key))
            openssl("genrsa", "-out", key, "2048", cwd=root)

    def args(self, command="run"):
        return [
            AGENT,
            command,
            "--home",
            self.home,
            "--state-dir",
            self.state,
            "--properties",
            self.properties,
        ]

    def env(self):
        env = dict(os.environ)
        for name in (*AGENT_ENV_DROPPED, "TELVORO_AGENT_ALLOW_INSECURE_URLS"):
            env.pop(name, None)
        env["HOME"] = self.home
        env["TELVORO_AGENT_LOG_FILE"] = self.log
        return env

    def file(self, name):
        return os.path.join(self.state, name)

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def start(self):
        return subprocess.Popen(
            self.args(), env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )


class RunLoop(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="telvoro-run-")
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
            if proc.stderr:
                proc.stderr.close()
        self.tmp.cleanup()

    def start(self, install):
        proc = install.start()
        self.procs.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        return stop_process(proc, sig)

    def test_runs_writes_its_files_refuses_a_second_agent_and_stops_on_sigterm(self):
        install = Install(self.tmp.name)
        whoami_free = port_is_free(WHOAMI_PORT)
        proc = self.start(install)

        status = wait_for(
            lambda: (s := read_json(install.file("status.json"))) and s.get("process") == "running" and s,
            what="status.json",
        )
        # It starts registering; the closed service port may already have sent it offline.
        self.assertIn(status["state"], ("registering", "offline"))
        if status["state"] == "registering":
            self.assertEqual(status["reason"], "start")
        self.assertEqual(status["install_id"], DEVICE_ID)
        self.assertEqual(status["agent_version"], "1.2.54")
        self.assertEqual(status["pid"], proc.pid)
        live = wait_for(lambda: read_json(install.file("live.json")), what="live.json")
        self.assertEqual(live["live"], False)
        wait_for(lambda: os.path.exists(install.file("heartbeat.txt")), what="heartbeat.txt")
        journal = read_json(install.file("restarts.json"))
        self.assertEqual(journal["running"], True)
        self.assertEqual(len(journal["starts"]), 1)
        self.assertEqual(os.stat(install.file("telvoro-agent.lock")).st_mode & 0o777, 0o600)

        log = install.log_text()
        self.assertIn("telvoro-agent 1.2.54 starting (layout linux_user)", log)
        self.assertIn("state: - -> registering(start) [start]", log)

        if whoami_free:
            def ask():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{WHOAMI_PORT}/agent/whoami", timeout=2) as r:
                        return json.loads(r.read())
                except OSError:
                    return None

            answer = wait_for(ask, what="whoami")
            self.assertEqual(answer["deviceId"], DEVICE_ID)
            self.assertEqual(answer["kind"], "unattended")

        # A second agent on the same install leaves at once and touches nothing.
        second = subprocess.run(install.args(), env=install.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 2)
        self.assertIn("another telvoro-agent is running for this install; exiting", install.log_text())
        self.assertEqual(read_json(install.file("restarts.json")), journal)

        self.assertEqual(self.stop(proc), 0)
        self.assertFalse(os.path.exists(install.file("live.json")))
        self.assertEqual(read_json(install.file("status.json"))["process"], "stopped")
        journal = read_json(install.file("restarts.json"))
        self.assertEqual((journal["running"], journal["exit"]), (False, "stop"))
        self.assertTrue(install.log_text().rstrip().endswith("telvoro-agent stopped"))

        # The next start after a clean stop is a plain "start".
        proc = self.start(install)
        wait_for(lambda: len(starts(install)) == 2, what="second start")
        self.assertEqual(starts(install)[-1]["reason"], "start")
        self.assertEqual(self.stop(proc), 0)

    def test_without_an_identity_it_runs_unpaired(self):
        install = Install(self.tmp.name, with_identity=False)
        proc = self.start(install)
        status = wait_for(lambda: read_json(install.file("status.json")), what="status.json")
        self.assertEqual((status["state"], status["reason"]), ("unpaired", "identity_missing"))
        self.assertEqual(status["detail"], "identity: deviceuuid.txt missing")
        self.assertIsNone(status["install_id"])
        self.assertEqual(status["duties"]["host"], "off")
        self.assertIn("identity: deviceuuid.txt missing", install.log_text())
        # Still running: no identity is a state, not a failure.
        time.sleep(1.5)
        self.assertIsNone(proc.poll())
        self.assertFalse(os.path.exists(install.file("heartbeat.txt")))
        self.assertEqual(self.stop(proc), 0)
        self.assertEqual(read_json(install.file("status.json"))["process"], "stopped")

    def test_sigint_stops_it_too_and_a_killed_run_is_a_crash_next_time(self):
        install = Install(self.tmp.name)
        proc = self.start(install)
        wait_for(lambda: read_json(install.file("status.json")), what="status.json")
        proc.kill()
        proc.wait(timeout=10)

        proc = self.start(install)
        wait_for(lambda: len(starts(install)) == 2, what="second start")
        self.assertEqual(starts(install)[-1]["reason"], "crash")
        wait_for(lambda: "the previous run did not stop cleanly (crash)" in install.log_text(), what="warning")
        self.assertEqual(self.stop(proc, signal.SIGINT), 0)
        self.assertEqual(read_json(install.file("restarts.json"))["exit"], "stop")


if __name__ == "__main__":
    unittest.main()
