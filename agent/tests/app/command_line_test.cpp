/*
 * Pins down how the agent's command line is read: the usage text, the options shared by several
 * commands, the split between those and a command's own arguments, and the two checks for a start
 * from an app bundle. Tables of argument lists go through one function at a time and are compared
 * with the expected values or with the exact error text, so a reworded message fails here too. The
 * functions under test work on the lists and paths passed in, and no command is run.
 */
#include "app/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/delegated.h"

namespace telvoro {
namespace {

// The five options in one comparable shape.
std::vector<std::optional<std::string>> fields(const CommonOptions& o) {
    // Expected lists in the tests below must keep this order: home, state folder, properties,
    // telbon root, user.
    return {o.home, o.state_dir, o.properties, o.telbon_root, o.user};
}

TEST(UsageText, HasItsFixedShape) {
    const std::string usage(usage_text());
    std::vector<std::string> lines;
    std::size_t start = 0;
    // After each line, start moves one past its newline. For "a\nb\n" it goes 0, 2, 4 and ends
    // equal to the size; without the final newline it would stay at 2, and the check after the
    // loop would fail.
    for (std::size_t nl; (nl = usage.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(usage.substr(start, nl - start));
    }
    EXPECT_EQ(start, usage.size()) << "the last line must end with a newline";
    // An ASSERT, because the lines below index up to 73 and would read past the end of a shorter
    // list.
    ASSERT_EQ(lines.size(), 79u);
    EXPECT_EQ(lines.front(), "usage: telvoro-agent <command> [options]");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[70], "  attach <id>       attach this terminal (detach: ctrl-\\ then d)");
    // The two literals join into a single line of the usage text.
    EXPECT_EQ(lines[73],
              "options (run, service, status, monitor, fetch-vipd, report, migrate, update-ready, "
              "host-switch):");
    EXPECT_EQ(lines.back(), "                        (default: the user signed in at the console)");
}

TEST(CommonOptions, ParsesEveryOptionAndKeepsTheLastValue) {
    auto parsed = parse_common_options(std::vector<std::string>{
        "--home", "/h1", "--state-dir", "/s", "--properties", "/p", "--telbon-root", "/t",
        "--user", "u", "--home", "/h2"});
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(fields(*parsed),
              (std::vector<std::optional<std::string>>{"/h2", "/s", "/p", "/t", "u"}));

    auto empty = parse_common_options(std::vector<std::string>{});
    ASSERT_TRUE(empty);
    // Five empty optionals: an option that is not given stays unset, which differs from being set
    // to an empty string.
    EXPECT_EQ(fields(*empty), (std::vector<std::optional<std::string>>(5)));
}

TEST(CommonOptions, RefusesWhatIsNotAnOptionWithItsValue) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // An option and its value are two separate arguments, so "--home=/h" is refused as one unknown
    // name. After a complete pair the next argument must be an option again, which is why "extra"
    // is refused although "--home /h" before it was fine.
    const std::vector<Case> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--home", "/h", "extra"}, "unknown option extra"},
        {{"--home=/h"}, "unknown option --home=/h"},
        {{"--home"}, "--home needs a value"},
        {{"--home", "/h", "--user"}, "--user needs a value"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_common_options(c.args);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error().message, c.error);
    }
}

TEST(CommonOptions, AValueMayLookLikeAnOption) {
    // The argument after --home is taken as its value without a look at what it says, so --user is
    // used up here and the user stays unset.
    auto parsed = parse_common_options(std::vector<std::string>{"--home", "--user"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->home, "--user");
    EXPECT_FALSE(parsed->user);
}

TEST(NextOptionValue, TakesTheNextArgumentOrNamesTheOption) {
    const ArgList args = {"--max", "30"};
    auto it = args.cbegin();
    auto value = next_option_value(it, args.cend(), "--max");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "30");
    // The iterator is left on the value and not behind it, so one more step reaches the next
    // argument.
    EXPECT_EQ(it, args.cbegin() + 1);

    // Stands on "30", the last argument, so nothing follows. The message still says --max, as the
    // name comes from the third parameter and not from the list.
    auto at_end = args.cbegin() + 1;
    auto missing = next_option_value(at_end, args.cend(), "--max");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "--max needs a value");
}

TEST(LastOptionValue, FollowsTheLastOccurrence) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> want;
    };
    // The name must match in full, and whatever follows its last occurrence is the value. In the
    // row starting with "x", the last --shell is at index 2, so the value is "on" at index 3 and
    // not the --shell at index 2.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"--shell", "on"}, "on"},
        {{"--shell", "on", "--shell", "off"}, "off"},
        {{"--shell", "on", "--shell"}, std::nullopt},  // the last occurrence has no value
        {{"--shell"}, std::nullopt},
        {{"x", "--shell", "--shell", "on"}, "on"},
        {{"--member-processes", "on"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(last_option_value(c.args, "--shell"), c.want)
            << ::testing::PrintToString(c.args);
    }
}

