"""The session routes of port 1177 on the running agent: a stand-in AI tool
started, listed, read, typed into and stopped by callers of each access level,
against a stand-in service whose gate says who each caller is.

The gate's answer is kept per credential, so each caller's credential is first
used while the stand-in gives that caller's answer.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from agent_harness import DEVICE_ID, HOST_PORT, USER_ID, Stack, call_host, wait_for

FAKE_TOOL = os.path.join(os.environ["TELVORO_FAKE_PROGRAMS_DIR"], "fake_tool")
MEMBER_ID = "b2c3d4e5-f6a7-4890-9bcd-ef0123456789"

CALLERS = {
    "tvdt_owner": {"allowed": True, "user_id": USER_ID, "agentic": "full"},
    "tvdt_member": {"allowed": True, "user_id": MEMBER_ID, "agentic": "full"},
    "tvdt_watcher": {"allowed": True, "user_id": "c3d4e5f6-a7b8-4901-8cde-f01234567890",
                     "agentic": "readonly"},
}


def gate(answer):
    return {"gate": {"status": 200, "json": answer}}


class SessionStack:
    """The agent on a throw-away install with the stand-in tool as "codex" in
    a folder of its PATH, and one admitted credential per caller."""

    def __init__(self, prefix):
        self.stack = Stack(tls=True, scenario=gate(CALLERS["tvdt_owner"]), prefix=prefix)
        try:
            self.bin = os.path.join(self.stack.tmp, "bin")
            os.makedirs(self.bin)
            shutil.copy(FAKE_TOOL, os.path.join(self.bin, "codex"))
            plain_env = self.stack.env
            self.stack.env = lambda: {**plain_env(), "PATH": self.bin + ":/usr/bin:/bin",
                                      "TELVORO_SESSIONS_DIR": ""}
            self.stack.start_agent()
            self.stack.wait_for_state("active")
            self.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")
            for credential, answer in CALLERS.items():
                self.stack.fake.set_scenario(gate(answer))
                status, _ = self.call("GET", "/agent/cli/detect", credential)
                assert status == 200, f"{credential} was not admitted"
        except BaseException:
            self.stack.close()
            raise

    @property
    def home(self):
        return self.stack.home

    def close(self):
        self.stack.close()

    def call(self, method, path, credential="tvdt_owner", body=None, **query):
        return call_host(method, path, credential, body, timeout=30, **query)

    def start_tool(self, credential="tvdt_owner", **body):
        status, answer = self.call("POST", "/agent/devices/local/sessions", credential,
                                   {"cli": "codex", "cwd": "~", **body})
        assert status == 200, (status, answer, self.stack.log_tail())
        return answer

    def output(self, session_id, credential="tvdt_owner", since=0):
        return self.call("GET", f"/agent/devices/local/sessions/{session_id}/output", credential,
                         since=since)[1]

    def wait_for_output(self, session_id, text, limit=10.0):
        return wait_for(lambda: text in self.output(session_id).get("data", ""), limit,
                        what=f"{text!r} in the output")


class SessionRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = SessionStack("telvoro-e2e-routes-")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def call(self, *args, **kwargs):
        return self.agent.call(*args, **kwargs)

    def test_detect_finds_the_tool_in_the_agents_path(self):
        status, answer = self.call("GET", "/agent/cli/detect", "tvdt_watcher")
        self.assertEqual(status, 200)
        self.assertEqual(answer["clis"], ["codex"])
        self.assertEqual(answer["executables"],
                         {"claude": [], "codex": [os.path.join(self.agent.bin, "codex")], "gemini": []})

    def test_a_started_session_is_listed_read_typed_into_and_ended(self):
        started = self.agent.start_tool(label="e2e")
        sid = started["sessionId"]
        self.assertEqual((started["state"], started["cli"], started["label"], started["cwd"]),
                         ("running", "codex", "e2e", self.agent.home))
        self.agent.wait_for_output(sid, "ready ")

        status, listed = self.call("GET", "/agent/devices/local/sessions/")
        self.assertEqual(status, 200)
        self.assertIn(sid, [s["sessionId"] for s in listed["sessions"]])
        self.assertNotIn("readOnly", listed)
        _, by_id = self.call("GET", f"/agent/devices/{DEVICE_ID}/sessions", "tvdt_watcher")
        self.assertTrue(by_id["readOnly"])

        seq = self.output(sid)["seq"]
        status, typed = self.call("POST", f"/agent/devices/local/sessions/{sid}/input",
                                  body={"data": "hello routes\r"})
        self.assertEqual(status, 200)
        self.assertTrue(typed["ok"])
        self.agent.wait_for_output(sid, "echo: hello routes")
        later = self.output(sid, since=seq)
        self.assertIn("echo: hello routes", later["data"])
        self.assertNotIn("ready ", later["data"])

        status, answer = self.call("POST", f"/agent/devices/local/sessions/{sid}/stop", body={})
        self.assertEqual((status, answer), (200, {"interrupted": True}))
        self.agent.wait_for_output(sid, "interrupted")
        status, answer = self.call("POST", f"/agent/devices/local/sessions/{sid}/stop", body={"end": True})
        self.assertEqual((status, answer), (200, {"ended": True}))
        wait_for(lambda: self.output(sid)["state"] in ("exited", "killed"), 10, what="the session's end")
        self.agent.stack.wait_for_log(f"agentic lumo: session {sid[:14]} ended by request")

    def output(self, sid, *args, **kwargs):
        return self.agent.output(sid, *args, **kwargs)

    def test_read_only_callers_watch_but_never_drive(self):
        sid = self.agent.start_tool()["sessionId"]
        try:
            self.assertEqual(self.output(sid, "tvdt_watcher")["sessionId"], sid)
            for path, body in ((f"sessions/{sid}/input", {"data": "x"}), (f"sessions/{sid}/stop", {}),
                               ("sessions", {"cli": "codex", "cwd": "~"}), ("nothing/here", {})):
                status, answer = self.call("POST", f"/agent/devices/local/{path}", "tvdt_watcher", body)
                self.assertEqual((status, answer["error"]), (403, "AGENT-READ-ONLY"), path)
            # A member may not drive a session the owner started.
            status, answer = self.call("POST", f"/agent/devices/local/sessions/{sid}/input", "tvdt_member",
                                       {"data": "x"})
            self.assertEqual((status, answer["error"]), (403, "AGENT-READ-ONLY"))
        finally:
            self.call("POST", f"/agent/devices/local/sessions/{sid}/stop", body={"end": True})

    def test_a_member_drives_its_own_session_in_a_new_folder(self):
        started = self.agent.start_tool("tvdt_member", newFolder="demo", cwd="")
        sid = started["sessionId"]
        folder = os.path.join(self.agent.home, "telvoro", "agentic", "demo")
        self.assertEqual(started["cwd"], folder)
        self.assertTrue(os.path.isdir(folder))
        self.agent.wait_for_output(sid, "ready ")
        status, _ = self.call("POST", f"/agent/devices/local/sessions/{sid}/input", "tvdt_member",
                              {"data": "mine\r"})
        self.assertEqual(status, 200)
        self.agent.wait_for_output(sid, "echo: mine")
        status, answer = self.call("POST", f"/agent/devices/local/sessions/{sid}/stop", "tvdt_member",
                                   {"end": True})
        self.assertEqual((status, answer), (200, {"ended": True}))

    def test_unknown_sessions_devices_and_routes(self):
        self.assertEqual(self.call("GET", "/agent/devices/local/sessions/nope/output"),
                         (200, {"error": "AGENT-NO-SESSION"}))
        self.assertEqual(self.call("POST", "/agent/devices/local/sessions/nope/input", body={"data": "x"}),
                         (200, {"error": "AGENT-NO-SESSION"}))
        status, answer = self.call("GET", "/agent/devices/another-device/sessions")
        self.assertEqual((status, answer["error"]), (404, "AGENT-NO-DEVICE"))
        status, answer = self.call("GET", "/agent/devices/local/sessions/-x/output")
        self.assertEqual((status, answer["message"]), (400, "not a session id"))
        self.assertEqual(self.call("GET", "/agent/devices/local/nothing", "tvdt_watcher"),
                         (404, {"error": "no such endpoint"}))
        self.assertEqual(self.call("GET", "/agent/devices/local/discovered/nope/entries"),
                         (200, {"error": "AGENT-NO-SESSION"}))

    def test_a_claude_session_from_its_own_files_is_listed_read_and_needs_claude_to_continue(self):
        sid = "5d1c0b7e-2f3a-4c55-9e61-0a1b2c3d4e5f"
        project = os.path.join(self.agent.home, ".claude", "projects", "-home-e2e")
        os.makedirs(project, exist_ok=True)
        lines = [{"type": "user", "cwd": self.agent.home, "timestamp": "2026-01-02T03:04:05Z",
                  "message": {"role": "user", "content": "tidy the notes folder"}},
                 {"type": "ai-title", "aiTitle": "Notes tidy-up"}]
        with open(os.path.join(project, sid + ".jsonl"), "w") as f:
            f.writelines(json.dumps(line) + "\n" for line in lines)

        status, listed = self.call("GET", "/agent/devices/local/discovered", "tvdt_watcher")
        self.assertEqual(status, 200)
        found = [s for s in listed["sessions"] if s["sessionId"] == sid]
        self.assertEqual(len(found), 1, listed)
        self.assertEqual((found[0]["cli"], found[0]["title"], found[0]["cwd"], found[0]["canContinue"]),
                         ("claude", "Notes tidy-up", self.agent.home, True))

        status, page = self.call("GET", f"/agent/devices/local/discovered/{sid}/entries")
        self.assertEqual(status, 200)
        self.assertIn("entries", page)
        self.assertFalse(page["running"])

        status, answer = self.call("POST", f"/agent/devices/local/discovered/{sid}/open", body={})
        self.assertEqual((status, answer["error"]), (409, "AGENT-NO-CLI"), answer)

    def test_a_terminal_claude_beside_ordinary_tool_processes_marks_the_session_it_resumes_running(self):
        resumed, other = "6e2d1c8f-3a4b-4d66-8f72-1b2c3d4e5f60", "7f3e2d9a-4b5c-4e77-9a83-2c3d4e5f6071"
        project = os.path.join(self.agent.home, ".claude", "projects", "-home-e2e-running")
        os.makedirs(project, exist_ok=True)
        for sid in (resumed, other):
            with open(os.path.join(project, sid + ".jsonl"), "w") as f:
                f.write(json.dumps({"type": "user", "cwd": self.agent.home, "timestamp": "2026-01-02T03:04:05Z",
                                    "message": {"role": "user", "content": "hello"}}) + "\n")
        # Waiting processes whose command lines read as the tools': a terminal
        # claude with a prompt of 4 KB and many flags before its --resume, and
        # a codex helper that never counts.
        folder = os.path.join(self.agent.stack.tmp, "terminal")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "exec"), "w") as f:
            f.write("import time\ntime.sleep(600)\n")
        lines = [["claude", "-c", "import time; time.sleep(600)", "p" * 4096, *(["--add-dir", "/w"] * 20),
                  "--resume", resumed],
                 ["codex", "exec", "task"]]
        tools = [subprocess.Popen(line, executable=sys.executable, cwd=folder) for line in lines]
        try:
            status, listed = self.call("GET", "/agent/devices/local/discovered", "tvdt_watcher")
            self.assertEqual(status, 200)
            self.assertTrue(listed["livenessKnown"])
            running = {s["sessionId"]: s["running"] for s in listed["sessions"]}
            self.assertEqual((running.get(resumed), running.get(other)), (True, False), listed)
        finally:
            for tool in tools:
                tool.kill()
                tool.wait()


if __name__ == "__main__":
    unittest.main()
