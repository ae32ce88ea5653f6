"""Moving whole files through port 1177 of the running agent: large downloads,
whole and ranged and side by side, and upload parts sent the way curl sends
them, asking for "100 Continue" before the body.

Port 1177 is fixed: the test runs in a network namespace of its own (see agent_harness).
"""

import concurrent.futures
import json
import os
import socket
import unittest
import urllib.parse

from agent_harness import HOST_PORT, USER_ID, Stack

CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


class Transfers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        scenario = {"gate": {"status": 200, "json": {"allowed": True, "user_id": USER_ID, "agentic": "full"}}}
        cls.stack = Stack(tls=True, scenario=scenario, prefix="telvoro-e2e-transfer-")
        try:
            cls.stack.start_agent()
            cls.stack.wait_for_state("active")
            cls.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")
        except BaseException:
            cls.stack.close()
            raise
        cls.home = cls.stack.home
        # Large enough for several steps of sending and a full socket.
        cls.data = os.urandom(9 * 1024 * 1024 + 4321)
        cls.source = os.path.join(cls.home, "source.bin")
        with open(cls.source, "wb") as out:
            out.write(cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", HOST_PORT), timeout=20)
        self.addCleanup(sock.close)
        return sock

    @staticmethod
    def read_to_end(sock, answer=b""):
        while True:
            piece = sock.recv(1 << 20)
            if not piece:
                return answer
            answer += piece

    @staticmethod
    def head(method, target, extra="", version="HTTP/1.1"):
        return (f"{method} {target} {version}\r\nHost: 127.0.0.1\r\n"
                f"x-telvoro-account: tvdt_owner\r\n{extra}\r\n").encode()

    def content_target(self, **query):
        return "/files/v1/content?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)

    def download(self, range_header=None, limit=None):
        sock = self.connect()
        extra = f"Range: {range_header}\r\n" if range_header else ""
        sock.sendall(self.head("GET", self.content_target(path=self.source), extra))
        if limit is None:
            return self.read_to_end(sock)
        answer = b""
        while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < limit:
            piece = sock.recv(1 << 20)
            if not piece:
                break
            answer += piece
        head, body = answer.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n" + body[:limit]

    def test_downloads_whole_ranged_and_side_by_side(self):
        answer = self.download()
        head, body = answer.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(f"Content-Length: {len(self.data)}".encode(), head)
        self.assertTrue(body == self.data, "the whole download differs")

        offset = len(self.data) - 5 * 1024 * 1024 - 3
        head, body = self.download(f"bytes={offset}-").split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 206 Partial Content\r\n"), head)
        self.assertIn(f"Content-Range: bytes {offset}-{len(self.data) - 1}/{len(self.data)}".encode(), head)
        self.assertTrue(body == self.data[offset:], "the ranged download differs")

        # Streams from every eighth of the file, each cut after its share.
        share = -(-len(self.data) // 8)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            parts = list(pool.map(lambda i: self.download(f"bytes={i * share}-", share), range(8)))
        joined = b"".join(part.split(b"\r\n\r\n", 1)[1] for part in parts)
        self.assertTrue(joined == self.data, "the parallel download differs")

    def put_part(self, target, offset, body, expect=True, version="HTTP/1.1"):
        """Sends the head, waits for "100 Continue" when asked for, then the
        body; returns (whether 100 came, the final answer)."""
        sock = self.connect()
        extra = f"Content-Length: {len(body)}\r\n" + ("Expect: 100-continue\r\n" if expect else "")
        sock.sendall(self.head("PUT", self.content_target(path=target, offset=str(offset)), extra, version))
        got_continue = False
        if expect:
            sock.settimeout(1.0)  # a client gives up waiting after about a second
            try:
                first = sock.recv(len(CONTINUE))
            except socket.timeout:
                first = b""
            sock.settimeout(20)
            got_continue = first == CONTINUE
            if first and not got_continue:
                return False, self.read_to_end(sock, first)
        sock.sendall(body)
        return got_continue, self.read_to_end(sock)

    @staticmethod
    def json_of(answer):
        head, body = answer.split(b"\r\n\r\n", 1)
        return int(head.split(b" ", 2)[1]), json.loads(body)

    def test_upload_parts_are_told_to_continue_and_land_whole(self):
        target = os.path.join(self.home, "uploaded.bin")
        data = os.urandom(8 * 1024 * 1024 + 12345)
        split = 8 * 1024 * 1024
        got_continue, answer = self.put_part(target, 0, data[:split])
        self.assertTrue(got_continue, answer[:200])
        self.assertEqual(self.json_of(answer), (200, {"size": split}))
        # An HTTP/1.0 client is never sent "100 Continue"; its body is read all the same.
        got_continue, answer = self.put_part(target, split, data[split:], version="HTTP/1.0")
        self.assertFalse(got_continue)
        self.assertEqual(self.json_of(answer), (200, {"size": len(data)}))
        with open(target + ".telpart", "rb") as part:
            self.assertTrue(part.read() == data, "the part file differs")

    def test_a_refused_part_is_answered_instead_of_continue(self):
        target = os.path.join(self.home, "too-large.bin")
        # Above the 8 MiB + 64 KiB part limit: the 400 comes in place of "100 Continue".
        sock = self.connect()
        sock.sendall(self.head("PUT", self.content_target(path=target, offset="0"),
                               f"Content-Length: {8 * 1024 * 1024 + 65537}\r\nExpect: 100-continue\r\n"))
        answer = self.read_to_end(sock)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
        self.assertIn(b"body too large", answer)
        self.assertFalse(os.path.exists(target + ".telpart"))

    def test_a_part_cut_off_midway_writes_nothing(self):
        target = os.path.join(self.home, "cut.bin")
        sock = self.connect()
        sock.sendall(self.head("PUT", self.content_target(path=target, offset="0"),
                               "Content-Length: 3000000\r\n") + os.urandom(1500000))
        sock.shutdown(socket.SHUT_WR)
        self.assertEqual(self.read_to_end(sock), b"")
        self.assertFalse(os.path.exists(target + ".telpart"))


if __name__ == "__main__":
    unittest.main()
