"""Port 1177 stays open to its owner against floods larger than every place
the host has: thousands of idle connections from many local-network
addresses, each reopened the moment the agent ends it, queued in the kernel
ahead of the owner's, or opened by hundreds of addresses each at its
bucket's refill; and several read-only accounts filling their shares
with attachments and requests that drip their bodies. The owner's session
list is asked every half second, alternately from loopback and from a
local-network address, during each flood and right after it; each answer
must come within 5 s on its first try, whether its head comes at once, late,
in pieces over a second, or on one of an app's 4 connections opened at once.
TELVORO_FLOOD_SECONDS lengthens each flood; TELVORO_FLOOD_CONNECTIONS and
TELVORO_FLOOD_ADDRESSES set the size of the idle one.

The harness runs this in a network namespace of its own; the local-network
addresses are put on its loopback interface.
"""

import collections
import itertools
import os
import selectors
import socket
import time
import unittest

from agent_harness import (Background, FloodClass, HOST_PORT, OwnerAsks, add_local_addresses, open_from,
                           raise_own_descriptor_limit, read_to_end, recv_ready, wait_for)
import test_session_routes
from test_session_routes import SessionStack
from test_port_flood import ANSWER_LIMIT, AttachFlood, Flood, ask_sessions, body_head, connect

AGENT_ADDRESS = "10.78.0.1"
OWNER_LAN = "10.78.0.9"
FLOOD_ADDRESSES = int(os.environ.get("TELVORO_FLOOD_ADDRESSES", "40"))
FLOOD_LAN = [f"10.78.{16 + i // 250}.{1 + i % 250}" for i in range(FLOOD_ADDRESSES)]
READER_LAN = [f"10.78.2.{i}" for i in range(1, 6)]  # one machine per read-only account
MANY_LAN = [f"10.78.{64 + i // 250}.{1 + i % 250}" for i in range(500)]
REFILL_GAP = 1 / 19  # a LAN address opening just below its bucket's refill keeps it full
FLOOD_SECONDS = float(os.environ.get("TELVORO_FLOOD_SECONDS", "8"))
FLOOD_CONNECTIONS = int(os.environ.get("TELVORO_FLOOD_CONNECTIONS", "2000"))
SESSIONS_PATH = "/agent/devices/local/sessions"
READERS = {f"tvdt_reader{i}": {"allowed": True, "user_id": f"c3d4e5f6-a7b8-4901-8cde-f0123456789{i}",
                               "agentic": "readonly"} for i in range(1, 7)}


class ReopeningFlood(Background):
    """Idle connections from many addresses, opened without waiting for the
    handshake, each reopened at once when the agent ends it; counts how many
    the agent ended."""

    def __init__(self, sources, count, gap=0.0):
        super().__init__()
        self.sources = [sources[i % len(sources)] for i in range(count)]
        self.gap = gap  # the least time between two connections of one address
        self.next_at = collections.defaultdict(float)
        self.ended = 0  # connections the agent closed or refused
        self.open_now = 0
        self.failures = collections.Counter()

    def _open(self, selector, index):
        source = self.sources[index]
        if self.gap:
            now = time.monotonic()
            if now < self.next_at[source]:
                return False
            self.next_at[source] = now + self.gap
        sock = open_from(source, AGENT_ADDRESS, self.failures)
        if sock is None:
            return False
        selector.register(sock, selectors.EVENT_READ, index)
        self.open_now += 1
        return True

    def _run(self):
        selector = selectors.DefaultSelector()
        retry = collections.deque()
        for index in range(len(self.sources)):
            if not self._open(selector, index):
                retry.append(index)
        while not self.stopping.is_set():
            for key, _ in selector.select(0.05):
                sock = key.fileobj
                data = recv_ready(sock, 4096)
                if data is None or data:
                    continue  # an idle connection is never answered
                selector.unregister(sock)
                sock.close()
                self.open_now -= 1
                self.ended += 1
                retry.append(key.data)
            for _ in range(len(retry)):
                index = retry.popleft()
                if not self._open(selector, index):
                    retry.append(index)
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()


