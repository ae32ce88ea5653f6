"""Wakes of `telvoro-agent run` through the stand-in service with a stand-in
tel-vipd: the daemon is made ready (started, bridge connected) before the
wake is answered, and the agent's stop takes the daemon with it."""

import os
import shutil
import signal
import unittest

from agent_harness import Stack, wait_for

FAKE_VIPD = os.path.join(os.environ["TELVORO_FAKE_PROGRAMS_DIR"], "fake_vipd")


def wake(request_id, kind, **extra):
    return {"send": {"type": "wake", "kind": kind, "requestId": request_id, **extra}}


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class Wakes(unittest.TestCase):
    def start(self, scenario, plan):
        stack = Stack(scenario=scenario, prefix="telvoro-e2e-wake-")
        self.addCleanup(stack.close)
        self.daemon = os.path.join(stack.tmp, "vipbin", "tel-vipd")
        os.makedirs(os.path.dirname(self.daemon))
        shutil.copy(FAKE_VIPD, self.daemon)
        with open(self.daemon + ".plan", "w", encoding="utf-8") as f:
            f.write(plan)
        self.addCleanup(self.kill_daemons)
        env = stack.env()
        env["TEL_VIPD_BIN"] = self.daemon
        stack.env = lambda: env
        stack.start_agent(listens=False)
        return stack

    def daemon_pids(self):
        try:
            with open(self.daemon + ".starts", encoding="utf-8") as f:
                return [int(line.split()[0][4:]) for line in f if line.startswith("pid=")]
        except OSError:
            return []

    def kill_daemons(self):
        for pid in self.daemon_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_a_wake_is_answered_once_the_daemon_is_bridge_connected(self):
        stack = self.start({"deviceControl": {"actions": [
            # The daemon's supervisor starts once the device is active.
            {"sleep": 1},
            wake("r-vip", "vip"),
            wake("r-port", "port", targetPort=8080),
            wake("r-bad", "port", targetPort=70000),
        ]}}, "exit=-\nline=[12:00:00] bridge connected\n")
        fake = stack.fake

        def results():
            found = {}
            for message in fake.messages("wakeResult"):
                found.setdefault(message["requestId"], []).append(message["status"])
            return found if sum(map(len, found.values())) >= 6 else None

        self.assertEqual(wait_for(results, limit=30, what="the wake results"), {
            "r-vip": ["starting", "started"],
            "r-port": ["starting", "started"],
            "r-bad": ["starting", "failed:The wake asked for a port and carried none"],
        })
        # One daemon, started with the bridge session the stand-in handed out.
        pids = self.daemon_pids()
        self.assertEqual(len(pids), 1)
        with open(self.daemon + ".starts", encoding="utf-8") as f:
            self.assertIn("|session-1|", f.read())
        self.assertTrue(process_exists(pids[0]))
        self.assertIn(f"tel-vipd pid {pids[0]} started (session session-1", stack.log_text())
        self.assertNotIn("not started", stack.log_text())

        # A plain stop takes the daemon with it.
        self.assertEqual(stack.stop_agent(), 0)
        wait_for(lambda: not process_exists(pids[0]), limit=10, what="the daemon to end")

    def test_the_daemons_refusal_reaches_the_connection_state(self):
        # Exit code 13: the daemon could not reach the bridge.
        stack = self.start({}, "exit=13,-\nafter_ms=200\n")
        stack.wait_for_log("tel-vipd pid")
        stack.wait_for_log("state: active -> offline(connection_lost) [failed]", limit=15)


if __name__ == "__main__":
    unittest.main()
