"""The automation API of port 1177 on the running agent, against a stand-in service.

Every route of /agent/automations is called over HTTP with a credential that
the stand-in's gate admits as the device owner, a member or a read-only caller.
Until the run loop hands automation requests to the automation API, the router
answers them 404 "no such endpoint" and this test skips itself. Port 1177 is
fixed: the test runs in a network namespace of its own (see agent_harness).
"""

import http.client
import json
import os
import unittest
import urllib.parse

from agent_harness import HOST_PORT, USER_ID, Stack, write

PORT = HOST_PORT
MEMBER_ID = "b2c3d4e5-f6a7-4890-9bcd-ef0123456789"


def gate_answer(user_id, agentic="full", **extra):
    return {"allowed": True, "user_id": user_id, "agentic": agentic, "role": "user", **extra}


class AutomationApiOnTheAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(tls=True, scenario=cls.gate(gate_answer(USER_ID)), prefix="telvoro-e2e-automation-")
        try:
            cls.stack.start_agent()
            cls.stack.wait_for_state("active")
            cls.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{PORT} ")
        except BaseException:
            cls.stack.close()
            raise
        cls.runs = os.path.join(cls.stack.home, "telvoro", "automation", "runs")
        status, body = cls.call_json("GET", "/agent/automations")
        cls.bound = not (status == 404 and "no such endpoint" in json.dumps(body))

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        if not self.bound:
            self.skipTest("the run loop does not hand /agent/automations to the automation API yet "
                          "(the router answers 404 \"no such endpoint\")")

    @staticmethod
    def gate(answer):
        return {"gate": {"status": 200, "json": answer}}

    @classmethod
    def as_caller(cls, answer):
        # The gate's answers are cached per credential: each standing has its own.
        cls.stack.fake.set_scenario(cls.gate(answer))

    @classmethod
    def call(cls, method, route, credential="tvdt_owner", body=None, **query):
        if query:
            route += "?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
        headers = {"x-telvoro-account": credential}
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers["content-type"] = "application/json"
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            connection.request(method, route, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    @classmethod
    def call_json(cls, *args, **kwargs):
        status, _, body = cls.call(*args, **kwargs)
        return status, json.loads(body)

    def create(self, definition):
        status, body = self.call_json("POST", "/agent/automations", body=definition)
        self.assertEqual(status, 201, body)
        return body["id"]

    def test_definitions_export_and_import(self):
        automation = self.create({"name": "  Nightly report ", "prompt": "Summarise the logs"})
        base = f"/agent/automations/{automation}"
        status, listing = self.call_json("GET", "/agent/automations")
        self.assertEqual(status, 200)
        self.assertIn(automation, [entry["id"] for entry in listing["automations"]])

        status, body = self.call_json("PUT", base, body={"name": "Nightly"})
        self.assertEqual((status, body["message"]), (400, "rev is required"))
        status, saved = self.call_json("PUT", base, body={"name": "Nightly", "rev": 1})
        self.assertEqual((status, saved["rev"]), (200, 2))
        status, conflict = self.call_json("PUT", base, body={"name": "Other", "rev": 1})
        self.assertEqual((status, conflict["error"], conflict["rev"]), (409, "AUTOMATION-CONFLICT", 2))

        status, _ = self.call_json("POST", base + "/messages", body={"category": "process", "text": "today"})
        self.assertEqual(status, 201)
        status, names = self.call_json("PUT", base + "/secrets", body={"TOKEN": "never-shown"})
        self.assertEqual((status, names), (200, {"names": ["TOKEN"]}))
        status, _, raw = self.call("GET", base + "/secrets")
        self.assertNotIn(b"never-shown", raw)

        status, exported = self.call_json("GET", base + "/export")
        self.assertEqual(status, 200)
        self.assertEqual(exported["format"], "telvoro-automation/1")
        self.assertEqual([m["text"] for m in exported["messages"]], ["today"])
        status, imported = self.call_json("POST", "/agent/automations/import", body=exported)
        self.assertEqual((status, imported["rev"], imported["name"]), (201, 1, "Nightly"))
        self.assertNotEqual(imported["id"], automation)
        status, copied = self.call_json("GET", f"/agent/automations/{imported['id']}/messages")
        self.assertEqual([m["text"] for m in copied["messages"]], ["today"])

        status, body = self.call_json("POST", "/agent/automations/import", body={"format": "other"})
        self.assertEqual((status, body["message"]),
                         (400, "not an export (format must be telvoro-automation/1)"))
        for target in (automation, imported["id"]):
            status, body = self.call_json("DELETE", f"/agent/automations/{target}", purge="1")
            self.assertEqual((status, body), (200, {"ok": True}))
        status, body = self.call_json("GET", base)
        self.assertEqual((status, body["error"]), (404, "AUTOMATION-NOT-FOUND"))

    def test_runs_and_run_files(self):
        automation = self.create({"name": "Runs"})
        base = f"/agent/automations/{automation}"
        run = "r-20260609-1200-1"
        folder = os.path.join(self.runs, automation, run)
        write(os.path.join(folder, "run.json"),
              json.dumps({"runId": run, "automationId": automation, "status": "done",
                          "queuedAt": "2026-06-09T12:00:00Z"}))
        write(os.path.join(folder, "result.html"), "<h1>done</h1>")
        write(os.path.join(self.stack.tmp, "outside.txt"), "outside")
        os.symlink(os.path.join(self.stack.tmp, "outside.txt"), os.path.join(folder, "link.txt"))

        status, runs = self.call_json("GET", base + "/runs", limit="0")
        self.assertEqual((status, [r["runId"] for r in runs["runs"]]), (200, [run]))
        status, one = self.call_json("GET", f"{base}/runs/{run}")
        self.assertEqual(sorted(f["path"] for f in one["files"]), ["result.html", "run.json"])

        status, headers, page = self.call("GET", f"{base}/runs/{run}/file", path="result.html")
        self.assertEqual((status, page), (200, b"<h1>done</h1>"))
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(headers["Content-Security-Policy"], "sandbox")
        for path, expected in (("../run.json", 400), ("/etc/passwd", 400), ("link.txt", 404)):
            status, body = self.call_json("GET", f"{base}/runs/{run}/file", path=path)
            self.assertEqual(status, expected, path)

        status, body = self.call_json("POST", base + "/run", body={"kind": "bogus"})
        self.assertEqual((status, body["message"]), (400, "kind must be execute or train"))
        # A throw-away install has no framework: the start is refused, nothing is queued.
        status, body = self.call_json("POST", base + "/run", body={"kind": "execute"})
        self.assertEqual((status, body["error"]), (409, "AUTOMATION-NOT-INSTALLED"))
        status, body = self.call_json("POST", f"{base}/runs/{run}/cancel")
        self.assertEqual((status, body), (200, {"ok": True, "status": "done"}))
        status, body = self.call_json("POST", f"{base}/runs/r-20990101-0000-1/cancel")
        self.assertEqual((status, body["error"]), (404, "AUTOMATION-NOT-FOUND"))

    def test_callers_below_owner(self):
        automation = self.create({"name": "Bypass", "permissionMode": "bypassPermissions"})
        base = f"/agent/automations/{automation}"
        try:
            self.as_caller(gate_answer(MEMBER_ID))
            status, _ = self.call_json("GET", base, credential="tvdt_member")
            self.assertEqual(status, 200)
            status, body = self.call_json("PUT", base, credential="tvdt_member", body={"name": "x", "rev": 1})
            self.assertEqual((status, body["error"]), (403, "AGENT-NO-BYPASS"))
            self.as_caller(gate_answer(MEMBER_ID, agentic="read"))
            status, body = self.call_json("POST", "/agent/automations/none/such", credential="tvdt_reader")
            self.assertEqual((status, body["error"]), (403, "AGENT-READ-ONLY"))
        finally:
            self.as_caller(gate_answer(USER_ID))
        status, _, raw = self.call("POST", "/agent/automations", body=b"{" + b" " * 262144 + b"}")
        self.assertEqual(status, 413, raw)


if __name__ == "__main__":
    unittest.main()
