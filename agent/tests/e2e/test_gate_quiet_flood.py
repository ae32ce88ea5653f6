"""A quiet flood cannot keep a device of the owner that the agent has never
seen out for good: 32 kept connections from 500 local-network addresses, each
connection sending a made-up credential of its own from the next address and
opening again once answered, at most 14 connections a second in all, against
a stand-in service answering after 1 s and after 2 s. Every source then holds
one look-up, as the device does. The device retries one never-seen ticket
every second, each try giving up after 5 s as an app does; it must get in
within what serving the sources in turn gives (behind the 32 look-ups in
flight at most), and the device the owner was admitted from stays answered at
once throughout.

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

from agent_harness import (Background, HOST_PORT, add_local_addresses, open_from, wait_for)
from test_gate_flood import (AGENT_ADDRESS, MANY_LAN, NEW_DEVICE, OWNER, OWNER_LAN, REFUSED, ask_detect,
                             detect_request, fresh_owner_tickets, gate, serve_flood, start_stack)

KEPT = 32
RATE = 14
TRY_LIMIT = 5.0
WORKERS = 4
LOOK_UPS = 32


class QuietFlood(Background):
    """`KEPT` connections, each with a made-up credential of its own from the
    next of `addresses`, one opened again as soon as one ends (answered, or
    given up after 30 s), at most `RATE` a second. Answers counted by status line."""

    serial = itertools.count()

    def __init__(self, addresses):
        super().__init__()
        self.addresses = itertools.cycle(addresses)
        self.answers = collections.Counter()
        self.failures = collections.Counter()
        self.opened = 0

    def _run(self):
        selector = selectors.DefaultSelector()
        allowance, last = 0.0, time.monotonic()
        while not self.stopping.is_set():
            now = time.monotonic()
            allowance = min(allowance + (now - last) * RATE, 1.0)
            last = now
            while len(selector.get_map()) < KEPT and allowance >= 1:
                allowance -= 1
                sock = open_from(next(self.addresses), AGENT_ADDRESS, self.failures)
                if sock is None:
                    continue
                credential = f"made-up-{next(self.serial)}-{os.urandom(6).hex()}"
                selector.register(sock, selectors.EVENT_WRITE, {"request": detect_request(credential), "until": now + 30})
                self.opened += 1
            serve_flood(selector, self.answers, self.failures, 0.01)
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()


def try_once(credential, source, limit=TRY_LIMIT):
    """One try as an app makes it: its status, or None when it gave up after `limit` s."""
    sock = socket.socket()
    deadline = time.monotonic() + limit
    try:
        sock.bind((source, 0))
        sock.settimeout(limit)
        sock.connect((AGENT_ADDRESS, HOST_PORT))
        sock.sendall(detect_request(credential))
        data = b""
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
        if data.startswith(b"HTTP/1.1 "):
            return int(data.split(b" ", 2)[1])
        return None
    except OSError:
        return None
    finally:
        sock.close()


class GateQuietFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        add_local_addresses([AGENT_ADDRESS, OWNER_LAN, NEW_DEVICE, *MANY_LAN])
        cls.figures = []

    @classmethod
    def tearDownClass(cls):
        for line in cls.figures:
            print(line)

    def new_device_against_quiet_flood(self, service, prefix):
        fresh = fresh_owner_tickets(1)
        owner = {"status": 200, "json": {**OWNER, "ttl": 300}}
        stack = start_stack(self, gate({**REFUSED, "delay": service}, tvdt_owner=owner, **fresh), prefix)
        self.assertEqual(ask_detect(AGENT_ADDRESS, OWNER_LAN)[0], 200)
        # Behind the look-ups in flight, one try's gap and its own look-up;
        # beyond that the device would be no better off than a newcomer each time.
        fair = LOOK_UPS * service / WORKERS
        limit = fair + 1 + service + 3
        tries, owner_device, new_device = [], [], None
        with QuietFlood(MANY_LAN) as flood:
            # Every place of the look-ups taken, the first answered.
            wait_for(lambda: flood.opened >= KEPT and flood.answers["HTTP/1.1 403"] >= WORKERS, 60,
                     "the flood's look-ups in flight")
            credential, started = next(iter(fresh)), time.monotonic()
            while time.monotonic() - started < limit + 10:
                tried = time.monotonic()
                status = try_once(credential, NEW_DEVICE)
                tries.append(status)
                if status == 200:
                    new_device = time.monotonic() - started
                    break
                owner_device.append(ask_detect(AGENT_ADDRESS, OWNER_LAN))
                time.sleep(max(0.0, 1 - (time.monotonic() - tried)))
        self.figures.append(
            f"quiet flood ({KEPT} kept connections from {len(MANY_LAN)} addresses, at most {RATE}/s), "
            f"service {service} s: a never-seen device in after "
            f"{'-' if new_device is None else f'{new_device:.1f}'} s (fair share {fair:.0f} s), tries {tries}; "
            f"the owner's device slowest {max((t for _, t in owner_device), default=0):.2f} s; "
            f"flood opened {flood.opened}, answers {dict(flood.answers)}")
        self.assertIsNotNone(new_device, f"tries {tries}\n{stack.log_tail()}")
        self.assertLessEqual(new_device, limit)
        self.assertEqual([a for a in owner_device if a[0] != 200 or a[1] > TRY_LIMIT], [])

    def test_a_never_seen_device_gets_in_against_a_quiet_flood_with_a_1_s_service(self):
        self.new_device_against_quiet_flood(1, "telvoro-e2e-gate-quiet1-")

    def test_a_never_seen_device_gets_in_against_a_quiet_flood_with_a_2_s_service(self):
        self.new_device_against_quiet_flood(2, "telvoro-e2e-gate-quiet2-")


if __name__ == "__main__":
    unittest.main()
