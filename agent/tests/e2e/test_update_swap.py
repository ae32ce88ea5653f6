"""`update-swap --exe <path>`: the staged binary is renamed into place and the
running one kept as ".prev"; anything but exactly "--exe <path>" is a usage error."""

import os
import shutil
import subprocess
import tempfile
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])


class UpdateSwap(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="telvoro-e2e-swap-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.exe = os.path.join(self.tmp, "agent")

    def put(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def run_swap(self, *args):
        r = subprocess.run([AGENT, "update-swap", *args], capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_usage(self):
        for args in ([], ["--exe"], ["--exe", self.exe, "x"], ["--home", self.tmp]):
            with self.subTest(args=args):
                self.assertEqual(self.run_swap(*args), (64, "", "update-swap --exe <path>\n"))

    def test_swaps_the_staged_binary_in(self):
        self.put(self.exe, "old")
        self.put(self.exe + ".prev", "older")
        self.put(self.exe + ".new", "new")
        self.assertEqual(self.run_swap("--exe", self.exe), (0, "", ""))
        self.assertEqual(self.read(self.exe), "new")
        self.assertEqual(self.read(self.exe + ".prev"), "old")
        self.assertFalse(os.path.exists(self.exe + ".new"))

    def test_puts_back_a_binary_an_earlier_try_left_at_prev(self):
        self.put(self.exe + ".prev", "old")
        self.put(self.exe + ".new", "new")
        self.assertEqual(self.run_swap("--exe", self.exe), (0, "", ""))
        self.assertEqual(self.read(self.exe), "new")
        self.assertEqual(self.read(self.exe + ".prev"), "old")


if __name__ == "__main__":
    unittest.main()
