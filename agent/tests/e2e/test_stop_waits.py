"""A stop of the running agent while it waits on something that never answers:
SIGTERM ends `telvoro-agent run` promptly and cleanly whatever the wait.

- the AI tool readiness probe of a tool that takes the prompt and never
  answers (the status page asks for it);
- a held session being started whose holder never answers;
- the virtual-IP daemon's session call (user_getsession) to a silent service;
- Lumo Link's list call (getLumoLinks) to a silent service;
- read-only members' lists of the AI tools' sessions over 100 000 empty
  project folders (no pool job may be left running: "did not end within").

Each case fails when the agent has not exited STOP_LIMIT seconds after
SIGTERM; the time it took is printed ("measured: ..."). The agent must exit 0
with "stopped" in status.json and "stop" in the journal, leave no child of the
wait running, and a caller whose request the stop cut gets no answer at all
rather than part of one. Port 1177 is fixed: the test runs in a network
namespace of its own (see agent_harness).
"""

import os
import shutil
import signal
import socket
import threading
import time
import unittest

import agent_harness
from agent_harness import HOST_PORT, Stack, USER_ID, assert_clean_stop, stop_and_time, wait_for, write
from test_automation_stop import gate, is_gone, script

# The stop itself takes about a second (the run loop looks at its flag once a
# second); the rest is room for a loaded machine.
STOP_LIMIT = 5.0
SILENT = 3600
FAKE_VIPD = os.path.join(os.environ["TELVORO_FAKE_PROGRAMS_DIR"], "fake_vipd")


def silent_program(path, pid_file):
    """A program that says who it is and then never answers."""
    script(path, f"echo $$ > '{pid_file}.tmp'\n/bin/mv '{pid_file}.tmp' '{pid_file}'\nexec /bin/sleep {SILENT}")


def read_pid(path):
    wait_for(lambda: os.path.exists(path), limit=30, what=f"{os.path.basename(path)} to run")
    with open(path, encoding="utf-8") as f:
        return int(f.read().split()[0])


class CutRequest:
    """One request to port 1177 sent on a thread of its own; what came back
    until the connection ended."""

    def __init__(self, method, route, body=b"", credential="tvdt_owner"):
        head = (f"{method} {route} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-telvoro-account: {credential}\r\n"
                f"content-type: application/json\r\ncontent-length: {len(body)}\r\n\r\n").encode()
        self.sock = socket.create_connection(("127.0.0.1", HOST_PORT), timeout=120)
        self.sock.sendall(head + body)
        self.received = b""
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.received += chunk
        except OSError:
            pass
        finally:
            self.sock.close()

    def finished(self, limit=10):
        self.thread.join(limit)
        return not self.thread.is_alive()






def start_listening(stack, extra_env=None, program=None):
    """Starts the agent (from `program` when given) and waits until port 1177 serves."""
    if program:
        saved = agent_harness.AGENT
        agent_harness.AGENT = program
        try:
            stack.start_agent(extra_env=extra_env)
        finally:
            agent_harness.AGENT = saved
    else:
        stack.start_agent(extra_env=extra_env)
    stack.wait_for_state("active")
    stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")


def opened_below(pid, folder):
    """Whether the process holds a descriptor of something below `folder`."""
    fds = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(fds, name)).startswith(folder + "/"):
                return True
        except OSError:
            pass
    return False


