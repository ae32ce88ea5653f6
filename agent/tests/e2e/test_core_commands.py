"""Host switches, public-key, the commands this build refuses, the SSH key
clean-up of migrate and the commands that hand over to other parts."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
OPENSSL = shutil.which("openssl")


def run(args, stdin=b"", env=None):
    r = subprocess.run(
        [AGENT, *args], input=stdin, capture_output=True, env=env, timeout=60
    )
    return r.returncode, r.stdout.decode(), r.stderr.decode()


class TempCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="core-commands-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, data, mode=None):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class HostSwitch(TempCase):
    def switch(self, *args):
        return run(["host-switch", "--state-dir", self.path("state"), *args])

    def test_prints_and_sets_the_switches(self):
        # (arguments, standard output, host.json afterwards or None for no file)
        steps = [
            ([], "shell off member-processes on\n", None),
            (["--shell"], "shell off member-processes on\n", None),
            (["--shell", "on"], "shell on member-processes on\n",
             b'{\n  "shell": true,\n  "member_processes": true\n}'),
            (["--member-processes", "off"], "shell on member-processes off\n",
             b'{\n  "shell": true,\n  "member_processes": false\n}'),
            (["--shell", "on", "--shell", "off"], "shell off member-processes off\n",
             b'{\n  "shell": false,\n  "member_processes": false\n}'),
            (["--shell", "on", "--shell"], "shell off member-processes off\n",
             b'{\n  "shell": false,\n  "member_processes": false\n}'),
        ]
        for args, out, stored in steps:
            with self.subTest(args=args):
                self.assertEqual(self.switch(*args), (0, out, ""))
                host_json = self.path("state", "host.json")
                if stored is None:
                    self.assertFalse(os.path.exists(host_json))
                else:
                    self.assertEqual(self.read("state/host.json"), stored)
        self.assertEqual(sorted(os.listdir(self.path("state"))), ["host.json"])

    def test_a_bad_value_fails_before_anything_is_read_or_written(self):
        cases = [
            (["--shell", "yes"], "--shell"),
            (["--member-processes", "1"], "--member-processes"),
            (["--member-processes", "x", "--shell", "y"], "--shell"),
            (["--shell", "--member-processes", "on"], "--shell"),
        ]
        for args, option in cases:
            with self.subTest(args=args):
                self.assertEqual(
                    self.switch(*args),
                    (64, "", f"host-switch: {option} takes on or off\n"),
                )
                self.assertFalse(os.path.exists(self.path("state")))

    def test_files_option_is_noted_and_ignored(self):
        note = "host-switch: --files is gone - the files follow the device access alone\n"
        self.assertEqual(
            self.switch("--files", "on"), (0, "shell off member-processes on\n", note)
        )
        self.assertEqual(
            self.switch("--files", "off", "--shell", "on"),
            (0, "shell on member-processes on\n", note),
        )

    def test_reads_the_older_file_name(self):
        self.write("state/host1178.json", '{"shell": true, "member_processes": false}')
        self.assertEqual(self.switch(), (0, "shell on member-processes off\n", ""))

    def test_a_failed_save_keeps_the_old_file(self):
        self.write("state/host.json", '{"shell": true}')
        os.makedirs(self.path("state", "host.json.tmp", "inside"))
        self.assertEqual(
            self.switch("--shell", "off"),
            (1, "", "host-switch: not saved (is a directory) - run as administrator\n"),
        )
        self.assertEqual(self.read("state/host.json"), b'{"shell": true}')

        self.write("blocker", "")
        code, out, err = run(
            ["host-switch", "--state-dir", self.path("blocker", "state"), "--shell", "on"]
        )
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"^host-switch: not saved \(.+\) - run as administrator\n$")

    def test_a_link_at_the_temporary_name_is_not_followed(self):
        self.write("victim", "untouched")
        os.makedirs(self.path("state"))
        os.symlink(self.path("victim"), self.path("state", "host.json.tmp"))
        self.assertEqual(self.switch("--shell", "on"), (0, "shell on member-processes on\n", ""))
        self.assertEqual(self.read("victim"), b"untouched")


@unittest.skipUnless(OPENSSL, "needs the openssl program")
class PublicKey(TempCase):
    def openssl(self, *args):
        subprocess.run([OPENSSL, *args], check=True, capture_output=True, timeout=60)

    def test_prints_the_public_key_block_of_either_private_key_form(self):
        pkcs8 = self.path("pkcs8.pem")
        pkcs1 = self.path("pkcs1.pem")
        public = self.path("public.pem")
        self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pkcs8)
        self.openssl("pkey", "-in", pkcs8, "-traditional", "-out", pkcs1)
        self.openssl("pkey", "-in", pkcs8, "-pubout", "-out", public)
        self.assertIn(b"BEGIN RSA PRIVATE KEY", self.read("pkcs1.pem"))
        expected = self.read("public.pem").decode()
        for key in (pkcs8, pkcs1):
            with self.subTest(key=key):
                self.assertEqual(run(["public-key", "--key", key]), (0, expected, ""))
        # The value after the last --key counts; other arguments are ignored.
        self.assertEqual(
            run(["public-key", "--key", self.path("missing"), "--extra", "--key", pkcs1]),
            (0, expected, ""),
        )

    def test_anything_but_an_rsa_private_key_fails(self):
        ec = self.path("ec.pem")
        rsa = self.path("rsa.pem")
        cert = self.path("cert.pem")
        self.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec)
        self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", rsa)
        self.openssl("req", "-x509", "-key", rsa, "-subj", "/CN=x", "-days", "1", "-out", cert)
        garbage = self.write("garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot base64\n")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        refused = (1, "", "public-key: not a readable RSA private key\n")
        for key in (ec, cert, garbage, self.path("missing"), self.tmp, fifo):
            with self.subTest(key=key):
                self.assertEqual(run(["public-key", "--key", key]), refused)
        for args in (["public-key"], ["public-key", "--key"]):
            with self.subTest(args=args):
                self.assertEqual(run(args), (64, "", "public-key --key <file>\n"))


class RefusedCommands(unittest.TestCase):
    def test_the_other_systems_commands_refuse(self):
        cases = [
            (["service-install", "--home", "/h"],
             "service-install is for Windows (Linux: the installer writes the systemd unit)\n"),
            (["service-uninstall"], "service-uninstall is for Windows\n"),
            (["lumo-out-enable"], "lumo-out-enable is not part of this build\n"),
            (["lumo-out-disable", "x"], "lumo-out-disable is not part of this build\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args), (64, "", message))


class DeleteSelfSshKey(TempCase):
    def test_removes_the_key_pair_and_its_authorized_keys_lines(self):
        certs = os.path.join("home", "telvoro", ".telbon", "sshcerts")
        blob = "AAAAC3NzaC1lZDI1NTE5AAAAIKey"
        self.write(os.path.join(certs, "UserCert.key"), "k")
        self.write(os.path.join(certs, "UserCert.pub"), f"ssh-ed25519 {blob} dev\n")
        keys = self.write("ak/authorized_keys", f"ssh-rsa OTHER a\nssh-ed25519 {blob}", 0o644)
        os.symlink(keys, self.path("ak", "linked"))
        code, out, err = run([
            "migrate", "--from-java", "--delete-self-ssh-key", "--home", self.path("home"),
            "--authorized-keys", keys, "--authorized-keys", self.path("ak", "linked"),
            "--authorized-keys", self.path("ak", "missing"),
        ])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, json.dumps({
            "authorized_keys_cleaned": [{"file": keys, "lines": 1}],
            "public_key_unknown": False,
            "refused_links": [self.path("ak", "linked")],
            "removed_files": [self.path(certs, "UserCert.key"), self.path(certs, "UserCert.pub")],
        }, separators=(",", ":")) + "\n")
        self.assertEqual(self.read("ak/authorized_keys"), b"ssh-rsa OTHER a\n")
        self.assertEqual(os.stat(keys).st_mode & 0o7777, 0o644)

    def test_an_io_failure_ends_the_command(self):
        certs = os.path.join("home", "telvoro", ".telbon", "sshcerts")
        self.write(os.path.join(certs, "UserCert.pub"), "ssh-ed25519 AAAA\n")
        keys = self.write("authorized_keys", b"ssh-ed25519 AAAA\n\xff\n")
        code, out, err = run([
            "migrate", "--from-java", "--delete-self-ssh-key", "--home", self.path("home"),
            "--authorized-keys", keys,
        ])
        self.assertEqual((code, out, err), (1, "", "delete-self-ssh-key: invalid data\n"))


class SessionHold(unittest.TestCase):
    def test_refuses_what_is_not_a_spec(self):
        cases = [
            (b"", "bad spec: "),
            (b"{", "bad spec: "),
            (b'{"program": "a", "program": "b"}', 'bad spec: duplicate key \\"program\\"'),
            (b'{"cols": "wide"}', "bad spec: "),
        ]
        for stdin, start in cases:
            with self.subTest(stdin=stdin):
                code, out, err = run(["session-hold"], stdin=stdin)
                self.assertEqual((code, err), (64, ""))
                self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
                answer = json.loads(out)
                self.assertEqual(list(answer), ["error"])
                self.assertTrue(out.startswith('{"error":"' + start), out)
        code, out, _ = run(["session-hold"], stdin=b"")
        self.assertIn("line 1, column", json.loads(out)["error"])

    def test_input_that_is_not_text_is_no_spec(self):
        self.assertEqual(
            run(["session-hold"], stdin=b'{"label": "\xff"}'),
            (64, '{"error":"no spec on stdin"}\n', ""),
        )

    def test_a_holder_that_refuses_the_spec(self):
        # The detached holder answers with its error; no session is held.
        with tempfile.TemporaryDirectory(prefix="core-commands-") as home:
            env = dict(os.environ, HOME=home)
            env.pop("TELVORO_SESSIONS_DIR", None)
            self.assertEqual(
                run(["session-hold"], stdin=b'{"program": "/bin/true", "cols": 80, "x": [1]}', env=env),
                (1, '{"error":"program and cwd must be absolute paths"}\n', ""),
            )


class DelegatedOptions(TempCase):
    DESKTOP_USAGE = "desktop-host [--port 1177] [--bind 127.0.0.1] [--home <dir>] [--no-login-item]"
    SERVE_USAGE = ("automation-serve --token-file <file> [--port 1179] [--home <dir>] "
                   "[--state-dir <dir>]")

    def test_option_errors_name_the_fault_and_the_usage(self):
        cases = [
            (["desktop-host", "--port", "0"], "--port 0 is not a port", self.DESKTOP_USAGE),
            (["desktop-host", "--bind", "1.2.3"], "--bind 1.2.3 is not an address", self.DESKTOP_USAGE),
            (["desktop-host", "--home"], "--home needs a value", self.DESKTOP_USAGE),
            (["desktop-host", "--verbose"], "unknown option --verbose", self.DESKTOP_USAGE),
            (["automation-serve"], "--token-file <file> is required", self.SERVE_USAGE),
            (["automation-serve", "--token-file", ""], "--token-file needs a value", self.SERVE_USAGE),
            (["automation-serve", "--token-file", "t", "--port", "70000"],
             "--port 70000 is not a port", self.SERVE_USAGE),
            (["automation-serve", "--bind", "::1"], "unknown option --bind", self.SERVE_USAGE),
        ]
        for args, error, usage in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args), (64, "", f"{error}\nusage: telvoro-agent {usage}\n"))

    def test_desktop_host_hands_over_with_valid_options(self):
        # The port is held here, so the host ends at once with 0 ("runs already").
        import socket
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as held:
            held.bind(("::1", 0))
            held.listen()
            env = dict(os.environ, TELVORO_AGENT_LOG_FILE=self.path("host.log"))
            code, out, err = run([
                "desktop-host", "--bind", "::1", "--port", str(held.getsockname()[1]), "--autostarted",
                "-psn_0_42", "--no-login-item", "--home", self.path("home"),
            ], env=env)
        self.assertEqual((code, out, err), (0, "", ""))

    def serve(self, *args, home=None):
        env = dict(os.environ)
        if home is None:
            env.pop("HOME", None)
        else:
            env["HOME"] = home
        return run(["automation-serve", *args], env=env)

    def test_automation_serve_checks_home_token_and_state_folder(self):
        token = self.write("token", "t" * 40 + "\n", 0o600)
        loose = self.write("loose", "t" * 40, 0o644)
        self.write("blocker", "")
        cases = [
            (["--token-file", token], "relative/home", 64, "automation-serve: no HOME\n"),
            (["--token-file", token], None, 64, "automation-serve: no HOME\n"),
            (["--token-file", token, "--home", "rel"], self.tmp, 64, "automation-serve: no HOME\n"),
            (["--token-file", loose], self.tmp, 64, None),
            (["--token-file", self.path("absent")], self.tmp, 64, None),
            (["--token-file", token, "--state-dir", self.path("blocker", "s")], self.tmp, 73, None),
        ]
        for args, home, code, message in cases:
            with self.subTest(args=args, home=home):
                got_code, out, err = self.serve(*args, home=home)
                self.assertEqual((got_code, out), (code, ""))
                if message is not None:
                    self.assertEqual(err, message)
                elif code == 73:
                    self.assertRegex(err, r"^automation-serve: state dir: .+\n$")
                else:
                    self.assertRegex(err, r"^automation-serve: token file: .+\n$")

        # With everything in order it creates the state folder and serves until
        # the token file goes.
        import socket
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        env = dict(os.environ, HOME="rel", TELVORO_AGENT_LOG_FILE=self.path("serve.log"))
        proc = subprocess.Popen([AGENT, "automation-serve", "--token-file", token, "--home", self.path("h"),
                                 "--port", str(port)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            import time
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not os.path.exists(self.path(
                    "h", "Library", "Application Support", "Telvoro Ruzur Azad", "automation")):
                time.sleep(0.05)
            os.remove(token)
            out, err = proc.communicate(timeout=15)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual((proc.returncode, out, err), (0, b"", b""))
        self.assertTrue(os.path.isdir(self.path(
            "h", "Library", "Application Support", "Telvoro Ruzur Azad", "automation")))


if __name__ == "__main__":
    unittest.main()
