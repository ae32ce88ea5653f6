"""An upgrade on a system install: an older agent ran as root over a home that
was root's and left the automation store, its messages, a run with its result
page and the framework root-owned; the home is then an ordinary user's. At
the next start the agent hands all of it to the user, leaving what the links
the user planted there name as it was, and editing, a new message, a run that
consumes the older message, the framework's update and a delete with its runs
all work. An agent run as the home's own user has nothing to hand over and
every flow works as before.
"""

import os
import subprocess
import unittest

from agent_harness import HOME_USER as USER
from agent_harness import (AGENT, HOST_PORT, USER_ID, Stack, _die_with_parent, call_host, give_to_home_user,
                           skip_unless_root_beside_home_user, wait_for, write)
from test_home_owner_programs import TOOL, not_the_users

GATE = {"gate": {"status": 200, "json": {"allowed": True, "user_id": USER_ID, "agentic": "full", "role": "user"}}}
HANDED = "files of an earlier version handed to the home's owner"


def call(method, path, body=None, **query):
    return call_host(method, path, "tvdt_owner", body, timeout=60, **query)


def framework_job(action):
    status, started = call("POST", f"/agent/automation/{action}", {"installNode": False})
    assert status == 202, (status, started)

    def done():
        _, log = call("GET", "/agent/automation/install/log", job=started["job"])
        return log if log and log.get("done") else None
    return wait_for(done, limit=60, what=f"the framework {action} to end")


def run_to_end(test, stack, automation_id, body):
    base = f"/agent/automations/{automation_id}"
    status, run = call("POST", base + "/run", body)
    test.assertEqual(status, 202, (run, stack.log_tail()))
    wait_for(lambda: call("GET", f"{base}/runs/{run['runId']}")[1].get("status") not in ("queued", "running"),
             limit=60, what="the run to end")
    ended = call("GET", f"{base}/runs/{run['runId']}")[1]
    test.assertEqual(ended.get("status"), "done", (ended, stack.log_tail()))
    return run["runId"]


def no_run_left(base):
    """Waits until every run of the automation has ended, the runs that took
    the consumed messages among them: the scheduler starts one for a waiting
    message at its own time, takes the message before its run is recorded,
    and the framework is changed only while no run goes on."""
    _, messages = call("GET", base + "/messages")
    takers = {m["consumedBy"] for m in messages["messages"] if m.get("consumedBy")}

    def ended():
        _, runs = call("GET", base + "/runs", limit="50")
        listed = {r.get("runId") for r in runs["runs"]}
        return takers <= listed and all(r.get("status") not in ("queued", "running") for r in runs["runs"])
    wait_for(ended, limit=60, what="the automation's runs to end")


def consumed(base, count):
    _, messages = call("GET", base + "/messages")
    return len(messages["messages"]) == count and all(m.get("consumedAt") for m in messages["messages"])


def seen(path):
    info = os.lstat(path)
    with open(path, "rb") as f:
        return (info.st_uid, info.st_gid, info.st_mode, f.read())


def put_tools(home):
    tools = os.path.join(home, ".local", "bin")
    for name in ("claude", "node", "npm", "npx"):
        write(os.path.join(tools, name), TOOL)
        os.chmod(os.path.join(tools, name), 0o755)
    return {"PATH": tools + ":/usr/bin:/bin"}


class UpgradeFromARootMadeStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_root_beside_home_user()
        cls.stack = Stack(tls=True, scenario=GATE, prefix="telvoro-e2e-upgrade-handover-")

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_what_an_older_root_agent_left_is_the_users_and_every_flow_works(self):
        stack = self.stack
        home = stack.home
        os.chmod(stack.tmp, 0o711)
        env = put_tools(home)
        store = os.path.join(home, "telvoro", "automation")

        # The older agent, root over root's home: nothing to hand over there.
        stack.start_agent(extra_env=env)
        stack.wait_for_state("active")
        stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")
        self.assertTrue(framework_job("install")["ok"], stack.log_tail())
        status, created = call("POST", "/agent/automations", {"name": "Older", "prompt": "Count", "runStyle": "agentic"})
        self.assertEqual(status, 201, created)
        automation_id = created["id"]
        base = f"/agent/automations/{automation_id}"
        status, older = call("POST", base + "/messages", {"category": "process", "text": "older"})
        self.assertEqual(status, 201, older)
        older_run = run_to_end(self, stack, automation_id, {"kind": "execute", "input": "given"})
        wait_for(lambda: os.path.exists(os.path.join(store, "runs", automation_id, older_run, "result.html")),
                 what="the older run's result page")
        stack.stop_agent()
        self.assertNotIn(HANDED, stack.log_text())
        self.assertTrue(os.path.exists(os.path.join(store, "framework", "package.json")))
        self.assertEqual(os.lstat(store).st_uid, 0)

        # Root's files outside the home, and the user's links to them in the store.
        outside = os.path.join(stack.tmp, "roots")
        os.makedirs(os.path.join(outside, "folder"))
        write(os.path.join(outside, "secret"), "root's own\n")
        write(os.path.join(outside, "folder", "inner"), "inner\n")
        os.chmod(os.path.join(outside, "folder"), 0o700)
        watched = [os.path.join(outside, "secret"), os.path.join(outside, "folder", "inner")]
        before = {path: seen(path) for path in watched}
        folder_before = os.lstat(os.path.join(outside, "folder"))
        os.symlink(os.path.join(outside, "secret"), os.path.join(store, "automations", automation_id, "work", "x"))
        os.symlink(os.path.join(outside, "folder"), os.path.join(store, "runs", automation_id, older_run, "y"))

        # The home is the user's now, the install's folder in it still root's.
        os.chown(home, USER, USER)
        give_to_home_user(os.path.join(home, ".local"))
        stack.start_agent(extra_env=env)
        listening = f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} "
        wait_for(lambda: stack.log_text().count(listening) == 2, what="the newer agent to listen")

        with self.subTest("every entry of the store is the user's; what the links name is as it was"):
            self.assertEqual(not_the_users(store), [])
            self.assertEqual(os.lstat(os.path.join(home, "telvoro")).st_uid, 0)
            for path in watched:
                self.assertEqual(seen(path), before[path], path)
            folder_after = os.lstat(os.path.join(outside, "folder"))
            self.assertEqual((folder_after.st_uid, folder_after.st_mode), (folder_before.st_uid, folder_before.st_mode))

        status, edited = call("PUT", base, {"name": "Edited", "prompt": "Count", "runStyle": "agentic",
                                          "rev": created.get("rev", 1)})
        self.assertEqual(status, 200, edited)
        status, newer = call("POST", base + "/messages", {"category": "process", "text": "newer"})
        self.assertEqual(status, 201, newer)
        # The scheduler starts a run for a waiting message at its own pace, and
        # each run takes the oldest; a run asked for is started once they end.
        wait_for(lambda: consumed(base, 2), limit=120, what="both messages to be consumed")
        no_run_left(base)
        run_to_end(self, stack, automation_id, {"kind": "execute"})

        updated = framework_job("update")
        self.assertTrue(updated["ok"], (updated, stack.log_tail()))

        status, deleted = call("DELETE", base, purge="1")
        self.assertEqual((status, deleted), (200, {"ok": True}))
        self.assertFalse(os.path.exists(os.path.join(store, "automations", automation_id)))
        self.assertFalse(os.path.exists(os.path.join(store, "runs", automation_id)))
        self.assertEqual(not_the_users(store), [])
        for path in watched:
            self.assertEqual(seen(path), before[path], path)
        self.assertIn(HANDED, stack.log_text())


class AnAgentOfTheHomesOwnUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_root_beside_home_user()
        cls.stack = Stack(tls=True, scenario=GATE, prefix="telvoro-e2e-own-user-")

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_nothing_is_handed_over_and_every_flow_works(self):
        stack = self.stack
        env = stack.env()
        env.update(put_tools(stack.home))
        os.makedirs(stack.state, exist_ok=True)
        give_to_home_user(stack.tmp)
        stack.agent = subprocess.Popen(
            [AGENT, "run", "--home", stack.home, "--state-dir", stack.state, "--properties", stack.properties],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            user=USER, group=USER, extra_groups=[], preexec_fn=_die_with_parent)
        stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")
        store = os.path.join(stack.home, "telvoro", "automation")

        self.assertTrue(framework_job("install")["ok"], stack.log_tail())
        status, created = call("POST", "/agent/automations", {"name": "Own", "prompt": "Count", "runStyle": "agentic"})
        self.assertEqual(status, 201, created)
        base = f"/agent/automations/{created['id']}"
        status, message = call("POST", base + "/messages", {"category": "process", "text": "own"})
        self.assertEqual(status, 201, message)
        wait_for(lambda: consumed(base, 1), limit=120, what="the message to be consumed")
        no_run_left(base)
        run_to_end(self, stack, created["id"], {"kind": "execute"})
        status, edited = call("PUT", base, {"name": "Edited", "prompt": "Count", "runStyle": "agentic",
                                            "rev": created.get("rev", 1)})
        self.assertEqual(status, 200, edited)
        self.assertTrue(framework_job("update")["ok"], stack.log_tail())
        status, deleted = call("DELETE", base, purge="1")
        self.assertEqual((status, deleted), (200, {"ok": True}))
        self.assertFalse(os.path.exists(os.path.join(store, "automations", created["id"])))
        self.assertEqual(not_the_users(store), [])
        self.assertNotIn(HANDED, stack.log_text())


if __name__ == "__main__":
    unittest.main()
