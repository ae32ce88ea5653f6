"""The self-update of a running agent against a release stand-in on loopback:
a newer release is staged, swapped in at an idle moment and confirmed on
probation; a release whose runs crash before they reach the active state is
rolled back; an older manifest replayed on the channel is refused; an agent
stopped during a download ends it and exits cleanly.

"Old" is a copy of the built agent; the newer builds are copies whose
compiled-in version text is changed in place. The build under test carries no
release key, so it takes the stand-in's key, base URL and a one-second idle
time from its test settings."""

import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import AGENT, FAKES, Stack, _die_with_parent, read_json, stop_process, wait_for  # noqa: E402

sys.path.insert(0, FAKES)
import fake_release_server  # noqa: E402

TARGET = "x86_64-unknown-linux-gnu"
OLD = "1.2.54"
ROLLOUT = {"status": {"status": 200, "json": {"agent": {"channel": "stable"}}}}
REFUSE_CONTROL = dict(ROLLOUT, deviceControl={"refuse": {"status": 503, "body": "down"}})


def build_of(source, target, version):
    """A stripped copy of the agent that calls itself `version`."""
    subprocess.run(["strip", "-o", target, source], check=True, timeout=60)
    with open(target, "rb") as f:
        data = f.read()
    old = OLD.encode() + b"\0"
    assert old in data, "the version text is not in the binary"
    with open(target, "wb") as f:
        f.write(data.replace(old, version.encode() + b"\0"))
    os.chmod(target, 0o755)
    return target


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.stack = Stack(tls=True, scenario=ROLLOUT, prefix="telvoro-e2e-update-")
        self.addCleanup(self.stack.close)
        tmp = self.stack.tmp
        self.builds = os.path.join(tmp, "builds")
        os.makedirs(self.builds)
        self.old = build_of(AGENT, os.path.join(self.builds, "old"), OLD)
        self.new = build_of(AGENT, os.path.join(self.builds, "new"), "1.2.55")
        self.bad = build_of(AGENT, os.path.join(self.builds, "bad"), "1.2.56")
        self.exe = os.path.join(tmp, "bin", "telvoro-agent")
        os.makedirs(os.path.dirname(self.exe))
        shutil.copyfile(self.old, self.exe)
        os.chmod(self.exe, 0o755)

        self.root = os.path.join(tmp, "releases")
        os.makedirs(self.root)
        self.key = fake_release_server.ReleaseKey()
        self.releases = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "fake_release_server.py"), "--root", self.root,
             "--cert", os.path.join(tmp, "server.pem"), "--key", os.path.join(tmp, "server.key"),
             "--log", os.path.join(tmp, "releases.jsonl"), "--stop-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._stop_releases)
        line = self.releases.stdout.readline()
        self.assertTrue(line.startswith("PORT "), line)
        self.base = f"https://127.0.0.1:{int(line.split()[1])}"
        self.agent = None
        self.addCleanup(self._stop_agent)

    def _stop_releases(self):
        self.releases.stdin.close()
        self.releases.wait(timeout=10)
        self.releases.stdout.close()

    def _stop_agent(self):
        if self.agent is not None:
            stop_process(self.agent)
            self.agent = None

    def publish(self, version, binary, issued):
        entry = fake_release_server.file_entry(self.root, self.base, f"agent-{version}", binary)
        fake_release_server.publish(self.root, self.key, "stable", {
            "schema": 1, "version": version, "channel": "stable", "issued": issued,
            "targets": {TARGET: entry}})

    def start(self):
        env = self.stack.env()
        env.update(TELVORO_AGENT_TEST_RELEASE_KEY=self.key.public_hex(),
                   TELVORO_AGENT_TEST_RELEASE_URL=f"{self.base}/agent",
                   TELVORO_AGENT_TEST_IDLE_S="1",
                   # A sanitizer build is larger than a release may be.
                   TELVORO_AGENT_TEST_RELEASE_MAX_BYTES=str(1 << 30))
        self.agent = subprocess.Popen(
            [self.exe, "run", "--home", self.stack.home, "--state-dir", self.stack.state,
             "--properties", self.stack.properties],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)

    def state(self):
        return read_json(os.path.join(self.stack.state, "update.json")) or {}

    def wait_log(self, text, count=1, limit=30.0):
        try:
            wait_for(lambda: self.stack.log_text().count(text) >= count, limit, what=repr(text))
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.stack.log_tail(60)}") from None

    def stop_and_ask_for_a_check(self):
        """Stops the agent and forgets when it last checked, as if hours had passed."""
        self.assertEqual(stop_process(self.agent), 0)
        self.agent = None
        state = self.state()
        state["last_check"] = None
        with open(os.path.join(self.stack.state, "update.json"), "w") as f:
            json.dump(state, f)

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_update_probation_rollback_and_replay(self):
        self.publish("1.2.55", self.new, issued=2)
        self.start()

        # Staged, swapped in at the idle moment, restarted onto it and confirmed.
        self.wait_log(f"update: {OLD} -> 1.2.55, restarting")
        self.wait_log("update: 1.2.55 on probation (start 1)")
        self.wait_log("update: 1.2.55 confirmed (active)")
        self.assertEqual(self.content(self.exe), self.content(self.new))
        self.assertEqual(self.content(self.exe + ".prev"), self.content(self.old))
        self.assertEqual(os.stat(self.exe + ".prev").st_mode & 0o777, 0o755)
        state = self.state()
        self.assertIsNone(state["trial"])
        self.assertEqual(state["issued"], {"stable": 2})
        self.assertEqual(state["last_result"], "installed 1.2.55")

        # A release whose runs never reach the active state: each start is
        # killed on probation; the fourth start rolls it back.
        self.publish("1.2.56", self.bad, issued=3)
        self.stack.fake.set_scenario(REFUSE_CONTROL)
        self.stop_and_ask_for_a_check()
        self.start()
        self.wait_log("update: 1.2.55 -> 1.2.56, restarting")
        for start in (1, 2, 3):
            self.wait_log(f"update: 1.2.56 on probation (start {start})")
            # The line comes just before the start is saved: kill only once it is.
            wait_for(lambda: ((self.state() or {}).get("trial") or {}).get("starts", 0) >= start, 10,
                     what=f"start {start} saved")
            self.agent.send_signal(signal.SIGKILL)
            self.agent.wait(timeout=10)
            self.start()
        self.wait_log("update: 1.2.56 rolled back to 1.2.55: crashed 3 times before reaching active")
        self.assertEqual(self.content(self.exe), self.content(self.new))
        self.stack.fake.set_scenario(ROLLOUT)
        state = self.state()
        self.assertIn("1.2.56", state["bad"])
        # The service hears of the bad version.
        wait_for(lambda: any(json.loads(e["body"]).get("kind") == "bad" and
                             json.loads(e["body"]).get("version") == "1.2.56"
                             for e in self.stack.fake.actions("agent_report")), 30,
                 what="the bad report")

        # An older manifest replayed on the channel is refused.
        self.publish("1.2.57", self.bad, issued=1)
        self.stop_and_ask_for_a_check()
        self.start()
        self.wait_log("manifest of 1.2.57 issued 1 is older than one already seen on stable (3) - "
                      "refused (replay)")
        self.assertEqual(self.content(self.exe), self.content(self.new))
        self.assertFalse(os.path.exists(self.exe + ".new"))

    def test_a_stop_during_a_download_ends_it(self):
        self.publish("1.2.55", self.new, issued=2)
        with open(os.path.join(self.root, "files", "agent-1.2.55.stall"), "w"):
            pass
        self.start()
        asked = os.path.join(self.stack.tmp, "releases.jsonl")
        wait_for(lambda: os.path.exists(asked) and b'"/files/agent-1.2.55"' in self.content(asked), 30,
                 what="the download")
        curl = wait_for(lambda: curl_child(self.agent.pid), 10, what="curl under the agent")

        self.assertEqual(stop_process(self.agent), 0)
        self.agent = None
        wait_for(lambda: gone(curl), 10, what=f"curl {curl} to end")
        self.assertFalse(os.path.exists(self.exe + ".part"))
        self.assertFalse(os.path.exists(self.exe + ".new"))


def curl_child(pid):
    """The pid of a curl the process runs, or None."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = f.read().split()
        except OSError:
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "curl":
                        return int(child)
            except OSError:
                pass
    return None


def gone(pid):
    """Whether the process has ended (reaped, or a zombie left to its new parent)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


if __name__ == "__main__":
    unittest.main()
