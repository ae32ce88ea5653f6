"""The program's entry: usage errors, version, help, and the claude shim."""

import os
import platform
import shutil
import subprocess
import tempfile
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
FAKES = os.environ.get(
    "TELVORO_FAKES_DIR", os.path.join(os.path.dirname(__file__), "..", "fakes")
)
BASH = shutil.which("bash") or "/bin/bash"

VERSION_LINE = f"telvoro-agent 1.2.54 (linux-{platform.machine()})\n"


def run(args, program=AGENT, env=None, **kwargs):
    return subprocess.run(
        [program, *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
        **kwargs,
    )


def usage():
    return run(["help"]).stdout


class CommandLine(unittest.TestCase):
    def test_help_prints_the_usage_on_standard_output(self):
        for word in ("help", "--help", "-h"):
            with self.subTest(word=word):
                r = run([word, "--whatever"])
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, "")
                lines = r.stdout.split("\n")
                self.assertEqual(lines[-1], "", "the usage text ends with a newline")
                self.assertEqual(len(lines) - 1, 79)
                self.assertEqual(lines[0], "usage: telvoro-agent <command> [options]")
                self.assertIn("  end <id>          end a held session", lines)

    def test_version_prints_the_version_line(self):
        for args in (["version"], ["--version"], ["-V"], ["version", "--bogus"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, VERSION_LINE, ""))

    def test_no_command_prints_the_usage_on_standard_error(self):
        r = run([])
        self.assertEqual((r.returncode, r.stdout), (64, ""))
        self.assertEqual(r.stderr, usage())

    def test_usage_errors_name_the_fault_then_the_usage(self):
        cases = [
            (["x"], "unknown command x"),
            (["ls"], "unknown command ls"),
            (["status", "--bogus"], "unknown option --bogus"),
            (["status", "--home", "/tmp", "extra"], "unknown option extra"),
            (["run", "--home"], "--home needs a value"),
            (["monitor", "--json", "--pretty"], "unknown option --pretty"),
            (["host-switch", "--shell", "on", "--state-dir"], "--state-dir needs a value"),
            (["report", "--kind", "bad", "--user"], "--user needs a value"),
        ]
        text = usage()
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 64)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, f"{message}\n\n{text}\n")


class ClaudeShim(unittest.TestCase):
    """The program started under the name claude runs the real claude."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="telvoro-entry-")
        self.home = os.path.join(self.tmp, "home")
        # Our own link folder, a second link to us elsewhere, and the real one.
        self.shim_dir = self.folder("home/.telvoro/bin")
        self.shim = os.path.join(self.shim_dir, "claude")
        os.symlink(AGENT, self.shim)
        self.other_link_dir = self.folder("links")
        os.symlink(AGENT, os.path.join(self.other_link_dir, "claude"))
        self.real_dir = self.folder("real")
        self.real = os.path.join(self.real_dir, "claude")
        shutil.copy(os.path.join(FAKES, "claude_echo"), self.real)
        os.chmod(self.real, 0o755)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def env(self, *path, **extra):
        env = {k: v for k, v in os.environ.items() if k != "TELVORO_REAL_CLAUDE"}
        env.update(PATH=":".join(path), HOME=self.home, **extra)
        return env

    def test_runs_the_real_claude_past_our_own_links(self):
        env = self.env(self.shim_dir, self.other_link_dir, "", self.real_dir)
        r = run(["--resume", "x"], program=self.shim, env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "claude --resume x\n", ""))

    def test_the_real_claude_sees_the_name_claude_and_a_plain_start(self):
        # A shell under the name claude shows argument 0, whether SIGPIPE is
        # ignored, and where standard input leads (closed before the start).
        bash_dir = self.folder("bash")
        os.symlink(BASH, os.path.join(bash_dir, "claude"))
        script = (
            'echo "$0"; '
            "while read -r key value; do "
            '[ "$key" = SigIgn: ] && echo "$value"; done < /proc/$$/status; '
            "[ /proc/$$/fd/0 -ef /dev/null ] && echo null-input"
        )
        r = run(
            ["-c", script],
            program=self.shim,
            env=self.env(self.shim_dir, bash_dir),
            stdin=None,
            preexec_fn=lambda: os.close(0),
        )
        self.assertEqual(r.returncode, 0, r.stderr)
        name, ignored, stdin = r.stdout.split("\n")[:3]
        self.assertEqual(name, "claude")
        self.assertEqual(int(ignored, 16) & (1 << 12), 0, "SIGPIPE must not stay ignored")
        self.assertEqual(stdin, "null-input")

    def test_the_override_is_run_unless_it_leads_back_to_us(self):
        elsewhere = os.path.join(self.folder("elsewhere"), "my-claude")
        shutil.copy(self.real, elsewhere)
        cases = [
            (elsewhere, "my-claude a\n"),
            ("", "claude a\n"),
            (AGENT, "claude a\n"),
            (self.shim, "claude a\n"),
        ]
        for override, out in cases:
            with self.subTest(override=override):
                env = self.env(self.shim_dir, self.real_dir, TELVORO_REAL_CLAUDE=override)
                r = run(["a"], program=self.shim, env=env)
                self.assertEqual((r.returncode, r.stdout), (0, out), r.stderr)

    def test_no_real_claude_exits_127(self):
        for extra in ({}, {"TELVORO_REAL_CLAUDE": AGENT}):
            with self.subTest(extra=extra):
                env = self.env(self.shim_dir, self.other_link_dir, **extra)
                r = run(["--resume", "x"], program=self.shim, env=env)
                self.assertEqual(r.returncode, 127)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "telvoro: the real claude is not on PATH\n")

    def test_an_override_that_cannot_start_exits_127(self):
        missing = os.path.join(self.tmp, "missing", "claude")
        env = self.env(self.real_dir, TELVORO_REAL_CLAUDE=missing)
        r = run([], program=self.shim, env=env)
        self.assertEqual(r.returncode, 127)
        self.assertTrue(
            r.stderr.startswith(f"telvoro: cannot run {missing}: "), r.stderr
        )


if __name__ == "__main__":
    unittest.main()
