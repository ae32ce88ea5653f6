#include "core/companions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/layout.h"
#include "core/log.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

TEST(RunningAsService, SignsOfAServiceManager) {
    struct Case {
        const char* invocation_id;
        const char* xpc_service_name;
        std::optional<std::string_view> first;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt, false},
        {"0", nullptr, std::nullopt, false},
        {"", "", "run", false},
        {"3f2a9c", nullptr, std::nullopt, true},
        {nullptr, "com.telvoro.agent", std::nullopt, true},
        {"0", "0", "service", true},
        {nullptr, nullptr, "Service", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(running_as_service_given(c.invocation_id, c.xpc_service_name, c.first), c.expected)
            << (c.invocation_id ? c.invocation_id : "-") << " " << (c.xpc_service_name ? c.xpc_service_name : "-")
            << " " << c.first.value_or("-");
    }
}

TEST(CompanionPaths, LinkBinaryBesideTheDaemon) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/vipd/tel-vipd", "a/vipd/tel-link"},
        {"/tel-vipd", "/tel-link"},
        {"tel-vipd", "tel-link"},
        {"/", "./tel-link"},
        {"", "./tel-link"},
        {"a/vipd/", "a/tel-link"},
        {"a//vipd", "a/tel-link"},
        {"/opt/x/vipd/tel-vipd", "/opt/x/vipd/tel-link"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(link_binary_path(given).string(), expected) << given;
    EXPECT_EQ(staged_vipd_path("/s/telvoroagent"), fs::path("/s/telvoroagent/vipd/tel-vipd"));
}

TEST(ReleaseKeys, HexKeysDecodeOnlyWhenWhole) {
    const std::string good = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    const auto key = decode_release_key_hex(good);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0x00);
    EXPECT_EQ((*key)[10], 0xaa);
    EXPECT_EQ((*key)[31], 0xff);
    EXPECT_FALSE(decode_release_key_hex(good.substr(1)));
    EXPECT_FALSE(decode_release_key_hex(good + "0"));
    EXPECT_FALSE(decode_release_key_hex("g" + good.substr(1)));
    EXPECT_FALSE(decode_release_key_hex(""));
    EXPECT_LE(release_public_keys().size(), 1u);
}

class Companions : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"TEL_VIPD_BIN", "INVOCATION_ID", "XPC_SERVICE_NAME"}) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
        layout_.base_dir = root_ / "base";
        layout_.state_dir = root_ / "state";
        layout_.virtualip_dir = root_ / "vip";
    }
    void TearDown() override {
        reset_log_settings();
        for (const char* name : {"TEL_VIPD_BIN", "INVOCATION_ID", "XPC_SERVICE_NAME"}) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Creates a file with `mode`, its folders 0755.
    fs::path file(const fs::path& path, mode_t mode = 0755) {
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0755);
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::optional<fs::path> locate() { return locate_vipd_binary(layout_); }

    std::map<std::string, std::string> saved_;
    TempDir temp_{"telvoro-companions"};
    fs::path root_ = temp_.path();
    InstallLayout layout_;
};

TEST_F(Companions, ExecutableFileFollowsLinks) {
    const auto exe = file(root_ / "exe", 0755);
    const auto plain = file(root_ / "plain", 0644);
    const auto owner_only = file(root_ / "owner-only", 0700);
    fs::create_symlink(exe, root_ / "link");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    struct Case {
        fs::path path;
        bool expected;
    };
    const Case cases[] = {
        {exe, true},           {owner_only, true},          {plain, false},  {root_, false},
        {root_ / "link", true}, {root_ / "dangling", false}, {root_ / "missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_executable_file(c.path), c.expected) << c.path;
}

TEST_F(Companions, SearchOrderOutsideAService) {
    EXPECT_EQ(locate(), std::nullopt);

    const auto vip_copy = file(layout_.virtualip_dir / "bin" / "tel-vipd");
    EXPECT_EQ(locate(), vip_copy);

    const auto client_copy =
        file(find_client_data_dir(layout_) / "scripts" / "system" / "virtualip" / "bin" / "tel-vipd");
    EXPECT_EQ(locate(), client_copy);

    // A staged copy that cannot be executed does not count.
    const auto staged = file(staged_vipd_path(layout_.state_dir), 0644);
    EXPECT_EQ(locate(), client_copy);
    ::chmod(staged.c_str(), 0755);
    EXPECT_EQ(locate(), staged);

    const auto mine = file(root_ / "home" / "tel-vipd");
    ::setenv("TEL_VIPD_BIN", mine.c_str(), 1);
    EXPECT_EQ(locate(), mine);

    // A folder or a file without an execute bit falls through silently.
    ::setenv("TEL_VIPD_BIN", (root_ / "home").c_str(), 1);
    EXPECT_EQ(locate(), staged);
    ::chmod(mine.c_str(), 0644);
    ::setenv("TEL_VIPD_BIN", mine.c_str(), 1);
    EXPECT_EQ(locate(), staged);
}

TEST_F(Companions, AsAServiceOnlyARootOwnedPrivateDaemonIsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create files of other owners";
    const auto log_path = root_ / "agent.log";
    set_log_settings(LogSettings{log_path.string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
    ::setenv("INVOCATION_ID", "3f2a9c", 1);
    const auto staged = file(staged_vipd_path(layout_.state_dir));

    struct Case {
        const char* name;
        fs::path path;
        mode_t file_mode;
        mode_t folder_mode;
        uid_t owner;
        bool taken;
    };
    const Case cases[] = {
        {"someone else's file", root_ / "home" / "tel-vipd", 0755, 0755, 1000, false},
        {"root-owned, 0755 in 0755", root_ / "opt" / "tel-vipd", 0755, 0755, 0, true},
        {"group-writable file", root_ / "opt2" / "tel-vipd", 0775, 0755, 0, false},
        {"folder writable by others", root_ / "shared" / "tel-vipd", 0755, 0777, 0, false},
    };
    for (const auto& c : cases) {
        file(c.path, c.file_mode);
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
        ::chmod(c.path.c_str(), c.file_mode);  // chown may clear mode bits
        ::chmod(c.path.parent_path().c_str(), c.folder_mode);
        ::setenv("TEL_VIPD_BIN", c.path.c_str(), 1);
        EXPECT_EQ(locate(), c.taken ? c.path : staged) << c.name;
    }

    // One warning per process (so this holds for the first run of this test in
    // a process), naming the first value ignored.
    const std::string log = slurp(log_path);
    const std::string warning = "TEL_VIPD_BIN=" + (root_ / "home" / "tel-vipd").string() +
                                " ignored: as a service the agent takes only a root-owned tel-vipd no one else "
                                "can write (R-9)";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find("TEL_VIPD_BIN="), log.rfind("TEL_VIPD_BIN=")) << log;
}

}  // namespace
}  // namespace telvoro
