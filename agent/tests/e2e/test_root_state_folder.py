"""The per-user layout run as root over an ordinary user's home: the state
folder lies where the user can rename folders, here swapped for a link to a
0700 folder of root's. The agent refuses to start with a clear error, and
root's folder is as it was: no state file, no lock, no change of mode.
"""

import os
import subprocess
import unittest

from agent_harness import AGENT, HOME_USER as USER, Stack, skip_unless_root_beside_home_user


class StateFolderInAUsersHome(unittest.TestCase):
    def setUp(self):
        skip_unless_root_beside_home_user()
        self.stack = Stack(prefix="telvoro-e2e-root-state-")
        self.addCleanup(self.stack.close)

    def test_a_root_agent_refuses_a_state_folder_another_account_can_swap(self):
        stack = self.stack
        roots = os.path.join(stack.tmp, "roots")
        os.makedirs(roots, mode=0o700)
        with open(os.path.join(roots, "kept"), "w", encoding="utf-8") as f:
            f.write("root's\n")
        before = (sorted(os.listdir(roots)), os.lstat(roots).st_mode, os.lstat(roots).st_uid)
        state = os.path.join(stack.identity, "telvoroagent")
        os.symlink(roots, state)
        for path in (stack.home, os.path.join(stack.home, "telvoro"), stack.identity):
            os.chown(path, USER, USER)
        os.lchown(state, USER, USER)

        agent = subprocess.run([AGENT, "run", "--home", stack.home, "--properties", stack.properties],
                               env=stack.env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

        self.assertEqual(agent.returncode, 3, agent.stderr)
        self.assertIn(f"state directory {state} is not root's alone ({stack.home} belongs to uid {USER}); "
                      "give --state-dir a folder only root can change", stack.log_text())
        self.assertEqual((sorted(os.listdir(roots)), os.lstat(roots).st_mode, os.lstat(roots).st_uid), before)


if __name__ == "__main__":
    unittest.main()
