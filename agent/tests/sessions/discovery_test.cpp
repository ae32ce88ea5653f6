// Sessions found in the AI tools' own files: fixture trees of claude, gemini
// and codex session files built in each test.

#include "sessions/discovered/discovery.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sessions/discovered/discovered_routes.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace discovery_test {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

// Builds session files of the three tools in temporary folders and checks which of them are found,
// in what order and with which fields. Small helpers make the JSON lines, and files get fixed
// modification times after writing, because claude and codex sessions are ordered by them and
// gemini chats fall back on them. The discover functions take a home, a limit and the shown files
// and return the newest first. Id checks and time parsing are tested on plain strings.
void set_mtime(const fs::path& file, std::int64_t unix_seconds) {
    // The file clock may count from another epoch than Unix time, hence the conversion.
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

// dump() escapes line breaks inside strings, so a value always fills exactly one line of the file.
std::string line(const nlohmann::json& value) { return value.dump() + "\n"; }

// The extra keys are merged at the top level and win over the ones set here; an extra "message"
// would replace the whole message.
std::string user_line(const std::string& text, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json value = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
    value.update(extra);
    return line(value);
}

class ClaudeFiles : public ::testing::Test {
protected:
    // The time is set after the text because writing would reset it.
    fs::path write(const std::string& project, const std::string& name, const std::string& text, std::int64_t mtime) {
        const fs::path file = dir_ / ".claude" / "projects" / project / (name + ".jsonl");
        put(file, text);
        set_mtime(file, mtime);
        return file;
    }
    TempDir dir_{"telvoro-discovery"};
};

TEST_F(ClaudeFiles, ListsSessionsNewestFirstWithWhatTheHeadAndTailSay) {
    // The blank cwd of the first line is passed over for the one on the user line, the mode is
    // trimmed, and the last ai-title wins over both the first one and the prompt.
    write("-home-a-proj", "s-old",
          line({{"type", "summary"}, {"cwd", "  "}}) + user_line("  fix the build\nplease  ", {{"cwd", "/home/a/proj"},
                                                                                            {"permissionMode", " plan "},
                                                                                            {"timestamp", "t"}}) +
              line({{"type", "ai-title"}, {"aiTitle", "first title"}}) + line({{"type", "ai-title"}, {"aiTitle", "Last title"}}),
          1000);
    // A message that starts with a command tag gives no title, so the second one does.
    write("-home-a-proj", "s-new", user_line("<command-name>/clear</command-name>") + user_line("real prompt"), 2000);
    const auto sessions = discover_claude_sessions(dir_.path(), 50, ShownFiles());
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].sessionId, "s-new");
    // No cwd in the file: the project folder's name stands in.
    EXPECT_EQ(sessions[0].cwd, "-home-a-proj");
    EXPECT_EQ(sessions[0].title, "real prompt");
    EXPECT_EQ(sessions[1].key, "s-old");
    EXPECT_EQ(sessions[1].cwd, "/home/a/proj");
    EXPECT_EQ(sessions[1].permissionMode, "plan");
    EXPECT_EQ(sessions[1].title, "Last title");
    EXPECT_EQ(sessions[1].lastActive, 1000);
    EXPECT_EQ(sessions[1].cli, AiCli::Claude);
    EXPECT_EQ(discover_claude_sessions(dir_.path(), 1, ShownFiles()).size(), 1u);
}

