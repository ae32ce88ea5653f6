"""The Device Lumo service's runner end to end: two targets in multi mode, each
through the fake Varnet helper and the bridge stand-in (which checks the signed
upgrade); the routes that each helper is told to install, claimed by the
targets' positions; the helpers' inbound reports in audit.log; the tunnels in
status.json; and a stop that ends both helpers."""

import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_devicelumo import AGENT, CODE, ENROLLED, FAKES, Case, wait_for  # noqa: E402

FAKE_PROGRAMS = os.environ.get("TELVORO_FAKE_PROGRAMS_DIR", "")

MULTI = {"status": 200, "json": {
    "status": "active", "name": "build box", "config_version": "m1", "multi_mode": "multi", "poll_seconds": 600,
    "targets": [{"device_id": "target-late", "device_name": "Late", "role": "db", "position": 2, "reach": "network"},
                {"device_id": "target-early", "device_name": "Early", "role": "web", "position": 1,
                 "reach": "network"}]}}

INBOUND = [{"type": "inbound", "action": "allowed", "proto": "tcp", "src": "100.96.0.9", "src_port": 40000,
            "dst": "100.96.0.2", "dst_port": 22, "bytes": 120},
           {"type": "inbound", "action": "blocked", "proto": "udp", "src": "100.96.0.9", "dst_port": 53,
            "suppressed": 4},
           {"type": "traffic", "up": 300, "down": 200}]


def tunnels_usable():
    if sys.platform != "linux" or not os.path.exists("/dev/net/tun"):
        return False
    with open("/proc/self/status") as f:
        caps = next((line.split()[1] for line in f if line.startswith("CapEff:")), "0")
    return (int(caps, 16) >> 12) & 1 == 1


