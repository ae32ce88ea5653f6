"""Read-only watchers of busy held sessions on the running agent: three
read-only accounts attach 16 watchers each to held sessions whose tool prints
without pause, and read all they get. Meanwhile the owner's `detect` and a
file list, each on a fresh connection, are answered within 5 s, the agent's
threads stay a fixed few above what it ran before the watchers came, and
every watcher is served. SIGTERM with all of them attached detaches each and
ends the agent within 2 s.

Run by the harness in a network namespace of its own.
"""

import asyncio
import http.client
import json
import os
import sys
import threading
import time
import unittest
import urllib.parse

import websockets

from agent_harness import (Background, HOST_PORT, USER_ID, Stack, assert_clean_stop, printing_holder,
                           stop_and_time, wait_for)

ANSWER_LIMIT = 5.0
STOP_LIMIT = 2.0
WATCH_SECONDS = float(os.environ.get("TELVORO_WATCH_SECONDS", "20"))
PER_ACCOUNT = 16
PER_SESSION = 15  # a holder takes 16 clients, the agent's own mirror one of them
# Threads the agent may start beside those it ran before the watchers came:
# the attach runner's four, and room for the odd worker started on demand.
MORE_THREADS = 8

OWNER = {"allowed": True, "user_id": USER_ID, "agentic": "full"}
WATCHERS = {f"tvdt_watcher_{n}": {"allowed": True, "user_id": f"c3d4e5f6-a7b8-4901-8cde-f0123456780{n}",
                                  "agentic": "readonly"} for n in range(3)}
REFUSED = {"allowed": False, "reason": "not_a_member"}


def gate():
    by_token = {token: {"status": 200, "json": answer} for token, answer in {"tvdt_owner": OWNER, **WATCHERS}.items()}
    return {"gate": {"byToken": by_token, "default": {"status": 200, "json": REFUSED}}}


def ask(path):
    """The owner's GET on a fresh connection; (status, seconds taken)."""
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", HOST_PORT, timeout=ANSWER_LIMIT)
    try:
        conn.request("GET", path, headers={"x-telvoro-account": "tvdt_owner"})
        response = conn.getresponse()
        response.read()
        status = response.status
    except OSError as e:
        status = repr(e)
    finally:
        conn.close()
    return status, time.monotonic() - started


def cpu_seconds(pid):
    """The process's user and system time so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_by_thread(pid):
    """Seconds of CPU so far by thread name."""
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        seconds[name] = seconds.get(name, 0) + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return seconds


class Sampler(Background):
    """The agent's most threads and resident memory, every 0.1 s."""

    def __init__(self, pid):
        super().__init__()
        self.pid = pid
        self.most_threads = 0
        self.most_rss_kb = 0

    def _run(self):
        while not self.stopping.wait(0.1):
            try:
                self.most_threads = max(self.most_threads, len(os.listdir(f"/proc/{self.pid}/task")))
                with open(f"/proc/{self.pid}/status", encoding="ascii") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.most_rss_kb = max(self.most_rss_kb, int(line.split()[1]))
            except OSError:
                pass


