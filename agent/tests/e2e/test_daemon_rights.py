"""An agent that runs as root looks for tel-vipd where an ordinary user may
have put one: the staged copy in a state folder, a TEL_VIPD_BIN in a folder of
the user's. Neither is run, not even for its usage probe: each is passed over
with a line naming it and what someone else could change, and the agent goes
on as when no daemon is installed.
"""

import os
import unittest

from agent_harness import Stack

USER = 65533  # an id with no entry in the user database

# Records who ran it, whenever anyone does.
RECORDER = "#!/bin/sh\nid -u >> \"$0.ran\"\necho 'usage: tel-vipd' >&2\nexit 1\n"


def put_program(path, owner):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(RECORDER)
    os.chmod(path, 0o755)
    os.chown(path, owner, owner)


@unittest.skipUnless(os.geteuid() == 0, "needs root to hand files to another user")
class DaemonRights(unittest.TestCase):
    def test_a_daemon_someone_else_could_have_written_is_not_run(self):
        stack = Stack(scenario={}, prefix="telvoro-e2e-daemon-rights-")
        self.addCleanup(stack.close)
        staged = os.path.join(stack.state, "vipd", "tel-vipd")
        put_program(staged, USER)
        user_bin = os.path.join(stack.tmp, "userbin")
        from_env = os.path.join(user_bin, "tel-vipd")
        put_program(from_env, 0)
        os.chown(user_bin, USER, USER)

        stack.start_agent(listens=False, extra_env={"TEL_VIPD_BIN": from_env})
        stack.wait_for_log("tel-vipd is not installed here", limit=30)
        log = stack.log_text()
        for path, offender in ((from_env, user_bin), (staged, staged)):
            line = (f"tel-vipd {path} passed over: the agent runs as root and {offender} "
                    "does not belong to root")
            self.assertEqual(log.count(line), 1, log)
            self.assertFalse(os.path.exists(path + ".ran"), f"{path} ran")
        self.assertEqual(stack.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
