"""A stop of the running agent while automation work waits on an outside
program or a peer: SIGTERM ends the agent promptly and cleanly, whatever the
work was doing.

- A framework install whose npm step would run for five minutes: the agent
  exits 0, npm and the child it started are gone, the job counts as failed, the
  next start is a plain "start", and a new job can start then.
- An account sync whose peer takes the request and never answers: the agent
  exits 0.

Each case fails when the agent has not exited 10 s after SIGTERM; the time it
took is printed ("measured: ..."). Port 1177 is fixed: the test runs in a
network namespace of its own (see agent_harness).
"""

import os
import time
import unittest

from agent_harness import HOST_PORT, Stack, USER_ID, assert_clean_stop, call_host, read_json, stop_and_time, wait_for, write

STOP_LIMIT = 10.0


def gate(user_id):
    return {"gate": {"status": 200, "json": {"allowed": True, "user_id": user_id, "agentic": "full",
                                             "role": "user"}}}


def script(path, body):
    write(path, "#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def is_gone(pid):
    """No such process, or only its exit status is left for a parent to collect."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return True
    return fields[0] == "Z"






class StopDuringAnNpmStep(unittest.TestCase):
    def setUp(self):
        self.stack = Stack(tls=True, scenario=gate(USER_ID), prefix="telvoro-e2e-stop-npm-")
        self.addCleanup(self.stack.close)
        bin_dir = os.path.join(self.stack.tmp, "bin")
        self.pids = os.path.join(self.stack.tmp, "npm-pids")
        script(os.path.join(bin_dir, "claude"),
               "if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n"
               "echo '{\"type\": \"result\", \"is_error\": false, \"result\": \"OK\"}'")
        script(os.path.join(bin_dir, "node"), "echo v20.0.0")
        script(os.path.join(bin_dir, "npx"), "exit 0")
        # npm takes five minutes, in a child of its own, and says who they are once both run.
        script(os.path.join(bin_dir, "npm"),
               "/bin/sleep 300 &\n"
               f"echo \"$$ $!\" > '{self.pids}.tmp'\n"
               f"/bin/mv '{self.pids}.tmp' '{self.pids}'\n"
               "wait")
        self.env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def start(self):
        # The log goes on from the last run: this start's own line is awaited.
        listening = f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} "
        before = self.stack.log_text().count(listening)
        self.stack.start_agent(extra_env=self.env)
        self.stack.wait_for_state("active")
        wait_for(lambda: self.stack.log_text().count(listening) > before, what="the host to listen")

    def call(self, method, route, body=None):
        return call_host(method, route, body=body)

    def install_until_npm_runs(self):
        if os.path.exists(self.pids):
            os.remove(self.pids)
        status, body = self.call("POST", "/agent/automation/install", {"installNode": False})
        self.assertEqual(status, 202, body)
        wait_for(lambda: os.path.exists(self.pids), limit=60, what="npm and its child to run")
        with open(self.pids, encoding="utf-8") as f:
            return [int(pid) for pid in f.read().split()]

    def test_sigterm_ends_npm_and_its_child_and_the_next_start_is_clean(self):
        self.start()
        pids = self.install_until_npm_runs()

        self.assertEqual(stop_and_time(self, self.stack, "an npm step", STOP_LIMIT)[0], 0)
        # Killed and reaped before the agent left; a grandchild may wait a moment for init.
        self.assertTrue(is_gone(pids[0]), "npm is still running")
        wait_for(lambda: is_gone(pids[1]), limit=5, what="npm's child to be gone")
        assert_clean_stop(self, self.stack)
        self.assertIn("automation: framework install failed", self.stack.log_text())

        self.start()
        journal = read_json(os.path.join(self.stack.state, "restarts.json"))
        self.assertEqual(journal["starts"][-1]["reason"], "start")
        self.assertNotIn("did not stop cleanly", self.stack.log_text())
        framework = os.path.join(self.stack.home, "telvoro", "automation", "framework")
        self.assertFalse(os.path.exists(os.path.join(framework, "version.json")))
        status, body = self.call("GET", "/agent/automation/status")
        self.assertEqual(status, 200, body)
        self.assertEqual((body["framework"]["installed"], body["framework"]["installing"],
                          body["framework"]["scheduler"]), (False, False, False))

        # A new job starts; a stop during it is as prompt.
        pids = self.install_until_npm_runs()
        self.assertEqual(stop_and_time(self, self.stack, "an npm step after a restart", STOP_LIMIT)[0], 0)
        self.assertTrue(is_gone(pids[0]), "npm is still running")
        wait_for(lambda: is_gone(pids[1]), limit=5, what="npm's child to be gone")
        assert_clean_stop(self, self.stack)


class StopDuringASyncToASilentPeer(unittest.TestCase):
    def test_sigterm_ends_the_agent_while_the_sync_waits_for_an_answer(self):
        # The account takes the sync's request and never answers it.
        scenario = {**gate(USER_ID), "automation_sync": {"delay": 3600, "status": 200, "json": {}}}
        stack = Stack(tls=True, scenario=scenario, prefix="telvoro-e2e-stop-sync-")
        self.addCleanup(stack.close)
        stack.start_agent()
        stack.wait_for_state("active")
        wait_for(lambda: stack.fake.actions("automation_sync"), limit=60, what="the account sync's request")

        self.assertEqual(stop_and_time(self, stack, "a sync to a silent peer", STOP_LIMIT)[0], 0)
        assert_clean_stop(self, stack)


if __name__ == "__main__":
    unittest.main()
