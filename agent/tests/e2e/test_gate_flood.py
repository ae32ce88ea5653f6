"""Made-up credentials cannot keep the owner waiting on the gate: each one is a
look-up at a slow stand-in service (0.5 s), sent from loopback at about 60 a
second and from several local-network addresses, each connection with a
credential of its own. The owner's answer expires every second, so it is
looked up again throughout. Its `GET /agent/cli/detect` is asked every half
second, alternately from loopback and from a local-network address, and must
be answered within 5 s on the first try during the flood and after it; the
agent's descriptors stay bounded. Also: an honest caller's first request on a
gate that takes 2 s, and SIGTERM while a gate call never ends or while look-ups
of many made-up credentials queue on a service taking 25 s. And credentials the
device has never seen, from the owner's device and from a device never seen
either, against made-up credentials from 40 and 500 addresses.
TELVORO_FLOOD_SECONDS lengthens the flood.

The harness runs this in a network namespace of its own; the local-network
addresses are put on its loopback interface.
"""

import collections
import itertools
import os
import selectors
import socket
import threading
import time
import unittest

from agent_harness import (Background, HOST_PORT, OwnerAsks, Stack, USER_ID, add_local_addresses, assert_clean_stop,
                           call_host, read_to_end, recv_ready, stop_and_time, wait_for)

AGENT_ADDRESS = "10.78.0.1"
OWNER_LAN = "10.78.0.9"
FLOOD_LAN = ["10.78.0.2", "10.78.0.3", "10.78.0.4"]
NEW_DEVICE = "10.78.0.10"
MANY_LAN = [f"10.78.{1 + i // 250}.{1 + i % 250}" for i in range(500)]
NEW_DEVICE_LIMIT = 20.0
FLOOD_SECONDS = float(os.environ.get("TELVORO_FLOOD_SECONDS", "10"))
ANSWER_LIMIT = 5.0
STOP_LIMIT = 5.0
OWNER = {"allowed": True, "user_id": USER_ID, "agentic": "full"}
REFUSED = {"status": 200, "json": {"allowed": False, "reason": "not_a_member"}}


def gate(default, **by_token):
    return {"gate": {"byToken": by_token, "default": default}}


def detect_request(credential):
    return (f"GET /agent/cli/detect HTTP/1.1\r\nHost: {AGENT_ADDRESS}\r\n"
            f"x-telvoro-account: {credential}\r\n\r\n").encode()


def serve_flood(selector, answers, failures, wait):
    """One round of a flood's connections in `selector`: each sends its
    request once writable, and the status line of what comes back is counted
    in `answers` ("closed" when nothing came); those past their "until" are
    given up."""
    for key, events in selector.select(wait):
        sock, state = key.fileobj, key.data
        if events & selectors.EVENT_WRITE:
            try:
                sock.send(state["request"])
                selector.modify(sock, selectors.EVENT_READ, state)
                continue
            except OSError as e:
                failures[type(e).__name__] += 1
                data = b""
        else:
            data = recv_ready(sock)
            if data is None:
                continue
        answers[data[:12].decode("latin-1") if data else "closed"] += 1
        selector.unregister(sock)
        sock.close()
    now = time.monotonic()
    for key in list(selector.get_map().values()):
        if now > key.data["until"]:
            answers["given up"] += 1
            selector.unregister(key.fileobj)
            key.fileobj.close()


class MadeUpFlood(Background):
    """Opens a connection every 1/rate s from each source, each sending its own
    made-up credential, and reads what comes back; a connection is given up
    after 5 s. The status line of each answer is counted."""

    serial = itertools.count()

    def __init__(self, sources):
        super().__init__()
        self.sources = sources  # (source address or None for loopback, target, rate)
        self.answers = collections.Counter()
        self.opened = 0
        self.failures = collections.Counter()

    def _open(self, selector, source, target):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            if source:
                sock.bind((source, 0))
            sock.connect_ex((target, HOST_PORT))
        except OSError as e:
            self.failures[type(e).__name__] += 1
            sock.close()
            return
        credential = f"made-up-{next(self.serial)}-{os.urandom(6).hex()}"
        selector.register(sock, selectors.EVENT_WRITE,
                          {"request": detect_request(credential), "until": time.monotonic() + 5})
        self.opened += 1

    def _run(self):
        selector = selectors.DefaultSelector()
        due = [time.monotonic()] * len(self.sources)
        while not self.stopping.is_set():
            now = time.monotonic()
            for i, (source, target, rate) in enumerate(self.sources):
                while due[i] <= now:
                    due[i] += 1 / rate
                    self._open(selector, source, target)
            serve_flood(selector, self.answers, self.failures, 0.005)
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()