// How each command's arguments are divided between the common options and the
// command's own list.
TEST(CommandArguments, FollowTheCommandsOwnRule) {
    struct Case {
        std::string command;
        ArgList args;
        std::optional<std::string> home;  // the common option that results
        ArgList own;                      // what the command sees
    };
    // Two kinds of split show in these rows. For status, run, monitor and fetch-vipd the own list
    // is the full input, common options included. For host-switch, report, update-ready and
    // service-install the common options are taken out: "--shell on --home /h" gives home "/h" and
    // leaves "--shell on". A trailing --channel without a value is no error at this stage; it is
    // handed on in the own list.
    const std::vector<Case> cases = {
        {"status", {"--home", "/h"}, "/h", {"--home", "/h"}},
        {"run", {"--home", "/a", "--home", "/b"}, "/b", {"--home", "/a", "--home", "/b"}},
        {"service", {}, std::nullopt, {}},
        {"monitor", {"--json", "--home", "/h", "--json"}, "/h",
         {"--json", "--home", "/h", "--json"}},
        {"monitor", {"--json", "--json"}, std::nullopt, {"--json", "--json"}},
        {"fetch-vipd", {"--channel", "stable", "--home", "/h"}, "/h",
         {"--channel", "stable", "--home", "/h"}},
        {"fetch-vipd", {"--home", "/h", "--channel"}, "/h", {"--home", "/h", "--channel"}},
        {"host-switch", {"--shell", "on", "--home", "/h"}, "/h", {"--shell", "on"}},
        {"report", {"--kind", "bad", "--user", "u", "--detail", "x"}, std::nullopt,
         {"--kind", "bad", "--detail", "x"}},
        {"update-ready", {"--wait", "--home", "/h", "--max", "5"}, "/h", {"--wait", "--max", "5"}},
        {"migrate", {"--from-java", "--check"}, std::nullopt, {"--from-java", "--check"}},
        {"service-install", {"--home", "/h", "--exe", "/x"}, "/h", {"--exe", "/x"}},
        // Commands without common options see everything, options included.
        {"verify", {"--home", "/h", "--manifest", "m"}, std::nullopt,
         {"--home", "/h", "--manifest", "m"}},
        {"service-uninstall", {"--bogus"}, std::nullopt, {"--bogus"}},
        {"nonsense", {"--bogus"}, std::nullopt, {"--bogus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + ::testing::PrintToString(c.args));
        auto got = command_arguments(c.command, c.args);
        ASSERT_TRUE(got) << got.error().message;
        // Home is the common option compared here. The report row gives --user instead, so there
        // the split shows in the own list, which has lost the option and its value.
        EXPECT_EQ(got->common.home, c.home);
        EXPECT_EQ(got->own, c.own);
    }
}

TEST(CommandArguments, ReportTheParseError) {
    struct Case {
        std::string command;
        ArgList args;
        std::string error;
    };
    // A command's own options do not loosen the rest: monitor takes --json but refuses --pretty,
    // and host-switch still finds --home without a value once "--shell on" is set aside.
    const std::vector<Case> cases = {
        {"status", {"--bogus"}, "unknown option --bogus"},
        {"run", {"--home"}, "--home needs a value"},
        {"monitor", {"--json", "--pretty"}, "unknown option --pretty"},
        // Only the first --channel belongs to fetch-vipd.
        {"fetch-vipd", {"--channel", "a", "--channel", "b"}, "unknown option --channel"},
        {"host-switch", {"--shell", "on", "--home"}, "--home needs a value"},
        {"report", {"--telbon-root"}, "--telbon-root needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + ::testing::PrintToString(c.args));
        auto got = command_arguments(c.command, c.args);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.error);
    }
}

TEST(AppBundle, IsFoundOnlyWhenTheProgramRunsInsideIt) {
    struct Case {
        std::string path;
        std::optional<std::string> bundle;
    };
    // The bundle is the path up to and including ".app", and it counts only when
    // "/Contents/MacOS/" follows. A program under Contents/Resources is not running as the
    // bundle's program, and the bare bundle path has nothing after it, so both give no bundle.
    const std::vector<Case> cases = {
        {"/Applications/Telvoro Automation.app/Contents/MacOS/telvoro-agent",
         "/Applications/Telvoro Automation.app"},
        {"/Applications/Telvoro Ruzur Azad.app/Contents/MacOS/telvoro-agent",
         "/Applications/Telvoro Ruzur Azad.app"},
        // The first name wins even when the second comes earlier in the path.
        {"/x/Telvoro Ruzur Azad.app/Contents/MacOS/Telvoro Automation.app/Contents/MacOS/a",
         "/x/Telvoro Ruzur Azad.app/Contents/MacOS/Telvoro Automation.app"},
        {"/Applications/Telvoro Automation.app/Contents/Resources/telvoro-agent", std::nullopt},
        {"/Applications/Telvoro Automation.app", std::nullopt},
        {"/usr/local/bin/telvoro-agent", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_enclosing_app_bundle(c.path), c.bundle) << c.path;
    }
}

TEST(AppBundle, StartsTheHostOnlyForTheSystemsOwnArguments) {
    struct Case {
        ArgList args;
        bool launch;
    };
    // One argument of another kind is enough to say no, wherever it stands. macOS may pass a
    // process serial number as "-psn_" and digits; a bare "-psn" is not that form. An empty list
    // counts as a launch.
    const std::vector<Case> cases = {
        {{}, true},
        {{"--autostarted"}, true},
        {{"-psn_0_12345"}, true},
        {{"-psn_0_1", "--autostarted"}, true},
        {{"status"}, false},
        {{"--autostarted", "status"}, false},
        {{"-psn"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(only_bundle_launch_arguments(c.args), c.launch)
            << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace telvoro
