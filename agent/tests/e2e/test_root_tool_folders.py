"""A root agent whose home is root's takes claude from a folder on PATH that
only root and root's group may write, as root's own; a folder another group
may write is passed over, with one line naming it and why, and its gemini is
as not installed.
"""

import os
import unittest

from agent_harness import HOST_PORT, USER_ID, Stack, call_host, end_held_sessions, write

GATE = {"gate": {"status": 200, "json": {"allowed": True, "user_id": USER_ID, "agentic": "full", "role": "user"}}}
OTHER_GROUP = 65533  # a group with no one in it

TOOL = "#!/bin/sh\n[ \"$1\" = --version ] && { echo '2.1.0 (fake)'; exit 0; }\necho ok\n"


def tool_folder(path, group, tool):
    os.makedirs(path)
    os.chown(path, 0, group)
    os.chmod(path, 0o775)
    write(os.path.join(path, tool), TOOL)
    os.chmod(os.path.join(path, tool), 0o755)


@unittest.skipUnless(os.geteuid() == 0, "needs root to give a folder to another group")
class RootsToolFolders(unittest.TestCase):
    def test_a_folder_of_roots_group_is_roots_and_one_of_another_group_is_not(self):
        stack = Stack(tls=True, scenario=GATE, prefix="telvoro-e2e-root-tool-folders-")
        self.addCleanup(stack.close)
        self.addCleanup(end_held_sessions, os.path.join(stack.home, ".telvoro", "sessions"))
        roots = os.path.join(stack.tmp, "roots-group")
        theirs = os.path.join(stack.tmp, "other-group")
        tool_folder(roots, 0, "claude")
        tool_folder(theirs, OTHER_GROUP, "gemini")
        stack.start_agent(extra_env={"PATH": f"{roots}:{theirs}:/usr/bin:/bin"})
        stack.wait_for_state("active")
        stack.wait_for_log(f"agentic lumo host listening on 0.0.0.0:{HOST_PORT} ")

        status, body = call_host("POST", "/agent/devices/local/sessions", "tvdt_owner", {"cli": "claude", "cwd": "~"})
        self.assertEqual(status, 200, (body, stack.log_tail()))
        status, body = call_host("POST", "/agent/devices/local/sessions", "tvdt_owner", {"cli": "gemini", "cwd": "~"})
        self.assertEqual(status, 409, body)
        self.assertIn("gemini is not installed", str(body))
        line = (f"gemini {theirs}/gemini passed over: the agent runs as root and {theirs} "
                "may be changed by others than root")
        self.assertEqual(stack.log_text().count(line), 1, stack.log_tail())
        self.assertNotIn(f"{roots} may be changed", stack.log_text())


if __name__ == "__main__":
    unittest.main()
