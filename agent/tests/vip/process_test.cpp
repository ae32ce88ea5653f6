/*
 * Builds a small imitation of /proc in a temporary folder and checks what is read from it about a
 * process, and whether that process counts as our own vipd. Ownership depends on the user id
 * together with the executable path or, failing that, the process name.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "vip/vipd_process.h"

namespace telvoro::testing {
namespace {

namespace fs = std::filesystem;

// A /proc entry as the kernel shows it, in a folder of the test's own.
void fake_process(const fs::path& proc, int pid, uid_t uid, char state, const std::string& exe,
                  const std::string& comm) {
    const fs::path dir = proc / std::to_string(pid);
    // Real and effective uid are set to the given user, while the last two columns stay 0.
    put(dir / "status", "Name:\t" + comm + "\nState:\t" + state + " (x)\nUid:\t" + std::to_string(uid) + "\t" +
                            std::to_string(uid) + "\t0\t0\n");
    put(dir / "comm", comm + "\n");
    // The link may dangle, as its target need not exist. An empty exe leaves the link out, as for
    // the zombie below.
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
}

TEST(VipdProcess, FactsAndOwnershipFromProc) {
    TempDir proc("vipd-proc");
    const uid_t me = ::geteuid();
    // Linux appends " (deleted)" to the link once the binary is unlinked, so the suffix must be
    // stripped before paths are compared.
    fake_process(proc.path(), 4242, me, 'S', "/opt/v/tel-vipd (deleted)", "tel-vipd");
    fake_process(proc.path(), 4243, me + 1, 'S', "/opt/v/tel-vipd", "tel-vipd");
    fake_process(proc.path(), 4244, me, 'Z', "", "tel-vipd-next");
    fake_process(proc.path(), 4245, me, 'S', "/usr/bin/sleep", "sleep");

    const auto facts = read_process_facts(4242, proc.path());
    EXPECT_EQ(facts.executable, fs::path("/opt/v/tel-vipd")) << "a replaced binary still counts";
    EXPECT_EQ(facts.uid, me);
    EXPECT_FALSE(facts.zombie);
    EXPECT_TRUE(read_process_facts(4244, proc.path()).zombie);

    EXPECT_TRUE(is_our_vipd_process(4242, "/opt/v/tel-vipd", proc.path()));
    EXPECT_FALSE(is_our_vipd_process(4243, "/opt/v/tel-vipd", proc.path())) << "another user's";
    EXPECT_TRUE(is_our_vipd_process(4244, "/elsewhere/tel-vipd", proc.path())) << "by its name";
    EXPECT_FALSE(is_our_vipd_process(4245, "/opt/v/tel-vipd", proc.path()));
    EXPECT_FALSE(is_our_vipd_process(4246, "/opt/v/tel-vipd", proc.path())) << "gone";
    EXPECT_FALSE(is_our_vipd_process(1, "/opt/v/tel-vipd", proc.path()));
}

}  // namespace
}  // namespace telvoro::testing
