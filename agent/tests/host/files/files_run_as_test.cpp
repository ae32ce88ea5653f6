/*
 * Checks that file operations run by a root agent act with the rights of the home's owner, and
 * that the log and account helpers name things as expected. The switch is the thread's file system
 * user id, which RunAsOwner::enter changes for as long as its guard lives. The fixture's tests
 * need root and are skipped without it, while the log tests run as any user.
 */
#include "host/files/run_as.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fakes/log_capture.h"
#include "host/files/file_api.h"
#include "host/files/file_tree.h"
#include "host/files/secret_files.h"
#include "host/files/transfers.h"

namespace telvoro::files_test {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

uid_t owner_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_uid;
}

// setfsuid returns the previous id, and -1 is not a valid id, so this call changes nothing and
// just reads the current value. On Linux that value belongs to the calling thread.
uid_t thread_fs_uid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }

class FilesRunAs : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        base = make_temp_folder();
        build_tree(base, "d home/nobody\nd home/nobody/rootonly\nf home/nobody/rootfile");
        home = (base / "home/nobody").string();
        // Only the home itself changes hands. rootonly and rootfile were made by root just before
        // and stay root's, which the refusal checks depend on.
        ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
        description.slash_style = true;
    }
    void TearDown() override {
        // TearDown also runs after a skip, when base was never set.
        if (!base.empty()) remove_temp_folder(base);
    }

    FileAnswer post(const std::string& operation, Json body) {
        return run_file_operation(FileJob{description, FileAccount{"nobody", "", home}, "POST", operation, {}, std::move(body)});
    }

    fs::path base;
    std::string home;
    FileHostDescription description;
};

// Root could do all of this anyway, so success alone proves little. The owner of each new file,
// and the refusals inside root's own folder, show whose rights were used.
TEST_F(FilesRunAs, FilesAreMadeWithTheHomeOwnersRights) {
    EXPECT_EQ(post("mkdir", Json{{"path", home + "/made"}}).status, 200);
    EXPECT_EQ(owner_of(home + "/made"), kNobody);
    EXPECT_EQ(post("chmod", Json{{"path", home + "/made"}, {"mode", "700"}}).status, 200);
    EXPECT_EQ(fs::status(home + "/made").permissions(), fs::perms::owner_all);

    const FileAccount account{"nobody", "", home};
    ASSERT_EQ(upload_file_part(description, account, {{"path", home + "/up.bin"}, {"offset", "0"}}, "data").status, 200);
    ASSERT_EQ(post("commit", Json{{"path", home + "/up.bin"}}).status, 200);
    EXPECT_EQ(owner_of(home + "/up.bin"), kNobody);
    ASSERT_EQ(post("delete", Json{{"path", home + "/up.bin"}}).status, 200);
    EXPECT_EQ(owner_of(home + "/.telvoro-trash"), kNobody);

    // Root's own folders and files inside the home stay out of reach.
    EXPECT_EQ(post("mkdir", Json{{"path", home + "/rootonly/x"}}).body,
              (Json{{"detail", "mkdir: access denied"}, {"error", "not_allowed"}}));
    EXPECT_EQ(post("chmod", Json{{"path", home + "/rootfile"}, {"mode", "4755"}}).status, 403);
    EXPECT_EQ(upload_file_part(description, account, {{"path", home + "/rootonly/x"}, {"offset", "0"}}, "x").status, 403);
    EXPECT_FALSE(fs::exists(home + "/rootonly/x"));

    // The worker thread is itself again afterwards.
    EXPECT_EQ(thread_fs_uid(), 0u);
    build_tree(base, "f after.txt");
    EXPECT_EQ(owner_of(base / "after.txt"), 0u);
}