class Watchers(Background):
    """`total` watchers, the read-only accounts taking turns, spread over
    `sessions`, each reading every frame as it comes until its socket closes."""

    join_limit = 10

    def __init__(self, sessions, total):
        super().__init__()
        self.sessions = sessions
        self.total = total
        self.attached = 0
        self.closed = 0
        self.received = [0] * self.total
        self.errors = []
        self.lock = threading.Lock()

    def _run(self):
        asyncio.run(self._main())

    async def _main(self):
        accounts = list(WATCHERS)
        plan = [accounts[n % len(accounts)] for n in range(self.total)]
        tasks = [asyncio.create_task(self._watch(n, credential, self.sessions[n // PER_SESSION]))
                 for n, credential in enumerate(plan)]
        while not self.stopping.is_set() and not all(task.done() for task in tasks):
            await asyncio.sleep(0.05)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def _watch(self, n, credential, sid):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{HOST_PORT}/agent/attach",
                                          extra_headers={"x-telvoro-account": credential},
                                          open_timeout=20, close_timeout=2, max_size=2 ** 21) as ws:
                await ws.send(json.dumps({"type": "attach", "sessionId": sid}))
                first = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if first.get("type") != "attached" or first.get("readOnly") is not True:
                    raise AssertionError(f"watcher {n}: {first}")
                with self.lock:
                    self.attached += 1
                while True:
                    message = await ws.recv()
                    self.received[n] += len(message)
        except websockets.ConnectionClosed:
            with self.lock:
                self.closed += 1
        except asyncio.CancelledError:
            raise
        except Exception as e:  # noqa: BLE001 - every failure is the test's to report
            with self.lock:
                self.errors.append(f"watcher {n}: {e!r}")


class AttachWatchers(unittest.TestCase):
    def setUp(self):
        self.stack = Stack(tls=True, scenario=gate(), prefix="telvoro-e2e-watchers-")
        self.addCleanup(self.stack.close)
        self.stack.start_agent()
        self.stack.wait_for_state("active")
        self.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")

    def printing_holder(self):
        """A held session whose tool prints without pause; ended when the test ends."""
        return printing_holder(self, self.stack.home, self.stack.env())

    def test_watchers_of_busy_sessions_leave_the_owner_answered_and_threads_bounded(self):
        sessions = [self.printing_holder() for _ in range(-(-PER_ACCOUNT * len(WATCHERS) // PER_SESSION))]
        listed = "/files/v1/list?" + urllib.parse.urlencode({"path": self.stack.home})
        # Every caller admitted once, and one attachment made and ended, so what
        # the agent starts once is running before the count is taken.
        for credential in ["tvdt_owner", *WATCHERS]:
            conn = http.client.HTTPConnection("127.0.0.1", HOST_PORT, timeout=30)
            conn.request("GET", "/agent/cli/detect", headers={"x-telvoro-account": credential})
            self.assertEqual(conn.getresponse().status, 200, credential)
            conn.close()
        self.assertEqual(ask(listed)[0], 200)
        with Watchers(sessions[:1], 1) as one:
            wait_for(lambda: one.attached == 1 or one.errors, 30, "a first watcher")
            self.assertEqual(one.errors, [])
            one.stopping.set()
        pid = self.stack.agent.pid
        before = len(os.listdir(f"/proc/{pid}/task"))

        asked, slowest, late = 0, 0.0, []
        with Sampler(pid) as sampler, Watchers(sessions, PER_ACCOUNT * len(WATCHERS)) as watchers:
            wait_for(lambda: watchers.attached + len(watchers.errors) >= watchers.total, 60, "48 watchers")
            self.assertEqual(watchers.errors, [])
            cpu_then, started = cpu_seconds(pid), time.monotonic()
            end = started + WATCH_SECONDS
            while time.monotonic() < end:
                for path in ("/agent/cli/detect", listed):
                    status, took = ask(path)
                    asked += 1
                    slowest = max(slowest, took)
                    if status != 200 or took > ANSWER_LIMIT:
                        late.append((path, status, round(took, 2)))
                time.sleep(0.5)
            received = list(watchers.received)
            cpu = (cpu_seconds(pid) - cpu_then) / (time.monotonic() - started)
            busiest = sorted(cpu_by_thread(pid).items(), key=lambda item: -item[1])[:4]
            code, took = stop_and_time(self, self.stack, "48 attachments to busy sessions", STOP_LIMIT + 3)
            wait_for(lambda: watchers.closed + len(watchers.errors) >= watchers.total, 10, "every watcher closed")

        sys.stderr.write(
            f"measured: owner {asked - len(late)}/{asked} answered within {ANSWER_LIMIT:.0f} s, slowest "
            f"{slowest:.2f} s; agent threads {before} before, at most {sampler.most_threads} with "
            f"{watchers.total} watchers; at most {sampler.most_rss_kb // 1024} MiB resident, {cpu:.0%} of a core; watchers got "
            f"{sum(received) / WATCH_SECONDS / 1024:.0f} KiB/s together, the least {min(received)} bytes; busiest threads (CPU s): {busiest}\n")
        self.assertEqual(late, [], self.stack.log_tail())
        self.assertLessEqual(sampler.most_threads, before + MORE_THREADS)
        self.assertTrue(all(received), received)
        self.assertEqual(watchers.errors, [])
        self.assertEqual(code, 0)
        self.assertLess(took, STOP_LIMIT)
        self.assertEqual(self.stack.log_text().count("agentic lumo: detached "), watchers.total + 1)
        assert_clean_stop(self, self.stack)


if __name__ == "__main__":
    unittest.main()
