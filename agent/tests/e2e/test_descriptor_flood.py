"""Port 1177 under a flood of bad heads from 40 local-network addresses, 19
connections a second each, every one reading its 400 and keeping its socket
open without a FIN, with the agent under the soft limit of 1 024 descriptors
that a service usually gets. The owner's session list is asked every half
second, alternately from loopback and from a local-network address, during
the flood and right after it; each answer must come within 5 s on its first
try. The agent's descriptors are counted from /proc all along, and the owner's
upload part answered 409 from its head while its 8 MiB body still goes out at
2 MiB/s must still read the 409 with its size. TELVORO_FLOOD_SECONDS
lengthens the flood.

The harness runs this in a network namespace of its own; the local-network
addresses are put on its loopback interface.
"""

import collections
import errno
import http.client
import json
import os
import resource
import selectors
import socket
import time
import unittest
import urllib.parse

from agent_harness import (Background, FloodClass, HOST_PORT, OwnerAsks, add_local_addresses, open_from,
                           raise_own_descriptor_limit, read_to_end, recv_ready, wait_for)
from test_session_routes import SessionStack

AGENT_ADDRESS = "10.79.0.1"
OWNER_LAN = "10.79.0.9"
FLOOD_LAN = [f"10.79.16.{1 + i}" for i in range(40)]
PER_ADDRESS_RATE = 19  # connections a second from each address: under its bucket's refill
HOLD_FOR = 3.0  # how long the flooder keeps each answered socket open
FLOOD_SECONDS = float(os.environ.get("TELVORO_FLOOD_SECONDS", "12"))
ANSWER_LIMIT = 5.0
AGENT_NOFILE = 1024
SESSIONS_PATH = "/agent/devices/local/sessions"
BAD_HEAD = b"NOT A REQUEST\r\n\r\n"


class BadHeadFlood(Background):
    """Opens connections from every address at its rate, sends a bad head,
    reads the answer and then holds the socket open, unclosed, for HOLD_FOR s."""

    def __init__(self, sources, rate):
        super().__init__()
        self.sources = sources
        self.every = 1.0 / (rate * len(sources))
        self.opened = 0
        self.answers = collections.Counter()
        self.failures = collections.Counter()

    def _open(self, selector, source):
        sock = open_from(source, AGENT_ADDRESS, self.failures)
        if sock is None:
            return
        self.opened += 1
        selector.register(sock, selectors.EVENT_WRITE, {"sent": False, "answer": b""})

    def _step(self, selector, key, held):
        sock, state = key.fileobj, key.data
        if not state["sent"]:
            try:
                sock.send(BAD_HEAD)
                state["sent"] = True
                selector.modify(sock, selectors.EVENT_READ, state)
            except OSError as e:
                self.failures[errno.errorcode.get(e.errno, str(e.errno))] += 1
                selector.unregister(sock)
                sock.close()
            return
        data = recv_ready(sock, 4096)
        if data is None:
            return
        state["answer"] += data
        if data and b"\r\n" not in state["answer"]:
            return
        self.answers[state["answer"][:12].decode("latin-1") or "closed unanswered"] += 1
        # Read, and kept open: no FIN from this side until later.
        selector.unregister(sock)
        held.append((time.monotonic() + HOLD_FOR, sock))

    def _run(self):
        selector = selectors.DefaultSelector()
        held = collections.deque()
        next_open, turn = time.monotonic(), 0
        while not self.stopping.is_set():
            for key, _ in selector.select(0.005):
                self._step(selector, key, held)
            now = time.monotonic()
            while next_open <= now:
                self._open(selector, self.sources[turn % len(self.sources)])
                turn += 1
                next_open += self.every
            while held and held[0][0] <= now:
                held.popleft()[1].close()
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()
        for _, sock in held:
            sock.close()


class DescriptorSampler(Background):
    """The highest count of the process's descriptors, read from /proc every 10 ms."""

    def __init__(self, pid):
        super().__init__()
        self.path = f"/proc/{pid}/fd"
        self.most = 0

    def _run(self):
        while not self.stopping.wait(0.01):
            try:
                self.most = max(self.most, len(os.listdir(self.path)))
            except OSError:
                pass


def ask_sessions(host="127.0.0.1", source=None):
    """The owner's session list on a fresh connection; (status, seconds taken)."""
    started = time.monotonic()
    try:
        sock = socket.create_connection((host, HOST_PORT), timeout=30,
                                        source_address=(source, 0) if source else None)
    except OSError as e:
        return repr(e), time.monotonic() - started
    with sock:
        try:
            sock.sendall(f"GET {SESSIONS_PATH} HTTP/1.1\r\nx-telvoro-account: tvdt_owner\r\n\r\n".encode())
            answer = read_to_end(sock)
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else repr(answer[:40])
        except OSError as e:
            status = repr(e)
    return status, time.monotonic() - started


