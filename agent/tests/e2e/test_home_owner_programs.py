"""Programs the agent starts for a home that belongs to an ordinary user, on an
agent that runs as root (a system install): a held session of the home's
claude, the framework's install with the home's node, npm and npx, and an
automation run all complete, every program ran with the user's ids, groups
and no capabilities, and every file they wrote, the folders they wrote into
and what the agent wrote there for them (run records, transcript, result
page, the framework) belong to the user; the holders of the held sessions
run as the user too, and the sessions folder with all it holds is the user's.
Of the agent's environment a holder carries nothing (the user's HOME alone,
as the user has no name), and a held tool what passes to the home's tools,
with the user's identity in place of the agent's.
"""

import json
import os
import unittest

from agent_harness import HOME_USER as USER
from agent_harness import (HOST_PORT, USER_ID, Stack, call_host, give_to_home_user, skip_unless_root_beside_home_user,
                           wait_for, write)

GATE = {"gate": {"status": 200, "json": {"allowed": True, "user_id": USER_ID, "agentic": "full", "role": "user"}}}

# One stand-in for claude, node, npm and npx: it notes who it ran as and every
# file it writes in "$HOME/tool-ledger".
TOOL = r"""#!/bin/sh
PATH=/usr/bin:/bin
ledger="$HOME/tool-ledger"
echo "ran $(basename "$0") $(id -u) $(id -g) [$(id -G)] $(grep '^CapEff' /proc/self/status | tr -d ' \t')" >> "$ledger"
# A held tool's parent is its holder.
[ -n "$TELVORO_SESSION" ] && echo "held by $(awk '/^Uid:/ {print $2, $3, $4, $5}' /proc/$PPID/status)" >> "$ledger"
# What of the agent's environment it and its holder carry, as the user reads them.
if [ -n "$TELVORO_SESSION" ]; then
  echo "tool env USER=${USER-unset} LOGNAME=${LOGNAME-unset} LANGUAGE=${LANGUAGE-unset} SECRET=${E2E_AGENT_SECRET-unset}" >> "$ledger"
  tr '\0' '\n' < /proc/$PPID/environ | sed 's/^/holder env /' >> "$ledger"
fi
wrote() { echo "wrote $1" >> "$ledger"; }
case "$(basename "$0")" in
  node) echo v20.0.0; exit 0 ;;
  npx) exit 0 ;;
  npm) mkdir -p "$3/node_modules/e2e" && echo x > "$3/node_modules/e2e/made" && wrote "$3/node_modules/e2e/made"
       exit 0 ;;
esac
[ "$1" = --version ] && { echo '2.1.0 (Claude Code)'; exit 0; }
sessions="$HOME/.claude/projects/-e2e"
mkdir -p "$sessions" && echo '{}' > "$sessions/$$.jsonl" && wrote "$sessions/$$.jsonl"
echo made > "made-$$" && wrote "$(pwd)/made-$$"
if [ -n "$TELVORO_RUN_DIR" ]; then
  echo '{"title": "e2e", "values": []}' > "$TELVORO_RUN_DIR/result.json" && wrote "$TELVORO_RUN_DIR/result.json"
fi
echo '{"type": "result", "is_error": false, "result": "OK"}'
"""


def not_the_users(top):
    """Every entry below `top` (itself too) that the user does not own."""
    found = []
    for folder, dirs, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            if os.lstat(path).st_uid != USER:
                found.append(path)
    return found