// A walk keeps only its limit's newest records and passes over files too old
// for them: the answer is still the newest first, equal times in the order
// the folders list them, as a sort of every record would give.
TEST_F(ClaudeFiles, AWalkKeepingItsLimitGivesWhatSortingEveryRecordGives) {
    std::vector<std::pair<std::int64_t, std::string>> times;
    for (int n = 0; n < 40; ++n) {
        // Gives 13 different times for 40 files, so each time is shared by three files or, for
        // 1000, by four (n = 0, 13, 26, 39).
        const std::int64_t mtime = 1000 + (n * 7) % 13;  // in no order, many equal
        write(n % 2 == 0 ? "a" : "b", "s" + std::to_string(n), user_line("x"), mtime);
    }
    // A side chain among the newest is no record and takes no place.
    write("a", "side", user_line("x", {{"isSidechain", true}}), 5000);
    // The order in which a folder lists its files is not specified, so it is read from the disk
    // after the last write, just as the walk will meet it.
    for (const auto& project : fs::directory_iterator(dir_ / ".claude" / "projects")) {
        for (const auto& file : fs::directory_iterator(project.path())) {
            // The name carries no number, and stoi would throw on "ide".
            if (file.path().stem() == "side") continue;
            times.emplace_back(1000 + (std::stoi(file.path().stem().string().substr(1)) * 7) % 13,
                               file.path().stem().string());
        }
    }
    // A stable sort on the time alone leaves equal times in listing order, which is the rule under
    // test.
    std::stable_sort(times.begin(), times.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    // The limits cut inside groups of equal times: the two newest groups have three files each, so
    // 5 ends within the second and 17 within the sixth. 50 is more than there are and returns all
    // 40.
    for (const std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{17}, std::size_t{50}}) {
        std::vector<std::string> got;
        for (const auto& session : discover_claude_sessions(dir_.path(), limit, ShownFiles())) {
            got.push_back(session.sessionId);
        }
        std::vector<std::string> want;
        for (std::size_t n = 0; n < std::min(limit, times.size()); ++n) want.push_back(times[n].second);
        EXPECT_EQ(got, want) << limit;
    }
}

TEST_F(ClaudeFiles, SubAgentsSideChainsSdkRunsEmptyFilesAndUnsafeNamesAreNotListed) {
    // Left out for the "agent-" at the start of its name; its content is that of an ordinary
    // session.
    write("p", "agent-123", user_line("x"), 10);
    write("p", "side", user_line("x", {{"isSidechain", true}}), 10);
    write("p", "sdk", user_line("x", {{"entrypoint", "sdk-ts"}}), 10);
    write("p", "empty", "", 10);
    write("p", ".hidden", user_line("x"), 10);
    // Only the first user line is judged.
    write("p", "later-side", user_line("x") + user_line("y", {{"isSidechain", true}}), 10);
    // A head without any user line is still listed.
    write("p", "no-user", line({{"type", "summary"}, {"cwd", "/w"}}), 10);
    std::vector<std::string> ids;
    for (const auto& session : discover_claude_sessions(dir_.path(), 50, ShownFiles())) ids.push_back(session.sessionId);
    // All files have the same time, so their order is the folder's; sorting makes the comparison
    // independent of it.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"later-side", "no-user"}));
}

TEST_F(ClaudeFiles, TitlesAreCutAt120CharactersWithAnEllipsis) {
    write("p", "long", user_line(std::string(121, 'a')), 10);
    // 40 + 80 is exactly the limit: nothing is cut and no ellipsis is added.
    write("p", "exact", user_line(std::string(40, 'b') + std::string(80, 'x')), 10);
    std::string wide;
    // Each of these characters takes two bytes. The limit counts characters, so 120 of them and
    // the three-byte ellipsis make 243 bytes; a cut at 120 bytes would leave half the text.
    for (int n = 0; n < 121; ++n) wide += "é";
    write("p", "wide", user_line(wide), 10);
    for (const auto& session : discover_claude_sessions(dir_.path(), 50, ShownFiles())) {
        if (session.sessionId == "long") {
            EXPECT_EQ(session.title, std::string(120, 'a') + "…");
        } else if (session.sessionId == "exact") {
            EXPECT_EQ(session.title.size(), 120u);
        } else if (session.sessionId == "wide") {
            EXPECT_EQ(session.title.size(), 120u * 2 + std::string("…").size());
        }
    }
}

TEST_F(ClaudeFiles, TheTitleIsFoundInTheTailWindowOfALongFile) {
    std::string text = user_line("prompt");
    while (text.size() < 200000) text += line({{"type", "assistant"}, {"pad", std::string(1000, 'p')}});
    text += line({{"type", "ai-title"}, {"aiTitle", "tail title"}});
    write("p", "long-file", text, 10);
    const auto session = read_claude_session_file(dir_ / ".claude/projects/p/long-file.jsonl", ShownFiles());
    ASSERT_TRUE(session);
    // The prompt in the head would serve as a title too, so this shows that the end of the file is
    // read and takes precedence.
    EXPECT_EQ(session->title, "tail title");
}

