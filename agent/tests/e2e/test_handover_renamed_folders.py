"""A root agent over an ordinary user's home, whose user renamed root folders
it cannot enter to the agent's folder names (a rename in its own folder needs
no right on the folder itself): the earlier root install's identity folder to
telvoro/automation, another owner-only folder of root's to .telvoro. The start
hands nothing of them to the user: every entry is root's with its mode, and
the log names each folder left, never what it holds. Moved back, the identity
is root's alone and the next start is active with it.
"""

import os
import unittest

from agent_harness import HOME_USER as USER
from agent_harness import Stack, skip_unless_root_beside_home_user, write

# Without its identity the agent serves no port; this line ends the start's hand-over.
HANDED = "files of an earlier version handed to the home's owner: "
LEFT = "files of an earlier version in {} left as they were: the owner could not enter and list it"


def entries(top):
    """Owner, group and mode of `top` and of everything beneath it, by path below `top`."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            info = os.lstat(path)
            seen[os.path.relpath(path, top)] = (info.st_uid, info.st_gid, info.st_mode)
    return seen


class RootFoldersRenamedToTheAgentsNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_root_beside_home_user()
        cls.stack = Stack(tls=True, prefix="telvoro-e2e-handover-renamed-")

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_nothing_of_them_is_handed_and_the_identity_stays_roots(self):
        stack = self.stack
        home = stack.home
        install = os.path.join(home, "telvoro")
        roots = os.path.join(home, "roots-only")
        write(os.path.join(roots, "inner", "private.txt"), "root's own\n")
        os.chmod(os.path.join(roots, "inner", "private.txt"), 0o600)
        os.chmod(roots, 0o700)
        os.chown(home, USER, USER)
        os.chown(install, USER, USER)
        store = os.path.join(install, "automation")
        dot = os.path.join(home, ".telvoro")
        os.rename(stack.identity, store)
        os.rename(roots, dot)
        before = {store: entries(store), dot: entries(dot)}

        stack.start_agent()
        stack.wait_for_log(HANDED)
        stack.stop_agent()

        self.assertEqual({store: entries(store), dot: entries(dot)}, before)
        log = stack.log_text()
        self.assertIn(HANDED + "0, kept as they were: 2", log)
        self.assertIn(LEFT.format("telvoro/automation"), log)
        self.assertIn(LEFT.format(".telvoro"), log)
        for inside in ("private.txt", "inner", "cloudcerts"):
            self.assertNotIn(inside, log)

        os.rename(store, stack.identity)
        stack.start_agent()
        stack.wait_for_state("active")
        key = os.lstat(os.path.join(stack.identity, "cloudcerts", "UserCert.key"))
        self.assertEqual((key.st_uid, key.st_mode & 0o777), (0, 0o600))


if __name__ == "__main__":
    unittest.main()
