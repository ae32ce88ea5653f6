"""The readers of a home's files on an agent that runs as root (a system
install) while the home and its files belong to an ordinary user: the
discovered sessions and the v1 projects show only what that user could read,
beneath the folder each reader reads, whatever the user's own programs plant
there (links through /proc into a mount namespace of their own, a project
folder linked to a folder only root may read, a backup made with hard links),
and an import never reports an empty success.
"""

import json
import os
import shutil
import subprocess
import unittest

from agent_harness import HOST_PORT, USER_ID, Stack, call_host

USER = 65533  # an id with no entry in the user database
WATCHER = "tvdt_watcher"
CALLERS = {
    "tvdt_owner": {"allowed": True, "user_id": USER_ID, "agentic": "full"},
    WATCHER: {"allowed": True, "user_id": "c3d4e5f6-a7b8-4901-8cde-f01234567890", "agentic": "readonly"},
}
ROOT_SECRET = "ROOT-ONLY-BYTES"
V1_ROOT = os.path.join("telvoro", "apps", "conf", "vezivozarodudodid")  # the install's, in the home
CLAUDE_ID = "5d1c0b7e-2f3a-4c55-9e61-0a1b2c3d4e5f"


def gate(answer):
    return {"gate": {"status": 200, "json": answer}}