TEST_F(ClaudeFiles, FindsAFileByIdAndReadsItsSummary) {
    write("a", "other", user_line("x"), 10);
    write("b", "wanted", user_line("the summary"), 10);
    // The id does not say which project it belongs to, so the folders are searched for a file of
    // that name.
    EXPECT_EQ(find_claude_session_file(dir_.path(), "wanted"), dir_ / ".claude/projects/b/wanted.jsonl");
    EXPECT_EQ(read_claude_session_summary(dir_.path(), "wanted", ShownFiles()), "the summary");
    EXPECT_FALSE(find_claude_session_file(dir_.path(), "missing"));
    // Ids of the other tools carry ":" and never name a claude file.
    write("b", "gemini", user_line("x"), 10);
    EXPECT_FALSE(find_claude_session_file(dir_.path(), "gemini:abc"));
    // Seen from folder "a" this path leads to a file that exists, so it is the check of the id
    // that has to refuse it.
    EXPECT_FALSE(find_claude_session_file(dir_.path(), "../b/wanted"));
    write("b", "untitled", user_line("<only a tag>"), 10);
    // The file is found, but its one prompt is a tag and gives no title, so there is no summary.
    EXPECT_FALSE(read_claude_session_summary(dir_.path(), "untitled", ShownFiles()));
}

TEST(SessionIds, SafeIds) {
    struct Case {
        std::string id;
        bool safe;
    };
    // 128 characters is the longest id allowed. A dot may stand inside an id but not at its start.
    for (const Case& c : std::vector<Case>{{"abc-DEF_1.2", true},
                                           {std::string(128, 'a'), true},
                                           {std::string(129, 'a'), false},
                                           {"", false},
                                           {".x", false},
                                           {"a:b", false},
                                           {"a/b", false},
                                           {"a b", false}}) {
        EXPECT_EQ(is_safe_session_id(c.id), c.safe) << c.id;
    }
}

TEST(GeminiTime, ParsesTheFixedFieldsAndTheOffset) {
    constexpr std::int64_t k0800 = 1740816000;  // 2025-03-01T08:00:00Z
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    };
    // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, and at -01:30 both hours
    // and minutes are added, so 06:30 is 08:00 too. Fractions are dropped, and a time without an
    // offset is read as UTC, here 7200 s later. Seconds are required, and a result below zero
    // gives no value.
    for (const Case& c : std::vector<Case>{
             {"2025-03-01T10:00:00.123+02:00", k0800},
             {"2025-03-01T10:00:00Z", k0800 + 7200},
             {"2025-03-01T10:00:00", k0800 + 7200},
             {"2025-03-01T06:30:00-01:30", k0800},
             {"2025-03-01T10:00:00+02", k0800},        // minutes that do not parse count as 0
             {"2025-03-01T10:00:00+xx:00", std::nullopt},  // offset hours must parse
             {"2025-03-01T10:00", std::nullopt},
             {"2025-0x-01T10:00:00Z", std::nullopt},
             {"1970-01-01T00:00:00+01:00", std::nullopt},  // before 1970
             {"2000-02-29T00:00:00Z", 951782400}}) {
        EXPECT_EQ(parse_gemini_time(c.text), c.seconds) << c.text;
    }
}

TEST(GeminiChats, OnlyTheNewestChatOfAFolderIsMarkedAndMissingTimesUseTheFile) {
    TempDir dir("telvoro-gemini");
    const fs::path project = dir / ".gemini/tmp/abc";
    put(project / ".project_root", " /work/site \n");
    put(project / "chats/one.json", nlohmann::json{{"sessionId", "c-old"}, {"lastUpdated", "2025-03-01T10:00:00Z"}}.dump());
    put(project / "chats/two.json", nlohmann::json{{"sessionId", "c-new"}, {"lastUpdated", "2025-03-02T10:00:00Z"}}.dump());
    // The colon makes this id unsafe, so the chat is dropped.
    put(project / "chats/bad.json", nlohmann::json{{"sessionId", "a:b"}}.dump());
    // A file that does not parse is passed over without spoiling its neighbours.
    put(project / "chats/broken.json", "{");
    put(project / "chats/no-time.json", nlohmann::json{{"sessionId", "c-file"}}.dump());
    set_mtime(project / "chats/no-time.json", 500);
    // A folder without its root file is skipped.
    put(dir / ".gemini/tmp/rootless/chats/x.json", nlohmann::json{{"sessionId", "lost"}}.dump());

    const auto sessions = discover_gemini_sessions(dir.path(), 30, ShownFiles());
    // Of the five chats in the folder, the unsafe id and the broken file are gone.
    ASSERT_EQ(sessions.size(), 3u);
    // The session id carries the tool's prefix while the key stays bare.
    EXPECT_EQ(sessions[0].sessionId, "gemini:c-new");
    EXPECT_EQ(sessions[0].key, "c-new");
    EXPECT_TRUE(sessions[0].newest);
    EXPECT_EQ(sessions[0].cwd, "/work/site");
    EXPECT_EQ(sessions[0].cli, AiCli::Gemini);
    EXPECT_FALSE(sessions[1].newest);
    EXPECT_EQ(sessions[2].key, "c-file");
    // Without lastUpdated the file's own time is used, which puts this chat last.
    EXPECT_EQ(sessions[2].lastActive, 500);
}

