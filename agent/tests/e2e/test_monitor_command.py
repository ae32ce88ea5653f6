"""The read-only `monitor` and `status` commands on this machine."""

import json
import os
import platform
import subprocess
import tempfile
import unittest

AGENT = os.path.abspath(os.environ["TELVORO_AGENT_BIN"])

TOP = ["schema", "at", "agent_version", "host", "cpu", "memory", "disks", "net", "processes", "hourly"]
HOST = ["hostname", "os", "os_version", "kernel", "arch", "uptime_s"]
CPU = ["cores", "usage_pct", "load"]
MEMORY = ["total", "used", "available", "swap_total", "swap_used"]
DISK = ["mount", "fs", "total", "available", "removable"]
NET = ["iface", "rx_bps", "tx_bps", "rx_total", "tx_total"]
PROCESS = ["pid", "name", "cpu_pct", "mem_bytes"]

# One stored hour in the hourly file's own compact form.
STORED_HOURS = (
    '[{"hour":1700002800,"samples":2,"cpu_avg_pct":12.3,"cpu_max_pct":20.5,"mem_used_avg":100,'
    '"mem_used_max":200,"mem_total":1000,"load1_max":0.75,"disk_used_max_pct":55.5,"net_rx_bytes":10,'
    '"net_tx_bytes":20,"cpu_p95_pct":20.5,"mem_used_p95":200,"load1_avg":0.5,"load5_max":0.25,'
    '"load15_max":0.125,"swap_used_max":0,"swap_total":0,"uptime_s":3600,'
    '"vols":[{"m":"/","total":100,"free_min":40}],"alerts":[]}]'
)


def run(args, home):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
    return subprocess.run([AGENT, *args], capture_output=True, env=env, timeout=60)


def ordered(text):
    """Parses keeping every object as a list of (key, value) pairs."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def keys(pairs):
    return [key for key, _ in pairs]


def member(pairs, name):
    return dict(pairs)[name]


def blanks_outside_strings(text):
    inside = escaped = False
    found = []
    for i, c in enumerate(text):
        if inside:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                inside = False
        elif c == '"':
            inside = True
        elif c in " \t\r\n":
            found.append(i)
    return found


class Monitor(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.state = os.path.join(self.home, "state")
        os.makedirs(self.state)

    def tearDown(self):
        self.tmp.cleanup()

    def monitor(self, *args):
        r = run(["monitor", *args], self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        return r.stdout.decode("utf-8")

    def check_field_order(self, snapshot):
        self.assertEqual(keys(snapshot), TOP)
        self.assertEqual(keys(member(snapshot, "host")), HOST)
        self.assertEqual(keys(member(snapshot, "cpu")), CPU)
        self.assertEqual(keys(member(snapshot, "memory")), MEMORY)
        for disk in member(snapshot, "disks"):
            self.assertEqual(keys(disk), DISK)
        for iface in member(snapshot, "net"):
            self.assertEqual(keys(iface), NET)
        for process in member(snapshot, "processes"):
            self.assertEqual(keys(process), PROCESS)

    def test_json_is_one_compact_line_in_field_order(self):
        out = self.monitor("--json", "--state-dir", self.state, "--json")
        self.assertTrue(out.endswith("\n"))
        line = out[:-1]
        self.assertNotIn("\n", line)
        self.assertEqual(blanks_outside_strings(line), [])
        self.assertTrue(line.startswith('{"schema":1,'))
        self.assertTrue(line.endswith(',"hourly":[]}'), "no stored hours yet")

        snapshot = ordered(line)
        self.check_field_order(snapshot)
        facts = dict(snapshot)
        self.assertEqual(facts["agent_version"], "1.2.54")
        host = dict(facts["host"])
        self.assertEqual(host["arch"], platform.machine())
        self.assertIsInstance(host["os"], str)
        self.assertGreater(host["uptime_s"], 0)
        cpu = dict(facts["cpu"])
        self.assertGreaterEqual(cpu["cores"], 1)
        self.assertEqual(len(cpu["load"]), 3)
        memory = dict(facts["memory"])
        self.assertGreater(memory["total"], 0)
        self.assertLessEqual(memory["used"], memory["total"])
        names = [dict(i)["iface"] for i in facts["net"]]
        self.assertNotIn("lo", names)
        self.assertEqual(names, sorted(names, key=lambda n: n.encode()))
        mounts = [dict(d)["mount"] for d in facts["disks"]]
        self.assertEqual(mounts, sorted(set(mounts), key=lambda m: m.encode()))
        self.assertFalse(any(m == "/proc" or m.startswith(("/proc/", "/sys/", "/dev/")) for m in mounts))
        processes = [dict(p) for p in facts["processes"]]
        self.assertLessEqual(len(processes), 10)
        self.assertGreater(len(processes), 0, "this very process is running")
        usage = [p["cpu_pct"] if p["cpu_pct"] is not None else float("inf") for p in processes]
        self.assertEqual(usage, sorted(usage, reverse=True))

    def test_pretty_form_has_the_same_members_indented(self):
        out = self.monitor("--state-dir", self.state)
        lines = out.split("\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual(lines[0], "{")
        self.assertEqual(lines[1], '  "schema": 1,')
        self.assertEqual(lines[-3], '  "hourly": []')
        self.assertEqual(lines[-2], "}")
        self.check_field_order(ordered(out))

    def test_stored_hours_are_printed_as_the_file_holds_them(self):
        with open(os.path.join(self.state, "monitor_hourly.json"), "w") as f:
            f.write('{"schema":1,"hours":' + STORED_HOURS + "}")
        line = self.monitor("--state-dir", self.state, "--json")
        self.assertTrue(line.endswith(',"hourly":' + STORED_HOURS + "}\n"), line)

        pretty = ordered(self.monitor("--state-dir", self.state))
        self.assertEqual(member(pretty, "hourly"), ordered(STORED_HOURS))


class Status(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.state = os.path.join(self.home, "state")
        os.makedirs(self.state)

    def tearDown(self):
        self.tmp.cleanup()

    def test_fresh_install_has_no_status(self):
        r = run(["status", "--state-dir", self.state], self.home)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(
            r.stderr.decode(),
            f"no status.json in {self.state} (entity not found): the agent has not run for this install\n",
        )

    def test_prints_the_file_exactly_even_when_stale(self):
        text = '{\n  "schema": 1,\n  "state": "active",\n  "process": "running",\n  "name": "caf\u00e9"\n}'
        with open(os.path.join(self.state, "status.json"), "w", encoding="utf-8") as f:
            f.write(text)
        r = run(["status", "--state-dir", self.state], self.home)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, text.encode("utf-8"))

    def test_a_file_that_is_not_text_is_refused(self):
        with open(os.path.join(self.state, "status.json"), "wb") as f:
            f.write(b'{"state":"\xff"}')
        r = run(["status", "--state-dir", self.state], self.home)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(
            r.stderr.decode(),
            f"no status.json in {self.state} (invalid data): the agent has not run for this install\n",
        )


if __name__ == "__main__":
    unittest.main()
