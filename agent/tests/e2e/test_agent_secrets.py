"""The install's secrets and the file routes of port 1177 on the running agent.

A user install keeps its state folder beside the identity, inside the home. An
earlier version kept the automation state in the home's own folder, where the
file routes serve it; the agent moves it into the state folder at start. Then
neither the owner nor a read-only caller gets a secret, under its own path or
under a second name planted in the home, and no second name changes a key's
mode. Port 1177 is fixed: the test runs in a network namespace of its own (see
agent_harness).
"""

import http.client
import json
import os
import unittest
import urllib.parse

from agent_harness import HOST_PORT, USER_ID, Stack, read_json, write

PORT = HOST_PORT
READER_ID = "c3d4e5f6-a7b8-4901-8cde-f01234567890"
OLD_SECRETS = {"from-before": {"OLD_TOKEN": "kept-across-the-move"}}


def gate_answer(user_id, **extra):
    return {"allowed": True, "user_id": user_id, "agentic": "full", **extra}


class SecretsOnTheAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack(tls=True, scenario=cls.gate(gate_answer(USER_ID)), prefix="telvoro-e2e-secrets-")
        try:
            cls.home = cls.stack.home
            cls.stack.state = os.path.join(cls.stack.identity, "telvoroagent")
            cls.older = os.path.join(cls.home, ".telvoro", "automation-state")
            write(os.path.join(cls.older, "automation-secrets.json"), json.dumps(OLD_SECRETS))
            write(os.path.join(cls.older, "automation-scheduler.json"), json.dumps({"slots": {}}))
            cls.stack.start_agent()
            cls.stack.wait_for_state("active")
            cls.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{PORT} ")
        except BaseException:
            cls.stack.close()
            raise
        cls.secrets = os.path.join(cls.stack.state, "automation-secrets.json")
        cls.key = os.path.join(cls.stack.identity, "cloudcerts", "UserCert.key")
        os.chmod(cls.key, 0o600)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    @staticmethod
    def gate(answer):
        return {"gate": {"status": 200, "json": answer}}

    def call(self, method, route, credential="tvdt_owner", body=None, headers=None, **query):
        if query:
            route += "?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
        sent = {"x-telvoro-account": credential, **(headers or {})}
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            sent["content-type"] = "application/json"
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            connection.request(method, route, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def call_json(self, *args, **kwargs):
        status, body = self.call(*args, **kwargs)
        try:
            return status, json.loads(body)
        except ValueError:
            return status, body  # a file's bytes

    def reads(self, path, credential):
        """The answers of the routes that hand out a file's bytes."""
        return [self.call_json("GET", "/files/v1/content", credential=credential, path=path),
                self.call_json("GET", "/files/v1/content", credential=credential, path=path,
                               headers={"Range": "bytes=1-"}),
                self.call_json("GET", "/files/v1/hash", credential=credential, path=path)]

    def link_in_home(self, target, name):
        second = os.path.join(self.home, name)
        os.link(target, second)
        self.addCleanup(lambda: os.path.exists(second) and os.unlink(second))
        return second

    def test_the_earlier_automation_state_was_moved_into_the_state_folder(self):
        self.assertEqual(read_json(self.secrets), OLD_SECRETS)
        self.assertEqual(os.stat(self.secrets).st_mode & 0o777, 0o600)
        self.assertEqual(read_json(os.path.join(self.stack.state, "automation-scheduler.json")), {"slots": {}})
        self.assertFalse(os.path.exists(self.older))
        self.stack.wait_for_log("automation: automation-secrets.json of an earlier version moved into the state folder")

    def test_the_secrets_file_is_refused_to_every_caller_under_any_name(self):
        status, created = self.call_json("POST", "/agent/automations", body={"name": "Keeps a token"})
        self.assertEqual(status, 201, created)
        base = f"/agent/automations/{created['id']}"
        self.assertEqual(self.call_json("PUT", base + "/secrets", body={"TOKEN": "never-served"}),
                         (200, {"names": ["TOKEN"]}))
        self.assertEqual(read_json(self.secrets)[created["id"]], {"TOKEN": "never-served"})
        # Planted after the last write, so it is the secrets file itself.
        second = self.link_in_home(self.secrets, "notes.json")
        properties = self.link_in_home(self.stack.properties, "settings.txt")

        refused = (400, {"detail": "not_served", "error": "bad_path"})
        outside = (400, {"detail": "outside_roots", "error": "bad_path"})
        try:
            self.stack.fake.set_scenario(self.gate(gate_answer(READER_ID, files_right="download", role="user")))
            for credential in ("tvdt_reader", "tvdt_owner"):
                with self.subTest(credential=credential):
                    self.assertEqual(self.reads(self.secrets, credential), [refused] * 3)
                    self.assertEqual(self.reads(second, credential), [refused] * 3)
                    # The properties file lies outside the home: that is its answer.
                    self.assertEqual(self.reads(self.stack.properties, credential), [outside] * 3)
                    self.assertEqual(self.reads(properties, credential), [outside] * 3)
        finally:
            self.stack.fake.set_scenario(self.gate(gate_answer(USER_ID)))

        # The run-file route serves a run's own files only.
        run = "r-20260609-1200-1"
        folder = os.path.join(self.home, "telvoro", "automation", "runs", created["id"], run)
        write(os.path.join(folder, "run.json"),
              json.dumps({"runId": run, "automationId": created["id"], "status": "done",
                          "queuedAt": "2026-06-09T12:00:00Z"}))
        os.link(self.secrets, os.path.join(folder, "output.txt"))
        status, body = self.call_json("GET", f"{base}/runs/{run}/file", path="output.txt")
        self.assertEqual((status, body["error"]), (404, "AUTOMATION-NOT-FOUND"))

    def test_a_second_name_of_the_device_key_changes_nothing_of_the_key(self):
        second = self.link_in_home(self.key, "key.txt")
        self.assertEqual(self.call_json("POST", "/files/v1/chmod", body={"path": second, "mode": "644"}),
                         (400, {"detail": "not_served", "error": "bad_path"}))
        self.assertEqual(os.stat(self.key).st_mode & 0o777, 0o600)
        upload = self.link_in_home(self.key, "upload.bin.telpart")
        status, body = self.call_json("PUT", "/files/v1/content", body=b"appended",
                                      path=os.path.join(self.home, "upload.bin"),
                                      offset=str(os.path.getsize(self.key)))
        self.assertEqual((status, body), (400, {"detail": "not_served", "error": "bad_path"}))
        with open(self.key, "rb") as f:
            self.assertNotIn(b"appended", f.read())
        # Renaming a second name changes only that name.
        moved = os.path.join(self.home, "moved.txt")
        self.assertEqual(self.call_json("POST", "/files/v1/rename", body={"from": upload, "to": moved}),
                         (200, {"ok": True}))
        os.unlink(moved)
        self.assertTrue(os.path.isfile(self.key))

    def test_the_tools_folders_and_v1_projects_show_no_secret_through_a_link(self):
        gemini = os.path.join(self.home, ".gemini", "tmp")
        write(os.path.join(gemini, "plain", ".project_root"), "/work/plain\n")
        for name in ("plain", "symbolic", "hard"):
            write(os.path.join(gemini, name, "chats", "c.json"), json.dumps({"sessionId": f"chat-{name}"}))
        os.symlink(self.key, os.path.join(gemini, "symbolic", ".project_root"))
        os.link(self.key, os.path.join(gemini, "hard", ".project_root"))
        with open(self.key, "rb") as f:
            key = f.read().strip()

        status, listed = self.call_json("GET", "/agent/automation/v1")
        self.assertEqual(status, 200, listed)
        projects = os.path.join(listed["folder"], "projects")
        write(os.path.join(projects, "project_1", "projectname.txt"), "Plain\n")
        write(os.path.join(projects, "project_1", "projectdescription.txt"), "An ordinary one")
        os.makedirs(os.path.join(projects, "project_2"))
        os.symlink(self.key, os.path.join(projects, "project_2", "projectdescription.txt"))
        os.makedirs(os.path.join(projects, "project_3"))
        os.link(self.secrets, os.path.join(projects, "project_3", "projectdescription.txt"))
        self.addCleanup(lambda: os.unlink(os.path.join(projects, "project_3", "projectdescription.txt")))

        try:
            self.stack.fake.set_scenario(self.gate(gate_answer(READER_ID, role="user", agentic="read")))
            status, body = self.call("GET", "/agent/devices/local/discovered", "tvdt_reader")
            self.assertEqual(status, 200, body)
            self.assertNotIn(key[40:80], body)
            gemini_cwds = {s["sessionId"]: s["cwd"] for s in json.loads(body)["sessions"]
                           if s["sessionId"].startswith("gemini:chat-")}
            self.assertEqual(gemini_cwds, {"gemini:chat-plain": "/work/plain"})

            status, body = self.call("GET", "/agent/automation/v1", "tvdt_reader")
            self.assertEqual(status, 200, body)
            self.assertNotIn(key[40:80], body)
            self.assertNotIn(b"never-served", body)
            described = {p["id"]: p["description"] for p in json.loads(body)["projects"] if p["id"].startswith("project_")}
            self.assertEqual(described, {"project_1": "An ordinary one", "project_2": "", "project_3": ""})
        finally:
            self.stack.fake.set_scenario(self.gate(gate_answer(USER_ID)))

    def test_a_link_out_of_a_readers_folder_shows_nothing_to_a_reader(self):
        ssh_key = os.path.join(self.home, ".ssh", "id_ed25519")
        write(ssh_key, "ssh-private-marker\n")
        outside = os.path.join(os.path.dirname(os.path.abspath(self.home)), "outside-marker.txt")
        write(outside, "outside-marker\n")
        self.addCleanup(os.unlink, outside)
        targets = {"environ": "/proc/self/environ", "status": "/proc/self/status", "fd": "/proc/self/fd/4",
                   "ssh": ssh_key, "outside": outside}
        gemini = os.path.join(self.home, ".gemini", "tmp")
        write(os.path.join(gemini, "out-plain", ".project_root"), "/work/out-plain\n")
        for name in ["plain", "inside", *targets]:
            write(os.path.join(gemini, f"out-{name}", "chats", "c.json"), json.dumps({"sessionId": f"out-{name}"}))
        for name, target in targets.items():
            os.symlink(target, os.path.join(gemini, f"out-{name}", ".project_root"))
        os.symlink("../out-plain/.project_root", os.path.join(gemini, "out-inside", ".project_root"))

        status, listed = self.call_json("GET", "/agent/automation/v1")
        self.assertEqual(status, 200, listed)
        projects = os.path.join(listed["folder"], "projects")
        for name, target in targets.items():
            os.makedirs(os.path.join(projects, f"out_{name}"))
            os.symlink(target, os.path.join(projects, f"out_{name}", "projectname.txt"))
        write(os.path.join(projects, "out_inside", "notes", "name.txt"), "Named inside\n")
        os.symlink("notes/name.txt", os.path.join(projects, "out_inside", "projectname.txt"))

        try:
            self.stack.fake.set_scenario(self.gate(gate_answer(READER_ID, role="user", agentic="read")))
            answers = [self.call("GET", "/agent/devices/local/discovered", "tvdt_reader"),
                       self.call("GET", "/agent/automation/v1", "tvdt_reader")]
            for status, body in answers:
                self.assertEqual(status, 200, body)
                for marker in (b"HOME=", b"VmRSS", b"ssh-private-marker", b"outside-marker"):
                    self.assertNotIn(marker, body)
            sessions = json.loads(answers[0][1])["sessions"]
            cwds = {s["sessionId"]: s["cwd"] for s in sessions if s["sessionId"].startswith("gemini:out-")}
            self.assertEqual(cwds, {"gemini:out-plain": "/work/out-plain", "gemini:out-inside": "/work/out-plain"})
            names = {p["id"]: p["name"] for p in json.loads(answers[1][1])["projects"] if p["id"].startswith("out_")}
            expected = {f"out_{name}": f"v1 out_{name}" for name in targets}
            self.assertEqual(names, {**expected, "out_inside": "Named inside"})
        finally:
            self.stack.fake.set_scenario(self.gate(gate_answer(USER_ID)))


if __name__ == "__main__":
    unittest.main()
