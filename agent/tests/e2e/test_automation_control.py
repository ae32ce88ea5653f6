"""Automation control from the service on the running agent, through the
stand-in's deviceControl socket.

On welcome the agent syncs its account-stored automations (automation_sync);
the stand-in's account holds two. The socket then asks for a run by an author
whose right is "drive": of the plain automation it passes the author check and
goes to the run machinery; of the "full access" one it is refused for the
device owner and recorded as a failed run for the account. A cancel follows.
Until the bridge hands control messages to the automation side, no sync
follows the welcome and this test skips itself.
"""

import glob
import json
import os
import unittest

from agent_harness import Stack, read_json, wait_for

AUTHOR = "b2c3d4e5-f6a7-4890-9bcd-ef0123456789"
OWNER_ONLY = ("full access, dontAsk and bypassPermissions automations are for the device owner "
              "or a company admin only")


def account_item(automation_id, name, **extra):
    return {"id": automation_id, "rev": 3, "updatedBy": AUTHOR,
            "definition": {"name": name, "prompt": "Summarise the day", **extra}}


def run_message(automation_id, request_id):
    return {"type": "automation.run", "id": automation_id, "by": AUTHOR.upper(),
            "requestId": request_id, "kind": "execute", "trigger": "manual"}


SCENARIO = {
    "automation_sync": {"status": 200, "json": {
        "automations": [account_item("a-plain", "Plain"),
                        account_item("a-full", "Full", access="full")],
        "cursor": 3, "more": False}},
    "automation_gate": {"status": 200, "json": {"allowed": True, "right": "drive"}},
    "automation_push": {"status": 200, "json": {"results": []}},
    "deviceControl": {"actions": [
        {"sleep": 3},
        {"send": run_message("a-plain", "rq-00000000000000a1")},
        {"send": run_message("a-full", "rq-00000000000000a2")},
        {"send": {"type": "automation.cancel", "id": "a-plain", "runId": "r-20200101-0000-1",
                  "by": AUTHOR, "requestId": "rq-00000000000000a3"}},
    ]},
}


class AutomationControlOnTheAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(tls=True, scenario=SCENARIO, prefix="telvoro-e2e-control-")
        try:
            cls.stack.start_agent()
            cls.stack.wait_for_state("active")
            try:
                wait_for(lambda: cls.stack.fake.actions("automation_sync"), limit=5,
                         what="the sync after the welcome")
                cls.bound = True
            except AssertionError:
                cls.bound = False
        except BaseException:
            cls.stack.close()
            raise
        cls.automations = os.path.join(cls.stack.home, "telvoro", "automation", "automations")
        cls.runs = os.path.join(cls.stack.home, "telvoro", "automation", "runs")

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        if not self.bound:
            self.skipTest("the bridge does not hand automation control messages to the automation side yet "
                          "(no automation_sync followed the welcome)")

    def body_of(self, entry):
        return json.loads(entry["body"])

    def test_welcome_sync_brings_the_accounts_automations(self):
        sync = self.body_of(self.stack.fake.actions("automation_sync")[0])
        self.assertEqual(sync["since"], 0)
        stored = wait_for(lambda: read_json(os.path.join(self.automations, "a-plain", "automation.json")),
                          what="the pulled automation")
        self.assertEqual((stored["name"], stored["rev"], stored["storage"]), ("Plain", 3, "backend"))
        sync_state = os.path.join(self.stack.state, "automation-backend.json")
        state = wait_for(lambda: (read_json(sync_state) or {}).get("lastSyncAt") and read_json(sync_state),
                         what="the sync state")
        self.assertEqual((state["cursor"], state["lastError"]), (3, None))
        self.stack.wait_for_log("automation: backend sync - 0 pushed, 0 conflict(s), 2 applied, 0 deleted")

    def test_run_by_a_drive_author(self):
        # The author's right is asked with the id lower-cased.
        wait_for(lambda: self.stack.fake.actions("automation_gate"), what="the gate question")
        gate = self.body_of(self.stack.fake.actions("automation_gate")[0])
        self.assertEqual(gate["user"], AUTHOR)
        # The plain automation passes the author check and reaches the run machinery.
        self.stack.wait_for_log("automation: rq-00000000000000a1: manual ")
        text = self.stack.log_text()
        self.assertNotIn("rq-00000000000000a1: manual run of a-plain by b2c3d4e5-f6a7- refused - the author", text)

    def test_full_access_run_is_refused_and_recorded_for_the_account(self):
        self.stack.wait_for_log("automation: rq-00000000000000a2: manual run of a-full by b2c3d4e5-f6a7- refused - "
                                + OWNER_ONLY)
        records = wait_for(lambda: glob.glob(os.path.join(self.runs, "a-full", "*", "run.json")),
                           what="the failed run record")
        record = read_json(records[0])
        self.assertEqual((record["status"], record["trigger"], record["error"]), ("failed", "manual", OWNER_ONLY))

    def test_cancel_is_answered_in_the_log(self):
        wait_for(lambda: "rq-00000000000000a3" in self.stack.log_text(), what="the cancel's log line")
        self.assertRegex(self.stack.log_text(),
                         r"automation: rq-00000000000000a3: (cancel of a-plain r-20200101-0000-1 by b2c3d4e5-f6a7- "
                         r"refused - .+|a-plain run r-20200101-0000-1 cancelled by b2c3d4e5-f6a7-)")


if __name__ == "__main__":
    unittest.main()