def put(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def give_to_user(top):
    for folder, dirs, files in os.walk(top):
        for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(name, USER, USER)


class HomeReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the agent runs as root here")
        cls.helper = None
        cls.stack = Stack(tls=True, scenario=gate(CALLERS["tvdt_owner"]), prefix="telvoro-e2e-readers-")
        try:
            os.chmod(cls.stack.tmp, 0o711)
            cls.home = cls.stack.home
            cls.lay_out_home()
            cls.stack.start_agent()
            cls.stack.wait_for_state("active")
            cls.stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")
            for credential, answer in CALLERS.items():
                cls.stack.fake.set_scenario(gate(answer))
                status, _ = call_host("GET", "/agent/cli/detect", credential, timeout=30)
                assert status == 200, f"{credential} was not admitted"
            cls.plant_namespace_links()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.helper is not None:
            cls.helper.stdin.close()
            cls.helper.wait(timeout=15)
            cls.helper.stdout.close()
        cls.stack.close()

    @classmethod
    def lay_out_home(cls):
        home, tmp = cls.home, cls.stack.tmp
        # A folder only root may enter, and a root-only file in a folder anyone may pass.
        put(os.path.join(tmp, "rootpass", "secret"), ROOT_SECRET + "\n", 0o600)
        os.chmod(os.path.join(tmp, "rootpass"), 0o711)
        closed = os.path.join(tmp, "closed")
        for name, text in {"projectname.txt": "Root name", "projectdescription.txt": ROOT_SECRET,
                           "prompt": "root prompt", "env": "API_TOKEN=root-token\n",
                           "active.txt": "true\n", "hidden-root.md": "root prompt",
                           "hidden-root.json": json.dumps({"message": ROOT_SECRET})}.items():
            put(os.path.join(closed, name), text)
        os.chmod(closed, 0o700)
        cls.closed = closed

        # The tools' own files, as the tools write them.
        gemini = os.path.join(home, ".gemini", "tmp")
        put(os.path.join(gemini, "ok", ".project_root"), "/work/ok\n")
        chat = '{"sessionId": "gemini-ok", "messages": [{"content": "cut \\ud83d"}]}'
        put(os.path.join(gemini, "ok", "chats", "session-1.json"), "\ufeff" + chat)
        for name in ("ns", "env"):
            put(os.path.join(gemini, name, "bound"), "")
            put(os.path.join(gemini, name, "chats", "session-1.json"), json.dumps({"sessionId": f"gemini-{name}"}))
        claude = os.path.join(home, ".claude", "projects", "-work")
        put(os.path.join(claude, CLAUDE_ID + ".jsonl"),
            json.dumps({"type": "user", "cwd": "/work", "message": {"role": "user", "content": "tidy up"}}) + "\n")
        rollouts = os.path.join(home, ".codex", "sessions", "2026", "01", "02")
        put(os.path.join(rollouts, "rollout-user.jsonl"), json.dumps({"payload": {"id": "user-rollout"}}) + "\n")

        projects = os.path.join(home, V1_ROOT, "projects")
        put(os.path.join(projects, "project_1", "projectname.txt"), "Mine")
        put(os.path.join(projects, "project_1", "prompt"), "my prompt")
        for bound in ("project_2", "project_6"):
            put(os.path.join(projects, bound, "projectname.txt"), "Bound")
            put(os.path.join(projects, bound, "bound"), "")
        put(os.path.join(projects, "project_4", "projectname.txt"), "Backed up")
        for linked in ("project_7", "project_8"):
            put(os.path.join(projects, linked, "projectname.txt"), "Linked folders")
            os.makedirs(os.path.join(projects, linked, "messages"))
        for tool in (".gemini", ".claude", ".codex"):
            give_to_user(os.path.join(home, tool))
        give_to_user(os.path.join(home, V1_ROOT))
        os.chown(home, USER, USER)

        # What the user does: a folder linked to root's, a backup with hard links.
        os.symlink(closed, os.path.join(projects, "project_5"))
        os.symlink(closed, os.path.join(projects, "project_7", "agent_prompts"))
        os.symlink(closed, os.path.join(projects, "project_8", "messages", "process"))
        as_user = ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups"]
        subprocess.run(as_user + ["cp", "-al", os.path.join(projects, "project_4"),
                                  os.path.join(projects, "project_3")], check=True, timeout=30)
        subprocess.run(as_user + ["cp", "-al", os.path.join(home, ".claude", "projects"),
                                  os.path.join(home, "claude-backup")], check=True, timeout=30)
        # A file only root may read, in the tool's own folder.
        put(os.path.join(rollouts, "rollout-root.jsonl"), json.dumps({"payload": {"id": "root-rollout"}}) + "\n",
            0o600)

    @classmethod
    def plant_namespace_links(cls):
        """The user's own namespace binds root's file and the agent's environment
        over files inside the folders, and links name them through /proc."""
        gemini = os.path.join(cls.home, ".gemini", "tmp")
        projects = os.path.join(cls.home, V1_ROOT, "projects")
        secret, environ = f"{cls.stack.tmp}/rootpass/secret", f"/proc/{cls.stack.agent.pid}/environ"
        script = (f"mount --bind {secret} {gemini}/ns/bound && mount --bind {secret} {projects}/project_2/bound && "
                  f"mount --bind {environ} {gemini}/env/bound && mount --bind {environ} {projects}/project_6/bound && "
                  "echo $$ && exec cat >/dev/null")
        if not shutil.which("setpriv"):
            raise unittest.SkipTest("setpriv is needed to act as the user")
        cls.helper = subprocess.Popen(
            ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "unshare", "-Urm",
             "/bin/sh", "-c", script],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        pid = cls.helper.stdout.readline().strip()
        if not pid:
            raise unittest.SkipTest("this machine lets no user make a mount namespace")
        through = f"/proc/{pid}/root"
        for name in ("ns", "env"):
            os.symlink(through + os.path.join(gemini, name, "bound"), os.path.join(gemini, name, ".project_root"))
        for name in ("ns", "env"):
            os.lchown(os.path.join(gemini, name, ".project_root"), USER, USER)
        for name in ("project_2", "project_6"):
            link = os.path.join(projects, name, "projectdescription.txt")
            os.symlink(through + os.path.join(projects, name, "bound"), link)
            os.lchown(link, USER, USER)
        cls.agent_environment = f"TELVORO_AGENT_LOG_FILE={cls.stack.log_path}"

    def call(self, method, path, credential=WATCHER, body=None):
        return call_host(method, path, credential, body, timeout=60)

    def assert_shows_nothing_of_root(self, answer):
        text = json.dumps(answer)
        for hidden in (ROOT_SECRET, "Root name", "root prompt", self.agent_environment):
            with self.subTest(hidden=hidden[:24]):
                self.assertNotIn(hidden, text)

    def test_discovered_sessions_show_what_the_user_could_read_and_a_backup_hides_nothing(self):
        status, listed = self.call("GET", "/agent/devices/local/discovered")
        self.assertEqual(status, 200, listed)
        self.assert_shows_nothing_of_root(listed)
        ids = {s["sessionId"]: s for s in listed["sessions"]}
        with self.subTest("a chat as the tool writes it: a byte-order mark and a cut emoji"):
            self.assertEqual(ids.get("gemini:gemini-ok", {}).get("cwd"), "/work/ok")
        with self.subTest("a session with a second name in a backup"):
            self.assertIn(CLAUDE_ID, ids)
            status, page = self.call("GET", f"/agent/devices/local/discovered/{CLAUDE_ID}/entries", "tvdt_owner")
            self.assertEqual(status, 200)
            self.assertIn("tidy up", json.dumps(page))
        with self.subTest("a file only root may read, in the tool's folder"):
            self.assertIn("codex:user-rollout", ids)
            self.assertNotIn("codex:root-rollout", ids)

    def test_v1_projects_show_and_import_only_what_the_user_could_read(self):
        status, listed = self.call("GET", "/agent/automation/v1")
        self.assertEqual(status, 200, listed)
        self.assert_shows_nothing_of_root(listed)
        projects = {p["id"]: p for p in listed["projects"]}
        self.assertEqual(projects["project_1"]["name"], "Mine")
        with self.subTest("a project folder linked to a folder only root may read"):
            self.assertEqual(projects["project_5"]["name"], "v1 project_5")

        with self.subTest("prompts and messages in folders linked to root's"):
            self.assertEqual(projects["project_8"]["pendingMessages"], 0)
        out = "it is a link that leads out of the project folder"
        refusals = (("project_5", "the v1 project's folder could not be read: permission denied"),
                    ("project_2", f"the v1 project's file projectdescription.txt could not be read: {out}"),
                    ("project_6", f"the v1 project's file projectdescription.txt could not be read: {out}"),
                    ("project_3", "the v1 project's file projectname.txt could not be read: "
                                  "it has a second name (a hard link)"),
                    ("project_7", f"the v1 project's folder agent_prompts could not be read: {out}"),
                    ("project_8", f"the v1 project's folder messages/process could not be read: {out}"))
        for refused, message in refusals:
            with self.subTest(refused=refused):
                status, answer = self.call("POST", f"/agent/automation/v1/{refused}/import", "tvdt_owner", {})
                self.assertEqual((status, answer.get("error"), answer.get("message")),
                                 (500, "AGENT-INTERNAL", message), answer)
        status, automations = self.call("GET", "/agent/automations", "tvdt_owner")
        self.assertEqual(status, 200, automations)
        with self.subTest("nothing made, nothing of root's folder changed"):
            for refused, _ in refusals:
                self.assertNotIn(f'"projectId": "{refused}"', json.dumps(automations))
            self.assertEqual(sorted(os.listdir(self.closed)),
                             ["active.txt", "env", "hidden-root.json", "hidden-root.md", "projectdescription.txt",
                              "projectname.txt", "prompt"])

        status, answer = self.call("POST", "/agent/automation/v1/project_1/import", "tvdt_owner", {})
        self.assertEqual(status, 201, answer)
        self.assertEqual(answer["automation"]["prompt"], "my prompt")
        marker = os.path.join(self.home, V1_ROOT, "projects", "project_1", "imported_v2.txt")
        self.assertEqual(os.lstat(marker).st_uid, USER)


if __name__ == "__main__":
    unittest.main()