def upload_early_answer(target, offset, body_size, rate):
    """An upload part whose body goes out at `rate` bytes a second while its
    answer is read as it comes, as a client does that sends and reads at once;
    sending stops when the peer stops taking it. The answer's bytes."""
    query = urllib.parse.urlencode({"path": target, "offset": str(offset)}, quote_via=urllib.parse.quote)
    head = (f"PUT /files/v1/content?{query} HTTP/1.1\r\nx-telvoro-account: tvdt_owner\r\n"
            f"Content-Length: {body_size}\r\n\r\n").encode()
    sock = socket.create_connection(("127.0.0.1", HOST_PORT), timeout=30)
    with sock:
        sock.sendall(head)
        sock.setblocking(False)
        selector = selectors.DefaultSelector()
        selector.register(sock, selectors.EVENT_READ)
        chunk = b"u" * 16384
        started, sent, answer, sending = time.monotonic(), 0, b"", True
        deadline = started + 30
        while time.monotonic() < deadline:
            if sending and sent < body_size and sent <= (time.monotonic() - started) * rate:
                try:
                    sent += sock.send(chunk[:body_size - sent])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    sending = False
            for _ in selector.select(0.002):
                data = recv_ready(sock)
                if data is None:
                    continue
                if not data:
                    selector.close()
                    return answer
                answer += data
        selector.close()
        return answer


def put_part(target, data):
    """One whole upload part from the owner; (status, the answer as JSON)."""
    query = urllib.parse.urlencode({"path": target, "offset": "0"}, quote_via=urllib.parse.quote)
    connection = http.client.HTTPConnection("127.0.0.1", HOST_PORT, timeout=30)
    try:
        connection.request("PUT", f"/files/v1/content?{query}", body=data,
                           headers={"x-telvoro-account": "tvdt_owner"})
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    finally:
        connection.close()


def answer_json(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), json.loads(body)


class DescriptorFlood(FloodClass, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_own_descriptor_limit(16384)
        add_local_addresses([AGENT_ADDRESS, OWNER_LAN, *FLOOD_LAN])
        cls.agent = SessionStack("telvoro-e2e-descriptor-flood-")
        pid = cls.agent.stack.agent.pid
        _, agent_hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (AGENT_NOFILE, agent_hard))
        cls.figures = []

    def test_a_bad_head_flood_keeps_the_agent_well_inside_its_descriptor_limit(self):
        folder = os.path.join(self.agent.home, "uploads")
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, "part.bin")
        split = 1024 * 1024
        status, answer = put_part(target, b"p" * split)
        self.assertEqual((status, answer), (200, {"size": split}))
        quiet = self.agent_descriptors()

        with DescriptorSampler(self.agent.stack.agent.pid) as sampler, \
                BadHeadFlood(FLOOD_LAN, PER_ADDRESS_RATE) as flood:
            wait_for(lambda: flood.answers["HTTP/1.1 400"] >= 1000, 60, "the flood's first answers")
            owner = OwnerAsks(ask_sessions, (AGENT_ADDRESS, OWNER_LAN), ANSWER_LIMIT)
            uploads = []
            end = time.monotonic() + FLOOD_SECONDS
            while time.monotonic() < end:
                owner.once()
                if len(uploads) < 2:
                    # The owner's answer from the head, its body still on the way.
                    uploads.append(upload_early_answer(target, 0, 8 * 1024 * 1024, 2 * 1024 * 1024))
            opened = flood.opened
        most_fds = sampler.most
        name = f"bad heads from {len(FLOOD_LAN)} addresses at {PER_ADDRESS_RATE}/s each"
        self.figures.append(f"{name}: {opened} opened, {dict(flood.answers)}; owner {owner.answered()}, "
                            f"slowest {owner.slowest:.2f} s; agent descriptors {quiet} quiet, at most {most_fds}")
        self.assertEqual(owner.late, [], f"late or refused answers\n{self.agent.stack.log_tail()}")
        for answer in uploads:
            status, body = answer_json(answer)
            self.assertEqual((status, body.get("error"), body.get("size")), (409, "offset", split), answer)
        # Well inside the limit, however fast the flood comes.
        self.assertLess(most_fds, AGENT_NOFILE // 2)
        self.assertFalse({k: v for k, v in flood.failures.items() if k != "EADDRNOTAVAIL"}, flood.failures)

        for source in (("127.0.0.1", None), (AGENT_ADDRESS, OWNER_LAN)):
            status, took = ask_sessions(*source)
            self.figures.append(f"{name}: right after, from {source[0]}: {status} in {took:.2f} s")
            self.assertEqual(status, 200)
            self.assertLessEqual(took, ANSWER_LIMIT)
        self.assertNotIn("Too many open files", self.agent.stack.log_text())


if __name__ == "__main__":
    unittest.main()
