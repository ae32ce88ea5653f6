// A claude session's transcript windows and its activity, on session files
// written by the tests.

#include "sessions/discovered/transcript.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace transcript_test {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

// dump() without an indent escapes any line feed inside a string, so each value stays on exactly
// one line of the session file.
std::string line(const Json& value) { return value.dump() + "\n"; }

// 2025-03-01T10:00:00Z in Unix milliseconds, and its text plus seconds.
constexpr std::int64_t kT0 = 1740823200000;
// Only the minute and the second vary, so `seconds` must stay within 0 to 3599. at(65) gives
// 10:01:05, which is kT0 + 65000 in milliseconds.
std::string at(int seconds) {
    const int m = seconds / 60, s = seconds % 60;
    return fmt::format("2025-03-01T10:{:02d}:{:02d}.000Z", m, s);
}

// The content is a plain string here, not an array of blocks. The transcript and activity tests
// use this form for what a user typed.
std::string prompt(int seconds, const std::string& text = "do it") {
    return line({{"type", "user"}, {"timestamp", at(seconds)}, {"message", {{"role", "user"}, {"content", text}}}});
}

// The message id is "m1" in every call, while `id` belongs to the tool call itself. The background
// test needs distinct values of `id`, because a later line names a finished call by it.
std::string tool_call(int seconds, const Json& input, const std::string& id = "t1") {
    return line({{"type", "assistant"},
                 {"timestamp", at(seconds)},
                 {"message",
                  {{"id", "m1"}, {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", input}}}}}}});
}

// The calls below all append to one array, so the indexes at the end run across them: three
// entries from the assistant line, one from the tool results, one from the long prompt.
TEST(TranscriptEntries, EachLineGivesItsEntries) {
    Json entries = Json::array();
    // Four blocks give three entries. The text is trimmed, a call with both file_path and command
    // is labelled by its command, a call with no name and an empty command becomes plain "tool",
    // and the thinking block is dropped.
    build_claude_transcript(
        line({{"type", "assistant"},
              {"timestamp", "2025-03-01T10:00:00Z"},
              {"message",
               {{"id", "msg-1"},
                {"usage", {{"output_tokens", 12}}},
                {"content",
                 {{{"type", "text"}, {"text", "  hello  "}},
                  {{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", "/a"}, {"command", "ls"}}}},
                  {{"type", "tool_use"}, {"input", {{"command", ""}}}},
                  {{"type", "thinking"}, {"text", "hidden"}}}}}}}),
        entries);
    // The parts of one result are joined by a line feed and trimmed at the end, giving "a\nb". A
    // result of blanks alone gives no entry.
    build_claude_transcript(
        line({{"type", "user"},
              {"message",
               {{"content",
                 {{{"type", "tool_result"}, {"content", {{{"text", "a"}}, {{"text", "b "}}}}},
                  {{"type", "tool_result"}, {"content", "  "}}}}}}}),
        entries);
    // This line and the next two add nothing: a side chain, a system line and text that does not
    // parse. The parse failure must not throw or disturb the entries already collected.
    build_claude_transcript(line({{"type", "user"}, {"isSidechain", true}, {"message", {{"content", "side"}}}}), entries);
    build_claude_transcript(line({{"type", "system"}, {"message", {{"content", "sys"}}}}), entries);
    build_claude_transcript("not json", entries);
    // One byte over the limit: 4000 characters are kept and a blank with an ellipsis is added.
    build_claude_transcript(line({{"type", "user"}, {"message", {{"content", std::string(4001, 'x')}}}}), entries);

    // Time, message id and token count come from the line, not from the block, so entries of one
    // line share them.
    const Json shared = {{"at", "2025-03-01T10:00:00Z"}, {"msg", "msg-1"}, {"out", 12}};
    ASSERT_EQ(entries.size(), 5u) << entries;
    Json hello = shared;
    hello.update({{"kind", "claude"}, {"text", "hello"}});
    EXPECT_EQ(entries[0], hello);
    EXPECT_EQ(entries[1]["text"], "Read: ls");
    EXPECT_EQ(entries[2]["text"], "tool");
    // Compared as a whole value, so it also proves that a line without timestamp, id and usage
    // gets no empty "at", "msg" or "out" members.
    EXPECT_EQ(entries[3], (Json{{"kind", "result"}, {"text", "a\nb"}}));
    EXPECT_EQ(entries[4]["kind"], "you");
    EXPECT_EQ(entries[4]["text"], std::string(4000, 'x') + " …");
}

// An answer writes the entries as text directly: the same bytes as each
// entry's value gives, whatever the texts hold.
TEST(TranscriptEntries, TheTextOfEachEntryIsItsValuesText) {
    // The values are those where hand-written JSON could differ from the library's: quotes and
    // backslashes in an id, control bytes, DEL, characters of two and three bytes, the largest
    // unsigned 64-bit number, a negative count, empty strings and a text that is cut.
    const std::string lines[] = {
        line({{"type", "assistant"},
              {"timestamp", "2025-03-01T10:00:00Z"},
              {"message",
               {{"id", "m\"1\\"},
                {"usage", {{"output_tokens", 18446744073709551615u}}},
                {"content",
                 {{{"type", "text"}, {"text", "quote \" back \\ tab \t nl \n ctl \x01 del \x7f \xc3\xa9 \xe2\x80\xa8"}},
                  {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls </dev/null"}}}},
                  {{"type", "tool_result"}, {"content", {{{"text", "a"}}}}}}}}}}),
        line({{"type", "assistant"}, {"timestamp", ""}, {"message", {{"id", ""}, {"usage", {{"output_tokens", -3}}},
                                                                    {"content", "plain"}}}}),
        line({{"type", "user"}, {"message", {{"content", std::string(4001, 'x')}}}}),
        // Bytes that are no UTF-8, replaced as the reader replaces them.
        utf8_lossy("{\"type\":\"user\",\"message\":{\"content\":\"bad \xff\xfe end\"}}\n"),
    };
    for (const std::string& text : lines) {
        SCOPED_TRACE(text.substr(0, 80));
        // Two readers over the same text, because each call moves its reader on by one entry. They
        // must be advanced in step for the comparison to pair the same entries.
        TranscriptLine values(text);
        TranscriptLine texts(text);
        int count = 0;
        while (const auto value = values.next()) {
            // The buffer starts with a bracket to show that next_text appends to what is there and
            // does not replace it.
            std::string written = "[";
            ASSERT_TRUE(texts.next_text(written));
            EXPECT_EQ(written, "[" + to_wire_json(*value));
            ++count;
        }
        // At the end both readers must stop together, and the failing call must leave its buffer
        // untouched, or an answer would end in stray bytes.
        std::string rest;
        EXPECT_FALSE(texts.next_text(rest));
        EXPECT_EQ(rest, "");
        // Without this a line that gives no entries would pass, since the loop would never compare
        // anything.
        EXPECT_GT(count, 0);
    }
}

// file_ is built from dir_, so dir_ has to be declared first. The framework makes a new fixture
// for each test, so no file carries over.
class TranscriptWindows : public ::testing::Test {
protected:
    TempDir dir_{"telvoro-transcript"};
    fs::path file_ = dir_ / "s.jsonl";
};

// A position of -1 asks for a first read. The file is over 1 MiB, well past the 307200 bytes such
// a read takes from the end, so the answer must be marked as cut.
TEST_F(TranscriptWindows, AFirstReadOfALargeFileStartsNearTheEndAndFollowsWithNext) {
    std::string text;
    int n = 0;
    while (text.size() < 1024 * 1024) text += prompt(0, "line " + std::to_string(n++));
    put(file_, text);
    const auto first = read_transcript(file_, -1, ShownFiles());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->truncatedBefore);
    EXPECT_EQ(first->next, text.size());
    EXPECT_EQ(first->entries.back()["text"], "line " + std::to_string(n - 1));
    // The partial first line of the window is dropped.
    const std::size_t window_start = text.size() - 307200;
    // The search starts at the window's first byte, so the count begins after the first line feed
    // found there. What precedes it is usually the tail of a line and could not be parsed.
    const std::size_t first_full = text.find('\n', window_start) + 1;
    EXPECT_EQ(first->entries.size(), std::count(text.begin() + first_full, text.end(), '\n'));

    // Appended lines come alone; a line still being written waits.
    const std::string more = prompt(1, "new one");
    // The last record has no line feed. It must give no entry yet, and `next` must stop before it,
    // so that a later read gets that line from its beginning.
    put(file_, text + more + R"({"type":"user")");
    const auto next = read_transcript(file_, static_cast<std::int64_t>(first->next), ShownFiles());
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->truncatedBefore);
    ASSERT_EQ(next->entries.size(), 1u);
    EXPECT_EQ(next->entries[0]["text"], "new one");
    EXPECT_EQ(next->next, text.size() + more.size());
}

// The window depends on the size and the position alone, so the limits are tested to the byte
// without writing large files.
TEST_F(TranscriptWindows, TheWindowRules) {
    struct Case {
        std::uint64_t size;
        std::int64_t since;
        TranscriptWindow window;
    };
    // A position inside the file is used as it is while at most 4194304 bytes follow it; one byte
    // more falls back to the last 307200 bytes, here from 4692800, marked as cut. A position past
    // the end, 1001 of 1000, counts as a first read. A first read of 307201 bytes starts at 1,
    // while 307200 bytes fit whole.
    for (const Case& c : std::vector<Case>{{1000, -1, {0, false}},
                                           {1000, 400, {400, false}},
                                           {1000, 1001, {0, false}},
                                           {5000000, 5000000 - 4194304, {5000000 - 4194304, false}},
                                           {5000000, 5000000 - 4194305, {5000000 - 307200, true}},
                                           {307200, -1, {0, false}},
                                           {307201, -1, {1, true}}}) {
        const auto window = transcript_window(c.size, c.since);
        EXPECT_EQ(window.start, c.window.start) << c.size << " " << c.since;
        EXPECT_EQ(window.cut, c.window.cut) << c.size << " " << c.since;
    }
}

// The two outcomes must stay apart: a file with nothing complete gives an empty page to continue
// from, a missing file gives no page at all.
TEST_F(TranscriptWindows, NoCompleteLineLeavesNextAtTheStartAndAMissingFileIsNone) {
    put(file_, R"({"type":"user")");
    const auto page = read_transcript(file_, -1, ShownFiles());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->next, 0u);
    EXPECT_TRUE(page->entries.empty());
    EXPECT_FALSE(read_transcript(dir_ / "missing.jsonl", -1, ShownFiles()));
}

TEST(Labels, ShortenAndToolUseIds) {
    // A label holds at most 60 characters with the ellipsis counted as one: 60 stay as they are,
    // 61 become 59 and the ellipsis.
    EXPECT_EQ(shorten_label(std::string(60, 'a')), std::string(60, 'a'));
    EXPECT_EQ(shorten_label(std::string(61, 'a')), std::string(59, 'a') + "…");
    // Text around the tags is passed over, and the third id is left out because its closing tag is
    // absent.
    EXPECT_EQ(tool_use_ids("x<tool-use-id>a</tool-use-id> <tool-use-id>b</tool-use-id><tool-use-id>c"),
              (std::vector<std::string>{"a", "b"}));
    struct Case {
        std::string text;
        std::optional<std::int64_t> ms;
    };
    // Digits after the third are cut off, not rounded, and a single digit counts as tenths: .5 is
    // 500 ms. A dot with no digit, slashes in the date or a blank in place of the T give no time.
    for (const Case& c : std::vector<Case>{{"2025-03-01T10:00:00Z", kT0},
                                           {"2025-03-01T10:00:00.5Z", kT0 + 500},
                                           {"2025-03-01T10:00:00.12345Z", kT0 + 123},
                                           {"2025-03-01T10:00:00.Z", std::nullopt},
                                           {"2025/03/01T10:00:00Z", std::nullopt},
                                           {"2025-03-01 10:00:00Z", std::nullopt}}) {
        EXPECT_EQ(parse_entry_time(c.text), c.ms) << c.text;
    }
}

class Activity : public ::testing::Test {
protected:
    // `own` is when the caller last typed, or none for a caller with no input. ASSERT_TRUE cannot
    // be used in a function that returns a value, so value_or keeps a missing answer from being
    // dereferenced.
    Json activity(const std::string& text, std::optional<std::int64_t> own, std::int64_t now) {
        put(file_, text);
        auto answer = session_activity(file_, own, now, ShownFiles());
        EXPECT_TRUE(answer);
        return answer.value_or(Json());
    }
    TempDir dir_{"telvoro-activity"};
    fs::path file_ = dir_ / "s.jsonl";
};

// The turn starts with the prompt at kT0 and its last entry is the call at kT0 + 5000. Only the
// first line of the command reaches the tool label.
TEST_F(Activity, AForeignTurnWorksAndTheCallersOwnTurnDoesNot) {
    const std::string text = prompt(0) + tool_call(5, {{"command", "make all\nsecond line"}});
    const std::int64_t now = kT0 + 10000;
    const Json foreign = activity(text, std::nullopt, now);
    EXPECT_EQ(foreign["working"], true);
    EXPECT_EQ(foreign["since"], kT0);
    EXPECT_EQ(foreign["tool"], "Bash: make all");
    EXPECT_EQ(foreign["lastForeignEntryAt"], kT0 + 5000);

    // The caller typed 1 s before the prompt landed: its own turn.
    const Json own = activity(text, kT0 - 1000, now);
    // For its own turn the caller gets no start, tool, tokens or foreign entry, not just a false
    // `working`.
    EXPECT_EQ(own["working"], false);
    EXPECT_EQ(own["since"], nullptr);
    EXPECT_EQ(own["tool"], nullptr);
    EXPECT_EQ(own["tokens"], 0);
    EXPECT_EQ(own["lastForeignEntryAt"], nullptr);
    // A prompt 40 s after the caller's input is someone else's.
    EXPECT_EQ(activity(text, kT0 - 40000, now)["working"], true);
}

TEST_F(Activity, TurnsEndByEndTurnDurationInterruptOrAge) {
    // An unfinished turn that each case below closes, or fails to close, with one more line or a
    // later clock.
    const std::string open = prompt(0) + tool_call(5, {{"command", "x"}});
    const std::string end_turn =
        line({{"type", "assistant"}, {"timestamp", at(6)}, {"message", {{"stop_reason", "end_turn"}, {"content", "done"}}}});
    EXPECT_EQ(activity(open + end_turn, std::nullopt, kT0 + 7000)["working"], false);
    // This line has no timestamp, so its subtype alone must end the turn.
    EXPECT_EQ(activity(open + line({{"type", "system"}, {"subtype", "turn_duration"}}), std::nullopt, kT0 + 7000)["working"],
              false);
    EXPECT_EQ(activity(open + prompt(6, "[Request interrupted by user]"), std::nullopt, kT0 + 7000)["working"], false);
    // Local commands are skipped entirely.
    EXPECT_EQ(activity(open + prompt(6, "<command-name>/cost</command-name>"), std::nullopt, kT0 + 7000)["working"], true);
    // The age is taken from the last entry, not from the prompt. Sixteen minutes after it the turn
    // counts as over, while exactly fifteen still counts as working.
    EXPECT_EQ(activity(open, std::nullopt, kT0 + 5000 + 16 * 60000)["working"], false);
    EXPECT_EQ(activity(open, std::nullopt, kT0 + 5000 + 15 * 60000)["working"], true);
}

TEST_F(Activity, TokensCountTheLargestOfEachMessageAndBackgroundTasksAge) {
    const auto usage = [](const std::string& id, int tokens) {
        return line({{"type", "assistant"},
                     {"timestamp", at(1)},
                     {"message", {{"id", id}, {"usage", {{"output_tokens", tokens}}}, {"content", Json::array()}}}});
    };
    // Several lines can report usage for one message, so they are not added up: m1 gives 25, the
    // larger of 10 and 25, and m2 gives 5, which makes 30 and not 40.
    const std::string tokens = prompt(0) + usage("m1", 10) + usage("m1", 25) + usage("m2", 5);
    EXPECT_EQ(activity(tokens, std::nullopt, kT0 + 2000)["tokens"], 30);

    // bg2 is ended by the user line that names its id. bg3 has a description that is no string and
    // has no command, so it is listed under the tool's name.
    const std::string tasks = prompt(0) +
                              tool_call(1, {{"run_in_background", true}, {"description", "dev server"}}, "bg1") +
                              tool_call(2, {{"run_in_background", "true"}, {"command", "watch"}}, "bg2") +
                              tool_call(3, {{"run_in_background", true}, {"description", 7}}, "bg3") +
                              line({{"type", "user"},
                                    {"message", {{"content", "<task><tool-use-id>bg2</tool-use-id> done</task>"}}}});
    const Json running = activity(tasks, std::nullopt, kT0 + 10000);
    EXPECT_EQ(running["background"], (Json{"dev server", "Bash"}));
    // The start reported is that of the oldest task still listed, here bg1.
    EXPECT_EQ(running["backgroundSince"], kT0 + 1000);
    // 3 hours and 1 second after the first started, it is no longer listed.
    const Json later = activity(tasks, std::nullopt, kT0 + 1000 + 10800000 + 1000);
    // bg1 is now 10801 s old and drops out. bg3 started two seconds later, so at 10799 s it stays,
    // and the reported start moves to its own.
    EXPECT_EQ(later["background"], (Json{"Bash"}));
    EXPECT_EQ(later["backgroundSince"], kT0 + 3000);
}

// As with the transcript, a missing file is told apart from an idle session: no answer, not one
// that says nothing works.
TEST_F(Activity, AMissingFileHasNoActivity) { EXPECT_FALSE(session_activity(dir_ / "none.jsonl", std::nullopt, 0, ShownFiles())); }

}  // namespace transcript_test
}  // namespace telvoro
