"""Helpers of the end-to-end tests that run `telvoro-agent run` against the
stand-in service: a throw-away install, a throw-away CA, the stand-in and the
agent as child processes, and waits on their files.

Everything a `Stack` starts is stopped by `Stack.close()`, which the tests
register as a cleanup; the children also die with the test process (the agent
through the parent-death signal, the stand-in when its standard input ends).

Run as a program (`agent_harness.py <test script> [args]`), it runs the test
script in a network namespace of its own with only loopback up: the agent's
fixed ports are then the test's alone, so end-to-end tests run in parallel and
beside a real agent on the same machine. The script also runs in a process
namespace of its own, under a small init that reaps orphans: whatever the test
started (held sessions and their tools outlive the agent by design) ends with
it.
"""

import ctypes
import errno
import http.client
import json
import os
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])
FAKES = os.environ.get(
    "TELVORO_FAKES_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
)
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"

DEVICE_ID = "0f0e0d0c-0b0a-4908-8706-050403020100"
USER_ID = "a1b2c3d4-e5f6-4789-8abc-def012345678"
API_KEY = "test-public-api-key"
HOST_PORT = 1177
WHOAMI_PORT = 1176
# How long a short run of the program (a holder's start, say) may take before
# the test gives up on it: a bound for one that hangs, not a measure. A
# sanitized build on a loaded machine starts in seconds, not milliseconds.
PROGRAM_LIMIT = 120

# Settings of the environment that would change what the agent under test does.
AGENT_ENV_DROPPED = (
    "INVOCATION_ID", "XPC_SERVICE_NAME", "NOTIFY_SOCKET", "JOURNAL_STREAM", "WATCHDOG_USEC",
    "WATCHDOG_PID", "CURL_HOME", "XDG_CONFIG_HOME", "TELVORO_AGENT_TICKET_ONLY",
    "TELVORO_AGENTIC_VARNET_ONLY", "TELVORO_AGENT_CGNAT_STRICT", "TEL_VIP_POOL",
    "TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE", "TELVORO_AGENT_TEST_CA_FILE", "CURL_CA_BUNDLE",
)


def wait_for(predicate, limit=20.0, what="condition", step=0.05):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)



def call_host(method, route, credential="tvdt_owner", body=None, timeout=90, **query):
    """One request to port 1177 on loopback with the caller's credential, a
    JSON body when given; (status, the answer read as JSON or None)."""
    if query:
        route += "?" + urllib.parse.urlencode(query)
    headers = {"x-telvoro-account": credential}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["content-type"] = "application/json"
    connection = http.client.HTTPConnection("127.0.0.1", HOST_PORT, timeout=timeout)
    try:
        connection.request(method, route, body=data, headers=headers)
        response = connection.getresponse()
        return response.status, json.loads(response.read() or b"null")
    finally:
        connection.close()

def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # As a listener binds it: a connection left in TIME_WAIT does not hold the port.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_test_ca(folder):
    """A throw-away CA (ca.pem) and a certificate for 127.0.0.1 signed by it
    (server.pem, server.key)."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
            "-subj", "/CN=throw-away test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    write(os.path.join(folder, "server.ext"),
          "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "server.ext",
            cwd=folder)


def _die_with_parent():
    # PR_SET_PDEATHSIG: the agent must not outlive a test that was killed.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)


def stop_process(proc, sig=signal.SIGTERM, limit=15):
    """Stops a child and returns its exit code; kills it when it does not go."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
    return proc.returncode