class ProgramsForAUsersHome(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_root_beside_home_user()
        cls.stack = Stack(tls=True, scenario=GATE, prefix="telvoro-e2e-owner-programs-")
        try:
            os.chmod(cls.stack.tmp, 0o711)
            cls.home = cls.stack.home
            cls.bin = os.path.join(cls.home, ".local", "bin")
            for name in ("claude", "node", "npm", "npx"):
                write(os.path.join(cls.bin, name), TOOL)
                os.chmod(os.path.join(cls.bin, name), 0o755)
            # The home and the tools are the user's; the install's folder in it
            # (its identity) stays root's.
            os.chown(cls.home, USER, USER)
            give_to_home_user(os.path.join(cls.home, ".local"))
            # The agent's own user name and a secret of its own, and a
            # variable the tools get.
            cls.stack.start_agent(extra_env={"PATH": cls.bin + ":/usr/bin:/bin", "USER": "root", "LOGNAME": "root",
                                             "E2E_AGENT_SECRET": "agents-own", "LANGUAGE": "en"})
            cls.stack.wait_for_state("active")
            cls.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def call(self, method, path, body=None):
        return call_host(method, path, "tvdt_owner", body, timeout=60)

    def ledger(self):
        try:
            with open(os.path.join(self.home, "tool-ledger"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def assert_ran_as_the_user(self, program):
        runs = [line.split(" ", 2)[2] for line in self.ledger() if line.startswith(f"ran {program} ")]
        self.assertTrue(runs, f"{program} never ran")
        for ran in runs:
            self.assertEqual(ran, f"{USER} {USER} [{USER}] CapEff:0000000000000000", program)

    def wrote(self, below):
        return [line[6:] for line in self.ledger() if line.startswith("wrote ") and line[6:].startswith(below)]

    def test_a_held_session_the_framework_and_a_run_complete_as_the_user(self):
        status, started = self.call("POST", "/agent/devices/local/sessions", {"cli": "claude", "cwd": "~"})
        self.assertEqual(status, 200, (started, self.stack.log_tail()))
        sid = started["sessionId"]

        def session_state():
            _, listed = self.call("GET", "/agent/devices/local/sessions/")
            return {s["sessionId"]: s["state"] for s in listed.get("sessions", [])}.get(sid)
        wait_for(lambda: session_state() == "exited", limit=30, what="the held session to end")
        self.assert_ran_as_the_user("claude")
        session_files = self.wrote(os.path.join(self.home, ".claude"))
        self.assertTrue(session_files, self.ledger())
        held = [line for line in self.ledger() if line.startswith("held by ")]
        self.assertTrue(held, self.ledger())
        for line in held:
            self.assertEqual(line, f"held by {USER} {USER} {USER} {USER}")
        self.assertEqual(not_the_users(os.path.join(self.home, ".telvoro", "sessions")), [])

        status, body = self.call("POST", "/agent/automation/install", {"installNode": False})
        self.assertEqual(status, 202, body)
        wait_for(lambda: self.call("GET", "/agent/automation/status")[1].get("framework", {}).get("installed"),
                 limit=60, what="the framework to be installed")
        for program in ("node", "npm", "npx"):
            with self.subTest(program=program):
                self.assert_ran_as_the_user(program)

        status, created = self.call("POST", "/agent/automations",
                                    {"name": "Owner's", "prompt": "Count things", "runStyle": "agentic"})
        self.assertEqual(status, 201, created)
        base = f"/agent/automations/{created['id']}"
        status, run = self.call("POST", base + "/run", {"kind": "execute"})
        self.assertEqual(status, 202, (run, self.stack.log_tail()))
        run_folder = os.path.join(self.home, "telvoro", "automation", "runs", created["id"], run["runId"])
        wait_for(lambda: self.call("GET", f"{base}/runs/{run['runId']}")[1].get("status") not in ("queued", "running"),
                 limit=60, what="the run to end")
        ended = self.call("GET", f"{base}/runs/{run['runId']}")[1]
        self.assertEqual(ended.get("status"), "done", (ended, self.stack.log_tail()))
        # The result page is the last the agent writes for a run.
        wait_for(lambda: os.path.exists(os.path.join(run_folder, "result.html")), what="the result page")
        self.assert_ran_as_the_user("claude")
        self.assertTrue(self.wrote(run_folder), self.ledger())

        with self.subTest("the environment of the held tools and their holders"):
            tools = [line for line in self.ledger() if line.startswith("tool env ")]
            self.assertEqual(len(tools), 2, self.ledger())  # the session's and the run's
            for line in tools:
                self.assertEqual(line, "tool env USER=unset LOGNAME=unset LANGUAGE=en SECRET=unset")
            holders = {line for line in self.ledger() if line.startswith("holder env ")}
            self.assertEqual(holders, {f"holder env HOME={self.home}"})

        with self.subTest("what the tools wrote, and the folders they wrote into"):
            for path in self.wrote("/"):
                for entry in (path, os.path.dirname(path)):
                    self.assertEqual(os.lstat(entry).st_uid, USER, entry)
        with self.subTest("what the agent wrote for them: the framework, the automation, its runs"):
            self.assertEqual(not_the_users(os.path.join(self.home, "telvoro", "automation")), [])
            for name in ("run.json", "transcript.jsonl", "result.html", "result.json"):
                self.assertTrue(os.path.exists(os.path.join(run_folder, name)), name)


if __name__ == "__main__":
    unittest.main()
