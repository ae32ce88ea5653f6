// The start of the desktop host with fake macOS programs: self-install,
// stepping aside, retiring the earlier host, the login item, the bundle swap,
// the detached starts and the window language.

#include <sys/wait.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fakes/temp_dir.h"
#include "machost/bundle.h"
#include "machost/fake_mac_tools.h"
#include "machost/notices.h"
#include "machost/startup.h"

namespace telvoro::machost {
namespace {

namespace fs = std::filesystem;

// The agents of tests running beside these answer on the real whoami port.
constexpr std::uint16_t kNobodyListens = 1;

// Runs the desktop host's start against a temporary home, with shell scripts in place of the
// system programs. A test changes one tool or option, calls start() and then looks at the files
// left behind, the noted tool calls and served_.
class DesktopStartup : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TELVORO_AGENT_LOG_FILE", (dir_ / "host.log").c_str(), 1);
        home_ = dir_ / "home";
        fs::create_directories(home_);
        tools_.put("ditto", "cp -R \"$1\" \"$2\"");
        // A launchctl that succeeds is taken as a loaded daemon and ends the host, so the default
        // here has to fail for the other tests to get past that check.
        tools_.put("launchctl", "exit 1");
        tools_.put("ps", "exit 0");
        tools_.put("open", "exit 0");
        tools_.missing("osascript");
        tools_.missing("defaults");
    }

    // Makes only the executable, with dummy content and no Info.plist. What the bundle identifies
    // itself as therefore comes from the fake PlistBuddy. The result is the bundle folder, not the
    // executable in it.
    fs::path make_bundle(const fs::path& folder, std::string_view name = kAppBundleName) {
        const fs::path bundle = folder / name;
        fs::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / kBundleExecutable) << "binary";
        return bundle;
    }

    // The serving callback returns 0, and so does a start that ends early on purpose. The exit
    // code alone cannot tell the two apart, so tests check served_ as well; it is reset here so
    // that an earlier start does not count.
    int start(const DesktopHostOptions& options, std::optional<fs::path> executable) {
        served_ = false;
        return run_desktop_host(options, std::move(executable), [this](DesktopHostStart) {
            served_ = true;
            return 0;
        });
    }

    testing::TempDir dir_{"desktop-startup"};
    // Must stay below dir_: it is built from that folder, and members are destroyed in reverse
    // order, so the program paths are reset before the scripts are removed.
    testing::FakeMacTools tools_{dir_ / "tools"};
    fs::path home_;
    bool served_ = false;
};

// The copy goes to the home's Applications folder, the login item is written for that copy, and
// this process ends with 0 without serving.
TEST_F(DesktopStartup, ABundleOutsideApplicationsInstallsItselfAndEnds) {
    const fs::path bundle = make_bundle(dir_ / "Downloads");
    DesktopHostOptions options;
    options.whoami_port = kNobodyListens;
    options.home = home_.string();
    EXPECT_EQ(start(options, bundle_executable_path(bundle)), 0);
    EXPECT_FALSE(served_);
    const fs::path installed = installed_bundle_path(home_);
    EXPECT_TRUE(fs::exists(bundle_executable_path(installed)));
    const auto plist = read_file(login_item_plist_path(home_, kLoginItemLabel));
    ASSERT_TRUE(plist);
    // The item holds the resolved path of the installed copy, not the one in Downloads, so a
    // symlink in the temporary folder's path does not make the comparison fail.
    EXPECT_EQ(*plist, login_item_plist(canonical_or_same(bundle_executable_path(installed)).string()));
    EXPECT_NE(tools_.calls("launchctl").find("print system/com.telvoro.agent"), std::string::npos);
}

TEST_F(DesktopStartup, AFailedCopyEndsWithOne) {
    tools_.missing("ditto");
    const fs::path bundle = make_bundle(dir_ / "Downloads");
    DesktopHostOptions options;
    options.whoami_port = kNobodyListens;
    options.home = home_.string();
    EXPECT_EQ(start(options, bundle_executable_path(bundle)), 1);
    EXPECT_FALSE(fs::exists(installed_bundle_path(home_)));
    // No half copy is left beside the target.
    for (const auto& entry : fs::directory_iterator(home_ / "Applications")) ADD_FAILURE() << entry.path();
}

