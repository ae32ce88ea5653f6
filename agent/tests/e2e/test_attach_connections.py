"""What attaches on "/agent/attach" leave behind on the running agent: every
attach that ends at once (an unknown session, a holder that has no room for
another client) gives back its descriptors and its connection slot, so a
flood of them from a read-only caller neither exhausts the agent's
descriptors nor leaves port 1177 refusing connections, from loopback and from
a local-network address alike. Members' watchers hold a share of a held
session's holder and are served beyond it from the agent's record, so the
owner's own attach still reaches the holder beside them, and another member
is answered at once while members' messages stay unfinished.

The test runs in a network namespace of its own: port 1177 is its own there,
and a local-network address can be put on its loopback interface.
"""

import asyncio
import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

import websockets

from agent_harness import HOST_PORT, wait_for
from test_session_routes import SessionStack

PRIVATE_NET_FLAG = "TELVORO_E2E_PRIVATE_NET"
# The agent is reached on one of these and called from the other, so the
# caller is counted under its own address (not as the host talking to itself).
AGENT_ADDRESS = "10.231.0.8"
LAN_CALLER = "10.231.0.7"

WATCHER = "tvdt_watcher"  # the stack's read-only caller
# The holder places members' attachments of one session may hold.
MEMBER_PLACES = 8