def owner_request(host, source, delay=0.0, pieces=1, gap=0.0, connections=1):
    """The owner's session list on `connections` connections opened at once,
    each head sent after `delay` s, in `pieces` pieces `gap` s apart; (200
    when every answer is 200, else what came; seconds from the first connect
    to the last answer)."""
    started = time.monotonic()
    head = (f"GET {SESSIONS_PATH} HTTP/1.1\r\nHost: {host}\r\n"
            "x-telvoro-account: tvdt_owner\r\n\r\n").encode()
    cuts = [len(head) * i // pieces for i in range(pieces + 1)]
    socks, statuses = [], []
    try:
        for _ in range(connections):
            socks.append(socket.create_connection((host, HOST_PORT), timeout=2 * ANSWER_LIMIT,
                                                  source_address=(source, 0) if source else None))
        time.sleep(delay)
        for i in range(pieces):
            if i:
                time.sleep(gap)
            for sock in socks:
                sock.sendall(head[cuts[i]:cuts[i + 1]])
        for sock in socks:
            answer = read_to_end(sock)
            statuses.append(int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else answer[:40])
    except OSError as e:
        statuses.append(repr(e))
    finally:
        for sock in socks:
            sock.close()
    took = time.monotonic() - started
    return (200 if statuses and all(status == 200 for status in statuses) else statuses), took


OWNER_KINDS = {
    "head 0.2 s late": lambda host, source: owner_request(host, source, delay=0.2),
    "head in pieces over 1 s": lambda host, source: owner_request(host, source, pieces=5, gap=0.25),
    "an app's 4 connections at once": lambda host, source: owner_request(host, source, connections=4),
}


class OwnerKinds:
    """Asks each of OWNER_KINDS in turn, keeping each one's slowest."""

    def __init__(self):
        self.turn = itertools.count()
        self.slowest = collections.defaultdict(float)

    def __call__(self, host, source):
        kind = list(OWNER_KINDS)[next(self.turn) % len(OWNER_KINDS)]
        status, took = OWNER_KINDS[kind](host, source)
        self.slowest[kind] = max(self.slowest[kind], took)
        return status, took


def listen_queue():
    """Connections waiting in port 1177's accept queue (the listening
    socket's receive queue in the kernel's table of this namespace)."""
    with open("/proc/net/tcp", encoding="ascii") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1].endswith(f":{HOST_PORT:04X}") and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    return 0


