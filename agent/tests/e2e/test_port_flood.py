"""Port 1177 stays open to its owner while one party fills it beyond every
place the host has: idle and dripping connections, complete heads that drip
their bodies without a credential, from loopback and from local-network
addresses, the read-only caller's stalled downloads and attachments, each
connection reopened the moment the agent closes it, at up to 40 a second.
Through every flood the owner's session list is asked every half second,
from loopback and from a local-network address, and each answer must come
within 5 s on its first try. TELVORO_FLOOD_SECONDS lengthens each flood.

The harness runs this in a network namespace of its own; the local-network
addresses are put on its loopback interface.
"""

import asyncio
import collections
import concurrent.futures
import hashlib
import http.client
import json
import os
import selectors
import socket
import threading
import time
import unittest

import websockets

from agent_harness import Background, HOST_PORT, OwnerAsks, add_local_addresses, read_to_end, recv_ready, wait_for
import test_session_routes
from test_session_routes import SessionStack

AGENT_ADDRESS = "10.77.0.1"
OWNER_LAN = "10.77.0.9"
FLOOD_LAN = ["10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"]
FLOOD_SECONDS = float(os.environ.get("TELVORO_FLOOD_SECONDS", "10"))
ANSWER_LIMIT = 5.0
REOPEN_EVERY = 1 / 40  # the flooder's fastest reopening
# How long the owner waits between its connection and its request (a slow
# link or a busy client); the benchmark sets it, the tests send at once.
OWNER_HEAD_DELAY = float(os.environ.get("TELVORO_OWNER_HEAD_DELAY", "0"))
SESSIONS_PATH = "/agent/devices/local/sessions"
DRIP_HEAD = b"GET /agent/devices/local/sessions HTTP/1.1\r\nX-Slow: " + b"x" * 200
READER = "tvdt_watcher"  # the read-only caller


def body_head(method, target, length, credential=None):
    """A complete head whose body of `length` bytes is still to come."""
    account = f"x-telvoro-account: {credential}\r\n" if credential else ""
    return f"{method} {target} HTTP/1.1\r\n{account}Content-Length: {length}\r\n\r\n".encode()


class Flood(Background):
    """Keeps connections open from one thread, each opened by `open_one`, and
    reopens each one the agent closes, at most one every REOPEN_EVERY.
    Dripping ones get one more byte of `drip` every `drip_every` s;
    `reads_once` ones read their first bytes and then nothing more. The
    status line of each answer is counted."""

    def __init__(self, opens, drip=b"", drip_every=3.0, reads_once=False):
        super().__init__()
        self.opens = opens  # one opener per connection
        self.drip = drip
        self.drip_every = drip_every
        self.reads_once = reads_once
        self.opened = 0
        self.reopened = 0
        self.answers = collections.Counter()
        self.stopped_reading = []  # (socket, its first bytes), kept open
        self.failures = []

    def _open(self, selector, index):
        try:
            sock = self.opens[index]()
        except OSError as e:
            self.failures.append(repr(e))
            return
        sock.setblocking(False)
        self.opened += 1
        selector.register(sock, selectors.EVENT_READ, {"index": index, "sent": 0, "first": b""})

    def _count_answer(self, state, data):
        if not state["first"]:
            state["first"] = data[:12]
            self.answers[data[:12].decode("latin-1")] += 1

    def _run(self):
        selector = selectors.DefaultSelector()
        for index in range(len(self.opens)):
            self._open(selector, index)
        to_reopen = collections.deque()
        next_open = time.monotonic()
        next_drip = time.monotonic() + self.drip_every
        while not self.stopping.is_set():
            for key, _ in selector.select(0.02):
                sock, state = key.fileobj, key.data
                data = recv_ready(sock)
                if data is None:
                    continue
                if data:
                    self._count_answer(state, data)
                    if self.reads_once:
                        selector.unregister(sock)  # stops reading; the socket stays open
                        self.stopped_reading.append((sock, data[:12]))
                    continue
                selector.unregister(sock)
                sock.close()
                to_reopen.append(state["index"])
            now = time.monotonic()
            while to_reopen and now >= next_open:
                self.reopened += 1
                self._open(selector, to_reopen.popleft())
                next_open = max(next_open + REOPEN_EVERY, now - 1)
            if self.drip and now >= next_drip:
                next_drip += self.drip_every
                for key in list(selector.get_map().values()):
                    state = key.data
                    if state["sent"] < len(self.drip):
                        try:
                            key.fileobj.send(self.drip[state["sent"]:state["sent"] + 1])
                            state["sent"] += 1
                        except OSError:
                            pass
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()
        for sock, _ in self.stopped_reading:
            sock.close()