class Bridge:
    def __init__(self, folder, public_key):
        self.log_path = os.path.join(folder, "bridge-log.jsonl")
        scenario = os.path.join(folder, "bridge-scenario.json")
        with open(scenario, "w") as f:
            json.dump([], f)
        self.proc = subprocess.Popen(
            # One argument: a key text may begin with "-", which would read as an option.
            ["/usr/bin/python3", os.path.join(FAKES, "fake_lumo_bridge.py"), f"--public-key={public_key}",
             "--scenario", scenario, "--log", self.log_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError(f"the bridge stand-in did not start: {line!r}")
        self.url = f"http://127.0.0.1:{int(line.split()[1])}/"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


@unittest.skipUnless(tunnels_usable(), "tunnels need Linux, /dev/net/tun and CAP_NET_ADMIN")
class Runner(Case):
    def records(self, event):
        try:
            with open(os.path.join(self.tmp, "helper.jsonl")) as f:
                entries = [json.loads(line) for line in f if line.endswith("\n")]
        except OSError:
            return []
        return [e for e in entries if e["event"] == event]

    def route_commands(self, ifname):
        return [json.loads(r["line"]) for r in self.records("cmd")
                if r.get("ifname") == ifname and '"route"' in r["line"]]

    def audit_lines(self):
        try:
            with open(self.file("audit.log")) as f:
                # A line the agent is still writing is read on the next look.
                return [json.loads(line) for line in f if line.endswith("\n")]
        except OSError:
            return []

    def test_two_targets_in_multi_mode(self):
        api = self.api({"enrol": ENROLLED, "config": MULTI})
        code, _, err = self.run_cmd("enrol", "--state-dir", self.state, "--api-url", api.url,
                                    env=self.env(TELVORO_LOBBY_CODE=CODE))
        self.assertEqual(code, 0, err)
        with open(self.file("identity.json")) as f:
            bridge = Bridge(self.tmp, json.load(f)["public_key"])
        self.addCleanup(bridge.stop)

        helper = os.path.join(self.tmp, "bin", "telvoro-vip")
        os.makedirs(os.path.dirname(helper))
        shutil.copy(os.path.join(FAKE_PROGRAMS, "fake_telvoro_vip"), helper)
        plan = os.path.join(self.tmp, "plan.json")
        with open(plan, "w") as f:
            json.dump({"features": ["secrets_stdin", "self_only", "ifname", "route_cmd"],
                       "relay": {"send": []}, "events": INBOUND, "record": os.path.join(self.tmp, "helper.jsonl"),
                       "assign_by_ifname": {
                           # Both offer 10.1.0.0/16; the first (position 1 connects first, on telvip0)
                           # also offers what no tunnel may carry.
                           "telvip0": {"address": "100.96.0.2", "deviceAddress": "100.96.0.9", "prefixLen": 24,
                                       "routes": ["10.1.0.0/16", "0.0.0.0/0", "127.0.0.0/8"]},
                           "telvip1": {"address": "100.96.1.2", "deviceAddress": "100.96.1.9",
                                       "routes": ["10.1.0.0/16", "10.2.0.0/16"]}}}, f)

        proc = subprocess.Popen(
            [AGENT, "devicelumo", "run", "--allow-root", "--state-dir", self.state, "--api-url", api.url,
             "--bridge-url", bridge.url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=self.env(TEL_VIP_HELPER_BIN=helper, FAKE_TELVORO_VIP_PLAN=plan))

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=10)
        self.addCleanup(stop)

        def both_connected():
            status = self.status_json() or {}
            targets = status.get("targets", [])
            return status.get("state") == "connected" and len(targets) == 2 and \
                all(t.get("state") == "connected" and t.get("routes") for t in targets) and status
        # Generous: at the start of a full parallel run the machine is at its busiest.
        status = wait_for(both_connected, limit=60.0, what="both tunnels with their routes")
        early, late = status["targets"]
        self.assertEqual((early["device_id"], early["interface"], early["local_varnet"], early["target_address"]),
                         ("target-early", "telvip0", "100.96.0.2", "100.96.0.9"))
        self.assertEqual((late["device_id"], late["interface"]), ("target-late", "telvip1"))
        # The earlier position wins the shared prefix.
        self.assertEqual(early["routes"], ["10.1.0.0/16", "100.96.0.0/24"])
        self.assertEqual(late["routes"], ["10.2.0.0/16"])
        self.assertEqual(self.route_commands("telvip0"), [
            {"cmd": "route", "op": "add", "prefix": "10.1.0.0/16"},
            {"cmd": "route", "op": "add", "prefix": "100.96.0.0/24"}])
        self.assertEqual(self.route_commands("telvip1"), [{"cmd": "route", "op": "add", "prefix": "10.2.0.0/16"}])

        lines = wait_for(lambda: len(self.audit_lines()) >= 4 and self.audit_lines(), limit=60.0,
                         what="the audit lines")
        by_target = {(l["target"], l["proto"]): l for l in lines}
        allowed = by_target[("target-late", "tcp")]
        self.assertEqual((allowed["target_name"], allowed["action"], allowed["src_port"], allowed["interface"]),
                         ("Late", "allowed", 40000, "telvip1"))
        dropped = by_target[("target-early", "udp")]
        self.assertEqual((dropped["action"], dropped["suppressed_before"], dropped["dst"]), ("dropped", 4, ""))
        self.assertEqual(os.stat(self.file("audit.log")).st_mode & 0o777, 0o600)

        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)
        err = err.decode()
        self.assertIn("devicelumo: connecting to Early (web, whole network, routing lan)", err)
        self.assertIn("devicelumo: 10.1.0.0/16 is offered by target-early (telvip0) and target-late (telvip1)", err)
        self.assertEqual(err.count("route 0.0.0.0/0 offered by the target is not used"), 1)
        self.assertEqual(err.count("route 127.0.0.0/8 offered by the target is not used (loopback)"), 1)
        self.assertEqual(len([r for r in self.records("cmd") if '"stop"' in r["line"]]), 2)
        self.assertEqual(self.status_json()["state"], "stopped")
        with open(bridge.log_path) as f:
            connections = [json.loads(line) for line in f]
        self.assertTrue(connections and all(c["verified"] for c in connections))


if __name__ == "__main__":
    unittest.main()