// With login_item off, the host serves from Downloads, where it stands. An empty call list means
// launchctl was not run even to look for a daemon.
TEST_F(DesktopStartup, WithoutLoginItemNothingIsInstalledOrAsked) {
    const fs::path bundle = make_bundle(dir_ / "Downloads");
    DesktopHostOptions options;
    options.whoami_port = kNobodyListens;
    options.home = home_.string();
    options.login_item = false;
    EXPECT_EQ(start(options, bundle_executable_path(bundle)), 0);
    EXPECT_TRUE(served_);
    EXPECT_FALSE(fs::exists(installed_bundle_path(home_)));
    EXPECT_EQ(tools_.calls("launchctl"), "");
}

// The bundle already stands in Applications, so no self-install can be the reason for ending; the
// successful launchctl is.
TEST_F(DesktopStartup, ALoadedLaunchDaemonEndsTheHostWithZero) {
    tools_.put("launchctl", "exit 0");
    DesktopHostOptions options;
    options.whoami_port = kNobodyListens;
    options.home = home_.string();
    EXPECT_EQ(start(options, make_bundle(home_ / "Applications") / kBundleExecutable), 0);
    EXPECT_FALSE(served_);
}

// A relative home is refused with 64 instead of being resolved against the working directory.
TEST_F(DesktopStartup, ARelativeHomeIsNoHome) {
    DesktopHostOptions options;
    options.whoami_port = kNobodyListens;
    options.home = "relative/home";
    EXPECT_EQ(start(options, std::nullopt), 64);
}

TEST_F(DesktopStartup, EarlierHostsGoToTheTrashUnlessTheyAreSomethingElse) {
    const fs::path running = make_bundle(home_ / "Applications");
    // The identifier printed here is what lets a bundle with the earlier name be retired; the name
    // alone is not enough, as the last part of this test shows.
    tools_.put("PlistBuddy", "echo com.ostrelin.pelworth.ruzurazad");
    make_bundle(home_ / "Applications", kEarlierBundleName);
    EXPECT_EQ(retire_earlier_hosts(home_, running), 1u);
    EXPECT_TRUE(fs::exists(home_ / ".Trash" / kEarlierBundleName));

    // A second one meets the first in the Trash and gets the time in its name.
    make_bundle(home_ / "Applications", kEarlierBundleName);
    EXPECT_EQ(retire_earlier_hosts(home_, running), 1u);
    std::size_t trashed = 0;
    for (const auto& entry : fs::directory_iterator(home_ / ".Trash")) {
        ++trashed;
        EXPECT_TRUE(entry.path().filename().string().starts_with("Telvoro Ruzur Azad"));
    }
    EXPECT_EQ(trashed, 2u);

    // Same name, other identifier: nothing is counted and the bundle stays in Applications.
    tools_.put("PlistBuddy", "echo com.other.app");
    make_bundle(home_ / "Applications", kEarlierBundleName);
    EXPECT_EQ(retire_earlier_hosts(home_, running), 0u);
    EXPECT_TRUE(fs::exists(home_ / "Applications" / kEarlierBundleName));
}

TEST_F(DesktopStartup, TheLoginItemIsWrittenOnceAndTheAppLabelsItemGoes) {
    const fs::path executable = make_bundle(home_ / "Applications") / kBundleExecutable;
    fs::create_directories(home_ / "Library/LaunchAgents");
    // This item sits under the app's own label and starts the executable inside a bundle, so it
    // would be a second login item beside the one written below.
    std::ofstream(login_item_plist_path(home_, kAppOwnLabel))
        << "<key>ProgramArguments</key><array><string>/x/Telvoro Automation.app/Contents/MacOS/telvoro-agent</string>";
    EXPECT_TRUE(install_login_item(home_, executable));
    // The file already says the same for this executable, so the second call reports that nothing
    // was written.
    EXPECT_FALSE(install_login_item(home_, executable));
    EXPECT_FALSE(fs::exists(login_item_plist_path(home_, kAppOwnLabel)));
    // Paths are escaped for XML: "/a&b/<c>" becomes "/a&amp;b/&lt;c&gt;".
    EXPECT_NE(login_item_plist("/a&b/<c>").find("<string>/a&amp;b/&lt;c&gt;</string>"), std::string::npos);
}

TEST_F(DesktopStartup, ADetachedStartLeavesNoChildAndAMissingProgramIsAnError) {
    // The sleep keeps the program running during the check below. Were it a direct child, waitpid
    // would give 0 while it runs; -1 with ECHILD shows this process has no child to reap. That
    // also needs earlier tests to have left none.
    tools_.put("open", "sleep 1");
    ASSERT_TRUE(start_detached("open", {"-n", "x"}));
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Although the start is detached, a program that cannot be started is still reported to the
    // caller.
    EXPECT_FALSE(start_detached("osascript", {}));
}

