"""The sessions console in a real terminal (tmux): a stand-in tool held by
`telvoro-agent session-hold`, listed by `sessions` and by the name `telvoro`,
attached to, typed into, detached from with ctrl-\\ then d, and ended."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from agent_harness import AGENT, PROGRAM_LIMIT, wait_for

FAKE_TOOL = os.path.join(os.environ["TELVORO_FAKE_PROGRAMS_DIR"], "fake_tool")
TMUX = shutil.which("tmux")


@unittest.skipUnless(TMUX, "tmux is not installed")
class Console(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="telvoro-e2e-console-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.home = os.path.join(self.tmp, "home")
        self.sessions = os.path.join(self.tmp, "s")
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(os.path.join(self.home, "proj"))
        os.makedirs(self.bin)
        os.symlink(AGENT, os.path.join(self.bin, "telvoro"))
        os.symlink(AGENT, os.path.join(self.bin, "telvoro-agent"))
        self.env = {"HOME": self.home, "TELVORO_SESSIONS_DIR": self.sessions, "TERM": "xterm",
                    "PATH": f"{self.bin}:/usr/bin:/bin", "LANG": "C.UTF-8", "PS1": "$ "}
        self.tmux_socket = os.path.join(self.tmp, "tmux.sock")
        self.tmux("new-session", "-d", "-s", "t", "-x", "160", "-y", "40", "env", "-i",
                  *[f"{k}={v}" for k, v in self.env.items()], "/bin/sh")
        self.addCleanup(self.tmux, "kill-server")

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.tmux_socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True, text=True, timeout=10).stdout

    def type(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def screen(self, history=True):
        return self.tmux("capture-pane", "-p", "-t", "t", *(("-S", "-200") if history else ()))

    def wait_screen(self, text, limit=10.0):
        try:
            return wait_for(lambda: text in self.screen(), limit, what=repr(text))
        except AssertionError:
            raise AssertionError(f"{text!r} not on the screen:\n{self.screen()}") from None

    def hold(self, session_id):
        """A stand-in tool in a detached holder; ended when the test ends."""
        request = {"program": FAKE_TOOL, "args": [], "cwd": os.path.join(self.home, "proj"),
                "env": [["HOME", self.home], ["TERM", "xterm"]], "sessionId": session_id,
                "cli": "codex", "label": "proj", "origin": "console", "dir": self.sessions}
        answer = subprocess.run([AGENT, "session-hold"], input=json.dumps(request), capture_output=True,
                                text=True, timeout=PROGRAM_LIMIT, env={**self.env, "PATH": "/usr/bin:/bin"})
        hid = json.loads(answer.stdout.splitlines()[0])["hid"]
        self.addCleanup(self.stop_holder, hid)
        return hid

    def meta(self, hid):
        with open(os.path.join(self.sessions, f"{hid}.json"), encoding="utf-8") as f:
            return json.load(f)

    def stop_holder(self, hid):
        try:
            pid = self.meta(hid).get("holderPid")
            if pid and self.meta(hid).get("state") == "running":
                os.kill(pid, 15)
        except (OSError, ValueError):
            pass

    def run_console(self, *args):
        return subprocess.run([AGENT, *args], capture_output=True, text=True, timeout=20, env=self.env)

    def test_list_attach_type_detach_and_end(self):
        hid = self.hold("ab111111-0000-4000-8000-000000000001")
        self.type("telvoro-agent sessions", "Enter")
        self.wait_screen("ID        STATE    CLIENTS STARTED    ACTIVE     FOLDER")
        self.wait_screen("ab111111  running  0       ")
        self.assertIn("~/proj", self.screen())

        self.type("clear; telvoro attach ab11", "Enter")
        # Attached once the console has cleared the screen.
        wait_for(lambda: "telvoro attach" not in self.screen(history=False), 10, what="the console's clear")
        self.type("typed in tmux", "Enter")
        self.wait_screen("echo: typed in tmux")
        self.type("C-\\", "d")
        self.wait_screen(f"[telvoro] detached - the session keeps running: telvoro attach {hid[:8]}")
        self.type("echo rc=$?", "Enter")
        self.wait_screen("rc=0")
        self.assertEqual(self.meta(hid)["state"], "running")

        ended = self.run_console("end", "ab11")
        self.assertEqual((ended.returncode, ended.stdout), (0, "ended ab111111\n"))
        wait_for(lambda: self.meta(hid)["state"] != "running", 10, what="the holder's end")

    def test_the_name_telvoro_takes_the_consoles_own_words(self):
        self.hold("cd222222-0000-4000-8000-000000000002")
        listed = subprocess.run([os.path.join(self.bin, "telvoro"), "ls"], capture_output=True, text=True,
                                timeout=20, env=self.env)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("cd222222  running", listed.stdout)
        self.assertEqual(self.run_console("ls").returncode, 64)

    def test_refusals_name_the_prefix(self):
        self.hold("ee333333-0000-4000-8000-000000000003")
        self.hold("ee444444-0000-4000-8000-000000000004")
        for args, message in ((("attach",), "telvoro: no running session \n"),
                              (("attach", "ee"), "telvoro: ee matches 2 sessions - give more of the id\n"),
                              (("end", "zz"), "telvoro: no running session zz\n")):
            with self.subTest(args=args):
                done = self.run_console(*args)
                self.assertEqual((done.returncode, done.stderr), (1, message))
        usage = self.run_console("sessions", "extra")
        self.assertEqual(usage.returncode, 0)
        nothing = subprocess.run([os.path.join(self.bin, "telvoro")], capture_output=True, text=True,
                                 timeout=20, env=self.env)
        self.assertEqual(nothing.returncode, 64)
        self.assertTrue(nothing.stderr.startswith("usage: telvoro <command>\n"))

    def test_the_console_ends_with_the_tools_exit_and_restores_the_terminal(self):
        hid = self.hold("ff555555-0000-4000-8000-000000000005")
        self.type("stty -a | grep -o ' icanon'; telvoro attach ff55", "Enter")
        time.sleep(0.5)
        self.type("quit", "Enter")
        wait_for(lambda: self.meta(hid)["state"] != "running", 10, what="the holder's end")
        time.sleep(0.5)
        self.type("echo rc=$?; stty -a | grep -o ' icanon' | sed s/^/after/", "Enter")
        self.wait_screen("rc=0")
        self.wait_screen("after icanon")


if __name__ == "__main__":
    unittest.main()