class Sampler(Background):
    """Samples, every 0.1 s, the agent's open descriptors and its connections
    to the stand-in service (look-ups at the service in flight)."""

    join_limit = 5

    def __init__(self, pid, service_port):
        super().__init__()
        self.pid = pid
        self.service_port = service_port
        self.most_fds = 0
        self.most_calls = 0

    def calls(self):
        count = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table, encoding="ascii") as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        count += fields[2].endswith(f":{self.service_port:04X}") and fields[3] == "01"
            except OSError:
                pass
        return count

    def _run(self):
        while not self.stopping.wait(0.1):
            try:
                self.most_fds = max(self.most_fds, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                pass
            self.most_calls = max(self.most_calls, self.calls())


def ask_detect(host="127.0.0.1", source=None, credential="tvdt_owner"):
    """One request on a fresh connection; (status, seconds taken)."""
    started = time.monotonic()
    sock = socket.socket()
    sock.settimeout(ANSWER_LIMIT + 25)
    try:
        if source:
            sock.bind((source, 0))
        sock.connect((host, HOST_PORT))
        sock.sendall(detect_request(credential))
        data = read_to_end(sock)
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    except OSError as e:
        status = repr(e)
    finally:
        sock.close()
    return status, time.monotonic() - started


def start_stack(test, scenario, prefix):
    stack = Stack(tls=True, scenario=scenario, prefix=prefix)
    test.addCleanup(stack.close)
    stack.start_agent()
    stack.wait_for_state("active")
    stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")
    return stack




def fresh_owner_tickets(count):
    """Owner's tickets the agent has never seen, each allowed by the service."""
    return {f"tvdt_fresh_{i}": {"status": 200, "json": {**OWNER, "ttl": 300}} for i in range(count)}


class GateFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        add_local_addresses([AGENT_ADDRESS, OWNER_LAN, NEW_DEVICE, *FLOOD_LAN, *MANY_LAN])
        cls.figures = []

    @classmethod
    def tearDownClass(cls):
        for line in cls.figures:
            print(line)

    def test_the_owner_is_answered_through_a_flood_of_made_up_credentials(self):
        # The owner's answer lives one second, so it is asked again throughout.
        owner = {"status": 200, "json": {**OWNER, "ttl": 1}}
        stack = start_stack(self, gate({**REFUSED, "delay": 0.5}, tvdt_owner=owner), "telvoro-e2e-gate-flood-")
        self.assertEqual(ask_detect()[0], 200)

        sources = [(None, "127.0.0.1", 60)] + [(address, AGENT_ADDRESS, 20) for address in FLOOD_LAN]
        owner = OwnerAsks(ask_detect, (AGENT_ADDRESS, OWNER_LAN), ANSWER_LIMIT)
        with Sampler(stack.agent.pid, stack.fake.port) as sampler, MadeUpFlood(sources) as flood:
            wait_for(lambda: flood.opened >= 120, 30, "two seconds of flood")
            flood_end = time.monotonic() + FLOOD_SECONDS
            ended = None
            while time.monotonic() < flood_end + ANSWER_LIMIT:
                if ended is None and time.monotonic() >= flood_end:
                    flood.stopping.set()
                    ended = owner.asked
                owner.once()
        self.figures.append(
            f"gate flood: owner {owner.answered()} "
            f"({ended} during the flood), slowest {owner.slowest:.2f} s; flood opened {flood.opened}, "
            f"answers {dict(flood.answers)}; at most {sampler.most_calls} look-ups at the service at once, "
            f"{sampler.most_fds} descriptors")
        self.assertEqual(owner.late, [], f"late or refused answers\n{stack.log_tail()}")
        self.assertGreater(flood.answers["HTTP/1.1 503"], 0)
        self.assertLessEqual(sampler.most_fds, 400)
        self.assertLessEqual(sampler.most_calls, 12)

    def never_seen_credentials_against(self, addresses, rate_each, prefix):
        """The owner's device (admitted before) asks with never-seen tickets,
        each on its first try; then a device never seen asks every second with
        one never-seen ticket until let in. (answers from the owner's device,
        seconds until the new device got in or None, worst wait)."""
        fresh = fresh_owner_tickets(40)
        tickets = iter(fresh)
        owner = {"status": 200, "json": {**OWNER, "ttl": 300}}
        stack = start_stack(self, gate({**REFUSED, "delay": 0.5}, tvdt_owner=owner, **fresh), prefix)
        self.assertEqual(ask_detect(AGENT_ADDRESS, OWNER_LAN)[0], 200)
        sources = [(address, AGENT_ADDRESS, rate_each) for address in addresses]
        from_device, new_device = [], None
        with MadeUpFlood(sources) as flood:
            wait_for(lambda: flood.answers["HTTP/1.1 503"] >= 20, 30, "look-ups at their bound")
            for _ in range(6):
                status, took = ask_detect(AGENT_ADDRESS, OWNER_LAN, next(tickets))
                from_device.append((status, round(took, 2)))
                time.sleep(max(0.0, 1 - took))
            credential, started = next(tickets), time.monotonic()
            while time.monotonic() - started < 60:
                status, took = ask_detect(AGENT_ADDRESS, NEW_DEVICE, credential)
                if status == 200:
                    new_device = time.monotonic() - started
                    break
                time.sleep(max(0.0, 1 - took))
        worst = max(took for _, took in from_device)
        self.figures.append(
            f"never-seen tickets against {len(addresses)} addresses x {rate_each}/s: from the owner's device "
            f"{from_device}, worst {worst:.2f} s; a never-seen device in after "
            f"{'-' if new_device is None else f'{new_device:.1f}'} s; flood opened {flood.opened}, "
            f"answers {dict(flood.answers)}")
        self.assertEqual([s for s, took in from_device if s != 200 or took > ANSWER_LIMIT], [],
                         f"{from_device}\n{stack.log_tail()}")
        return new_device

    def test_never_seen_owner_tickets_against_made_up_credentials_from_40_addresses(self):
        new_device = self.never_seen_credentials_against(MANY_LAN[:40], 20, "telvoro-e2e-gate-fresh40-")
        self.assertIsNotNone(new_device)
        self.assertLessEqual(new_device, NEW_DEVICE_LIMIT)

    def test_never_seen_owner_tickets_against_made_up_credentials_from_500_addresses(self):
        new_device = self.never_seen_credentials_against(MANY_LAN, 1, "telvoro-e2e-gate-fresh500-")
        self.assertIsNotNone(new_device, "a never-seen device got no turn within 60 s")
        self.assertLessEqual(new_device, NEW_DEVICE_LIMIT)

    def test_an_honest_callers_first_request_waits_for_a_slow_gate(self):
        slow = {"status": 200, "json": OWNER, "delay": 2}
        start_stack(self, gate(REFUSED, tvdt_owner=slow), "telvoro-e2e-gate-slow-")
        status, took = ask_detect()
        self.figures.append(f"gate taking 2 s: first request answered {status} in {took:.2f} s")
        self.assertEqual(status, 200)
        self.assertLess(took, ANSWER_LIMIT)

    def test_sigterm_during_a_gate_call_that_never_ends(self):
        stack = start_stack(self, gate({**REFUSED, "delay": 3600}), "telvoro-e2e-gate-stop-")
        asking = threading.Thread(target=ask_detect, kwargs={"credential": "tvdt_someone"}, daemon=True)
        asking.start()
        wait_for(lambda: stack.fake.actions("gate"), 20, "the gate call")
        code, _ = stop_and_time(self, stack, "a gate call that never ends", STOP_LIMIT)
        self.assertEqual(code, 0)
        assert_clean_stop(self, stack)

    def test_sigterm_while_look_ups_of_many_made_up_credentials_queue(self):
        stack = start_stack(self, gate({**REFUSED, "delay": 25}), "telvoro-e2e-gate-queue-")
        sources = [(None, "127.0.0.1", 60)] + [(address, AGENT_ADDRESS, 20) for address in FLOOD_LAN]
        with MadeUpFlood(sources) as flood:
            wait_for(lambda: flood.opened >= 200, 30, "look-ups to queue")
            code, _ = stop_and_time(self, stack, "look-ups of made-up credentials on a 25 s service", STOP_LIMIT)
        self.assertEqual(code, 0)
        assert_clean_stop(self, stack)
        self.assertNotIn("HTTP/1.1 403", flood.answers)  # nothing half-done was answered


if __name__ == "__main__":
    unittest.main()