def connect(host="127.0.0.1", source=None, first=b"", receive_buffer=0):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if source:
        sock.bind((source, 0))
    sock.settimeout(10)
    sock.connect((host, HOST_PORT))
    if first:
        sock.sendall(first)
    return sock


class AttachFlood:
    """WebSocket upgrades of the read-only caller that answer pings and send
    nothing more than their attach (or not even that); each one the agent
    ends or turns away is opened again, at most one every REOPEN_EVERY."""

    def __init__(self, session_ids, count, send_attach=True, credential=READER, host="127.0.0.1", source=None):
        self.targets = [session_ids[i % len(session_ids)] for i in range(count)]
        self.send_attach = send_attach
        self.credential = credential
        self.host = host
        self.source = {"local_addr": (source, 0)} if source else {}
        self.upgraded = 0  # open at the moment
        self.attached = 0
        self.answers = collections.Counter()  # statuses of the upgrades turned away
        self.failures = []
        self.loop = asyncio.new_event_loop()
        self.stopping = None
        self.next_open = 0.0
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),),
                                       daemon=True)

    async def _turn(self):
        now = time.monotonic()
        self.next_open = max(self.next_open + REOPEN_EVERY, now)
        await asyncio.sleep(self.next_open - now)

    async def _hold_once(self, session_id):
        async with websockets.connect(f"ws://{self.host}:{HOST_PORT}/agent/attach",
                                      extra_headers={"x-telvoro-account": self.credential},
                                      open_timeout=20, close_timeout=2, **self.source) as ws:
            self.upgraded += 1
            try:
                if self.send_attach:
                    await ws.send(json.dumps({"type": "attach", "sessionId": session_id}))
                    frame = json.loads(await asyncio.wait_for(ws.recv(), 20))
                    if frame.get("type") != "attached":
                        self.failures.append(frame)
                    else:
                        self.attached += 1
                # Nothing more is sent; the library answers the agent's pings.
                stop = asyncio.ensure_future(self.stopping.wait())
                await asyncio.wait([stop, asyncio.ensure_future(ws.wait_closed())],
                                   return_when=asyncio.FIRST_COMPLETED)
            finally:
                self.upgraded -= 1

    async def _hold(self, session_id):
        while not self.stopping.is_set():
            await self._turn()
            try:
                await self._hold_once(session_id)
            except websockets.exceptions.InvalidStatusCode as e:
                self.answers[e.status_code] += 1
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
                self.failures.append(repr(e))

    async def _run(self):
        self.stopping = asyncio.Event()
        await asyncio.gather(*(self._hold(sid) for sid in self.targets))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.loop.call_soon_threadsafe(lambda: self.stopping and self.stopping.set())
        self.thread.join(30)


def read_answer(sock):
    """The whole answer on a blocking socket: (status, body)."""
    data = read_to_end(sock, 1 << 20)
    sock.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, body


class PortFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        add_local_addresses([AGENT_ADDRESS, OWNER_LAN, *FLOOD_LAN])
        cls.agent = SessionStack("telvoro-e2e-port-flood-")
        # Each credential its own answer, however long the floods last.
        cls.agent.stack.fake.set_scenario({"gate": {"byToken": {
            credential: {"status": 200, "json": answer}
            for credential, answer in test_session_routes.CALLERS.items()}}})
        cls.figures = []
        cls.big = os.path.join(cls.agent.home, "big.bin")
        with open(cls.big, "wb") as f:
            f.truncate(32 * 1024 * 1024)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        for line in cls.figures:
            print(line)

    @staticmethod
    def port_connections():
        """Connections the agent's port 1177 holds (established), from the
        kernel's table of this namespace."""
        count = 0
        with open("/proc/net/tcp", encoding="ascii") as f:
            next(f)
            for line in f:
                local, state = line.split()[1], line.split()[3]
                count += local.endswith(f":{HOST_PORT:04X}") and state == "01"
        return count

    def setUp(self):
        # What an earlier flood left is let go first.
        wait_for(lambda: self.port_connections() == 0, 30,
                 "the agent to let the last flood's connections go")

    def download_request(self, credential, path=None):
        return (f"GET /files/v1/content?path={path or self.big} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"x-telvoro-account: {credential}\r\n\r\n").encode()

    def assert_owner_served(self, name, flood_ready, during=None):
        """Asks every half second, alternately from loopback and the LAN,
        while the flood lasts; every answer within the limit. `during` runs
        beside the asking, once the flood is ready."""
        wait_for(flood_ready, 30, f"the {name} flood to fill the port")
        side = None
        if during:
            side = concurrent.futures.ThreadPoolExecutor(1).submit(during)
        owner = OwnerAsks(ask_sessions, (AGENT_ADDRESS, OWNER_LAN), ANSWER_LIMIT)
        end = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < end or (side and not side.done()):
            owner.once()
        self.figures.append(f"port flood {name}: {owner.answered()}, slowest {owner.slowest:.2f} s")
        self.assertEqual(owner.late, [], f"{name}: late or refused answers\n{self.agent.stack.log_tail()}")
        if side:
            side.result()

    def test_1_idle_connections_beyond_every_place(self):
        opens = [lambda: connect() for _ in range(100)]
        with Flood(opens) as flood:
            self.assert_owner_served("100 idle from loopback", lambda: flood.opened >= 100 and flood.reopened >= 20)
        self.assertEqual(flood.failures, [])

    def test_2_idle_and_dripping_heads(self):
        opens = [lambda: connect() for _ in range(48)]
        opens += [lambda: connect(first=DRIP_HEAD[:1]) for _ in range(32)]
        with Flood(opens, drip=DRIP_HEAD) as flood:
            self.assert_owner_served("48 idle and 32 dripping heads", lambda: flood.opened >= 80)
        self.assertEqual(flood.failures, [])

    def test_3_complete_heads_dripping_bodies_without_a_credential(self):
        detect = body_head("POST", "/agent/cli/detect", 100000)
        upload = body_head("PUT", f"/files/v1/content?path={self.agent.home}/x.bin&offset=0", 8000000)
        opens = [lambda: connect(first=detect) for _ in range(40)]
        opens += [lambda: connect(first=upload) for _ in range(40)]
        with Flood(opens, drip=b"x" * 1000, drip_every=5.0) as flood:
            self.assert_owner_served("complete heads without a credential", lambda: flood.reopened >= 80)
        self.assertEqual(flood.failures, [])
        self.assertEqual(set(flood.answers), {"HTTP/1.1 403"})

    def test_4_five_lan_addresses(self):
        detect = body_head("POST", "/agent/cli/detect", 100000)
        opens = [lambda a=address: connect(AGENT_ADDRESS, a, first=detect) for address in FLOOD_LAN[:2]
                 for _ in range(16)]
        opens += [lambda a=address: connect(AGENT_ADDRESS, a) for address in FLOOD_LAN[2:] for _ in range(16)]
        with Flood(opens, drip=b"x" * 1000, drip_every=5.0) as flood:
            self.assert_owner_served("five LAN addresses", lambda: flood.opened >= 80)
        self.assertEqual(flood.failures, [])

    def test_5_the_readers_stalled_downloads(self):
        request = self.download_request(READER)
        opens = [lambda: connect(first=request, receive_buffer=16384) for _ in range(80)]
        with Flood(opens, reads_once=True) as flood:
            self.assert_owner_served("the reader's stalled downloads",
                                     lambda: len(flood.stopped_reading) >= 16 and flood.answers["HTTP/1.1 429"] >= 64)
            held = {first for _, first in flood.stopped_reading}
        self.assertEqual(flood.failures, [])
        self.assertEqual(held, {b"HTTP/1.1 200", b"HTTP/1.1 429"})
        self.assertEqual(sum(1 for _, first in flood.stopped_reading if first == b"HTTP/1.1 200"), 16)

    def start_sessions(self, count):
        sessions = [self.agent.start_tool()["sessionId"] for _ in range(count)]
        for sid in sessions:
            self.addCleanup(self.agent.call, "POST", f"{SESSIONS_PATH}/{sid}/stop", "tvdt_owner",
                            {"end": True})
            self.agent.wait_for_output(sid, "ready ")
        return sessions

    def test_6_the_readers_attachments_and_silent_upgrades(self):
        sessions = self.start_sessions(6)
        for send_attach in (True, False):
            with AttachFlood(sessions, 80, send_attach) as flood:
                name = "the reader's attachments" if send_attach else "the reader's silent upgrades"
                self.assert_owner_served(name, lambda: flood.upgraded >= 16 and flood.answers[429] >= 64)
                self.assertLessEqual(flood.upgraded, 16)
            self.assertEqual(flood.failures, [])
            self.assertEqual(set(flood.answers), {429})
            wait_for(lambda: self.port_connections() == 0, 30, "the flood's connections to go")

    def test_7_the_owner_and_the_reader_lose_nothing_while_another_floods(self):
        data = os.urandom(4 * 1024 * 1024)
        small = os.path.join(self.agent.home, "small.bin")
        with open(small, "wb") as f:
            f.write(data)
        want = hashlib.sha256(data).hexdigest()
        sessions = self.start_sessions(2)

        def download(credential):
            sock = connect(first=self.download_request(credential, small))
            sock.settimeout(60)
            status, body = read_answer(sock)
            return status, hashlib.sha256(body).hexdigest()

        async def attach(session_id):
            ws = await websockets.connect(f"ws://127.0.0.1:{HOST_PORT}/agent/attach",
                                          extra_headers={"x-telvoro-account": "tvdt_owner"},
                                          open_timeout=20)
            await ws.send(json.dumps({"type": "attach", "sessionId": session_id}))
            return ws, json.loads(await asyncio.wait_for(ws.recv(), 20))

        async def hold_attach():
            # Sixteen of the owner's attachments, eight to each session.
            attached = await asyncio.gather(*(attach(sessions[i % 2]) for i in range(16)))
            try:
                with concurrent.futures.ThreadPoolExecutor(56) as pool:
                    owners = pool.map(download, ["tvdt_owner"] * 40)
                    readers = pool.map(download, [READER] * 16)
                    got = await asyncio.get_running_loop().run_in_executor(
                        None, lambda: (list(owners), list(readers)))
                return [frame.get("type") for _, frame in attached], got, [ws.open for ws, _ in attached]
            finally:
                for ws, _ in attached:
                    await ws.close()

        def work():
            frames, (owners, readers), still_open = asyncio.run(hold_attach())
            self.assertEqual(frames, ["attached"] * 16)
            self.assertEqual(owners, [(200, want)] * 40)
            self.assertEqual(readers, [(200, want)] * 16)
            self.assertEqual(still_open, [True] * 16)

        opens = [lambda: connect() for _ in range(80)]
        with Flood(opens) as flood:
            self.assert_owner_served("the owner's 16 attachments and 40 downloads, the reader's 16", lambda: flood.opened >= 80,
                                     during=work)
        self.assertEqual(flood.failures, [])


def ask_sessions(host="127.0.0.1", source=None):
    """The owner's session list; (status, seconds taken)."""
    started = time.monotonic()
    conn = http.client.HTTPConnection(host, HOST_PORT, timeout=30,
                                      source_address=(source, 0) if source else None)
    try:
        if OWNER_HEAD_DELAY:
            conn.connect()
            time.sleep(OWNER_HEAD_DELAY)
        conn.request("GET", SESSIONS_PATH, headers={"x-telvoro-account": "tvdt_owner"})
        answer = conn.getresponse()
        answer.read()
        status = answer.status
    except OSError as e:
        status = repr(e)
    finally:
        conn.close()
    return status, time.monotonic() - started


if __name__ == "__main__":
    unittest.main()
