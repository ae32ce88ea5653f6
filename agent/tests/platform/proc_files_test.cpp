#include "platform/proc_files.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(parse_process_state("7 (x) S 1"));
    EXPECT_FALSE(parse_process_state("no name here"));

    using namespace std::string_view_literals;
    EXPECT_EQ(split_command_line("a\0b c\0last"sv), (std::vector<std::string>{"a", "b c", "last"}));
    EXPECT_EQ(split_command_line("a\0\0"sv), (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(split_command_line("").empty());
}

}  // namespace
}  // namespace telvoro::platform
