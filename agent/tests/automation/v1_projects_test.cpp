// Reading the older v1 project folders: which folders count, their files, the
// schedule and environment conversions, and the listing answer.

#include "automation/v1/v1_projects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;

// Builds small project folders on disk, or passes literal text, and compares what the v1 readers
// return with exact expected values. The cases go from the bottom up: which folder names are
// listed and in what order, how one text file is cleaned, how schedule and environment text is
// converted, then a whole project, and last the JSON answer of the listing route. No test shares
// state with another: those that need files make their own temporary folder or fixture, and write
// the files before calling the reader.
TEST(V1Projects, ListsProjectFoldersNumberedOnesFirst) {
    testing::TempDir dir("v1-list");
    const fs::path projects = dir / "projects";
    fs::create_directories(projects / "project_12");          // numbered: a project without files
    fs::create_directories(projects / "notes");               // neither numbered nor with files
    put(projects / "alpha" / "prompt", "do it");
    put(projects / "project_10" / "projectname.txt", "ten");
    put(projects / "project_2" / "prompt", "two");
    put(projects / "project_02" / "prompt", "two again");
    put(projects / "logs" / "prompt", "never a project");
    put(projects / "bad name" / "prompt", "spaces are not allowed");
    put(projects / "project_18446744073709551616" / "x", "beyond 64 bits: not a number");
    fs::create_directories(projects / "project_18446744073709551615");
    // The name alone does not mark a project: zeta holds a real directory called prompt and is
    // absent from the expected list, while linked_dir, whose prompt is a link to a directory, is
    // present.
    put(projects / "zeta" / "prompt" / "x", "a folder named prompt does not count");
    put(projects / "project_7", "a file, not a folder");
    fs::create_directory_symlink(projects / "alpha", projects / "beta");
    // A link marks a project whatever it leads to, as seen by this process:
    // a pipe's descriptor, a folder, nothing at all.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    fs::create_directories(projects / "linked_fd");
    // Both pipe ends stay open until the first listing is done, so the link leads to a live
    // descriptor there. The windowed walks below run after the close and must still list
    // linked_fd.
    fs::create_symlink("/proc/self/fd/" + std::to_string(pipe_ends[0]), projects / "linked_fd" / "projectname.txt");
    fs::create_directories(projects / "linked_gone");
    fs::create_symlink("nowhere", projects / "linked_gone" / "prompt");
    fs::create_directories(projects / "linked_dir");
    fs::create_symlink("/", projects / "linked_dir" / "prompt");

    std::vector<std::string> ids;
    for (const auto& entry : list_v1_projects(projects)) {
        ids.push_back(entry.id);
        // The folder is the path under projects, not the link's target: beta comes back as
        // projects/beta although it leads to alpha.
        EXPECT_EQ(entry.folder, projects / entry.id);
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // Numbered folders sort by value, so 2 comes before 10, and the largest 64-bit number still
    // counts as one. project_02 and project_2 have the same value, and the name settles their
    // order. The others follow by name.
    const std::vector<std::string> listed{"project_02", "project_2", "project_10", "project_12",
                                          "project_18446744073709551615", "alpha", "beta", "linked_dir",
                                          "linked_fd", "linked_gone"};
    EXPECT_EQ(ids, listed);
    EXPECT_TRUE(list_v1_projects(dir / "missing").empty());
    // Walked in windows of a few names, one pass over the folder each: the same list.
    for (const std::size_t window : {1, 2, 3, 10, 11}) {
        // The list has ten names, so window 10 holds it exactly and 11 leaves room, while 1 to 3
        // need several passes. With window 1 the pass boundary falls between project_02 and
        // project_2, so resuming by number alone would lose or repeat one of them.
        V1ProjectWalk walk(projects, ShownFiles(), {}, window);
        std::vector<std::string> walked;
        while (auto entry = walk.next()) walked.push_back(entry->id);
        EXPECT_EQ(walked, listed) << "window " << window;
    }
}

TEST(V1Projects, ProjectNames) {
    EXPECT_TRUE(is_v1_project_name("a"));
    EXPECT_TRUE(is_v1_project_name(std::string(64, 'x')));
    EXPECT_TRUE(is_v1_project_name("Project_1-b"));
    // These cover the edges of the rule: the empty name, the reserved name logs, a space, path
    // characters, a dot, a non-ASCII letter, and 65 characters where 64 is the most.
    for (const std::string& bad : std::vector<std::string>{"", "logs", "a b", "../x", "a.b", "ä", std::string(65, 'x')}) {
        EXPECT_FALSE(is_v1_project_name(bad)) << bad;
    }
}

TEST(V1Projects, TextFilesAreReadCarefully) {
    testing::TempDir dir("v1-text");
    put(dir / "crlf", "line one\r\nline two\r\n\r\n");
    // Line ends are trimmed from the end of the text, but the CRLF between the two lines stays as
    // it was.
    EXPECT_EQ(read_v1_text(dir / "crlf", ShownFiles()), "line one\r\nline two");
    put(dir / "null", "  null \n");
    // A file holding just the word null, once trimmed, counts as empty.
    EXPECT_EQ(read_v1_text(dir / "null", ShownFiles()), "");
    put(dir / "latin1", "caf\xe9");
    // A lone 0xE9 byte is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD, so the
    // text can go into a JSON answer.
    EXPECT_EQ(read_v1_text(dir / "latin1", ShownFiles()), "caf\xef\xbf\xbd");
    put(dir / "large", std::string(kMaxV1TextBytes + 1, 'x'));
    // A file one byte over the limit reads as empty and is not cut to fit; the next case shows
    // that exactly the limit is read whole.
    EXPECT_EQ(read_v1_text(dir / "large", ShownFiles()), "");
    put(dir / "limit", std::string(kMaxV1TextBytes, 'x'));
    EXPECT_EQ(read_v1_text(dir / "limit", ShownFiles()).size(), kMaxV1TextBytes);
    // A plain open of a FIFO for reading blocks until a writer appears, and none ever does here,
    // so a reader that waits would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not hold the reader up
    EXPECT_EQ(read_v1_text(dir / "fifo", ShownFiles()), "");
    EXPECT_EQ(read_v1_text(dir / "missing", ShownFiles()), "");
    EXPECT_EQ(read_v1_text(dir.path(), ShownFiles()), "");
}

TEST(V1Projects, ScheduleFromExecutionText) {
    const auto never = Json{{"mode", "never"}};
    // An empty days array stands for every day, and the minute is 0 in each schedule expected
    // here.
    const auto daily = [](Json days, Json hours) {
        return Json{{"mode", "daily"}, {"days", std::move(days)}, {"hours", std::move(hours)}, {"minute", 0}};
    };
    struct Case {
        std::string text;
        Json schedule;
        // True in the cases that mix a daily and a weekly entry: one schedule cannot hold both, so
        // "daily 7, weekly 18" becomes daily at 7 and 18.
        bool approximate = false;
    };
    // Days run from 0 to 6 with Monday as 1, and hours from 0 to 23. Values outside the range are
    // dropped, not wrapped: days 0, 7, 3 give 0 and 3. Hours 7, "19", 7, 30 give 7 and 19, sorted
    // and without duplicates. Listing all seven days gives the empty array, but days with no known
    // name give never, so a typo does not turn into a daily run. In the text form 7:30 pm becomes
    // hour 19 and loses its minutes without being marked approximate.
    const Case cases[] = {
        {"", never},
        {"  \n", never},
        {R"({"hours": [7, "19", 7, 30], "days": ["Mon", "tuesday", 8]})", daily({1, 2}, {7, 19})},
        {R"({"hours": [7, " +5", -1, 7.5, "24"], "days": ["all"]})", daily(Json::array(), {5, 7})},
        {R"({"hours": [7], "days": [0, 7, 3]})", daily({0, 3}, {7})},
        {R"({"hours": [7], "days": [0, 1, 2, 3, 4, 5, 6]})", daily(Json::array(), {7})},
        {R"({"hours": [7]})", daily(Json::array(), {7})},
        {R"({"executionMode": "never", "hours": [7]})", never},
        {R"({"hours": []})", never},
        {R"({"hours": [7], "days": ["holiday"]})", never},
        {"daily 7:30 pm", daily(Json::array(), {19})},
        {"daily 12 am", daily(Json::array(), {0})},
        {"daily 12 pm", daily(Json::array(), {12})},
        {"daily 13 pm", never},
        {"daily 24", never},
        {"DAILY 7:00 am, weekly 18:00", daily(Json::array(), {7, 18}), true},
        {"daily 7, weekly 18", daily(Json::array(), {7, 18}), true},
        {"weekly 18:00", Json{{"mode", "weekly"}, {"days", {6}}, {"hours", {18}}, {"minute", 0}}},
        {"daily 9\ndaily 9\nmonthly 3", daily(Json::array(), {9})},
        {"daily at noon", never},
        {"daily 7am", never},
        {"7", never},
    };
    for (const auto& c : cases) {
        const V1Schedule got = v1_schedule_from_execution(c.text);
        EXPECT_EQ(got.schedule, c.schedule) << c.text;
        EXPECT_EQ(got.approximate, c.approximate) << c.text;
    }
}

TEST(V1Projects, EnvironmentEntries) {
    // The text as a whole is not a JSON object, so it is read line by line. The split is at the
    // first separator, which keeps abc=def whole; an export prefix, surrounding quotes and a
    // trailing comma are removed. Lines with no separator or no name are skipped, while EMPTY= is
    // kept with an empty value.
    const auto lines = parse_v1_env("export API_TOKEN=\"abc=def\"\n# note\nMODE: fast\nBAD NAME=1\n{\n"
                                    "\"QUOTED\": \"x\",\nnothing here\n=novalue\nEMPTY=\n");
    EXPECT_EQ(lines, (std::vector<NamedText>{
                         {"API_TOKEN", "abc=def"}, {"MODE", "fast"}, {"BAD NAME", "1"}, {"QUOTED", "x"}, {"EMPTY", ""}}));
    // Entries of a JSON object come out in name order, not in the order written. A number becomes
    // its text, null becomes empty, and a nested object becomes compact JSON.
    const auto object = parse_v1_env(R"({"B": "two", "A": 1, "C": null, "D": {"x": true}})");
    EXPECT_EQ(object, (std::vector<NamedText>{{"A", "1"}, {"B", "two"}, {"C", ""}, {"D", R"({"x":true})"}}));
    // JSON of another kind is read as lines.
    EXPECT_EQ(parse_v1_env("[1]"), std::vector<NamedText>{});
}

TEST(V1Projects, SecretLikeNames) {
    // Case does not matter, and key counts as a word of its own or at the end of ApiKey.
    for (const char* name : {"API_TOKEN", "slack_webhook", "DB_PASSWORD", "passwd", "MyApiKey", "OPENAI_API_KEY",
                             "AWS_KEY", "key", "TWITTER_HANDLE", "CLIENT_SECRET"}) {
        EXPECT_TRUE(is_secret_like_name(name)) << name;
    }
    // Near misses: key inside KEYBOARD or MONKEY is not enough, and neither is TWITTER without the
    // handle.
    for (const char* name : {"MODE", "KEYBOARD", "MONKEY", "TWITTER", "URL"}) {
        EXPECT_FALSE(is_secret_like_name(name)) << name;
    }
}

TEST(V1Projects, ReadsAProjectFolder) {
    testing::TempDir dir("v1-read");
    const fs::path p = dir / "project_3";
    put(p / "projectname.txt", "  Daily digest \n");
    put(p / "projectdescription.txt", "  what it does\n");
    put(p / "agenttype.txt", "multi\n");
    put(p / "messaging.txt", " email \n");
    put(p / "displayInPortal", "true\n");
    put(p / "active.txt", "false\n");
    put(p / "imported_v2.txt", " a-123456 \n");
    put(p / "agent_prompts" / "b.md", "second");
    // The spaces around the file's stem are trimmed, so this prompt is named a and comes before b.
    put(p / "agent_prompts" / " a .md", "first");
    put(p / "agent_prompts" / "notes.txt", "not a prompt");
    put(p / "messages" / "optimize" / "1.json", R"({"message": "shorter please"})");
    put(p / "messages" / "process" / "2.json", R"({"message": " second ", "dateMessageReceived": "2024-05-01"})");
    put(p / "messages" / "process" / "1.json", R"({"message": "first"})");
    // This file and the three after it must each be skipped for a different reason: already
    // processed, blank text, wrong extension, unparsable content.
    put(p / "messages" / "process" / "3.json", R"({"message": "done already", "statusProcessed": true})");
    put(p / "messages" / "process" / "4.json", R"({"message": "   "})");
    put(p / "messages" / "process" / "5.txt", R"({"message": "wrong extension"})");
    put(p / "messages" / "process" / "6.json", "not json");
    put(p / "output" / "execution.js", "console.log(1)");

    const V1Project project = read_v1_project("project_3", p, ShownFiles());
    EXPECT_EQ(project.name, "Daily digest");
    // Just the end of a description is trimmed; its leading spaces stay, unlike those of the name.
    EXPECT_EQ(project.description, "  what it does");
    EXPECT_EQ(project.agent_type, "multi");
    EXPECT_EQ(project.messaging, "email");
    EXPECT_TRUE(project.display_in_portal);
    EXPECT_FALSE(project.active);
    EXPECT_EQ(project.imported_as, "a-123456");
    EXPECT_TRUE(project.has_execution_js);
    EXPECT_EQ(project.agent_prompts, (std::vector<NamedText>{{"a", "first"}, {"b", "second"}}));
    std::vector<V1Message> messages;
    EXPECT_TRUE(each_v1_message(p, ShownFiles(), [&](V1Message m) { messages.push_back(std::move(m)); }));
    // Seven files were written and three remain. Messages from process come before those from
    // optimize, and by file name within a folder, so 1.json precedes 2.json although it was
    // written later.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "first");
    EXPECT_EQ(messages[1].text, "second");
    EXPECT_EQ(messages[1].date, "2024-05-01");
    EXPECT_EQ(messages[2].category, "optimize");
    // The count must skip the same files as the walk, since the listing shows it as the number of
    // pending messages.
    EXPECT_EQ(count_v1_messages(p, ShownFiles()), 3u);

    // This folder was never made. Reading it gives defaults, not an error: active, not imported,
    // and a display name built from the id.
    const V1Project empty = read_v1_project("project_4", dir / "project_4", ShownFiles());
    EXPECT_TRUE(empty.active);
    EXPECT_FALSE(empty.imported_as);
    EXPECT_EQ(v1_display_name(empty), "v1 project_4");
    EXPECT_EQ(normalize_v1_agent_type(empty.agent_type), "single");
    // The match is case-sensitive, so Multi falls back to single like any unknown value.
    EXPECT_EQ(normalize_v1_agent_type("Multi"), "single");
}

TEST(V1Projects, DisplayNameIsCutAtACharacterBoundary) {
    V1Project project;
    project.name.assign(199, 'x');
    project.name.append("\xc3\xa9");  // 201 bytes, the last character two bytes long
    // The limit is 200 bytes. Cutting there would keep the first half of the two-byte character,
    // so the whole character goes and 199 bytes remain.
    EXPECT_EQ(v1_display_name(project), std::string(199, 'x'));
}

TEST(V1Projects, ListingAnswer) {
    testing::ApiFixture api;
    const fs::path root = *api.context->v1_dir;
    put(root / "projects" / "project_1" / "projectname.txt", "One");
    put(root / "projects" / "project_1" / "execution.txt", "daily 8");
    put(root / "projects" / "project_1" / "messages" / "process" / "1.json", R"({"message": "hi"})");
    put(root / "projects" / "old" / "prompt", "p");
    put(root / "projects" / "old" / "imported_v2.txt", "a-abcdef\n");
    put(root / "projects" / "old" / "output" / "execution.js", "1");

    const JsonAnswer answer = list_v1_projects_route(*api.context);
    ASSERT_EQ(answer.status, 200);
    const Json body = json_answer_value(answer);
    EXPECT_EQ(body["folder"], root.string());
    ASSERT_EQ(body["projects"].size(), 2u);
    // Comparing the whole object also catches a member that is added, missing or renamed. The
    // numbered project comes first, although old was given more files.
    EXPECT_EQ(body["projects"][0],
              (Json{{"id", "project_1"},
                    {"name", "One"},
                    {"description", ""},
                    {"active", true},
                    {"schedule", {{"mode", "daily"}, {"days", Json::array()}, {"hours", {8}}, {"minute", 0}}},
                    {"agentType", "single"},
                    {"messaging", ""},
                    {"hasExecutionJs", false},
                    {"imported", false},
                    {"importedAs", nullptr},
                    {"pendingMessages", 1}}));
    const Json& old = body["projects"][1];
    EXPECT_EQ(old["name"], "v1 old");
    EXPECT_EQ(old["imported"], true);
    // The marker file ends with a newline, which must not reach the answer.
    EXPECT_EQ(old["importedAs"], "a-abcdef");
    EXPECT_EQ(old["hasExecutionJs"], true);

    api.context->v1_dir.reset();  // a layout without v1 projects
    // Having no v1 folder is a normal answer with a null folder and an empty list.
    EXPECT_EQ(json_answer_value(list_v1_projects_route(*api.context)), (Json{{"folder", nullptr}, {"projects", Json::array()}}));
}

}  // namespace
}  // namespace telvoro
