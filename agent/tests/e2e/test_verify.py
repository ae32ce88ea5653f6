"""`verify` as the installer runs it. The test build compiles in no release
key, so these runs cover the usage errors, unreadable inputs and refusals;
the checks themselves are unit-tested with a key made at test time."""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])

MANIFEST = (
    b'{"version":"1.2.55","channel":"stable","targets":{"x86_64-unknown-linux-gnu":'
    b'{"url":"https://dl.example/agent","sha256":"' + b"a" * 64 + b'","size":5}}}'
)


def run(*args):
    r = subprocess.run([AGENT, "verify", *args], capture_output=True, timeout=30)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


class Verify(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="verify-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.manifest = self.write("manifest.json", MANIFEST)
        # A well-formed signature no compiled-in key can have made.
        self.sig = self.write("manifest.json.sig", base64.b64encode(os.urandom(64)) + b"\n")

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_needs_both_files(self):
        usage = "verify needs --manifest <file> --sig <file>\n"
        for args in ([], ["--manifest", self.manifest], ["--sig", self.sig],
                     ["--manifest", self.manifest, "--sig"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (64, "", usage))

    def test_unreadable_files_are_named(self):
        missing = os.path.join(self.tmp, "nowhere.json")
        self.assertEqual(run("--manifest", missing, "--sig", self.sig),
                         (1, "", f"verify: {missing}: entity not found\n"))
        self.assertEqual(run("--manifest", self.manifest, "--sig", self.tmp),
                         (1, "", f"verify: {self.tmp}: is a directory\n"))

    def test_refuses_without_a_trusted_key(self):
        cases = [
            (self.sig, "verify: manifest signature invalid\n"),
            (self.write("short.sig", base64.b64encode(os.urandom(63))), "verify: manifest signature malformed\n"),
            (self.write("unpadded.sig", base64.b64encode(os.urandom(64)).rstrip(b"=")),
             "verify: manifest signature malformed\n"),
        ]
        for sig, err in cases:
            with self.subTest(sig=os.path.basename(sig)):
                # The last occurrence of an option counts.
                self.assertEqual(
                    run("--sig", "/nonexistent", "--manifest", self.manifest, "--sig", sig,
                        "--channel", "stable"),
                    (1, "", err))


if __name__ == "__main__":
    unittest.main()