TEST(BundlePaths, EnclosingBundleAndProcessList) {
    EXPECT_EQ(find_enclosing_app_bundle("/Volumes/x/Telvoro Automation.app/Contents/MacOS/telvoro-agent"),
              fs::path("/Volumes/x/Telvoro Automation.app"));
    EXPECT_EQ(find_enclosing_app_bundle("/A/Telvoro Ruzur Azad.app/Contents/MacOS/telvoro-agent"),
              fs::path("/A/Telvoro Ruzur Azad.app"));
    EXPECT_EQ(find_enclosing_app_bundle("/usr/bin/telvoro-agent"), std::nullopt);
    // Of these lines, 12 and 13 are kept: leading spaces and a plus sign are accepted. Process 1
    // is left out, 77 is the pid passed in to be skipped, "x9" is not a number, and 14 runs from
    // outside the bundle.
    const std::string ps = "  12 /B/Telvoro Ruzur Azad.app/Contents/MacOS/telvoro-agent desktop-host\n"
                           "+13 /B/Telvoro Ruzur Azad.app/Contents/MacOS/x\n"
                           "1 /B/Telvoro Ruzur Azad.app/Contents/MacOS/x\n"
                           "77 /B/Telvoro Ruzur Azad.app/Contents/MacOS/x\n"
                           "x9 /B/Telvoro Ruzur Azad.app/Contents/MacOS/x\n"
                           "14 /other\n";
    EXPECT_EQ(bundle_pids_in_ps_output(ps, "/B/Telvoro Ruzur Azad.app", 77), (std::vector<pid_t>{12, 13}));
}

TEST(WindowLanguage, PreferredLanguagesPickTheTables) {
    EXPECT_EQ(parse_apple_languages("(\n    \"nn-NO\",\n    en\n)\n"), (std::vector<std::string>{"nn-NO", "en"}));
    // The first language with a table wins, and related codes share one: "nn-NO" gives "nb".
    // Below, "ja-JP" has none, so "de_DE" is next and gives "de", underscore and all; with no
    // match left the answer is "en".
    EXPECT_EQ(choose_window_language({"nn-NO", "en"}), "nb");
    EXPECT_EQ(choose_window_language({"ja-JP", "de_DE"}), "de");
    EXPECT_EQ(choose_window_language({"ja"}), "en");
    EXPECT_EQ(install_texts("ru")->button, "ОК");
    EXPECT_EQ(unattended_texts("sr")->button, "У реду");
}

// The flags add up from step to step. A home that is not the user's own, or one where nothing
// changed, shows nothing; one bundle moved to the Trash is enough to show the welcome.
TEST(Welcome, OnlyForTheOwnHomeAndOnlyWhenSomethingChanged) {
    WelcomeFlags flags;
    EXPECT_FALSE(decide_welcome(flags).show);
    flags.own_home = true;
    EXPECT_FALSE(decide_welcome(flags).show);
    flags.moved_to_trash = 1;
    EXPECT_TRUE(decide_welcome(flags).show);
    // A recent welcome silences one that has only the move to the Trash to tell.
    flags.welcome_recent = true;
    EXPECT_FALSE(decide_welcome(flags).show);
    flags.installed = true;
    flags.login_item_written = true;
    EXPECT_TRUE(decide_welcome(flags).with_second);
}

TEST(AccountSettings, TheBundlesFileIsReadBesideTheExecutable) {
    testing::TempDir dir{"account-json"};
    fs::create_directories(dir / "App.app/Contents/MacOS");
    fs::create_directories(dir / "App.app/Contents/Resources");
    std::ofstream(dir / "App.app/Contents/Resources/account.json")
        << R"({"url": " https://accounts.example/ ", "anonKey": " k "})";
    ::unsetenv("TELVORO_ACCOUNT_URL");
    // Only the path counts, as no executable exists here: the file is found by going from
    // Contents/MacOS to Contents/Resources. Spaces around both values and the slash at the end of
    // the address are removed.
    const auto settings = account_settings_for(dir / "App.app/Contents/MacOS/telvoro-agent");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->url, "https://accounts.example");
    EXPECT_EQ(settings->anon_key, "k");
    std::ofstream(dir / "App.app/Contents/Resources/account.json") << R"({"url": "http://accounts.example", "anonKey": "k"})";
    // A plain http address yields no settings at all, even with a key present.
    EXPECT_FALSE(account_settings_for(dir / "App.app/Contents/MacOS/telvoro-agent"));
}

}  // namespace
}  // namespace telvoro::machost
