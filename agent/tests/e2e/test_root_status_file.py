"""A root agent over an ordinary user's home writes its status into a state
folder of root's alone, and publishes nothing there that the user planted to
reach root's files: the daemon's version file in the home linked to a root
0600 token gives no version, and a state folder an older version left 0755
is closed to others with a log line.
"""

import os
import unittest

from agent_harness import Stack, give_to_home_user, skip_unless_root_beside_home_user, wait_for

TOKEN = "7f3c9e0a1b2d4c6e8f0a1b2c3d4e5f60"  # 32 characters, root's alone


class RootStatusFile(unittest.TestCase):
    def setUp(self):
        skip_unless_root_beside_home_user()
        self.stack = Stack(prefix="telvoro-e2e-root-status-")
        self.addCleanup(self.stack.close)

    def test_the_status_holds_nothing_the_home_links_to_and_only_root_reads_it(self):
        stack = self.stack
        os.chmod(stack.tmp, 0o711)  # as /home: the user may pass
        token = os.path.join(stack.tmp, "root-token")
        with open(token, "w", encoding="utf-8") as f:
            f.write(TOKEN)
        os.chmod(token, 0o600)
        bin_folder = os.path.join(stack.home, "telvoro", "virtualip", "bin")
        os.makedirs(bin_folder)
        os.symlink(token, os.path.join(bin_folder, "tel-vipd.version"))
        give_to_home_user(stack.home)
        os.makedirs(stack.state, mode=0o755)
        os.chmod(stack.state, 0o755)  # as an older version made it

        stack.start_agent()
        stack.wait_for_log(f"{stack.state} was readable by others - now 0700")
        status = wait_for(lambda: stack.status() or None, 30, what="status.json")

        self.assertIsNone(status["vipd_version"])
        with open(os.path.join(stack.state, "status.json"), encoding="utf-8") as f:
            self.assertNotIn(TOKEN, f.read())
        self.assertEqual(os.stat(stack.state).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(stack.state).st_uid, 0)


if __name__ == "__main__":
    unittest.main()
