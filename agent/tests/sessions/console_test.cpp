// The console's pieces that need no terminal: keystrokes to input frames,
// ages, the listing and finding a session by prefix.

#include "sessions/console.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Feeds raw keystroke chunks to the console's input parser and checks the text it passes on and
// when it asks to detach. The parser keeps state between chunks, so the tests use one object per
// sequence. The plain formatters for ages, ids and the listing get the current time and the home
// folder as arguments, which fixes their output. The last test writes a record to disk and reads
// it back through the listing and the prefix search.
constexpr char kEsc = 28;  // ctrl-backslash

TEST(ConsoleInput, CtrlBackslashDetachesOrPassesThrough) {
    struct Case {
        std::vector<std::string> chunks;
        std::string sent;
        bool detach;
    };
    const std::string esc(1, kEsc);
    // The key is held until the next byte decides, even across chunks: a second one sends a single
    // key, "d" detaches and drops what follows ("zz"), anything else sends both.
    const std::vector<Case> cases = {
        {{"abc"}, "abc", false},
        {{esc + esc}, esc, false},
        {{esc + "x"}, esc + "x", false},
        {{"ab" + esc + "dzz"}, "ab", true},
        {{"ab" + esc, "d"}, "ab", true},
        {{esc, esc + "q"}, esc + "q", false},
    };
    for (const Case& c : cases) {
        ConsoleInput input;
        std::string sent;
        bool detach = false;
        for (const std::string& chunk : c.chunks) {
            const auto step = input.feed(chunk);
            sent += step.text;
            detach = detach || step.detach;
            if (step.detach) break;
        }
        EXPECT_EQ(sent, c.sent) << ::testing::PrintToString(c.chunks);
        EXPECT_EQ(detach, c.detach) << ::testing::PrintToString(c.chunks);
    }
}

TEST(ConsoleInput, SplitCharactersArriveWholeAndBadBytesBecomeReplacements) {
    ConsoleInput input;
    EXPECT_EQ(input.feed("a\xE2\x82").text, "a");
    EXPECT_EQ(input.feed("\xAC!").text, "\xE2\x82\xAC!");
    // The literal is split because "\xFFb" would read as one longer hex escape.
    EXPECT_EQ(input.feed("\xFF" "b").text, "\xEF\xBF\xBD" "b");
    // Two bytes of a character cut short by "c" give one replacement, not two.
    EXPECT_EQ(input.feed("\xE2\x82" "c").text, "\xEF\xBF\xBD" "c");
    EXPECT_EQ(input.feed("\xC3").text, "");
    EXPECT_EQ(input.feed("\xA9").text, "\xC3\xA9");
}

TEST(Console, AgesAndShortIds) {
    const std::int64_t now = 1'700'000'000;
    // Units round down: 90 s is 1m, and 2 days 3 hours is 2d. A time 30 s ahead of now counts as
    // 0s.
    const std::vector<std::pair<std::int64_t, std::string>> ages = {
        {0, "0s ago"}, {59, "59s ago"}, {90, "1m ago"}, {3599, "59m ago"}, {3600, "1h ago"},
        {86399, "23h ago"}, {2 * 86400 + 3 * 3600, "2d ago"}, {-30, "0s ago"}};
    for (const auto& [ago, text] : ages) EXPECT_EQ(format_age(now - ago, now), text) << ago;
    EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
    EXPECT_EQ(short_id("abc"), "abc");
}

TEST(Console, TheListingShowsStateFolderAndTitle) {
    Meta running;
    running.session_id = "ab111111-2222";
    running.state = "running";
    running.clients = 2;
    running.started_at = 1000;
    running.last_activity = 1090;
    running.cwd = "/Users/ana/projects/x";
    running.title = "fix the build";
    // The copy keeps both times: 1100 - 1000 is 100 s, shown as 1m, and 1100 - 1090 is 10s.
    Meta exited = running;
    exited.session_id = "cd333333";
    exited.state = "exited";
    exited.exit_code = 3;
    exited.clients = 0;
    exited.cwd = "/srv/other";
    exited.title.clear();
    EXPECT_EQ(console_listing({running, exited}, "/Users/ana", 1100),
              "ID        STATE    CLIENTS STARTED    ACTIVE     FOLDER\n"
              "ab111111  running  2       1m ago     10s ago    ~/projects/x  fix the build\n"
              "cd333333  exit 3   0       1m ago     10s ago    /srv/other\n");
}

TEST(Console, ARecordWhoseHolderIsGoneListsAsLostAndIsNotFound) {
    TempDir dir("telvoro-console");
    Meta meta;
    meta.schema = 1;
    meta.hid = "00000000-0000-4000-8000-000000000001";
    meta.session_id = "ab000000-session";
    meta.state = "running";
    meta.started_at = 1;
    // The record says "running", but no holder was started for it.
    ASSERT_TRUE(write_meta(dir.path(), meta.hid, meta));
    const auto listed = list_console_sessions(dir.path(), "/nowhere");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].state, "lost");
    EXPECT_EQ(find_console_session(dir.path(), "/nowhere", "ab").error(), "no running session ab");
    // An empty prefix fits every id, yet a lost session still does not count as running.
    EXPECT_EQ(find_console_session(dir.path(), "/nowhere", "").error(), "no running session ");
}

}  // namespace
}  // namespace telvoro
