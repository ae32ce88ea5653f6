"""Joins of `telvoro-agent run` through the stand-in service with a stand-in
Varnet client helper: a Lumo-in code is resolved and joined (its secrets on
the helper's standard input), a standing join is left when it is withdrawn, a
join the helper refuses fails with the helper's words, and one withdrawn while
it starts leaves nothing running. Without a usable tun device a join is
refused before the service is asked anything."""

import json
import os
import shutil
import unittest

from agent_harness import DEVICE_ID, Stack, wait_for

FAKE_HELPER = os.path.join(os.environ["TELVORO_FAKE_PROGRAMS_DIR"], "fake_telvoro_vip")
# The requester's user ticket, of the service's shape.
TICKET = "u1.42.0f8e2f4e-6a1b-4c55-9d0e-2b3c4d5e6f70.abcdefghij_KLMNOPQR-"
# The version-5 id of the requester "my-laptop".
REQUESTER_ID = "2be8f0ab-1867-56eb-8bff-20de8b3d3061"
WITHDRAWN = "failed:cancelled: the requester withdrew this request"


def join_wake(request_id, code, **extra):
    return {"send": {"type": "wake", "kind": "join", "requestId": request_id, "code": code, **extra}}


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class Joins(unittest.TestCase):
    def start(self, scenario, tun_device):
        """The agent against the scenario, in which RECORD names the helper's record file."""
        stack = Stack(prefix="telvoro-e2e-join-")
        self.addCleanup(stack.close)
        self.record = os.path.join(stack.tmp, "helper.jsonl")
        stack.fake.set_scenario(json.loads(json.dumps(scenario).replace("RECORD", self.record)))
        self.helper = os.path.join(stack.tmp, "bin", "telvoro-vip")
        os.makedirs(os.path.dirname(self.helper))
        shutil.copy(FAKE_HELPER, self.helper)
        plan = os.path.join(stack.tmp, "helper-plan.json")
        with open(plan, "w", encoding="utf-8") as f:
            json.dump({
                "features": ["secrets_stdin"],
                "record": self.record,
                "events": [{"type": "assigned", "assignment": {"address": "100.96.5.7"}}],
                "by_worker": [
                    {"contains": "/refuse", "events": [
                        {"type": "failed", "message": "tun: Operation not permitted"}]},
                    {"contains": "/silent", "events": []},
                ],
            }, f)
        env = stack.env()
        env.update(TEL_VIP_HELPER_BIN=self.helper, FAKE_TELVORO_VIP_PLAN=plan,
                   TELVORO_AGENT_TEST_TUN_DEVICE=tun_device)
        stack.env = lambda: env
        self.addCleanup(self.kill_helpers)
        stack.start_agent(listens=False)
        return stack

    def records(self, event):
        try:
            with open(self.record, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.endswith("\n")]
        except OSError:
            return []
        return [e for e in entries if e.get("event") == event]

    def kill_helpers(self):
        for entry in self.records("args"):
            try:
                os.kill(entry["pid"], 9)
            except ProcessLookupError:
                pass

    def results(self, fake, count):
        found = {}
        for message in fake.messages("wakeResult"):
            status = message["status"]
            if status == "started" and "code" in message:
                status += " " + message["code"]
            found.setdefault(message["requestId"], []).append(status)
        return found if sum(map(len, found.values())) >= count else None

    def test_a_join_that_joins_one_refused_and_one_withdrawn(self):
        stack = self.start({
            "getPelworthClientData": {"json": {"workerUrl": "wss://relay.example.net/ch?net=1"}},
            "pelworthUserTicket": {"json": {"ticket": TICKET}},
            "deviceControl": {"actions": [
                join_wake("j1", "abcd-efgh-ijkl-mnop"),
                {"wait_for": "wakeResult", "match": {"requestId": "j1", "status": "started"}},
                {"send": {"type": "wakeCancel", "requestId": "j1"}},
                {"wait_for_file": "RECORD", "contains": '"cmd"'},
                join_wake("j2", "wss://relay.example.net/refuse", requesterDeviceid="my-laptop"),
                {"wait_for": "wakeResult", "match": {"requestId": "j2", "status":
                    "failed:This machine could not join that network: tun: Operation not permitted"}},
                join_wake("j3", "wss://relay.example.net/silent"),
                {"wait_for_file": "RECORD", "contains": "/silent"},
                {"send": {"type": "wakeCancel", "requestId": "j3"}},
            ]},
        }, "/dev/null")
        fake = stack.fake
        results = wait_for(lambda: self.results(fake, 6), limit=60, what="the three wake results")
        self.assertEqual(results, {
            "j1": ["starting", "started 100.96.5.7"],
            "j2": ["starting", "failed:This machine could not join that network: tun: Operation not permitted"],
            "j3": ["starting", WITHDRAWN],
        })

        # The code was resolved, and the channel with its secrets went on standard input only.
        lookups = fake.requests("/getPelworthClientData")
        self.assertEqual([e["query"] for e in lookups], ["mappingid=ABCDEFGHIJKLMNOP"])
        channels = [json.loads(e["line"])["worker_url"] for e in self.records("stdin")]
        self.assertEqual(channels[0], "wss://relay.example.net/ch?net=1&accessCode=ABCDEFGHIJKLMNOP"
                                      f"&clientPlatform=linux&clientId={DEVICE_ID}")
        self.assertEqual(channels[1], f"wss://relay.example.net/refuse?userticket={TICKET}")
        for entry in self.records("args"):
            self.assertIn("--secrets-stdin", entry["args"])
            self.assertFalse(any("relay.example.net" in arg for arg in entry["args"]))
        ticket_asks = [json.loads(e["body"]) for e in fake.requests("/pelworthUserTicket")]
        self.assertEqual([(b["deviceid"], b["sessionid"]) for b in ticket_asks], [(REQUESTER_ID, "session-1")])

        log = stack.log_text()
        self.assertIn("join j1: joined the requester's network as 100.96.5.7", log)
        self.assertIn("join j1: withdrawn by the requester - leaving that network", log)
        self.assertIn("join j3: withdrawn by the requester - nothing left running", log)

        # Nothing of the three joins runs on, and the agent stops cleanly.
        pids = [e["pid"] for e in self.records("args")]
        self.assertEqual(len(pids), 3)
        wait_for(lambda: not any(process_exists(pid) for pid in pids), limit=15, what="the helpers to end")
        self.assertEqual(stack.stop_agent(), 0)

    def test_no_usable_tun_device_refuses_the_join(self):
        missing = "/nonexistent/telvoro-e2e/tun"
        stack = self.start({"deviceControl": {"actions": [join_wake("j1", "abcd-efgh-ijkl-mnop")]}}, missing)
        failed = wait_for(lambda: [m for m in stack.fake.messages("wakeResult") if m["status"] != "starting"],
                          limit=30, what="the wake result")
        self.assertEqual(failed[0]["status"], "failed:This machine could not join that network: the tun device "
                                              f"{missing} is not usable (No such file or directory (os error 2))")
        self.assertEqual(stack.fake.requests("/getPelworthClientData"), [])
        self.assertEqual(self.records("args"), [])


if __name__ == "__main__":
    unittest.main()
