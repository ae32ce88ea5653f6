"""Port 1177 stays open to its owner while one party fills it: silent and
dripping connections from loopback, silent ones from four local-network
addresses, stalled downloads and idle attachments, each reopened the moment
the agent closes it. Through every flood the owner's session list is asked
every half second, from loopback and from a local-network address, and each
answer must come within 5 s.

The harness runs this in a network namespace of its own; the local-network
addresses are put on its loopback interface.
"""

import asyncio
import http.client
import json
import os
import selectors
import socket
import threading
import time
import unittest

import websockets

from agent_harness import HOST_PORT, add_local_addresses, wait_for
import test_session_routes
from test_session_routes import SessionStack

AGENT_ADDRESS = "10.77.0.1"
OWNER_LAN = "10.77.0.9"
FLOOD_LAN = ["10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"]
FLOOD_SECONDS = 14
ANSWER_LIMIT = 5.0
SESSIONS_PATH = "/agent/devices/local/sessions"
DRIP_HEAD = b"GET /agent/devices/local/sessions HTTP/1.1\r\nX-Slow: " + b"x" * 200


class Flood:
    """Keeps connections open from one thread, each opened by `open_one`, and
    reopens each one the agent closes at once. Dripping ones get one more
    byte of an endless head every 3 s; `reads_once` ones read their first
    bytes and then nothing more."""

    def __init__(self, opens, drip=False, reads_once=False):
        self.opens = opens  # one opener per connection
        self.drip = drip
        self.reads_once = reads_once
        self.stopping = threading.Event()
        self.opened = 0
        self.reopened = 0
        self.stopped_reading = []  # (socket, its first bytes), kept open
        self.failures = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(30)

    def _open(self, selector, index):
        try:
            sock = self.opens[index]()
        except OSError as e:
            self.failures.append(repr(e))
            return
        sock.setblocking(False)
        self.opened += 1
        selector.register(sock, selectors.EVENT_READ, {"index": index, "sent": 0})

    def _run(self):
        selector = selectors.DefaultSelector()
        for index in range(len(self.opens)):
            self._open(selector, index)
        next_drip = time.monotonic() + 3
        while not self.stopping.is_set():
            for key, _ in selector.select(0.2):
                sock, state = key.fileobj, key.data
                try:
                    data = sock.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data and self.reads_once:
                    selector.unregister(sock)  # stops reading; the socket stays open
                    self.stopped_reading.append((sock, data[:12]))
                    continue
                if data:
                    continue
                selector.unregister(sock)
                sock.close()
                self.reopened += 1
                self._open(selector, state["index"])
            if self.drip and time.monotonic() >= next_drip:
                next_drip += 3
                for key in list(selector.get_map().values()):
                    state = key.data
                    if state["sent"] < len(DRIP_HEAD):
                        try:
                            key.fileobj.send(DRIP_HEAD[state["sent"]:state["sent"] + 1])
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


def ask_sessions(host="127.0.0.1", source=None):
    """The owner's session list; (status, seconds taken)."""
    started = time.monotonic()
    conn = http.client.HTTPConnection(host, HOST_PORT, timeout=30,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request("GET", SESSIONS_PATH, headers={"x-telvoro-account": "tvdt_owner"})
        answer = conn.getresponse()
        answer.read()
        status = answer.status
    except OSError as e:
        status = repr(e)
    finally:
        conn.close()
    return status, time.monotonic() - started


class AttachFlood:
    """Attachments of the read-only caller that answer pings and send nothing
    after their attach; one closed by the agent is opened again."""

    def __init__(self, session_ids, count):
        self.targets = [session_ids[i % len(session_ids)] for i in range(count)]
        self.attached = 0
        self.failures = []
        self.loop = asyncio.new_event_loop()
        self.stopping = None
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),),
                                       daemon=True)

    async def _hold(self, session_id):
        while not self.stopping.is_set():
            try:
                async with websockets.connect(f"ws://127.0.0.1:{HOST_PORT}/agent/attach",
                                              extra_headers={"x-telvoro-account": "tvdt_watcher"},
                                              open_timeout=20, close_timeout=2) as ws:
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
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
                self.failures.append(repr(e))
            if not self.stopping.is_set():
                await asyncio.sleep(1)

    async def _run(self):
        self.stopping = asyncio.Event()
        await asyncio.gather(*(self._hold(sid) for sid in self.targets))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.loop.call_soon_threadsafe(lambda: self.stopping and self.stopping.set())
        self.thread.join(30)


class PortFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        add_local_addresses([AGENT_ADDRESS, OWNER_LAN, *FLOOD_LAN])
        # The stand-in answers every credential alike: each caller's answer is
        # kept by the agent for the whole test.
        for answer in test_session_routes.CALLERS.values():
            answer["ttl"] = 300
        cls.agent = SessionStack("telvoro-e2e-port-flood-")
        cls.figures = []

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

    def port_full(self, flood):
        """Every connection of the flood is open and held by the agent."""
        count = len(flood.opens)
        return flood.opened >= count and self.port_connections() >= count

    def assert_owner_served(self, name, flood_ready):
        """Asks every half second, alternately from loopback and the LAN,
        while the flood lasts; every answer within the limit."""
        wait_for(flood_ready, 30, f"the {name} flood to fill the port")
        asked, slowest, late = 0, 0.0, []
        end = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < end:
            source = (AGENT_ADDRESS, OWNER_LAN) if asked % 2 else ("127.0.0.1", None)
            status, took = ask_sessions(*source)
            asked += 1
            slowest = max(slowest, took)
            if status != 200 or took > ANSWER_LIMIT:
                late.append((source[0], status, round(took, 2)))
            time.sleep(max(0.0, 0.5 - took))
        self.figures.append(f"port flood {name}: {asked - len(late)}/{asked} answered within "
                            f"{ANSWER_LIMIT:.0f} s, slowest {slowest:.2f} s")
        self.assertEqual(late, [], f"{name}: late or refused answers\n{self.agent.stack.log_tail()}")

    def test_1_silent_and_dripping_connections_from_loopback(self):
        opens = [lambda: connect() for _ in range(48)]
        opens += [lambda: connect(first=DRIP_HEAD[:1]) for _ in range(16)]
        with Flood(opens, drip=True) as flood:
            self.assert_owner_served("loopback silent and dripping", lambda: self.port_full(flood))
        self.assertEqual(flood.failures, [])

    def test_2_silent_connections_from_four_lan_addresses(self):
        opens = [lambda a=address: connect(AGENT_ADDRESS, a) for address in FLOOD_LAN for _ in range(16)]
        with Flood(opens) as flood:
            self.assert_owner_served("four LAN addresses", lambda: self.port_full(flood))
        self.assertEqual(flood.failures, [])

    def test_3_downloads_that_stop_reading(self):
        big = os.path.join(self.agent.home, "big.bin")
        with open(big, "wb") as f:
            f.truncate(32 * 1024 * 1024)
        request = (f"GET /files/v1/content?path={big} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "x-telvoro-account: tvdt_watcher\r\n\r\n").encode()
        opens = [lambda: connect(first=request, receive_buffer=16384) for _ in range(64)]
        with Flood(opens, reads_once=True) as flood:
            self.assert_owner_served("stalled downloads", lambda: self.port_full(flood))
            self.assertEqual({first for _, first in flood.stopped_reading}, {b"HTTP/1.1 200"})
        self.assertEqual(flood.failures, [])

    def test_4_idle_attachments(self):
        sessions = [self.agent.start_tool()["sessionId"] for _ in range(5)]
        for sid in sessions:
            self.addCleanup(self.agent.call, "POST", f"{SESSIONS_PATH}/{sid}/stop", "tvdt_owner",
                            {"end": True})
            self.agent.wait_for_output(sid, "ready ")
        with AttachFlood(sessions, 64) as flood:
            self.assert_owner_served("idle attachments",
                                     lambda: flood.attached >= 64 and self.port_connections() >= 64)
        self.assertEqual(flood.failures, [])


if __name__ == "__main__":
    unittest.main()