class FakeService:
    """The stand-in service on a loopback port, with its scenario and request log."""

    def __init__(self, folder, public_key, tls, scenario=None):
        self.scenario_path = os.path.join(folder, "scenario.json")
        self.log_path = os.path.join(folder, "requests.jsonl")
        self.set_scenario(scenario or {})
        write(self.log_path, "")
        args = ["/usr/bin/python3", os.path.join(FAKES, "fake_service.py"),
                "--public-key", public_key, "--api-key", API_KEY, "--device-id", DEVICE_ID,
                "--user-id", USER_ID, "--scenario", self.scenario_path, "--log", self.log_path,
                "--stop-with-stdin"]
        if tls:
            args += ["--cert", os.path.join(folder, "server.pem"),
                     "--key", os.path.join(folder, "server.key")]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError(f"the stand-in service did not start: {line!r}")
        self.port = int(line.split()[1])
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"

    def set_scenario(self, scenario):
        # Read anew for every request, so replacing it whole is enough.
        tmp = self.scenario_path + ".tmp"
        write(tmp, json.dumps(scenario))
        os.replace(tmp, self.scenario_path)

    def log(self):
        entries = []
        try:
            with open(self.log_path, encoding="utf-8") as f:
                for line in f:
                    if line.endswith("\n"):
                        entries.append(json.loads(line))
        except OSError:
            pass
        return entries

    def requests(self, path_end):
        return [e for e in self.log() if e.get("path", "").endswith(path_end)]

    def actions(self, action):
        """The device_self requests whose body names this action."""
        found = []
        for entry in self.requests("/device_self"):
            try:
                body = json.loads(entry["body"])
            except ValueError:
                continue
            if isinstance(body, dict) and body.get("action") == action:
                found.append(entry)
        return found

    def frames(self):
        """Texts the agent sent on its control sockets, in order."""
        return [e["text"] for e in self.log() if e.get("ws") == "received" and "text" in e]

    def messages(self, kind):
        found = []
        for text in self.frames():
            try:
                message = json.loads(text)
            except ValueError:
                continue
            if isinstance(message, dict) and message.get("type") == kind:
                found.append(message)
        return found

    def close_codes(self):
        return [e["code"] for e in self.log() if e.get("ws") == "closed"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream and not stream.closed:
                stream.close()


class Stack:
    """A throw-away install of the agent, the stand-in service it talks to, and
    the agent process once started."""

    def __init__(self, tls=False, scenario=None, prefix="telvoro-e2e-"):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.fake = None
        self.agent = None
        try:
            self._make_install(tls)
            self.fake = FakeService(self.tmp, self.public_key, tls, scenario)
            self._write_properties()
        except BaseException:
            self.close()
            raise

    def _make_install(self, tls):
        self.tls = tls
        if tls:
            make_test_ca(self.tmp)
        self.home = os.path.join(self.tmp, "home")
        self.identity = os.path.join(self.home, "telvoro", ".telbon")
        os.makedirs(os.path.join(self.identity, "cloudcerts"), mode=0o700)
        os.chmod(self.identity, 0o700)
        key = os.path.join(self.identity, "cloudcerts", "UserCert.key")
        self.public_key = os.path.join(self.tmp, "device_pub.pem")
        openssl("genrsa", "-out", key, "2048", cwd=self.tmp)
        openssl("rsa", "-in", key, "-pubout", "-out", self.public_key, cwd=self.tmp)
        write(os.path.join(self.identity, "deviceuuid.txt"), DEVICE_ID + "\n")
        write(os.path.join(self.identity, "useruuid.txt"), USER_ID + "\n")
        self.state = os.path.join(self.tmp, "state")
        self.properties = os.path.join(self.tmp, "agent.properties")
        self.log_path = os.path.join(self.tmp, "agent.log")

    def _write_properties(self):
        base = self.fake.base
        ws = base.replace("https://", "wss://").replace("http://", "ws://")
        write(self.properties,
              f"ostrelinApiUrl={base}/api/\n"
              f"ostrelinPublicAuthKey={API_KEY}\n"
              f"bridgeUrl={base}/bridge\n"
              f"webSocketUrlOnlineStatus={ws}/\n")

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        for name in AGENT_ENV_DROPPED:
            env.pop(name, None)
        env.update(HOME=self.home, USER="e2e", TELVORO_AGENT_LOG_FILE=self.log_path,
                   TELVORO_AGENT_ALLOW_INSECURE_URLS="1")
        if self.tls:
            ca = os.path.join(self.tmp, "ca.pem")
            env.update(TELVORO_AGENT_TEST_CA_FILE=ca, CURL_CA_BUNDLE=ca)
        return env

    def start_agent(self, listens=True, extra_env=None):
        """Starts `telvoro-agent run`; the host port must be free when it will listen.
        `extra_env` is laid over the test environment."""
        if listens:
            wait_for(lambda: port_is_free(HOST_PORT), what=f"port {HOST_PORT} to be free")
        env = self.env()
        env.update(extra_env or {})
        self.agent = subprocess.Popen(
            [AGENT, "run", "--home", self.home, "--state-dir", self.state,
             "--properties", self.properties],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        return self.agent

    def status(self):
        return read_json(os.path.join(self.state, "status.json")) or {}

    def wait_for_state(self, state, reason=None, limit=20.0):
        def reached():
            status = self.status()
            if status.get("state") == state and (reason is None or status.get("reason") == reason):
                return status
            return None
        try:
            return wait_for(reached, limit, what=f"status.json to show {state}({reason})")
        except AssertionError as e:
            raise AssertionError(f"{e}; last status {self.status()}\n{self.log_tail()}") from None

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def log_tail(self, lines=40):
        # The lines before a rotation too, when the log was just rotated.
        try:
            with open(self.log_path + ".1", encoding="utf-8", errors="replace") as f:
                before = f.read().splitlines()
        except OSError:
            before = []
        current = self.log_text().splitlines()
        shown = (before + current)[-lines:] if len(current) < lines else current[-lines:]
        return f"agent log ({len(current)} lines since its last rotation):\n" + "\n".join(shown)

    def wait_for_log(self, text, limit=20.0):
        try:
            return wait_for(lambda: text in self.log_text(), limit, what=f"log line {text!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.log_tail()}") from None

    def stop_agent(self):
        if self.agent is None:
            return None
        code = stop_process(self.agent)
        self.agent = None
        return code

    def close(self):
        try:
            if self.agent is not None:
                stop_process(self.agent)
            end_held_sessions(os.path.join(self.home, ".telvoro", "sessions"))
        finally:
            self.agent = None
            try:
                if self.fake is not None:
                    self.fake.stop()
            finally:
                if os.environ.get("TELVORO_E2E_KEEP"):
                    print(f"kept {self.tmp}")
                else:
                    shutil.rmtree(self.tmp, ignore_errors=True)


class Background:
    """Runs `self._run` on a daemon thread for as long as the `with` block
    lasts; `stopping` tells it to end, and the exit waits `join_limit` s."""

    join_limit = 30

    def __init__(self):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(self.join_limit)


class OwnerAsks:
    """The owner's request every half second (`ask(host, source)` gives its
    status and seconds), alternately from loopback and from `lan` (the
    agent's local-network address and the owner's); keeps every answer that
    was not 200 within `limit` s."""

    def __init__(self, ask, lan, limit):
        self.ask, self.lan, self.limit = ask, lan, limit
        self.asked, self.slowest, self.late = 0, 0.0, []

    def once(self):
        source = self.lan if self.asked % 2 else ("127.0.0.1", None)
        status, took = self.ask(*source)
        self.asked += 1
        self.slowest = max(self.slowest, took)
        if status != 200 or took > self.limit:
            self.late.append((source[0], status, round(took, 2)))
        time.sleep(max(0.0, 0.5 - took))

    def answered(self):
        return f"{self.asked - len(self.late)}/{self.asked} answered within {self.limit:.0f} s"


def raise_own_descriptor_limit(want):
    """Raises this process's soft limit on open descriptors to `want`, or to
    its hard limit when that is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY else min(want, hard), hard))


class FloodClass:
    """For a flood test class whose setUpClass starts `cls.agent` (a session
    stack) and sets `cls.figures`: ends the agent after the class and prints
    the figures, and counts the agent's open descriptors."""

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        for line in cls.figures:
            print(line)

    def agent_descriptors(self):
        return len(os.listdir(f"/proc/{self.agent.stack.agent.pid}/fd"))


def open_from(source, target, failures):
    """A non-blocking socket from `source` (its port left to the kernel) whose
    connect to `target` on port 1177 is under way or done; None when the
    connect failed at once, counted in `failures` by its errno's name."""
    sock = socket.socket()
    sock.setblocking(False)
    try:
        sock.bind((source, 0))
        code = sock.connect_ex((target, HOST_PORT))
    except OSError as e:
        code = e.errno
    if code not in (0, errno.EINPROGRESS):
        failures[errno.errorcode.get(code, str(code))] += 1
        sock.close()
        return None
    return sock


def recv_ready(sock, size=65536):
    """A read of a non-blocking socket its selector named: the bytes, b"" when
    the peer ended or reset it, None when there was nothing to read after all."""
    try:
        return sock.recv(size)
    except (BlockingIOError, InterruptedError):
        return None
    except OSError:
        return b""


def read_to_end(sock, size=65536):
    """Every byte a blocking socket gives until the peer ends the connection."""
    data = b""
    while piece := sock.recv(size):
        data += piece
    return data


def printing_holder(test, home, env):
    """A held session whose tool prints without pause, started by the agent's
    `session-hold` with this `home` and environment; ended when the test ends.
    Its session id."""
    request = {"program": "/usr/bin/yes", "args": ["busy " * 40], "cwd": home,
               "dir": os.path.join(home, ".telvoro", "sessions")}
    answer = subprocess.run([AGENT, "session-hold"], input=json.dumps(request), capture_output=True,
                            text=True, timeout=PROGRAM_LIMIT, env=env)
    held = json.loads(answer.stdout.splitlines()[0])

    def end():
        with socket.socket(socket.AF_UNIX) as holder:
            holder.connect(held["sock"])
            holder.sendall(b'{"type":"end"}\n')
    test.addCleanup(end)
    return held["sessionId"]


# Under the sanitizers the leak checker scans the whole heap after the agent
# has finished, which is the checker's time, not the agent's.
SANITIZED = os.environ.get("TELVORO_SANITIZED") == "1"
STOPPED_LINE = "telvoro-agent stopped"


# An id with no entry in the user database: the home's ordinary user beside
# an agent run as root.
HOME_USER = 65533


def skip_unless_root_beside_home_user():
    """Skips a test of a root agent over another user's home where the agent
    is not root or HOME_USER names an account of this machine."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("the agent runs as root here")
    try:
        pwd.getpwuid(HOME_USER)
    except KeyError:
        return
    raise unittest.SkipTest(f"uid {HOME_USER} is a known user here")


def give_to_home_user(top):
    """Gives `top` and everything beneath it to HOME_USER; links themselves,
    not what they name."""
    for folder, dirs, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(path, HOME_USER, HOME_USER)


def end_held_sessions(folder):
    """Asks every session holder whose socket lies in `folder` to end its
    session: they outlive the agent by design, not the test."""
    try:
        names = [name for name in os.listdir(folder) if name.endswith(".sock")]
    except OSError:
        return
    for name in names:
        try:
            with socket.socket(socket.AF_UNIX) as holder:
                holder.settimeout(2)
                holder.connect(os.path.join(folder, name))
                holder.sendall(b'{"type":"end"}\n')
        except OSError:
            pass


def stop_and_time(test, stack, what, limit):
    """SIGTERM to the agent; its exit code and how long it took to go, failing
    the test when it still runs `limit` s later. Under the sanitizers the time
    runs to the agent's last log line, and the exit (with the leak check) is
    awaited apart."""
    agent = stack.agent
    started = time.monotonic()
    agent.send_signal(signal.SIGTERM)
    took = None
    if SANITIZED:
        def stopped():
            return agent.poll() is not None or stack.log_text().rstrip().endswith(STOPPED_LINE)
        try:
            wait_for(stopped, limit, what="the agent's last log line", step=0.01)
            took = time.monotonic() - started
        except AssertionError:
            pass
    try:
        code = agent.wait(timeout=limit if took is None else limit + 60)
    except subprocess.TimeoutExpired:
        test.fail(f"the agent still runs {limit:.0f} s after SIGTERM during {what}\n{stack.log_tail()}")
    if took is None:
        took = time.monotonic() - started
    stack.agent = None
    sys.stderr.write(f"measured: SIGTERM to exit during {what}: {took:.3f} s\n")
    return code, took


def assert_clean_stop(test, stack):
    """The agent said it stopped: in status.json, the journal and its log's last line."""
    status = read_json(os.path.join(stack.state, "status.json"))
    test.assertEqual(status["process"], "stopped")
    journal = read_json(os.path.join(stack.state, "restarts.json"))
    test.assertEqual((journal["running"], journal["exit"]), (False, "stop"))
    test.assertTrue(stack.log_text().rstrip().endswith("telvoro-agent stopped"), stack.log_tail())


def add_local_addresses(addresses):
    """Puts these IPv4 addresses on the loopback interface of the test's own
    network namespace (the harness runs every test in one), so a test can call
    port 1177 as several local-network peers."""
    ip = shutil.which("ip") or "/usr/sbin/ip"
    for address in addresses:
        subprocess.run([ip, "addr", "add", f"{address}/32", "dev", "lo"], check=True,
                       capture_output=True, timeout=30)


def run_in_private_network(script, args):
    """Replaces this process with `script` run in a new network namespace with
    loopback up; exits 1 with the reason when no namespace can be made, rather
    than letting the test share the machine's ports."""
    unshare, ip = shutil.which("unshare"), shutil.which("ip") or "/usr/sbin/ip"
    if not unshare or not os.access(ip, os.X_OK):
        sys.exit(f"e2e: {os.path.basename(script)} needs unshare and ip to run in a private "
                 "network namespace")
    # Root makes the namespaces itself; anyone else needs a user namespace as well.
    # The process namespace ends every process in it when its init goes, and
    # unshare ends that init when unshare itself is killed (a test's timeout).
    command = ([unshare, "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
               + ([] if os.geteuid() == 0 else ["--map-root-user"]))
    setup = f"{ip} link set lo up"
    try:
        probe = subprocess.run(command + ["--", "/bin/sh", "-c", setup], capture_output=True,
                               text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        sys.exit(f"e2e: cannot make a private network namespace: {e}")
    if probe.returncode != 0:
        sys.exit("e2e: cannot make a private network namespace (run as root, or allow "
                 f"unprivileged user namespaces): {probe.stderr.strip()}")
    sys.stdout.flush()
    os.execv(unshare, command + ["--", "/bin/sh", "-c", setup + ' && exec "$@"', "sh",
                                 sys.executable, os.path.abspath(__file__), "--init",
                                 os.path.abspath(script), *args])


def run_as_init(script, args):
    """As the first process of the test's process namespace: runs the script
    and reaps every orphan handed to it (a held session's tool once its holder
    has gone) until the script ends, then leaves with the script's exit code;
    the kernel then ends whatever still runs in the namespace."""
    sys.stdout.flush()
    script_pid = os.fork()
    if script_pid == 0:
        os.execv(sys.executable, [sys.executable, script, *args])
    # The first process of a namespace ignores what it does not handle.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: os.kill(script_pid, number))
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            sys.exit(1)
        except InterruptedError:
            continue
        if pid == script_pid:
            sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--init":
        run_as_init(sys.argv[2], sys.argv[3:])
    if len(sys.argv) < 2:
        sys.exit("usage: agent_harness.py <test script> [args]")
    run_in_private_network(sys.argv[1], sys.argv[2:])
