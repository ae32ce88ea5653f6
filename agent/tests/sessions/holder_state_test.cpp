#include "sessions/holder_state.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

std::shared_ptr<HolderState> idle_state() {
    Meta meta;
    meta.hid = "h";
    meta.cols = 80;
    meta.rows = 24;
    return std::make_shared<HolderState>("/nonexistent", meta, PtyChild(), "/nonexistent/h.sock");
}

TEST(OutputHistory, KeepsAtMost5000ChunksOrAbout8MiB) {
    auto state = idle_state();
    for (int i = 0; i < 5001; ++i) append_output_chunk(*state, "x");
    EXPECT_EQ(state->history.size(), 5000U);
    EXPECT_EQ(state->history.front().seq, 2U);
    EXPECT_EQ(state->history_bytes, 5000U);

    auto big = idle_state();
    append_output_chunk(*big, std::string(5'000'000, 'a'));
    append_output_chunk(*big, std::string(4'000'000, 'b'));
    ASSERT_EQ(big->history.size(), 1U);
    EXPECT_EQ(big->history.front().seq, 2U);
    append_output_chunk(*big, std::string(9'000'000, 'c'));  // kept alone, larger than the bound
    ASSERT_EQ(big->history.size(), 1U);
    EXPECT_EQ(big->history_bytes, 9'000'000U);
}

TEST(OutputHistory, SplitsTextAtWholeCharacters) {
    struct Case {
        std::string pending;
        std::string text;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"abc", "abc", ""},
        {"a\xC3", "a", "\xC3"},                        // first byte of é
        {"\xE2\x82", "", "\xE2\x82"},                  // two of the three bytes of €
        {"x\xF0\x9F\x98", "x", "\xF0\x9F\x98"},        // three of four
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", ""},        // a bad byte in the middle
        {"a\xC3(", "a\xEF\xBF\xBD(", ""},              // a broken sequence is not kept
        {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // no valid sequence starts so
    };
    for (const Case& c : cases) {
        std::string pending = c.pending;
        EXPECT_EQ(split_utf8_tail(pending), c.text) << c.pending;
        EXPECT_EQ(pending, c.left) << c.pending;
    }
    std::string pending = "\xC3";
    pending += "\xA9!";
    EXPECT_EQ(split_utf8_tail(pending), "é!");
}

void add_client(HolderState& s, std::uint64_t number, ClientRole role, std::uint16_t cols, std::uint16_t rows) {
    s.clients.push_back(HolderClient{.number = number, .has_size = cols != 0, .cols = cols, .rows = rows, .role = role});
}

std::string size_of(const HolderState& s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

TEST(SizePolicy, TheTerminalFollowsTheClientActiveLast) {
    auto state = idle_state();
    HolderState& s = *state;
    add_client(s, 1, ClientRole::Console, 80, 24);
    EXPECT_FALSE(fit_pty_size(s, 1));  // already that size
    add_client(s, 2, ClientRole::App, 120, 40);
    EXPECT_TRUE(fit_pty_size(s, 2));
    EXPECT_EQ(size_of(s), "120x40");
    EXPECT_TRUE(fit_pty_size(s, 1));  // the console typed
    EXPECT_EQ(size_of(s), "80x24");
    const auto generation = s.size_generation;
    add_client(s, 3, ClientRole::Watch, 0, 0);
    EXPECT_FALSE(fit_pty_size(s, 3));  // watchers never change it
    remove_holder_client(s, 2);
    EXPECT_EQ(size_of(s), "80x24");
    EXPECT_EQ(s.size_generation, generation);
    s.running = false;
    EXPECT_FALSE(fit_pty_size(s, 1));
}

}  // namespace
}  // namespace telvoro