class StopDuringHostWork(unittest.TestCase):
    """Work of the local host's blocking pool that waits on a silent program."""

    def setUp(self):
        self.stack = Stack(tls=True, scenario=gate(USER_ID), prefix="telvoro-e2e-stop-host-")
        self.addCleanup(self.stack.close)
        self.bin = os.path.join(self.stack.tmp, "bin")
        os.makedirs(self.bin)
        self.pid_file = os.path.join(self.stack.tmp, "silent-pid")
        self.env = {"PATH": self.bin + ":/usr/bin:/bin", "TELVORO_SESSIONS_DIR": ""}

    def test_sigterm_during_a_readiness_probe_of_a_tool_that_never_answers(self):
        silent_program(os.path.join(self.bin, "claude"), self.pid_file)
        start_listening(self.stack, self.env)
        request = CutRequest("GET", "/agent/automation/status")
        pid = read_pid(self.pid_file)

        self.assertEqual(stop_and_time(self, self.stack, "a readiness probe", STOP_LIMIT)[0], 0)
        assert_clean_stop(self, self.stack)
        self.assertTrue(is_gone(pid), "the probed tool still runs")
        self.assertTrue(request.finished(), "the status request is still open")
        self.assertEqual(request.received, b"")

    def test_sigterm_during_members_lists_over_100000_empty_project_folders(self):
        projects = os.path.join(self.stack.home, ".claude", "projects")
        os.makedirs(projects)
        for n in range(100000):
            os.mkdir(os.path.join(projects, f"e{n}"))
        self.stack.fake.set_scenario({"gate": {"status": 200, "json": {
            "allowed": True, "user_id": "c3d4e5f6-a7b8-4901-8cde-f01234567890", "agentic": "read", "role": "user"}}})
        start_listening(self.stack, self.env)
        requests = [CutRequest("GET", "/agent/devices/local/discovered", credential="tvdt_reader")
                    for _ in range(6)]
        # Under way: the walk has the project folders open.
        wait_for(lambda: opened_below(self.stack.agent.pid, projects), limit=30, what="the walk to begin")

        self.assertEqual(stop_and_time(self, self.stack, "members' lists", STOP_LIMIT)[0], 0)
        assert_clean_stop(self, self.stack)
        self.assertNotIn("did not end within", self.stack.log_text())
        for request in requests:
            self.assertTrue(request.finished(), "a list is still open")

    def test_sigterm_while_a_held_session_is_started_and_its_holder_never_answers(self):
        script(os.path.join(self.bin, "codex"), f"exec /bin/sleep {SILENT}")
        # The agent runs from a copy of its own; once it has started, the copy
        # (which it runs as the holder) becomes a holder that never answers.
        program = os.path.join(self.stack.tmp, "agent-bin", "telvoro-agent")
        os.makedirs(os.path.dirname(program))
        shutil.copy(agent_harness.AGENT, program)
        start_listening(self.stack, self.env, program=program)
        silent_program(program + ".new", self.pid_file)
        os.replace(program + ".new", program)
        request = CutRequest("POST", "/agent/devices/local/sessions", b'{"cli": "codex", "cwd": "~"}')
        pid = read_pid(self.pid_file)

        self.assertEqual(stop_and_time(self, self.stack, "a held session's start", STOP_LIMIT)[0], 0)
        assert_clean_stop(self, self.stack)
        self.assertTrue(is_gone(pid), "the holder still runs")
        self.assertTrue(request.finished(), "the start request is still open")
        self.assertEqual(request.received, b"")


class StopDuringServiceCalls(unittest.TestCase):
    """Calls of the virtual-IP daemon's supervisor and of Lumo Link to a
    service that takes the request and never answers."""

    def start(self, scenario, prefix):
        stack = Stack(scenario=scenario, prefix=prefix)
        self.addCleanup(stack.close)
        daemon = os.path.join(stack.tmp, "vipbin", "tel-vipd")
        os.makedirs(os.path.dirname(daemon))
        shutil.copy(FAKE_VIPD, daemon)
        write(daemon + ".plan", "exit=-\nline=[12:00:00] bridge connected\n")
        self.addCleanup(self.kill_daemons, daemon)
        stack.start_agent(listens=False, extra_env={"TEL_VIPD_BIN": daemon})
        stack.wait_for_state("active")
        return stack

    def kill_daemons(self, daemon):
        try:
            with open(daemon + ".starts", encoding="utf-8") as f:
                pids = [int(line.split()[0][4:]) for line in f if line.startswith("pid=")]
        except OSError:
            pids = []
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_sigterm_while_the_daemons_session_call_waits(self):
        # The bridge's own session comes at once; the daemon's never does.
        stack = self.start({"user_getsession": [
            {"json": {"sessionid": "session-1", "sessionhash": "hash-1"}}, {"delay": SILENT}]},
            "telvoro-e2e-stop-vipd-")
        wait_for(lambda: len(stack.fake.requests("/api/user_getsession")) >= 2, limit=30,
                 what="the daemon's session call")

        self.assertEqual(stop_and_time(self, stack, "the daemon's session call", STOP_LIMIT)[0], 0)
        assert_clean_stop(self, stack)

    def test_sigterm_while_lumo_links_list_call_waits(self):
        stack = self.start({"getLumoLinks": {"delay": SILENT}}, "telvoro-e2e-stop-lumolink-")
        wait_for(lambda: stack.fake.requests("/getLumoLinks"), limit=30, what="the getLumoLinks call")

        self.assertEqual(stop_and_time(self, stack, "Lumo Link's list call", STOP_LIMIT)[0], 0)
        assert_clean_stop(self, stack)


if __name__ == "__main__":
    unittest.main()
