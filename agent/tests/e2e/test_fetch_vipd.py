"""`fetch-vipd --channel <c>` against a release stand-in on loopback: the signed
release's tel-vipd, telvoro-vip and tel-link land in <state>/vipd; a manifest
signed for another channel installs nothing; a companion that does not match
its entry is reported and left out."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import AGENT, FAKES, make_test_ca, write  # noqa: E402

sys.path.insert(0, FAKES)
import fake_release_server  # noqa: E402

TARGET = "x86_64-unknown-linux-gnu"

# Stand-ins for the companions: each answers the way the agent recognises it.
COMPANIONS = {
    "vipd": ("tel-vipd", "#!/bin/sh\necho 'usage: tel-vipd <user> ...' >&2\nexit 2\n"),
    "vipHelper": ("telvoro-vip", "#!/bin/sh\necho 'usage: telvoro-vip --mode ...' >&2\nexit 1\n"),
    "link": ("tel-link", "#!/bin/sh\n[ \"$1\" = --help ] && echo 'tel-link - Lumo Link' >&2\nexit 0\n"),
}


class FetchVipd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telvoro-e2e-fetch-vipd-")
        make_test_ca(cls.tmp)
        cls.root = os.path.join(cls.tmp, "releases")
        os.makedirs(cls.root)
        cls.key = fake_release_server.ReleaseKey()
        cls.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKES, "fake_release_server.py"), "--root", cls.root,
             "--cert", os.path.join(cls.tmp, "server.pem"), "--key", os.path.join(cls.tmp, "server.key"),
             "--stop-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        if not line.startswith("PORT "):
            cls.tearDownClass()
            raise RuntimeError(f"the release stand-in did not start: {line!r}")
        cls.base = f"https://127.0.0.1:{int(line.split()[1])}"
        cls.sources = {}
        for key, (name, script) in COMPANIONS.items():
            path = os.path.join(cls.tmp, "src", name)
            write(path, script)
            cls.sources[key] = path

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=10)
        cls.server.stdout.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.tmp)
        self.vipd = os.path.join(self.state, "vipd")

    def publish(self, keys, channel="stable", tamper=None):
        entries = {}
        for key in keys:
            entry = fake_release_server.file_entry(self.root, self.base, f"{channel}-{key}",
                                                   self.sources[key])
            if key == tamper:
                entry["sha256"] = "0" * 64
            entries[key] = entry
        agent = fake_release_server.file_entry(self.root, self.base, "agent", self.sources["link"])
        fake_release_server.publish(self.root, self.key, "stable", {
            "version": "1.2.54", "channel": channel, "issued": 5,
            "targets": {TARGET: dict(agent, **entries)}})

    def run_fetch(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(HOME=os.path.join(self.tmp, "home"), CURL_CA_BUNDLE=os.path.join(self.tmp, "ca.pem"),
                   TELVORO_AGENT_ALLOW_INSECURE_URLS="1",
                   TELVORO_AGENT_TEST_RELEASE_KEY=self.key.public_hex(),
                   TELVORO_AGENT_TEST_RELEASE_URL=f"{self.base}/agent",
                   TELVORO_AGENT_LOG_FILE=os.path.join(self.tmp, "agent.log"))
        r = subprocess.run([AGENT, "fetch-vipd", "--state-dir", self.state, *args], env=env,
                           capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_needs_a_channel(self):
        usage = "fetch-vipd --channel <canary|owner|stable|test>\n"
        self.assertEqual(self.run_fetch(), (64, "", usage))
        self.assertEqual(self.run_fetch("--channel"), (64, "", usage))

    def test_installs_the_companions_of_the_signed_release(self):
        self.publish(["vipd", "vipHelper", "link"])
        code, out, err = self.run_fetch("--channel", "stable")
        self.assertEqual((code, err), (0, ""))
        digest = {k: fake_release_server.file_entry(self.root, self.base, f"x-{k}", p)["sha256"]
                  for k, p in self.sources.items()}
        self.assertEqual(out.splitlines(), [
            f"telvoro-vip of 1.2.54 (sha256 {digest['vipHelper']}) installed: {self.vipd}/telvoro-vip",
            f"tel-link of 1.2.54 (sha256 {digest['link']}) installed: {self.vipd}/tel-link",
            f"tel-vipd of 1.2.54 (stable, {TARGET}, sha256 {digest['vipd']}) installed: {self.vipd}/tel-vipd",
        ])
        for name in ("tel-vipd", "telvoro-vip", "tel-link"):
            self.assertEqual(os.stat(os.path.join(self.vipd, name)).st_mode & 0o777, 0o755)
        self.assertTrue(os.path.exists(os.path.join(self.vipd, "manifest.json.sig")))
        code, out, _ = self.run_fetch("--channel", "stable")
        self.assertEqual(code, 0)
        self.assertEqual(out.count("already in place"), 3)

    def test_a_manifest_signed_for_another_channel_installs_nothing(self):
        self.publish(["vipd"], channel="owner")
        self.assertEqual(self.run_fetch("--channel", "stable"),
                         (1, "", "fetch-vipd: the manifest is signed for owner, not stable\n"))
        self.assertFalse(os.path.exists(self.vipd))

    def test_a_helper_that_does_not_match_is_left_out(self):
        self.publish(["vipd", "vipHelper"], tamper="vipHelper")
        code, out, err = self.run_fetch("--channel", "stable")
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "telvoro-vip NOT installed: sha256 mismatch")
        self.assertEqual(lines[1], f"release 1.2.54 ships no tel-link for {TARGET}")
        self.assertTrue(lines[2].startswith("tel-vipd of 1.2.54 (stable, "))
        self.assertFalse(os.path.exists(os.path.join(self.vipd, "telvoro-vip")))
        self.assertFalse(os.path.exists(os.path.join(self.vipd, "telvoro-vip.part")))


if __name__ == "__main__":
    unittest.main()
