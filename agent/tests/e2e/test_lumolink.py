"""Lumo Link of `telvoro-agent run` against the stand-in service, with a
stand-in tel-link kept beside the daemon's place under a signed manifest: the
set fetched at the welcome is linked, a set that grows starts one more link, a
set that shrinks stops it, a 404 leaves the links as they are, and the agent's
stop ends them. The service pushes "lumoLinkChanged" every second; the test
changes what /getLumoLinks answers and waits for the effect."""

import glob
import hashlib
import json
import os
import shutil
import sys
import unittest

from agent_harness import DEVICE_ID, FAKES, Stack, read_json, wait_for

sys.path.insert(0, FAKES)
import fake_release_server  # noqa: E402

FAKE_LINK = os.path.join(os.environ["TELVORO_FAKE_PROGRAMS_DIR"], "fake_tel_link")
TARGET = "x86_64-unknown-linux-gnu"
OWN_SUBNET = "192.168.50.0/24"


def linked(network_id, alias, device, subnet):
    return {"network_id": network_id, "name": f"net {network_id}", "subnets": [subnet], "alias": alias,
            "devices": [{"install_id": device, "name": device, "position": 1, "online": True}],
            "link_allowed": True}


def lumo_links(*links):
    return {"json": {"networks": [{"network_id": 1, "name": "home", "subnets": [OWN_SUBNET]}],
                     "links": list(links)}}


NET_7 = linked(7, 7, "far-dev-a", "10.7.0.0/24")
NET_8 = linked(8, 8, "far-dev-b", "10.8.0.0/24")


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return False