class PortFloodMany(FloodClass, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_own_descriptor_limit(FLOOD_CONNECTIONS + 1024)
        add_local_addresses([AGENT_ADDRESS, OWNER_LAN, *FLOOD_LAN, *READER_LAN, *MANY_LAN])
        cls.agent = SessionStack("telvoro-e2e-port-flood-many-")
        callers = {**test_session_routes.CALLERS, **READERS}
        cls.agent.stack.fake.set_scenario({"gate": {"byToken": {
            credential: {"status": 200, "json": answer} for credential, answer in callers.items()}}})
        cls.figures = []

    def assert_owner_served(self, name, flood_ready, ended=None, ask=ask_sessions):
        """Asks every half second while the flood lasts, alternately from
        loopback and the LAN; every answer within the limit. `ended` counts
        the connections the agent ended, for the rate it takes them at."""
        wait_for(flood_ready, 60, f"the {name} flood to fill the port")
        owner = OwnerAsks(ask, (AGENT_ADDRESS, OWNER_LAN), ANSWER_LIMIT)
        most_fds, most_queued = 0, 0
        started, ended_before = time.monotonic(), ended() if ended else 0
        end = started + FLOOD_SECONDS
        while time.monotonic() < end:
            owner.once()
            most_fds = max(most_fds, self.agent_descriptors())
            most_queued = max(most_queued, listen_queue())
        rate = ""
        if ended:
            rate = f", {(ended() - ended_before) / (time.monotonic() - started):.0f} connections ended a second"
        self.figures.append(f"port flood {name}: {owner.answered()}, slowest {owner.slowest:.2f} s{rate}, "
                            f"agent descriptors at most {most_fds}, accept queue at most {most_queued}")
        self.assertEqual(owner.late, [], f"{name}: late or refused answers\n{self.agent.stack.log_tail()}")

    def assert_owner_served_after(self, name, asks=(("at once", ask_sessions),)):
        for (kind, ask), source in itertools.product(asks, (("127.0.0.1", None), (AGENT_ADDRESS, OWNER_LAN))):
            status, took = ask(*source)
            self.figures.append(f"port flood {name}: right after, {kind} from {source[0]}: {status} in {took:.2f} s")
            self.assertEqual(status, 200, f"{name}: {kind} from {source[0]}")
            self.assertLessEqual(took, ANSWER_LIMIT, f"{name}: {kind} from {source[0]}")

    def test_1_idle_connections_from_many_addresses_reopened_at_once(self):
        with ReopeningFlood(FLOOD_LAN, FLOOD_CONNECTIONS) as flood:
            name = f"{FLOOD_CONNECTIONS} idle from {len(FLOOD_LAN)} LAN addresses"
            self.assert_owner_served(name, lambda: flood.ended >= 1000, lambda: flood.ended)
        self.assert_owner_served_after(name)
        self.assertFalse({k: v for k, v in flood.failures.items() if k != "EADDRNOTAVAIL"}, flood.failures)

    def test_3_slow_owner_heads_and_an_apps_four_connections_against_idle_floods(self):
        # Devices the owner used before: loopback and its LAN machine.
        self.assert_owner_served_after("before the slow-head floods")
        floods = [
            (f"{len(MANY_LAN)} LAN addresses each opening at its bucket's refill",
             lambda: ReopeningFlood(MANY_LAN, 4 * len(MANY_LAN), gap=REFILL_GAP)),
            (f"{len(FLOOD_LAN)} LAN addresses reopening at once",
             lambda: ReopeningFlood(FLOOD_LAN, FLOOD_CONNECTIONS)),
        ]
        for what, make in floods:
            kinds = OwnerKinds()
            name = f"idle from {what}, slow owner heads and an app"
            with make() as flood:
                self.assert_owner_served(name, lambda: flood.ended >= 1000, lambda: flood.ended, kinds)
            self.assert_owner_served_after(name, list(OWNER_KINDS.items()))
            self.figures.append(f"port flood {name}: slowest of each: " +
                                ", ".join(f"{kind} {took:.2f} s" for kind, took in kinds.slowest.items()))
            self.assertFalse({k: v for k, v in flood.failures.items() if k != "EADDRNOTAVAIL"}, flood.failures)

    def test_2_read_only_accounts_filling_their_shares(self):
        sessions = [self.agent.start_tool()["sessionId"] for _ in range(4)]
        for sid in sessions:
            self.addCleanup(self.agent.call, "POST", f"{SESSIONS_PATH}/{sid}/stop", "tvdt_owner", {"end": True})
            self.agent.wait_for_output(sid, "ready ")
        accounts = list(zip(sorted(READERS)[:5], READER_LAN))
        # Each account from a machine of its own, 8 attachments and 8 bodies
        # dripping; refused ones come again as fast as the address's bucket
        # lets them in.
        attaches = [AttachFlood(sessions, 8, credential=credential, host=AGENT_ADDRESS, source=source)
                    for credential, source in accounts]
        drips = Flood([lambda c=credential, s=source: connect(
                           AGENT_ADDRESS, s, first=body_head("POST", "/agent/cli/detect", 100000, c))
                       for credential, source in accounts for _ in range(8)],
                      drip=b"x" * 1000, drip_every=5.0)
        most_held = []

        def refused():
            most_held.append(sum(f.upgraded for f in attaches))
            return sum(f.answers[429] for f in attaches) + drips.answers["HTTP/1.1 429"]

        for flood in attaches:
            flood.__enter__()
        try:
            with drips:
                name = "5 read-only accounts x 16 (attachments and dripping bodies)"
                # Every connection of the five has been opened and judged once.
                self.assert_owner_served(name, lambda: drips.opened >= 40 and sum(
                    f.upgraded + f.answers[429] for f in attaches) >= 40, refused)
                # A sixth account finds the places callers like it may hold all taken.
                status, answer = self.agent.call("GET", "/agent/cli/detect", "tvdt_reader6")
                self.assertEqual((status, answer), (429, {
                    "error": "AGENT-TOO-MANY", "message": "this device's port is busy with other callers' connections"}))
        finally:
            for flood in attaches:
                flood.__exit__(None, None, None)
        self.assert_owner_served_after(name)
        self.assertLessEqual(max(most_held), 48)
        self.assertGreater(sum(f.attached for f in attaches), 0)
        self.assertEqual(drips.failures, [])
        for flood in attaches:
            # Beyond its bucket an address's upgrade is closed unanswered; every answer given is a 429.
            self.assertEqual(set(flood.answers) - {429}, set())


if __name__ == "__main__":
    unittest.main()
