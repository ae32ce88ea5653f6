/*
 * Checks which claude executable the search settles on, given a PATH, a home folder, the running
 * program and an optional override. The fixture builds one small folder for each kind of entry,
 * and a test names those folders to make up the PATH it hands to find_real_claude, so the
 * machine's own PATH plays no part. The last test looks at the home lookup instead: it changes
 * HOME for the whole process and puts it back before it ends.
 */
#include "app/claude_shim.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/delegated.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A tree with our own program, our link folder and several folders that may or
// may not hold a usable claude.
class ClaudeShimTree : public ::testing::Test {
protected:
    void SetUp() override {

        self_ = dir("self") / "telvoro-agent";
        write_file(self_, 0755);
        home_ = dir("home");
        // Our link folder holds a usable file here, so only the folder rule can skip it.
        write_file(dir("home/.telvoro/bin") / "claude", 0755);
        // A second name for the link folder: comparing path text would miss it, so the search has
        // to see where the folder leads.
        fs::create_directory_symlink(root_ / "home/.telvoro/bin", root_ / "shim-alias");
        // Named claude and executable, but it resolves to the program in self_.
        fs::create_symlink(self_, dir("self-link") / "claude");
        write_file(dir("noexec") / "claude", 0644);
        // A folder normally carries execute bits too, so a look at the mode alone would take this
        // one for a program.
        fs::create_directories(dir("is-dir") / "claude");
        fs::create_symlink(root_ / "nowhere", dir("dangling") / "claude");
        write_file(dir("real1") / "claude", 0755);
        write_file(dir("real2") / "claude", 0700);
        // Owner and others have no execute bit here, only the group does.
        write_file(dir("group-only") / "claude", 0610);
    }


    fs::path dir(const std::string& name) {
        fs::create_directories(root_ / name);
        return root_ / name;
    }

    static void write_file(const fs::path& path, mode_t mode) {
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
    }

    std::string path_of(const std::vector<std::string>& entries) {
        std::string out;
        for (const auto& e : entries) {
            if (!out.empty()) out += ':';
            out += e.empty() ? e : (root_ / e).string();
        }
        return out;
    }

    std::string claude_in(const std::string& folder) { return (root_ / folder / "claude").string(); }

    // The override starts out unset, so the PATH search decides; a test that wants one sets it on
    // the copy it gets.
    ClaudeShimEnvironment env(const std::vector<std::string>& entries) {
        return {.path = path_of(entries),
                .home = home_.string(),
                .executable = self_.string(),
                .real_claude = std::nullopt};
    }

    // Must stay above root_: members are initialised in the order they are declared, and root_
    // reads temp_.path().
    TempDir temp_{"claude-shim"};
    fs::path root_ = temp_.path();
    fs::path self_, home_;
};

TEST_F(ClaudeShimTree, SearchesPathForTheFirstUsableClaude) {
    struct Case {
        std::vector<std::string> path;
        std::optional<std::string> want;  // the folder of the chosen claude
    };
    // A usable claude stands behind the entries to be skipped, so a wrong pick shows up as another
    // folder: in the row with four bad entries, real2 is found only if noexec, is-dir, dangling
    // and the never created missing are all passed over.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"real1"}, "real1"},
        {{"real2", "real1"}, "real2"},
        {{"", "real1"}, "real1"},
        {{"home/.telvoro/bin", "real1"}, "real1"},
        {{"shim-alias", "real1"}, "real1"},  // the link folder under another name
        {{"self-link", "real1"}, "real1"},   // leads back to this program
        {{"self", "real2"}, "real2"},
        {{"noexec", "is-dir", "dangling", "missing", "real2"}, "real2"},
        {{"group-only"}, "group-only"},  // any execute bit will do
        {{"home/.telvoro/bin", "self-link", "noexec"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path));
        auto found = find_real_claude(env(c.path));
        if (!c.want) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            EXPECT_EQ(found, claude_in(*c.want));
        }
    }
}

TEST_F(ClaudeShimTree, WithoutAKnownExecutableALinkToItCounts) {
    // With no executable to compare against, nothing shows that self-link leads back here, and its
    // target has mode 0755, so the first entry is taken.
    auto e = env({"self-link", "real1"});
    e.executable = std::nullopt;
    EXPECT_EQ(find_real_claude(e), claude_in("self-link"));
}

TEST_F(ClaudeShimTree, TheOverrideWinsUnlessItIsEmptyOrThisProgram) {
    struct Case {
        std::string real_claude;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        // Taken without any check, even when nothing is there.
        {(root_ / "nowhere/claude").string(), (root_ / "nowhere/claude").string()},
        {claude_in("noexec"), claude_in("noexec")},
        {"", claude_in("real1")},
        // Leads back to us: the shim would start itself again and again.
        {self_.string(), claude_in("real1")},
        {claude_in("self-link"), claude_in("real1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.real_claude);
        auto e = env({"real1"});
        e.real_claude = c.real_claude;
        EXPECT_EQ(find_real_claude(e), c.want);
    }

    // The override is refused and PATH has nothing to offer: the answer is no claude, not the
    // refused override.
    auto alone = env({});
    alone.real_claude = self_.string();
    EXPECT_EQ(find_real_claude(alone), std::nullopt);
}

TEST(HomeOrRoot, FallsBackToTheRootFolder) {
    const char* saved = std::getenv("HOME");
    // Copied before the first setenv, which may invalidate the pointer getenv returned.
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(home_or_root(), "/home/someone");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home_or_root(), "/");
    ::unsetenv("HOME");
    EXPECT_EQ(home_or_root(), "/");

    // If HOME was unset at the start, the unsetenv above has already restored that.
    if (restore) ::setenv("HOME", restore->c_str(), 1);
    EXPECT_EQ(user_bin_dir("/home/someone"), "/home/someone/.telvoro/bin");
}

}  // namespace
}  // namespace telvoro
