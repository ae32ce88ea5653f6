#include "platform/proc_files.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro::platform {
namespace {

TEST(ProcFiles, StatusGivesUsersZombieStateAndCapabilities) {
    const ProcessStatus full = parse_process_status(
        "Name:\tx\nState:\tZ (zombie)\nUid:\t1000\t0\t1000\t1000\nUid:\t5\t5\t5\t5\nCapEff:\t0000000000001000\n");
    EXPECT_EQ(full.uid, 1000u);  // the first Uid line counts
    EXPECT_EQ(full.euid, 0u);
    EXPECT_TRUE(full.zombie);
    EXPECT_EQ(full.effective_capabilities, 0x1000u);

    const ProcessStatus sparse = parse_process_status("State:\tS (sleeping)\nUid:\t4294967296\nCapEff:\tnot-hex\n");
    EXPECT_FALSE(sparse.uid);  // too large for a user id
    EXPECT_FALSE(sparse.euid);
    EXPECT_FALSE(sparse.zombie);
    EXPECT_FALSE(sparse.effective_capabilities);
}

TEST(ProcFiles, StatAndCommandLineKeepNamesWithBlanksAndALastWordWithoutItsEnd) {
    const auto state = parse_process_state("7 (a) b) Z 42 7 7 34816 0");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, 'Z');
    EXPECT_EQ(state->parent, 42u);
    EXPECT_EQ(state->terminal, 34816);
    EXPECT_EQ(state->start_ticks, 0u);
    // The start time is field 22, counted from the id, whatever the name holds.
    const auto full = parse_process_state("7 (a ) 1 2) S 1 7 7 0 -1 4194560 1 0 0 0 3 4 0 0 20 0 1 0 987654 5 6");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->start_ticks, 987654u);
    EXPECT_FALSE(parse_process_state("7 (x) S 1"));
    EXPECT_FALSE(parse_process_state("no name here"));

    using namespace std::string_view_literals;
    EXPECT_EQ(split_command_line("a\0b c\0last"sv), (std::vector<std::string>{"a", "b c", "last"}));
    EXPECT_EQ(split_command_line("a\0\0"sv), (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(split_command_line("").empty());
}

// Words are read a piece at a time: words that run across pieces come whole,
// a word past the cap comes empty, and one cut off by the read's end not at all.
TEST(ProcFiles, CommandWordsComeWholeAcrossPiecesAndLongOnesEmpty) {
    using namespace std::string_literals;
    struct Case {
        std::string cmdline;
        std::size_t max_bytes;
        std::vector<std::string> words;
    };
    const std::string piece(16 * 1024 - 3, 'a');  // ends two bytes short of the first piece
    const std::string cap(100, 'c');
    const std::vector<Case> cases = {
        {"a\0b c\0last"s, 1024, {"a", "b c", "last"}},
        {"a\0\0"s, 1024, {"a", ""}},
        {""s, 1024, {}},
        {piece + "\0xyz\0"s + cap + '\0' + cap + "!\0z"s, 1 << 20, {"<long:>", "xyz", cap, "<long:>", "z"}},
        {"p\0"s + std::string(40000, 'l') + "\0q"s, 1 << 20, {"p", "<long:>", "q"}},
        {"p\0"s + std::string(40000, 'l'), 1 << 20, {"p", "<long:>"}},
        {"p\0"s + std::string(40000, '\0'), 1 << 20, [] {
             std::vector<std::string> words(40001);
             words[0] = "p";
             return words;
         }()},
        {"abc\0defg\0hi"s, 8, {"abc"}},    // "defg" is cut off
        {"abc\0defg\0"s, 9, {"abc", "defg"}},
        {"abc\0defg"s, 8, {"abc", "defg"}},  // the line ends where the read does
    };
    testing::TempDir dir("proc-command-words");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline.substr(0, 40));
        testing::put(dir / "cmdline", c.cmdline);
        std::vector<std::string> words;
        ASSERT_TRUE(read_process_command_words(dir.path(), c.max_bytes, cap.size(), [&](std::string_view word, bool whole) {
            words.emplace_back(whole ? std::string(word) : "<long:" + std::string(word) + ">");
        }));
        EXPECT_EQ(words, c.words);
    }
    EXPECT_FALSE(read_process_command_words(dir / "missing", 1024, 100, [](std::string_view, bool) {}));
}

}  // namespace
}  // namespace telvoro::platform
