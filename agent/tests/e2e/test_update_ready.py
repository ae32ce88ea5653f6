"""`update-ready` as the installer runs it: from a fresh live.json of a running
agent, else from the daemon's own log; the hand-over note and the restart
request it leaves."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
FAKE_VIPD = os.path.join(os.environ["TELVORO_FAKE_PROGRAMS_DIR"], "fake_vipd")


class UpdateReady(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="update-ready-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.state = os.path.join(self.home, "state")
        self.vip = os.path.join(self.home, "telvoro", "virtualip")
        os.makedirs(self.state)
        os.makedirs(self.vip)

    def run_agent(self, *args):
        r = subprocess.run(
            [AGENT, "update-ready", "--home", self.home, "--state-dir", self.state, *args],
            capture_output=True, timeout=30,
        )
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def write_live(self, age, vipd_clients=0, agentic=0, idle=0):
        live = {"updated": int(time.time()) - age, "live": vipd_clients + agentic > 0,
                "vipd_clients": vipd_clients, "agentic_sessions": agentic, "ssh_sessions": 0,
                "idle_for_s": idle}
        with open(os.path.join(self.state, "live.json"), "w") as f:
            json.dump(live, f)

    def note(self, name):
        path = os.path.join(self.state, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def start_daemon(self, log_lines):
        exe = os.path.join(self.home, "tel-vipd")
        shutil.copy(FAKE_VIPD, exe)
        with open(exe + ".plan", "w") as f:
            f.write("exit=-\n")
        daemon = subprocess.Popen([exe, "u", "d", "s", "-", "-", "", "choice", "network"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.kill)
        with open(os.path.join(self.vip, "virtualip.pid"), "w") as f:
            f.write(f" {daemon.pid}\n")
        with open(os.path.join(self.vip, "virtualip.log"), "w") as f:
            f.write("".join(line + "\n" for line in log_lines))

    def test_nothing_running_is_ready_and_leaves_the_hand_over_note(self):
        code, out, _ = self.run_agent()
        self.assertEqual((code, out), (0, "ready: no running agent seen; tel-vipd: idle\n"))
        self.assertRegex(self.note("vipd-handover"), r"^\d+\n$")

    def test_a_fresh_live_file_decides(self):
        # A live file counts for 90 s; the ages keep clear of that edge, as the
        # agent reads its own clock a moment after the file was written.
        cases = [
            (85, {"vipd_clients": 1}, 4, "live: agent: 1 Lumo-in client(s)\n"),
            (95, {"vipd_clients": 1}, 0, "ready: no running agent seen; tel-vipd: idle\n"),
            (0, {"idle": 119}, 4, "live: agent: idle for 119 s (needs 120 s)\n"),
            (0, {"idle": 120}, 0, "ready: agent: idle for 120 s\n"),
            (0, {"agentic": 2}, 4, "live: agent: 2 Vezoraz session(s)\n"),
        ]
        for age, counts, code, line in cases:
            with self.subTest(age=age, counts=counts):
                for name in ("vipd-handover", "restart-request"):
                    if self.note(name) is not None:
                        os.remove(os.path.join(self.state, name))
                self.write_live(age, **counts)
                self.assertEqual(self.run_agent()[:2], (code, line))
                self.assertEqual(self.note("vipd-handover") is not None, code == 0)
                self.assertIsNone(self.note("restart-request"))

    def test_force_and_request_restart(self):
        self.write_live(0, vipd_clients=2)
        code, out, _ = self.run_agent("--force", "--request-restart")
        self.assertEqual((code, out), (0, "forced: agent: 2 Lumo-in client(s)\n"))
        self.assertIsNotNone(self.note("vipd-handover"))
        self.assertIsNone(self.note("restart-request"), "only a live answer asks for a restart")

        os.remove(os.path.join(self.state, "vipd-handover"))
        code, out, _ = self.run_agent("--request-restart", "--wait", "--max", "+0")
        self.assertEqual(code, 4)
        self.assertEqual(out, "live: agent: 2 Lumo-in client(s) - the running agent restarts onto the "
                              "installed binary at its next idle moment\n")
        self.assertRegex(self.note("restart-request"), r"^\d+\n$")
        self.assertIsNone(self.note("vipd-handover"))

    def test_the_daemon_log_counts_clients_without_an_agent(self):
        assigned = 'TEL_VIP_STATUS {"event":"assigned","client":5,"clientId":"phone"}'
        self.start_daemon(["[t] bridge connected", assigned])
        code, out, _ = self.run_agent()
        self.assertEqual((code, out), (4, "live: no running agent seen; tel-vipd: 1 Lumo-in client(s)\n"))
        with open(os.path.join(self.vip, "virtualip.log"), "a") as f:
            f.write('TEL_VIP_STATUS {"event":"left","client":5}\n')
        code, out, _ = self.run_agent()
        self.assertEqual((code, out), (0, "ready: no running agent seen; tel-vipd: idle\n"))

    def test_bad_max(self):
        for value in ("-5", "5s", "", "99999999999999999999"):
            with self.subTest(value=value):
                self.assertEqual(self.run_agent("--max", value), (64, "", "update-ready: --max takes seconds\n"))


if __name__ == "__main__":
    unittest.main()