def in_private_network():
    """Runs this file again in a network namespace of its own; its exit code."""
    unshare, ip = shutil.which("unshare"), shutil.which("ip")
    if not unshare or not ip:
        return None
    setup = (f"{ip} link set lo up && {ip} addr add {AGENT_ADDRESS}/32 dev lo && "
             f"{ip} addr add {LAN_CALLER}/32 dev lo")
    command = [unshare, "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    probe = subprocess.run(command + ["--", "/bin/sh", "-c", setup], capture_output=True,
                           timeout=30)
    if probe.returncode != 0:
        return None
    return subprocess.run(command + ["--", "/bin/sh", "-c", setup + ' && exec "$@"', "sh",
                                     sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                          env={**os.environ, PRIVATE_NET_FLAG: "1"}, timeout=280).returncode


async def attach_once(session_id, host="127.0.0.1", source=None, credential=WATCHER):
    """One attach to `session_id`; the first frame the agent answers, after
    which the socket must close."""
    extra = {"local_addr": (source, 0)} if source else {}
    async with websockets.connect(f"ws://{host}:{HOST_PORT}/agent/attach",
                                  extra_headers={"x-telvoro-account": credential},
                                  open_timeout=10, close_timeout=5, **extra) as ws:
        await ws.send(json.dumps({"type": "attach", "sessionId": session_id}))
        frame = json.loads(await asyncio.wait_for(ws.recv(), 10))
        try:
            await asyncio.wait_for(ws.recv(), 10)
            raise AssertionError("the attachment stayed open")
        except websockets.ConnectionClosed:
            pass
        return frame


async def attach_and_keep(session_id, credential, host="127.0.0.1", source=None):
    """An attach that stays open; the WebSocket and the agent's first frame."""
    extra = {"local_addr": (source, 0)} if source else {}
    ws = await websockets.connect(f"ws://{host}:{HOST_PORT}/agent/attach",
                                  extra_headers={"x-telvoro-account": credential},
                                  open_timeout=10, close_timeout=5, **extra)
    await ws.send(json.dumps({"type": "attach", "sessionId": session_id}))
    return ws, json.loads(await asyncio.wait_for(ws.recv(), 10))


async def output_until(ws, text):
    """Reads output frames until one holds `text`."""
    while True:
        frame = json.loads(await ws.recv())
        if frame.get("type") == "output" and text in frame.get("data", ""):
            return


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


def client_frame(payload, opcode=0x1, fin=True):
    """A masked frame of at most 125 bytes, FIN clear for one a continuation follows."""
    mask = os.urandom(4)
    return (bytes([(0x80 if fin else 0) | opcode, 0x80 | len(payload)]) + mask +
            bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def begin_unfinished_message(credential):
    """An attach socket whose message is begun and sent on in one-byte frames,
    64 000 of them, never the last; returned once the agent has read them all
    (it answered the ping sent behind them)."""
    s = socket.create_connection(("127.0.0.1", HOST_PORT), timeout=20)
    try:
        return unfinished_on(s, credential)
    except BaseException:
        s.close()
        raise


def unfinished_on(s, credential):
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /agent/attach HTTP/1.1\r\nHost: 127.0.0.1:{HOST_PORT}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"x-telvoro-account: {credential}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        byte = s.recv(1)
        assert byte, "closed before the upgrade's answer"
        head += byte
    assert head.split()[1] == b"101", head
    s.sendall(client_frame(b'{"type":"attach","sessionId":"', fin=False) +
              client_frame(b"x", opcode=0x0, fin=False) * 64000 + client_frame(b"read", opcode=0x9))
    while True:
        frame = s.recv(2)
        assert len(frame) == 2, "closed before the pong"
        payload = s.recv(frame[1] & 0x7F) if frame[1] & 0x7F else b""
        if frame[0] & 0x0F == 0xA and payload == b"read":
            return s


class AttachConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get(PRIVATE_NET_FLAG):
            raise unittest.SkipTest("runs in a network namespace of its own")
        cls.agent = SessionStack("telvoro-e2e-attach-connections-")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.agent.stack.agent.pid}/fd"))

    def assert_descriptors_come_back(self, before, what):
        try:
            wait_for(lambda: self.descriptors() <= before, 10, what)
        except AssertionError:
            self.fail(f"{what}: {self.descriptors()} descriptors open, {before} before")

    def ask_detect(self, host="127.0.0.1", source=None):
        conn = http.client.HTTPConnection(host, HOST_PORT, timeout=10,
                                          source_address=(source, 0) if source else None)
        try:
            conn.request("GET", "/agent/cli/detect", headers={"x-telvoro-account": "tvdt_owner"})
            return conn.getresponse().status
        finally:
            conn.close()

    def test_attaches_to_unknown_sessions_give_their_descriptors_back(self):
        no_session = {"type": "error", "code": "AGENT-NO-SESSION", "message": "no session with that id"}
        # Once first, for what the agent sets up only once.
        self.assertEqual(run(attach_once("no-such-session")), no_session)
        before = self.descriptors()

        async def attempts():
            for _ in range(20):
                self.assertEqual(await attach_once("no-such-session"), no_session)

        run(attempts())
        self.assert_descriptors_come_back(before, "20 attaches to an unknown session")

    def start_session(self):
        sid = self.agent.start_tool()["sessionId"]
        self.addCleanup(self.agent.call, "POST", f"/agent/devices/local/sessions/{sid}/stop",
                        "tvdt_owner", {"end": True})
        self.agent.wait_for_output(sid, "ready ")
        return sid

    def test_attaches_a_full_holder_refuses_give_their_descriptors_back(self):
        sid = self.start_session()
        # Once first, for what the agent sets up with its first attachment.
        run(attach_once("no-such-session"))
        before = self.descriptors()

        async def fill_then_flood():
            attached = []
            try:
                # Members' watchers past their share, then the owner's own
                # attachments until the holder has no room (the agent's own
                # mirror is one of its clients).
                for _ in range(MEMBER_PLACES + 2):
                    ws, frame = await attach_and_keep(sid, WATCHER)
                    attached.append(ws)
                    self.assertEqual(frame["type"], "attached")
                while True:
                    ws, frame = await attach_and_keep(sid, "tvdt_owner")
                    attached.append(ws)
                    if frame.get("type") == "error":
                        self.assertEqual(frame["code"], "AGENT-TOO-MANY")
                        break
                    self.assertEqual(frame["type"], "attached")
                    self.assertLess(len(attached), MEMBER_PLACES + 2 + 16)
                for _ in range(20):
                    refused = await attach_once(sid, credential="tvdt_owner")
                    self.assertEqual(refused, {"type": "error", "code": "AGENT-TOO-MANY",
                                               "message": "too many clients on this session"})
            finally:
                for ws in attached:
                    await ws.close()

        run(fill_then_flood())
        self.assert_descriptors_come_back(before, "20 attaches the holder refused")

    def test_the_owner_reaches_its_session_beside_a_members_watchers(self):
        sid = self.start_session()

        async def watchers_then_owner():
            attached = []
            try:
                watchers = []
                for _ in range(15):
                    ws, frame = await attach_and_keep(sid, WATCHER)
                    attached.append(ws)
                    watchers.append((ws, frame))
                frames = [frame for _, frame in watchers]
                self.assertEqual([(f["type"], f.get("readOnly")) for f in frames], [("attached", True)] * 15)
                # The holder's own answers name its hid; beyond their share the
                # members are served from the agent's record of the session.
                self.assertEqual(sum("hid" in f for f in frames), MEMBER_PLACES)
                self.assertTrue(all(f["state"] == "running" for f in frames))
                # The owner, from loopback and from the LAN, each staying attached.
                owners = []
                for host, source in (("127.0.0.1", None), (AGENT_ADDRESS, LAN_CALLER)):
                    ws, frame = await attach_and_keep(sid, "tvdt_owner", host, source)
                    attached.append(ws)
                    owners.append(ws)
                    self.assertEqual((frame["type"], frame.get("role")), ("attached", "app"), (host, frame))
                # What the owner types reaches the tool, and every watcher sees its answer.
                await owners[1].send(json.dumps({"type": "input", "data": "from the owner\r"}))
                for ws, _ in watchers:
                    await asyncio.wait_for(output_until(ws, "echo: from the owner"), 20)
            finally:
                for ws in attached:
                    await ws.close()

        run(watchers_then_owner())

    def test_a_member_is_answered_while_others_messages_stay_unfinished(self):
        fillers = []
        try:
            for _ in range(6):
                fillers.append(begin_unfinished_message(WATCHER))
            began = time.monotonic()
            frame = run(attach_once("no-such-session", credential="tvdt_member"))
            self.assertEqual(frame["code"], "AGENT-NO-SESSION")
            self.assertLess(time.monotonic() - began, 2)
            began = time.monotonic()
            status, _ = self.agent.call("GET", "/agent/devices/local/sessions", "tvdt_member")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - began, 10)
            self.assertEqual(self.ask_detect(), 200)
        finally:
            for s in fillers:
                s.close()

    def test_the_port_serves_right_after_a_flood_from_loopback_and_the_lan(self):
        async def flood(count, host, source=None):
            for _ in range(count):
                frame = await attach_once("no-such-session", host, source)
                self.assertEqual(frame["code"], "AGENT-NO-SESSION")

        # More than the host holds at once from loopback, more than one address may hold from the LAN.
        run(flood(80, "127.0.0.1"))
        self.assertEqual(self.ask_detect(), 200)
        self.assertEqual(self.ask_detect(AGENT_ADDRESS, LAN_CALLER), 200)
        run(flood(20, AGENT_ADDRESS, LAN_CALLER))
        self.assertEqual(self.ask_detect(AGENT_ADDRESS, LAN_CALLER), 200)
        self.assertEqual(self.ask_detect(), 200)
        self.assertNotIn("refusing connections", self.agent.stack.log_text())


if __name__ == "__main__":
    if not os.environ.get(PRIVATE_NET_FLAG):
        code = in_private_network()
        if code is not None:
            sys.exit(code)
    unittest.main()
