"""The WebSocket attach of "/agent/attach" on the running agent, driven by an
independent client (Python websockets): the first-frame rules, a live session
typed into, resized and watched, a read-only caller refused input, and a
finished session replayed from the agent's record. A slow watcher of a busy
tool, on a plain socket, gets its keep-alive ping ahead of the output that
waits for it."""

import asyncio
import base64
import json
import os
import socket
import time
import unittest

import websockets

from agent_harness import HOST_PORT, printing_holder, wait_for
from test_session_routes import SessionStack

URL = f"ws://127.0.0.1:{HOST_PORT}/agent/attach"


class Client:
    def __init__(self, ws):
        self.ws = ws

    async def send(self, frame):
        await self.ws.send(frame if isinstance(frame, str) else json.dumps(frame))

    async def frame(self, limit=10):
        return json.loads(await asyncio.wait_for(self.ws.recv(), limit))

    async def frames_until(self, predicate, limit=10):
        """Frames up to and with the first that `predicate` accepts."""
        seen = []
        loop = asyncio.get_running_loop()
        deadline = loop.time() + limit
        while True:
            frame = await self.frame(max(deadline - loop.time(), 0.01))
            seen.append(frame)
            if predicate(frame):
                return seen

    async def output_until(self, text, limit=10):
        seen = await self.frames_until(lambda f: f.get("type") == "output" and text in f["data"], limit)
        return seen

    async def closed(self, limit=10):
        try:
            await asyncio.wait_for(self.ws.recv(), limit)
        except websockets.ConnectionClosed:
            return True
        return False