TEST_F(FilesRunAs, SecondNamesAreJudgedWithTheAgentsOwnRights) {
    // The identity is root's alone; the home's owner cannot look into it.
    build_tree(base, "f identity/cloudcerts/UserCert.key = KEY\nf home/nobody/a.txt = ordinary");
    // The folder is closed to others but the key file is readable by anyone. A hard link shares
    // the file's mode, so the name in the home would open for its owner if permissions alone
    // decided.
    ASSERT_EQ(::chmod((base / "identity").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((base / "identity/cloudcerts/UserCert.key").c_str(), 0644), 0);
    ASSERT_EQ(::link((base / "identity/cloudcerts/UserCert.key").c_str(), (home + "/key").c_str()), 0);
    ASSERT_EQ(::link((home + "/a.txt").c_str(), (home + "/b.txt").c_str()), 0);
    description.not_served = {(base / "identity").string()};
    description.secret_folders = {(base / "identity").string(), (base / "identity/cloudcerts").string()};
    const FileAccount account{"nobody", "", home};

    // Refused as its own path is for this caller, who cannot look into the identity.
    const auto key = open_download(description, account, {{"path", home + "/key"}}, std::nullopt);
    ASSERT_FALSE(key);
    const auto own = open_download(description, account,
                                   {{"path", (base / "identity/cloudcerts/UserCert.key").string()}}, std::nullopt);
    ASSERT_FALSE(own);
    // Both names must give the same answer, so the caller cannot learn from the difference that
    // "key" is a second name for the identity file.
    EXPECT_EQ(key.error().body, own.error().body);
    EXPECT_EQ(key.error().body, (Json{{"detail", "parent_missing"}, {"error", "bad_path"}}));
    // This file has two names as well, so a link count above one is not in itself a reason to
    // refuse.
    EXPECT_TRUE(open_download(description, account, {{"path", home + "/b.txt"}}, std::nullopt));

    // The look is the agent's; the rest of the operation stays the owner's.
    auto guard = RunAsOwner::enter(home);
    ASSERT_TRUE(guard && guard->active());
    struct stat b {};
    ASSERT_EQ(::stat((home + "/b.txt").c_str(), &b), 0);
    // Comparing against the identity folder needs root's rights, which the thread has given up
    // here. The next check shows that it is back to the owner's id once the look is over.
    EXPECT_FALSE(refuse_secret_file(build_file_sandbox(description, home), b));
    EXPECT_EQ(thread_fs_uid(), kNobody);
}

TEST_F(FilesRunAs, OnlyTheCallingThreadChanges) {
    std::promise<void> entered;
    uid_t other = 1;
    // The thread starts before the guard because a new thread inherits its creator's ids, and it
    // waits until the switch has happened. other begins as 1, so reading 0 later proves that the
    // thread stored its own value.
    std::thread running([&, ready = entered.get_future()]() mutable {
        ready.wait();
        other = thread_fs_uid();
    });
    {
        auto guard = RunAsOwner::enter(home);
        EXPECT_TRUE(guard && guard->active());
        EXPECT_EQ(thread_fs_uid(), kNobody);
        entered.set_value();
        running.join();
    }
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(thread_fs_uid(), 0u);
}

TEST(FilesRunAsLog, TokensAndLine) {
    const auto token = [](const std::string& key, const std::string& value) {
        return key + "#" + sha256_hex(value).substr(0, 12);
    };
    EXPECT_EQ(param_log_tokens(Json{{"to", "/b"}, {"from", "/a"}}, {}),
              (std::vector<std::string>{token("from", "/a"), token("to", "/b")}));
    EXPECT_EQ(param_log_tokens(Json{{"path", 5}}, {{"path", "/q"}}), (std::vector<std::string>{token("path", "/q")}));
    EXPECT_TRUE(param_log_tokens(Json(), {}).empty());

    testing::LogCapture log;
    FileHostDescription description;
    const FileAccount account{"alice", "", "/nonexistent-home"};
    run_sandboxed_file_task(description, account, "GET", "list", {{"path", "/x"}}, Json(), "u1");
    run_sandboxed_file_task(description, account, "POST", "mk/dir.x", {{"path", "/x"}}, Json(), "u1");
    run_sandboxed_file_task(description, account, "POST", "abcdefghijklmnopqrstuvwxyz", {}, Json(), std::nullopt);
    const std::string text = log.text();
    // Three tasks leave two lines, because the listing writes none.
    EXPECT_EQ(log.count("windows files:"), 2u) << text;
    // Characters such as "/" and "." are dropped from the operation, so "mk/dir.x" becomes
    // "mkdirx", and 26 letters are cut to 24. The path appears only as the first 12 digits of its
    // hash. Without parameters the token part is empty, which leaves two spaces before the arrow.
    EXPECT_NE(text.find("windows files: account u1 as alice mkdirx " + token("path", "/x") + " -> 404"),
              std::string::npos) << text;
    EXPECT_NE(text.find("windows files: account unknown as alice abcdefghijklmnopqrstuvwx  -> 404"), std::string::npos)
        << text;
}

TEST(FilesRunAsLog, RouterAccountName) {
    const char* saved = std::getenv("USER");
    // The text is copied because the pointer from getenv may no longer be valid once the variable
    // is changed.
    const std::string kept = saved ? saved : "";
    ::unsetenv("USER");
    EXPECT_EQ(router_file_account("/home/x").name, "user");
    ::setenv("USER", "ann", 1);
    EXPECT_EQ(router_file_account("/home/x").name, "ann");
    if (saved) ::setenv("USER", kept.c_str(), 1); else ::unsetenv("USER");
}

}  // namespace
}  // namespace telvoro::files_test