class LumoLink(unittest.TestCase):
    def setUp(self):
        self.stack = Stack(prefix="telvoro-e2e-lumolink-")
        self.addCleanup(self.stack.close)
        self.addCleanup(self.kill_links)
        self.scenario = {
            "lumoLinkTicket": {"json": {"ticket": "l1.wait-ticket", "owner": "owner-1",
                                        "deviceid": "far-dev-a", "client_id": ""}},
            "deviceControl": {"actions": [
                {"repeat": {"type": "wake", "kind": "lumoLinkChanged"}, "every": 1}]},
        }
        self.keep_link_program()

    def keep_link_program(self):
        """The stand-in tel-link where the self-update keeps it, with its signed manifest."""
        folder = os.path.join(self.stack.state, "vipd")
        os.makedirs(folder)
        program = os.path.join(folder, "tel-link")
        shutil.copy(FAKE_LINK, program)
        os.chmod(program, 0o755)
        with open(program, "rb") as f:
            data = f.read()
        entry = {"url": "https://127.0.0.1:1/files/x", "sha256": hashlib.sha256(data).hexdigest(),
                 "size": len(data)}
        manifest = json.dumps({"version": "1.2.54", "channel": "stable", "issued": 5,
                               "targets": {TARGET: dict(entry, link=entry)}}, separators=(",", ":")).encode()
        self.key = fake_release_server.ReleaseKey()
        with open(os.path.join(folder, "manifest.json"), "wb") as f:
            f.write(manifest)
        with open(os.path.join(folder, "manifest.json.sig"), "wb") as f:
            f.write(self.key.sign(manifest))

    def answer(self, links):
        self.scenario["getLumoLinks"] = links
        self.stack.fake.set_scenario(self.scenario)

    def start(self):
        env = self.stack.env()
        env.update(TELVORO_AGENT_TEST_RELEASE_KEY=self.key.public_hex(),
                   TELVORO_AGENT_TEST_RELEASE_URL="https://127.0.0.1:1/agent")
        self.stack.env = lambda: env
        self.stack.start_agent(listens=False)

    def found(self, pattern):
        return glob.glob(os.path.join(self.stack.tmp, "**", pattern), recursive=True)

    def link_args(self, alias, device):
        paths = self.found(f"lumolink/{alias}-{device}.state.args")
        if not paths:
            return None
        with open(paths[0], encoding="utf-8") as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def link_pid(self, alias, device):
        paths = self.found(f"lumolink/{alias}-{device}.state")
        state = read_json(paths[0]) if paths else None
        return state["pid"] if state else None

    def table(self):
        paths = self.found("lumolink.json")
        return read_json(paths[0]) if paths else None

    def table_aliases(self):
        table = self.table()
        return sorted(row["alias"] for row in table) if table else []

    def kill_links(self):
        for path in self.found("lumolink/*.state"):
            state = read_json(path)
            if state:
                try:
                    os.kill(state["pid"], 9)
                except ProcessLookupError:
                    pass

    def reported(self, network, state):
        for entry in self.stack.fake.requests("/reportLumoLinkState"):
            body = json.loads(entry["body"])
            if body.get("network") == network and body.get("state") == state:
                return body
        return None

    def test_a_set_that_grows_shrinks_and_goes_away(self):
        self.answer(lumo_links(NET_7))
        self.start()
        stack = self.stack

        # The set of the welcome: one link, its table row, its state reported.
        args = wait_for(lambda: self.link_args(7, "fardeva"), limit=30, what="tel-link for network 7")
        runtime = os.path.dirname(self.found("lumolink/7-fardeva.state")[0])
        self.assertEqual(args["network"], "7")
        self.assertEqual(args["alias"], "7")
        self.assertEqual(args["device"], "far-dev-a")
        self.assertEqual(args["signal"], f"wss://127.0.0.1:{stack.fake.port}/signal?domain=far-dev-a.owner-1")
        self.assertEqual(args["client-id"], f"link:{DEVICE_ID}:7")
        self.assertEqual(args["subnet"], "10.7.0.0/24")
        self.assertEqual(args["ticket"], "l1.wait-ticket")
        self.assertEqual(os.stat(runtime).st_mode & 0o777, 0o700)
        wait_for(lambda: self.table_aliases() == ["100.79.7.0/24"], limit=15, what="the alias table")
        self.assertEqual(self.table()[0], {
            "alias": "100.79.7.0/24", "real": "10.7.0.0/24", "unique_real": True,
            "sock": os.path.join(runtime, "7-fardeva.sock"), "udp_sock": os.path.join(runtime, "7-fardeva.dgram"),
            "state": os.path.join(runtime, "7-fardeva.state")})
        report = wait_for(lambda: self.reported(7, "direct"), limit=15, what="network 7 reported direct")
        self.assertEqual(report["device"], "far-dev-a")
        self.assertEqual(json.loads(stack.fake.requests("/requestPelworthWake")[0]["body"])["targetDeviceid"],
                         "far-dev-a")
        pid_7 = self.link_pid(7, "fardeva")

        # The set grows.
        self.answer(lumo_links(NET_7, NET_8))
        wait_for(lambda: self.link_args(8, "fardevb"), limit=30, what="tel-link for network 8")
        wait_for(lambda: self.table_aliases() == ["100.79.7.0/24", "100.79.8.0/24"], limit=15,
                 what="the table with both networks")
        pid_8 = wait_for(lambda: self.link_pid(8, "fardevb"), limit=15, what="network 8's pid")

        # It shrinks: network 8's link is stopped and its files go.
        self.answer(lumo_links(NET_7))
        wait_for(lambda: not process_exists(pid_8), limit=30, what="network 8's tel-link to end")
        wait_for(lambda: self.table_aliases() == ["100.79.7.0/24"], limit=15, what="the table without network 8")
        self.assertEqual(self.found("lumolink/8-fardevb.state"), [])
        stack.wait_for_log("lumolink: stop link network 8 -> far-dev-b (no longer linked)")

        # A 404: nothing is there yet, and the links stand as they are.
        self.answer({"status": 404, "json": {"error": "not found"}})
        stack.wait_for_log("lumolink: the bridge has no /getLumoLinks yet (404) - tried again later", limit=30)
        self.assertTrue(process_exists(pid_7))
        self.assertEqual(self.table_aliases(), ["100.79.7.0/24"])

        # Every call was the device's own, signed.
        for name in ("/getLumoLinks", "/lumoLinkTicket", "/requestPelworthWake", "/reportLumoLinkState"):
            calls = stack.fake.requests(name)
            self.assertTrue(calls, name)
            self.assertEqual([c["problems"] for c in calls if c["problems"]], [], name)

        # The agent's stop ends the remaining link.
        self.assertEqual(stack.stop_agent(), 0)
        self.assertFalse(process_exists(pid_7))


if __name__ == "__main__":
    unittest.main()
