"""The host's blocking work taken in turn: a read-only member keeps all 16
of its connections busy hashing a 10 GB file, listing a folder of 100 000
entries and listing 2 000 claude sessions, again and again, while the owner asks `detect`, a file list
and a 1 MiB download; each of the owner's answers must come within 5 s. A
SIGTERM while that work runs ends the agent within 2 s, cleanly, with the
owner's attachment detached.

The harness runs this in a network namespace of its own.
"""

import asyncio
import hashlib
import http.client
import json
import os
import socket
import threading
import time
import unittest

import websockets

from agent_harness import HOST_PORT, assert_clean_stop, stop_and_time, wait_for
import test_session_routes
from test_session_routes import SessionStack

READER = "tvdt_watcher"
ANSWER_LIMIT = 5.0
STOP_LIMIT = 2.0
FLOOD_SECONDS = float(os.environ.get("TELVORO_FLOOD_SECONDS", "10"))
ENTRIES = 100_000
CLAUDE_SESSIONS = 2000
DISCOVERED = "/agent/devices/local/discovered"
LISTING_LIMIT = 240  # a bound for a listing that never comes, not a measure
READER_PACE = 0.3  # 16 connections: some 53 a second, below the loopback's 60


def request(path, credential, timeout):
    """A GET on a fresh connection: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", HOST_PORT, timeout=timeout)
    try:
        conn.request("GET", path, headers={"x-telvoro-account": credential})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


class ReaderWork:
    """The reader's 16 connections, hashing the big file, listing the big
    folder or listing the discovered sessions in turn, each asking again as
    soon as it is answered. Leaving the `with` block closes them."""

    def __init__(self, big, folder):
        self.paths = [f"/files/v1/hash?path={big}", f"/files/v1/list?path={folder}", DISCOVERED]
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.sockets = set()
        self.sent = 0
        self.answers = []  # (path kind, status, entries or digest)
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True) for i in range(16)]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        with self.lock:
            for sock in self.sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self.threads:
            thread.join(30)

    def answered_every_listing(self):
        with self.lock:
            return {kind for kind, status, _ in self.answers if status == 200} >= {1, 2}

    def _run(self, index):
        kind = index % 3
        path = self.paths[kind]
        asked = -READER_PACE
        while not self.stopping.is_set():
            # Each connection asks again at most every READER_PACE seconds: the
            # 16 together stay inside the loopback's connection rate, which
            # the owner shares here, however quickly the short listings come.
            if self.stopping.wait(max(0.0, asked + READER_PACE - time.monotonic())):
                break
            asked = time.monotonic()
            try:
                sock = socket.create_connection(("127.0.0.1", HOST_PORT), timeout=600)
            except OSError:
                break  # the agent has gone
            with self.lock:
                self.sockets.add(sock)
                self.sent += 1
            try:
                sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             f"x-telvoro-account: {READER}\r\n\r\n".encode())
                data = bytearray()
                while chunk := sock.recv(1 << 20):
                    data += chunk
            except OSError:
                data = bytearray()
            finally:
                with self.lock:
                    self.sockets.discard(sock)
                sock.close()
            if self.stopping.is_set():
                continue  # cut short by the test itself
            # Looked at without parsing: this process also times the owner,
            # and a parse of 10 MB would hold the interpreter meanwhile.
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
            if kind == 1:
                whole = body.startswith(b'{"entries":[') and body.endswith(b'"}')
                found = body.count(b'{"attrs":') if whole else None
            else:
                answer = json.loads(body) if body.startswith(b"{") else {}
                found = answer.get("sha256") if kind == 0 else len(answer.get("sessions", []))
            with self.lock:
                self.answers.append((kind, status, found))


def make_files(home):
    big = os.path.join(home, "big.bin")
    with open(big, "wb") as f:
        f.truncate(10 * 1024 * 1024 * 1024)
    folder = os.path.join(home, "many")
    os.makedirs(folder)
    for i in range(ENTRIES):
        os.close(os.open(os.path.join(folder, f"e{i:06d}"), os.O_CREAT | os.O_WRONLY, 0o644))
    project = os.path.join(home, ".claude", "projects", "-home-work")
    os.makedirs(project)
    line = json.dumps({"type": "user", "cwd": "/home/work", "message": {"role": "user", "content": "hello"}})
    for i in range(CLAUDE_SESSIONS):
        with open(os.path.join(project, f"s{i:05d}.jsonl"), "w", encoding="utf-8") as f:
            f.write((line + "\n") * 40)
    data = os.urandom(1024 * 1024)
    small = os.path.join(home, "one-mib.bin")
    with open(small, "wb") as f:
        f.write(data)
    return big, folder, small, hashlib.sha256(data).hexdigest()


def start_agent(prefix):
    agent = SessionStack(prefix)
    agent.stack.fake.set_scenario({"gate": {"byToken": {
        credential: {"status": 200, "json": answer}
        for credential, answer in test_session_routes.CALLERS.items()}}})
    return agent


class PoolTurns(unittest.TestCase):
    def setUp(self):
        self.agent = start_agent("telvoro-e2e-pool-turns-")
        self.addCleanup(self.agent.close)
        self.big, self.folder, self.small, self.small_sha = make_files(self.agent.home)

    def agent_threads(self):
        with open(f"/proc/{self.agent.stack.agent.pid}/status", encoding="ascii") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

    def owner_asks(self):
        """detect, the home's list and the 1 MiB download, each timed: the
        slowest, and what was not 200 within the limit."""
        late, slowest = [], 0.0
        for path, check in (("/agent/cli/detect", None),
                            (f"/files/v1/list?path={self.agent.home}", None),
                            (f"/files/v1/content?path={self.small}", self.small_sha)):
            started = time.monotonic()
            try:
                status, body = request(path, "tvdt_owner", 30)
            except OSError as e:
                status, body = repr(e), b""
            took = time.monotonic() - started
            slowest = max(slowest, took)
            if status != 200 or took > ANSWER_LIMIT or (check and hashlib.sha256(body).hexdigest() != check):
                late.append((path.split("?")[0], status, round(took, 2)))
        return slowest, late

    def test_the_owner_is_answered_while_a_reader_hashes_and_lists(self):
        with ReaderWork(self.big, self.folder) as reader:
            # Every connection asked, and a listing came back: the pool is busy.
            wait_for(lambda: reader.sent >= 16 and reader.answers, 120, "the reader's first listing")
            asked, late, slowest, threads = 0, [], 0.0, 0
            end = time.monotonic() + FLOOD_SECONDS
            # At least the flood's time, and until the big folder's listing and
            # the discovered list have each come back once, however slowly a
            # loaded machine lists 100 000 entries.
            while time.monotonic() < end or not reader.answered_every_listing():
                if time.monotonic() > end + LISTING_LIMIT:
                    self.fail(f"no answer of each listing in {FLOOD_SECONDS + LISTING_LIMIT:.0f} s: {reader.answers}")
                # The owner asks every half second, well inside the loopback bucket.
                started = time.monotonic()
                took, missed = self.owner_asks()
                time.sleep(max(0.0, 0.5 - (time.monotonic() - started)))
                asked += 1
                slowest = max(slowest, took)
                late += missed
                threads = max(threads, self.agent_threads())
            answers = list(reader.answers)
        print(f"measured: the owner's slowest answer beside the reader's 16 hashes and listings: {slowest:.2f} s "
              f"over {asked} rounds; reader answered {len(answers)}; agent threads at most {threads}")
        self.assertEqual(late, [], self.agent.stack.log_tail())
        # A connection reopened the moment its answer was read may find the
        # last one still holding its place in the reader's share: 429.
        self.assertEqual({(kind, status, found) for kind, status, found in answers if kind != 0 and status != 429},
                         {(1, 200, ENTRIES), (2, 200, 50)})
        # Once the reader has gone, the owner is answered at once too.
        self.assertEqual(self.owner_asks()[1], [])

    def test_sigterm_during_long_pool_work(self):
        sid = self.agent.start_tool()["sessionId"]
        self.agent.wait_for_output(sid, "ready ")

        async def attached():
            ws = await websockets.connect(f"ws://127.0.0.1:{HOST_PORT}/agent/attach",
                                          extra_headers={"x-telvoro-account": "tvdt_owner"}, open_timeout=20)
            await ws.send(json.dumps({"type": "attach", "sessionId": sid}))
            return ws, json.loads(await asyncio.wait_for(ws.recv(), 20))

        loop = asyncio.new_event_loop()

        async def cancel_rest():
            tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        def close_loop():
            loop.run_until_complete(cancel_rest())
            loop.close()

        self.addCleanup(close_loop)
        ws, frame = loop.run_until_complete(attached())
        self.assertEqual(frame["type"], "attached")
        with ReaderWork(self.big, self.folder) as reader:
            wait_for(lambda: reader.sent >= 16 and reader.answers, 120, "the reader's first listing")
            code, took = stop_and_time(self, self.agent.stack, "the reader's hashes and listings", 30)
        self.assertEqual(code, 0)
        self.assertLess(took, STOP_LIMIT, self.agent.stack.log_tail())
        assert_clean_stop(self, self.agent.stack)
        log = self.agent.stack.log_text()
        self.assertIn(f"agentic lumo: detached {sid[:14]}", log)
        self.assertNotIn("did not end", log)
        loop.run_until_complete(ws.wait_closed())


if __name__ == "__main__":
    unittest.main()