TEST(CodexRollouts, ReadsTheMetaAndTheFirstUserMessageAtAnyDepthToFour) {
    TempDir dir("telvoro-codex");
    const fs::path root = dir / ".codex/sessions";
    // Three lines: the meta, a user message whose text is a tag and gives no title, and the real
    // prompt. The two messages have different shapes, one inside a payload and one at the top
    // level, and both must be understood. The innermost braces make the content an array of one
    // object.
    const auto rollout = [](const std::string& id, const std::string& prompt) {
        return line({{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/w/" + id}}}}) +
               line({{"type", "response_item"},
                     {"payload", {{"type", "message"}, {"role", "user"}, {"content", {{{"text", "<env>"}}}}}}}) +
               line({{"type", "message"}, {"role", "user"}, {"content", {{{"text", " " + prompt + "\nmore"}}}}});
    };
    put(root / "2025/03/01/rollout-a.jsonl", rollout("a", std::string(121, 'q')));
    set_mtime(root / "2025/03/01/rollout-a.jsonl", 300);
    put(root / "rollout-b.jsonl", line({{"id", "b"}}));  // the meta may be the line itself
    set_mtime(root / "rollout-b.jsonl", 400);
    // Five folders down is beyond the search, while the three folders of a dated path are within
    // it.
    put(root / "1/2/3/4/5/rollout-deep.jsonl", rollout("deep", "x"));
    // Valid content, but the name does not start with "rollout-".
    put(root / "other.jsonl", rollout("other", "x"));
    put(root / "rollout-bad.jsonl", line({{"id", "a b"}}));

    const auto sessions = discover_codex_sessions(dir.path(), 30, ShownFiles());
    ASSERT_EQ(sessions.size(), 2u);
    // Modification times decide the order: 400 comes before 300.
    EXPECT_EQ(sessions[0].sessionId, "codex:b");
    // A meta without a cwd leaves it empty; no folder name stands in as it does for claude.
    EXPECT_EQ(sessions[0].cwd, "");
    EXPECT_EQ(sessions[1].sessionId, "codex:a");
    EXPECT_EQ(sessions[1].key, "a");
    EXPECT_EQ(sessions[1].cwd, "/w/a");
    EXPECT_EQ(sessions[1].title, std::string(120, 'q'));  // no ellipsis for codex
    EXPECT_EQ(sessions[1].cli, AiCli::Codex);
}

TEST(FileRange, ReadsOnlyRegularFilesWithoutWaiting) {
    TempDir dir("telvoro-range");
    put(dir / "f", "0123456789");
    EXPECT_EQ(read_file_range(ShownFiles(), dir / "f", 3, 4), "3456");
    // A range that runs past the end gives the bytes there are.
    EXPECT_EQ(read_file_range(ShownFiles(), dir / "f", 8, 100), "89");
    // Starting beyond the end is an empty result, not a failure; failures below give no value at
    // all.
    EXPECT_EQ(read_file_range(ShownFiles(), dir / "f", 20, 4), "");
    EXPECT_FALSE(read_file_range(ShownFiles(), dir.path(), 0, 4));
    // A plain open of a pipe for reading waits until someone writes. Nobody does here, so a reader
    // that waits would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_file_range(ShownFiles(), dir / "fifo", 0, 4));
}

}  // namespace discovery_test
}  // namespace telvoro
