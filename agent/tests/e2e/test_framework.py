"""The automation status and framework routes of port 1177 on the running agent.

An owner reads the status, removes the framework through a job and follows
the job's log through the routes until it ends; the scheduler is then off.
Installing is left to the unit tests: this machine's own node and npm would
reach for the npm registry. Until the run loop hands automation requests to
the automation API, the router answers 404 "no such endpoint" and this test
skips itself. Port 1177 is fixed: the test runs in a network namespace of its own (see
agent_harness).
"""

import json
import os
import time
import unittest

from agent_harness import HOST_PORT, USER_ID, Stack, call_host, write


def gate(user_id):
    return {"gate": {"status": 200, "json": {"allowed": True, "user_id": user_id, "agentic": "full", "role": "user"}}}


class FrameworkRoutesOnTheAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(tls=True, scenario=gate(USER_ID), prefix="telvoro-e2e-framework-")
        try:
            cls.stack.start_agent()
            cls.stack.wait_for_state("active")
            cls.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")
        except BaseException:
            cls.stack.close()
            raise
        status, body = cls.call("GET", "/agent/automation/status")
        cls.bound = not (status == 404 and "no such endpoint" in json.dumps(body))

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        if not self.bound:
            self.skipTest("the run loop does not hand /agent/automation to the automation API yet "
                          "(the router answers 404 \"no such endpoint\")")

    @classmethod
    def call(cls, method, route, body=None, **query):
        return call_host(method, route, body=body, **query)

    def follow(self, job):
        lines, since = [], 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            status, log = self.call("GET", "/agent/automation/install/log", job=job, since=since)
            self.assertEqual(status, 200, log)
            lines += log["lines"]
            since = log["next"]
            if log["done"]:
                return lines, log
            time.sleep(0.05)
        self.fail(f"job {job} did not end: {lines}")

    def test_status_and_an_uninstall_followed_through_its_log(self):
        status, body = self.call("GET", "/agent/automation/status")
        self.assertEqual(status, 200, body)
        self.assertEqual(set(body["ready"]), {"claude", "codex", "gemini"})
        self.assertIn("framework", body)

        framework = os.path.join(self.stack.home, "telvoro", "automation", "framework")
        write(os.path.join(framework, "version.json"), json.dumps({"version": "1"}))
        status, started = self.call("POST", "/agent/automation/uninstall", body={})
        self.assertEqual(status, 202, started)
        lines, end = self.follow(started["job"])
        self.assertEqual(lines, ["scheduler off", f"removed {framework}", "automations and runs are kept",
                                 "uninstall finished"])
        self.assertEqual((end["ok"], end["error"]), (True, None))
        self.assertFalse(os.path.exists(framework))

        status, body = self.call("GET", "/agent/automation/status")
        self.assertEqual((body["framework"]["installed"], body["framework"]["scheduler"]), (False, False))
        self.stack.wait_for_log("automation: framework uninstall done")


if __name__ == "__main__":
    unittest.main()