async def connect(credential="tvdt_owner"):
    ws = await websockets.connect(URL, extra_headers={"x-telvoro-account": credential},
                                  open_timeout=10, close_timeout=2)
    return Client(ws)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def masked(opcode, payload):
    mask = os.urandom(4)
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class PacedWatcher:
    """An attach on a plain socket that reads at most `rate` bytes a second
    and sends nothing after its attach frame."""

    def __init__(self, session_id, rate):
        self.rate = rate
        self.sock = socket.create_connection(("127.0.0.1", HOST_PORT), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /agent/attach HTTP/1.1\r\nHost: 127.0.0.1:{HOST_PORT}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\nx-telvoro-account: tvdt_owner\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:  # a byte at a time: nothing after the head is taken
            byte = self.sock.recv(1)
            assert byte, "closed before the upgrade"
            head += byte
        assert b" 101 " in head.split(b"\r\n")[0], head
        self.sock.sendall(masked(1, json.dumps({"type": "attach", "sessionId": session_id}).encode()))
        self.start = time.monotonic()
        self.taken = 0
        self.buffer = bytearray()

    def close(self):
        self.sock.close()

    def frames(self):
        while len(self.buffer) >= 2:
            length, header = self.buffer[1] & 0x7F, 2
            if length >= 126:
                header = 4 if length == 126 else 10
                if len(self.buffer) < header:
                    return
                length = int.from_bytes(self.buffer[2:header], "big")
            if len(self.buffer) < header + length:
                return
            opcode = self.buffer[0] & 0x0F
            del self.buffer[:header + length]
            yield opcode

    def seconds_to_ping(self, limit):
        """Reads at its pace until a ping: seconds since the attach, or None
        when the socket closed first or `limit` passed."""
        while time.monotonic() - self.start < limit:
            allowed = int(self.rate * (time.monotonic() - self.start)) - self.taken
            if allowed <= 0:
                time.sleep(min(0.05, -allowed / self.rate + 0.001))
                continue
            piece = self.sock.recv(min(allowed, 16384))
            if not piece:
                return None
            self.taken += len(piece)
            self.buffer += piece
            for opcode in self.frames():
                if opcode == 9:
                    return time.monotonic() - self.start
                if opcode == 8:
                    return None
        return None


class Attach(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = SessionStack("telvoro-e2e-attach-")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def running_session(self, credential="tvdt_owner"):
        sid = self.agent.start_tool(credential)["sessionId"]
        self.addCleanup(self.agent.call, "POST", f"/agent/devices/local/sessions/{sid}/stop",
                        "tvdt_owner", {"end": True})
        self.agent.wait_for_output(sid, "ready ")
        return sid

    def printing_holder(self):
        """A held session whose tool prints without pause; ended when the test ends."""
        return printing_holder(self, self.agent.home, self.agent.stack.env())

    def test_a_slow_watcher_of_a_busy_tool_gets_its_ping_ahead_of_the_output_waiting_for_it(self):
        # At 64 KiB a second, the megabytes the agent holds for it would keep a
        # ping behind them well over a minute; the first is due 30 s after the attach.
        watcher = PacedWatcher(self.printing_holder(), 65536)
        self.addCleanup(watcher.close)
        arrived = watcher.seconds_to_ping(75)
        self.assertIsNotNone(arrived, "no ping within 75 s, or closed")
        self.assertLess(arrived, 60, "the ping waited behind the output")

    def test_the_first_frame_must_be_an_attach_to_a_known_session(self):
        async def first(frame):
            client = await connect()
            await client.send(frame)
            answer = await client.frame()
            return answer, await client.closed()

        cases = [
            ({"type": "input", "data": "x"}, "AGENT-BAD-REQUEST", "attach first"),
            ("not json", "AGENT-BAD-REQUEST", "frames are JSON objects"),
            ("[1, 2]", "AGENT-BAD-REQUEST", "frames are JSON objects"),
            ({"type": "attach", "sessionId": "no-such-session"}, "AGENT-NO-SESSION", "no session with that id"),
        ]
        for frame, code, message in cases:
            with self.subTest(frame=frame):
                answer, closed = run(first(frame))
                self.assertEqual(answer, {"type": "error", "code": code, "message": message})
                self.assertTrue(closed)

    def test_a_live_session_is_typed_into_resized_and_left_open_after_errors(self):
        sid = self.running_session()

        async def drive():
            client = await connect()
            await client.send({"type": "attach", "sessionId": sid, "since": 0, "cols": "100", "rows": 30.7})
            attached = await client.frame()
            self.assertEqual(attached["type"], "attached")
            self.assertEqual(attached["sessionId"], sid)
            self.assertNotIn("readOnly", attached)
            await client.output_until("ready ")
            await client.send({"type": "input", "data": "over the socket\r"})
            await client.output_until("echo: over the socket")
            await client.send({"type": "resize", "cols": 90, "rows": 20})
            seen = await client.output_until("size 90x20")
            self.assertFalse([f for f in seen if f.get("type") == "size"], seen)
            # Not frames of this protocol: answered, and the attachment goes on.
            for frame, message in (({"type": "detach"}, 'unknown frame "detach"'),
                                   ({"type": "attach", "sessionId": sid}, "already attached")):
                await client.send(frame)
                error = await client.frames_until(lambda f: f.get("type") == "error")
                self.assertEqual(error[-1]["message"], message)
            await client.send({"type": "signal", "signal": "SIGINT"})
            await client.output_until("interrupted")
            await client.ws.close()

        run(drive())
        self.agent.stack.wait_for_log(f"agentic lumo: detached {sid[:14]}")
        self.assertIn(f"agentic lumo: attached {sid[:14]} (by ", self.agent.stack.log_text())

    def test_a_read_only_caller_watches_but_its_input_is_refused(self):
        sid = self.running_session()

        async def watch():
            watcher = await connect("tvdt_watcher")
            await watcher.send({"type": "attach", "sessionId": sid})
            attached = await watcher.frame()
            self.assertEqual((attached["type"], attached.get("readOnly")), ("attached", True))
            await watcher.send({"type": "resize", "cols": 50, "rows": 10})
            await watcher.send({"type": "input", "data": "sneaky\r"})
            error = await watcher.frames_until(lambda f: f.get("type") == "error")
            self.assertEqual(error[-1], {
                "type": "error", "code": "AGENT-READ-ONLY",
                "message": "Read-only on this shared device: you can watch this session, not type into it."})
            # Still attached: what the owner types reaches the watcher.
            status, _ = self.agent.call("POST", f"/agent/devices/local/sessions/{sid}/input",
                                        body={"data": "from the owner\r"})
            self.assertEqual(status, 200)
            seen = await watcher.output_until("echo: from the owner")
            self.assertFalse(any("sneaky" in f.get("data", "") for f in seen))
            self.assertFalse(any("50x10" in f.get("data", "") for f in seen))
            await watcher.ws.close()

        run(watch())
        self.assertNotIn("echo: sneaky", self.agent.output(sid)["data"])

    def test_a_member_watches_a_session_it_did_not_start(self):
        sid = self.running_session()

        async def member():
            client = await connect("tvdt_member")
            await client.send({"type": "attach", "sessionId": sid})
            attached = await client.frame()
            self.assertEqual(attached["type"], "attached")
            self.assertNotIn("readOnly", attached)
            await client.send({"type": "input", "data": "x"})
            error = await client.frames_until(lambda f: f.get("type") == "error")
            self.assertEqual(error[-1]["code"], "AGENT-READ-ONLY")
            self.assertTrue(error[-1]["message"].startswith("Only the member who started this session"))
            await client.ws.close()

        run(member())

    def test_a_finished_session_is_replayed_and_ends_with_its_exit(self):
        sid = self.agent.start_tool()["sessionId"]
        self.agent.wait_for_output(sid, "ready ")
        self.agent.call("POST", f"/agent/devices/local/sessions/{sid}/input", body={"data": "bye\r"})
        self.agent.wait_for_output(sid, "echo: bye")
        self.agent.call("POST", f"/agent/devices/local/sessions/{sid}/input", body={"data": "quit\r"})
        wait_for(lambda: self.agent.output(sid)["state"] == "exited", 10, what="the tool's exit")

        async def replay():
            client = await connect()
            await client.send({"type": "attach", "sessionId": sid, "since": 0})
            attached = await client.frame()
            self.assertEqual((attached["type"], attached["state"]), ("attached", "exited"))
            seen = await client.frames_until(lambda f: f.get("type") == "exit")
            self.assertEqual(seen[-1], {"type": "exit", "code": 0})
            replayed = "".join(f["data"] for f in seen if f["type"] == "output")
            self.assertIn("ready ", replayed)
            self.assertIn("echo: bye", replayed)
            # The record path decides on signals itself, and the socket stays open.
            await client.send({"type": "signal", "signal": "SIGTERM"})
            error = await client.frame()
            self.assertEqual(error["message"], "only SIGINT can be sent to a session")
            await client.ws.close()

        run(replay())


if __name__ == "__main__":
    unittest.main()
