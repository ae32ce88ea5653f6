"""The file routes of port 1177 on the running agent, against a stand-in service.

The agent listens on 1177 only while its connection is active, so the stand-in
serves the bridge calls as well as the gate. Port 1177 is fixed: the test runs in
a network namespace of its own (see agent_harness).
"""

import fcntl
import hashlib
import http.client
import json
import os
import socket
import threading
import time
import unittest
import urllib.parse

from agent_harness import HOST_PORT, USER_ID, Stack

PORT = HOST_PORT


def gate_answer(user_id, **extra):
    return {"allowed": True, "user_id": user_id, "agentic": "full", **extra}


class FilesThroughTheRouter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # HTTPS with a throw-away CA: the gate is asked through curl.
        cls.stack = Stack(tls=True, scenario=cls.gate(gate_answer(USER_ID)),
                          prefix="telvoro-e2e-router-")
        try:
            cls.stack.start_agent()
            cls.stack.wait_for_state("active")
            # Its own log, not the port: another program holding the port must not pass.
            cls.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{PORT} ")
        except BaseException:
            cls.stack.close()
            raise
        # The user layout keeps the identity, with the device key, inside the home.
        cls.home = cls.stack.home
        cls.identity = cls.stack.identity

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    @staticmethod
    def gate(answer):
        return {"gate": {"status": 200, "json": answer}}

    @classmethod
    def set_gate(cls, answer):
        cls.stack.fake.set_scenario(cls.gate(answer))

    def call(self, method, route, credential="tvdt_owner", body=None, headers=None, **query):
        if query:
            route += "?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
        sent = dict(headers or {})
        if credential is not None:
            sent["x-telvoro-account"] = credential
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            connection.request(method, route, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def call_json(self, *args, **kwargs):
        status, _, body = self.call(*args, **kwargs)
        return status, json.loads(body)

    def test_refusals_come_before_any_file_operation(self):
        self.assertEqual(self.call_json("GET", "/files/v1/roots", credential=None),
                         (403, {"error": "AGENT-UNAUTHORISED", "message": "no Telvoro sign-in sent"}))
        self.set_gate({"allowed": False, "reason": "not_a_member"})
        try:
            self.assertEqual(
                self.call_json("GET", "/files/v1/roots", credential="tvdt_stranger"),
                (403, {"error": "AGENT-UNAUTHORISED",
                       "message": "this account may not use this device (not_a_member)"}))
            self.set_gate(gate_answer("member-1", files_right="download", role="user"))
            self.assertEqual(
                self.call_json("POST", "/files/v1/mkdir", credential="tvdt_download_only",
                               body={"path": os.path.join(self.home, "nope")}),
                (403, {"detail": "download only", "error": "not_allowed"}))
            self.assertFalse(os.path.exists(os.path.join(self.home, "nope")))
        finally:
            self.set_gate(gate_answer(USER_ID))
        # A path the session routes do not know answers as absent.
        self.assertEqual(self.call_json("GET", "/agent/devices/local/nothing"),
                         (404, {"error": "no such endpoint"}))
        actions = [json.loads(entry["body"]).get("action")
                   for entry in self.stack.fake.requests("device_self")]
        self.assertIn("gate", actions)

    def test_the_identity_folder_is_never_served(self):
        for path in (self.identity, os.path.join(self.identity, "cloudcerts", "UserCert.key")):
            self.assertEqual(self.call_json("GET", "/files/v1/stat", path=path),
                             (400, {"detail": "not_served", "error": "bad_path"}), path)
        status, _, _ = self.call("GET", "/files/v1/content",
                                 path=os.path.join(self.identity, "cloudcerts", "UserCert.key"))
        self.assertEqual(status, 400)

    def test_the_folder_holding_the_identity_cannot_be_moved_or_removed(self):
        agent_folder = os.path.dirname(self.identity)
        refused = (400, {"detail": "not_served", "error": "bad_path"})
        self.assertEqual(self.call_json("POST", "/files/v1/rename",
                                        body={"from": agent_folder,
                                              "to": os.path.join(self.home, "moved")}), refused)
        self.assertEqual(self.call_json("POST", "/files/v1/delete", body={"path": agent_folder}),
                         refused)
        self.assertEqual(self.call_json("POST", "/files/v1/chmod",
                                        body={"path": agent_folder, "mode": "777"}), refused)
        self.assertTrue(os.path.isfile(os.path.join(self.identity, "cloudcerts", "UserCert.key")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "moved")))

    def raw_exchange(self, head, body=b""):
        """Sends a request as raw bytes, then reads the answer to its end."""
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
            sock.sendall(head + body)
            answer = b""
            while True:
                piece = sock.recv(65536)
                if not piece:
                    return answer
                answer += piece

    def test_a_chunked_body_is_refused_and_nothing_is_written(self):
        target = os.path.join(self.home, "chunked.bin")
        query = urllib.parse.urlencode({"path": target, "offset": "0"})
        answer = self.raw_exchange(
            f"PUT /files/v1/content?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "x-telvoro-account: tvdt_owner\r\nTransfer-Encoding: chunked\r\n\r\n".encode(),
            b"5\r\nhello\r\n0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 411 "), answer[:200])
        self.assertEqual(json.loads(answer.split(b"\r\n\r\n", 1)[1]),
                         {"error": "AGENT-BAD-REQUEST", "message": "length required"})
        self.assertFalse(os.path.exists(target + ".telpart"))

    def test_an_answer_given_before_the_body_is_read_reaches_the_client(self):
        # Above the 1 MiB body limit: answered as soon as the head is read,
        # while the client is still sending its body.
        body = b"x" * (8 * 1024 * 1024)
        for _ in range(3):
            answer = self.raw_exchange(
                f"POST /files/v1/mkdir HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"x-telvoro-account: tvdt_owner\r\nContent-Length: {len(body)}\r\n\r\n".encode(), body)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
            self.assertIn(b"body too large", answer)

    def test_a_part_someone_else_keeps_locked_answers_busy_in_seconds(self):
        # One second part per pool thread, while another process holds the part's lock.
        target = os.path.join(self.home, "locked.bin")
        self.assertEqual(self.call_json("PUT", "/files/v1/content", body=b"first",
                                        path=target, offset="0"), (200, {"size": 5}))
        answers = []
        with open(target + ".telpart", "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)

            def second_part():
                began = time.monotonic()
                status, body = self.call_json("PUT", "/files/v1/content", body=b"second",
                                              path=target, offset="5")
                answers.append((status, body.get("error"), time.monotonic() - began))

            writers = [threading.Thread(target=second_part) for _ in range(8)]
            for writer in writers:
                writer.start()
            for writer in writers:
                writer.join(60)
            self.assertEqual(self.call_json("GET", "/files/v1/item", path=target), (200, {"size": 5}))
        self.assertEqual(sorted(a[:2] for a in answers), [(409, "busy")] * 8)
        self.assertLess(max(a[2] for a in answers), 10, answers)
        self.assertEqual(self.call_json("PUT", "/files/v1/content", body=b"second",
                                        path=target, offset="5"), (200, {"size": 11}))

    def test_files_go_in_and_out_and_into_the_trash(self):
        status, hello = self.call_json("GET", "/files/v1/hello")
        self.assertEqual((status, hello["enabled"], hello["os"]), (200, True, "linux"))
        folder = os.path.join(self.home, "transfer")
        self.assertEqual(self.call_json("POST", "/files/v1/mkdir", body={"path": folder}),
                         (200, {"ok": True}))

        data = os.urandom(3 * 1024 * 1024 + 17)
        target = os.path.join(folder, "a file.bin")
        split = 2 * 1024 * 1024
        self.assertEqual(self.call_json("PUT", "/files/v1/content", body=data[:split],
                                        path=target, offset="0"), (200, {"size": split}))
        status, again = self.call_json("PUT", "/files/v1/content", body=data[:split],
                                       path=target, offset="0")
        self.assertEqual((status, again["error"], again["size"]), (409, "offset", split))
        self.assertEqual(self.call_json("PUT", "/files/v1/content", body=data[split:],
                                        path=target, offset=str(split)), (200, {"size": len(data)}))
        self.assertEqual(self.call_json("GET", "/files/v1/item", path=target),
                         (200, {"size": len(data)}))
        self.assertEqual(
            self.call_json("POST", "/files/v1/commit",
                           body={"path": target, "sha256": hashlib.sha256(data).hexdigest()}),
            (200, {"ok": True}))

        status, headers, body = self.call("GET", "/files/v1/content", path=target)
        self.assertEqual((status, int(headers["Content-Length"])), (200, len(data)))
        self.assertTrue(body == data)
        status, headers, body = self.call("GET", "/files/v1/content", path=target,
                                          headers={"Range": "bytes=1000-"})
        self.assertEqual(status, 206)
        self.assertEqual(headers["Content-Range"], f"bytes 1000-{len(data) - 1}/{len(data)}")
        self.assertTrue(body == data[1000:])

        renamed = os.path.join(folder, "renamed.bin")
        self.assertEqual(self.call_json("POST", "/files/v1/rename",
                                        body={"from": target, "to": renamed}), (200, {"ok": True}))
        self.assertEqual(self.call_json("POST", "/files/v1/chmod",
                                        body={"path": renamed, "mode": "640"}), (200, {"ok": True}))
        self.assertEqual(os.stat(renamed).st_mode & 0o7777, 0o640)
        status, listing = self.call_json("GET", "/files/v1/list", path=folder)
        self.assertEqual([(e["name"], e["size"]) for e in listing["entries"]],
                         [("renamed.bin", len(data))])

        status, deleted = self.call_json("POST", "/files/v1/delete", body={"path": renamed})
        self.assertEqual(status, 200, deleted)
        self.assertTrue(deleted["trash"].startswith(os.path.join(self.home, ".telvoro-trash") + "/"))
        self.assertTrue(os.path.isfile(deleted["trash"]))
        self.assertFalse(os.path.exists(renamed))


if __name__ == "__main__":
    unittest.main()
