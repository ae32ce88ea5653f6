// Continuing and taking over discovered sessions against a real registry:
// the continued tool runs in a real holder, and the terminal process of a
// takeover is a real child of the test.

#include "sessions/discovered/continue_session.h"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/process_context.h"
#include "automation/context.h"
#include "fakes/temp_dir.h"
#include "host/host_context.h"
#include "platform/process.h"
#include "platform/process.h"
#include "sessions/agent_sessions.h"
#include "sessions/context.h"
#include "sessions/discovered/discovered_routes.h"
#include "sessions/discovered/process_scan.h"

namespace telvoro {
namespace continue_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put;
using testing::TempDir;

// Drives the continue, takeover and read routes against a temporary home that holds one claude
// session file and a fake tool installed as claude. The fixture builds the process context, and
// the tests call the route functions directly with a body, a user and an access level. A takeover
// depends on two pieces of shared state: the terminal process a test may start, and the age of the
// session file, which tells whether the session is busy. Tests therefore set that age before they
// call, and the destructor ends whatever processes are left.
const std::string kTool = std::string(TELVORO_TEST_FAKE_PROGRAMS_DIR) + "/fake_tool";
// One key per test process: tests run side by side, and each must find only
// its own terminal process in the process table.
const std::string kKey = fmt::format("4f0c2a9e-1111-4222-8333-{:012x}", static_cast<unsigned>(::getpid()));

// Moves the file's last write into the past, so a test picks between idle and busy without
// sleeping.
void set_age(const fs::path& file, std::chrono::seconds age) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

// The discovered list with its steps run and its body made here, as the host would.
JsonAnswer discovered_list(HostContext& host, SessionsContext& sessions) {
    JsonAnswer answer = answer_discovered_list(host, sessions);
    // One call of more() does one step and returns nothing until the list is finished. The final
    // answer then replaces the one held here, and having no further step it ends the loop.
    while (answer.more) {
        if (auto last = answer.more()) answer = std::move(*last);
    }
    // The value has to be made while the pieces are still there; clearing them afterwards leaves
    // the body as the one form of the answer.
    answer.body = json_answer_value(answer);
    answer.pieces = nullptr;
    return answer;
}

class Continue : public ::testing::Test {
protected:
    Continue() {
        fs::create_directories(work_);
        fs::create_directories(dir_ / "bin");
        // The tool is looked up by name in the search folder, so the fake is copied there as
        // "claude".
        fs::copy_file(kTool, dir_ / "bin" / "claude");
        fs::permissions(dir_ / "bin" / "claude", fs::perms::owner_all);
        ProcessContextOptions options;
        options.home = dir_.path();
        options.state_dir = dir_ / "state";
        options.sessions_dir = dir_ / "sessions";
        options.hooks_dir = dir_ / "hooks";
        // This folder holds claude and nothing else. The tests that expect codex and gemini to be
        // missing depend on it.
        options.search_dirs = ToolSearchDirs{.dirs = {dir_ / "bin"}, .extra = {}};
        options.holder_executable = std::optional<fs::path>(TELVORO_TEST_AGENT_BINARY);
        context_ = new_process_context(std::move(options), nullptr);
        write_claude(kKey, "acceptEdits");
    }
    // Held sessions run in processes of their own, so they are ended here while the context still
    // exists. The terminal child gets SIGKILL because one started with --ignore-term would outlast
    // a SIGTERM; a test that never started it has no pid to stop.
    ~Continue() override {
        end_agent_held_sessions(*context_.sessions);
        if (terminal_.pid() > 0) (void)terminal_.stop(SIGKILL, 1s);
    }

    // Writes a session of a single user line and remembers its path for later age changes. Calling
    // it again with the same id replaces the file, which is how a test switches the permission
    // mode.
    void write_claude(const std::string& id, const std::string& mode) {
        session_file_ = dir_ / ".claude/projects/p" / (id + ".jsonl");
        put(session_file_, Json{{"type", "user"},
                                {"cwd", work_.string()},
                                {"permissionMode", mode},
                                {"message", {{"content", "hello"}}}}
                               .dump() +
                               "\n");
        // Writing the file stamps it with the present time, which a takeover would take for a busy
        // session; 60 s back makes it idle.
        set_age(session_file_, 60s);
    }

    // A claude running the session in a terminal: it ignores SIGTERM when asked to.
    void start_terminal(bool ignore_term) {
        SpawnOptions options;
        options.program = kTool;
        // The process scan must see a claude, not the fake's own file name; the takeover question
        // later reports this name.
        options.arg0 = "claude";
        // The key on the command line is what ties the process to the session file.
        options.args = {"--resume", kKey};
        if (ignore_term) options.args.push_back("--ignore-term");
        options.cwd = work_.string();
        options.in = StreamPipe{};
        options.out = StreamPipe{};
        options.err = StreamNull{};
        auto child = spawn_process(options);
        // A failed ASSERT returns from this helper alone, and the calling test runs on.
        ASSERT_TRUE(child);
        terminal_ = std::move(*child);
        // The tool says "ready" once its signals are set and it runs its own
        // command line, which is what the scan must see.
        ASSERT_TRUE(first_line(terminal_.stdout_fd()).starts_with("ready"));
    }

    // Reads a byte at a time, so nothing after the newline is taken from the pipe. It gives up at
    // 200 bytes, at end of file or after 30 s without a byte, and returns what it has by then,
    // which makes the caller's check fail rather than hang.
    static std::string first_line(int fd) {
        std::string line;
        char c = 0;
        pollfd p{fd, POLLIN, 0};
        while (line.size() < 200 && ::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Full access is the default. The short timings keep the tests quick: a process that ignores
    // SIGTERM is given 300 ms, looked at every 20 ms, before it is killed.
    JsonAnswer take_over(const Json& body, int access = 2) {
        return take_over_discovered_session(*context_.host, *context_.sessions, kKey, body, "user-1", access,
                                            TakeoverTimings{.after_term = 300ms, .after_kill = 2s, .poll = 20ms});
    }

    // Members are destroyed in reverse order, so the folder outlives the context and the child
    // that use it.
    TempDir dir_{"telvoro-continue"};
    fs::path work_ = dir_ / "work";
    fs::path session_file_;
    ProcessContext context_;
    Child terminal_;
};

TEST_F(Continue, ArgumentsAndLabels) {
    const auto session = [](AiCli cli, std::string key, std::string mode = "") {
        DiscoveredSession made;
        made.key = std::move(key);
        made.permissionMode = std::move(mode);
        made.cli = cli;
        return made;
    };
    DiscoveredSession claude = session(AiCli::Claude, "a", "bypassPermissions");
    // With the flag set the recorded bypass mode is kept; without it the same session falls back
    // to "default".
    EXPECT_EQ(build_continue_args(claude, true),
              (std::vector<std::string>{"--permission-mode", "bypassPermissions", "--resume", "a"}));
    EXPECT_EQ(build_continue_args(claude, false), (std::vector<std::string>{"--permission-mode", "default", "--resume", "a"}));
    claude.permissionMode = "yolo";
    // A mode that is not known is left out altogether instead of being passed on to the tool.
    EXPECT_EQ(build_continue_args(claude, false), (std::vector<std::string>{"--resume", "a"}));
    const DiscoveredSession codex = session(AiCli::Codex, "c");
    // Codex gets its approval and sandbox limits spelled out without the flag, and none with it.
    EXPECT_EQ(build_continue_args(codex, false),
              (std::vector<std::string>{"resume", "-a", "on-request", "-s", "workspace-write", "c"}));
    EXPECT_EQ(build_continue_args(codex, true), (std::vector<std::string>{"resume", "c"}));
    const DiscoveredSession gemini = session(AiCli::Gemini, "g");
    // Gemini is given "latest" and not the key "g", which is why just the newest chat of a folder
    // can be continued.
    EXPECT_EQ(build_continue_args(gemini, false),
              (std::vector<std::string>{"--approval-mode", "default", "--resume", "latest"}));
    EXPECT_EQ(build_continue_args(gemini, true), (std::vector<std::string>{"--resume", "latest"}));
    EXPECT_EQ(folder_label("/home/a/proj"), "proj");
    // The root has no last component, so the whole path stands in.
    EXPECT_EQ(folder_label("/"), "/");
}

TEST_F(Continue, TheExecutableIsTheWishTheChoiceOrTheFirstCandidate) {
    const std::string claude = (dir_ / "bin" / "claude").string();
    EXPECT_EQ(resolve_start_executable(*context_.host, *context_.sessions, AiCli::Claude, Json::object()), claude);
    EXPECT_EQ(resolve_start_executable(*context_.host, *context_.sessions, AiCli::Claude, Json{{"executable", claude}}), claude);
    // A path outside the candidates and a value that is not a string are refused alike.
    for (const Json& wish : {Json{{"executable", "/usr/bin/env"}}, Json{{"executable", 7}}}) {
        const auto refused = resolve_start_executable(*context_.host, *context_.sessions, AiCli::Claude, wish);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 400);
        EXPECT_EQ(refused.error().body["error"], "executable_not_allowed");
    }
    // A null wish counts as no wish: the answer is 409 for a missing tool, not 400 for a bad
    // choice.
    const auto missing = resolve_start_executable(*context_.host, *context_.sessions, AiCli::Codex, Json{{"executable", nullptr}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 409);
    EXPECT_EQ(missing.error().body["message"], "codex is not installed for the Telvoro service user on this device");
    // A chosen executable that is no candidate is refused like a wish.
    put(dir_ / "state/cli-choice.json", R"({"claude": "/usr/bin/env"})");
    // The choice file was written after the context was made and after earlier look-ups, so it
    // must be read at the time of the call.
    EXPECT_EQ(resolve_start_executable(*context_.host, *context_.sessions, AiCli::Claude, Json::object()).error().status, 400);
}

TEST_F(Continue, OpenStartsOnceAndAnswersTheHeldSessionAfterwards) {
    // Access 0 is refused although the session exists and could be continued.
    EXPECT_EQ(continue_discovered_session(*context_.host, *context_.sessions, kKey, Json::object(), "user-1", 0).status, 403);
    EXPECT_EQ(continue_discovered_session(*context_.host, *context_.sessions, "nope", Json::object(), "user-1", 1).body["error"],
              "AGENT-NO-SESSION");
    const JsonAnswer started = continue_discovered_session(*context_.host, *context_.sessions, kKey, Json::object(), "user-1", 1);
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body["sessionId"], kKey);
    EXPECT_EQ(started.body["label"], "work");
    // The second call must find the running holder: the same hid and one registry entry show that
    // no second tool was started on the session file.
    const JsonAnswer again = continue_discovered_session(*context_.host, *context_.sessions, kKey, Json::object(), "user-1", 1);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body["hid"], started.body["hid"]);
    EXPECT_EQ(list_registered_sessions(context_.sessions->registry).size(), 1u);
    // A held session hides the discovered one from the list.
    const JsonAnswer listed = discovered_list(*context_.host, *context_.sessions);
    // Needed because the loop below would run zero times over a null and pass without checking
    // anything.
    ASSERT_TRUE(listed.body["sessions"].is_array());
    for (const auto& session : listed.body["sessions"]) EXPECT_NE(session["sessionId"], kKey);
}

TEST_F(Continue, BypassNeedsFullAccessAndTheFolderMustStillExist) {
    // The same session is now recorded with bypass, so access 1 no longer suffices.
    write_claude(kKey, "bypassPermissions");
    const JsonAnswer member = continue_discovered_session(*context_.host, *context_.sessions, kKey, Json::object(), "user-1", 1);
    EXPECT_EQ(member.status, 403);
    EXPECT_EQ(member.body["error"], "AGENT-READ-ONLY");
    fs::remove_all(work_);
    // Access 2 gets past the permission check, and the call then fails on the removed folder.
    const JsonAnswer gone = continue_discovered_session(*context_.host, *context_.sessions, kKey, Json::object(), "user-1", 2);
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(gone.body["message"], "its folder no longer exists: " + work_.string());
}

TEST_F(Continue, OnlyTheNewestGeminiChatOfAFolderContinues) {
    // This file ties the chats to the work folder; both chats belong to it, and lastUpdated
    // decides which is the newest.
    put(dir_ / ".gemini/tmp/h/.project_root", work_.string());
    put(dir_ / ".gemini/tmp/h/chats/a.json", R"({"sessionId": "old", "lastUpdated": "2025-03-01T10:00:00Z"})");
    put(dir_ / ".gemini/tmp/h/chats/b.json", R"({"sessionId": "new", "lastUpdated": "2025-03-02T10:00:00Z"})");
    const JsonAnswer older = continue_discovered_session(*context_.host, *context_.sessions, "gemini:old", Json::object(), "user-1", 2);
    EXPECT_EQ(older.status, 409);
    EXPECT_EQ(older.body["error"], "AGENT-CANNOT-CONTINUE");
    // No gemini is installed: the newest passes every check up to the executable.
    EXPECT_EQ(continue_discovered_session(*context_.host, *context_.sessions, "gemini:new", Json::object(), "user-1", 2).body["error"],
              "AGENT-NO-CLI");
}

TEST_F(Continue, ATakeoverAsksFirstThenEndsTheTerminalProcessAndContinues) {
    start_terminal(false);
    const auto pid = static_cast<std::uint32_t>(terminal_.pid());

    // Without a confirmation nothing is ended. The answer carries the pid, name and folder the
    // user is to confirm.
    const JsonAnswer ask = take_over(Json::object());
    ASSERT_EQ(ask.status, 409) << ask.body;
    EXPECT_EQ(ask.body["error"], "AGENT-TAKEOVER-CONFIRM");
    EXPECT_EQ(ask.body["pid"], pid);
    EXPECT_EQ(ask.body["process"], "claude");
    EXPECT_EQ(ask.body["cwd"], work_.string());
    // A confirmation holds for the pid it names. With another pid the question comes again, so a
    // process the user has not seen is not ended.
    EXPECT_EQ(take_over({{"confirm", true}, {"pid", pid + 1}}).body["error"], "AGENT-TAKEOVER-CONFIRM");
    EXPECT_TRUE(process_alive(pid));

    // Written 2 s ago: busy unless forced.
    set_age(session_file_, 2s);
    const JsonAnswer busy = take_over({{"confirm", true}, {"pid", pid}});
    EXPECT_EQ(busy.body["error"], "AGENT-TAKEOVER-BUSY");
    EXPECT_TRUE(process_alive(pid));

    const JsonAnswer taken = take_over({{"confirm", true}, {"pid", pid}, {"force", true}});
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(taken.body["sessionId"], kKey);
    // The child has not been waited for at this point, so an ended process that is not yet
    // collected must already count as gone.
    EXPECT_FALSE(process_alive(pid));
    const auto ended = terminal_.wait();
    ASSERT_TRUE(ended);
    // SIGTERM as the cause shows that a process which obeys is not killed as well.
    EXPECT_EQ(ended->signal, SIGTERM);
}

TEST_F(Continue, AProcessThatIgnoresSigtermIsKilledUnlessItIsStillWriting) {
    start_terminal(true);
    const auto pid = static_cast<std::uint32_t>(terminal_.pid());
    // Still writing after the grace: busy, and the process lives on.
    set_age(session_file_, 0s);
    const JsonAnswer writing = take_over({{"confirm", true}, {"pid", pid}, {"force", false}});
    EXPECT_EQ(writing.body["error"], "AGENT-TAKEOVER-BUSY");
    // With the file idle again, the same confirmation goes through without force.
    set_age(session_file_, 60s);
    const JsonAnswer taken = take_over({{"confirm", true}, {"pid", pid}});
    ASSERT_EQ(taken.status, 200) << taken.body;
    const auto ended = terminal_.wait();
    ASSERT_TRUE(ended);
    // SIGTERM was ignored, so the end can only have come from the second signal after the grace.
    EXPECT_EQ(ended->signal, SIGKILL);
}

// A transcript answer is sized by one making and sent by another: both read
// the window the request found, however the file grows in between.
TEST_F(Continue, ATranscriptIsTheSameBytesWhenItsFileGrowsBetweenItsMakings) {
    // "0" asks for the transcript from the file's first byte.
    const JsonAnswer answer = answer_transcript(*context_.host, *context_.sessions, kKey, {{"since", "0"}});
    ASSERT_TRUE(answer.pieces);
    EXPECT_GT(answer.memory, 0u);
    // First making of the text; the line appended next must not show in the second.
    const std::string first = json_answer_text(answer);
    const auto found = fs::file_size(session_file_);
    std::ofstream(session_file_, std::ios::app)
        << Json{{"type", "assistant"}, {"message", {{"content", "later"}}}}.dump() << "\n";
    EXPECT_EQ(json_answer_text(answer), first);
    // The next offset is the size from before the append, so a reader who asks from there gets the
    // later line and misses nothing.
    EXPECT_EQ(parse_json(first).value_or(Json())["next"], found);
}

TEST_F(Continue, TheReadRoutesSeeTheTerminalProcessAndTheFile) {
    start_terminal(false);
    const Json list = discovered_list(*context_.host, *context_.sessions).body;
    EXPECT_EQ(list["livenessKnown"], true);
    // Checked before the entries are read by index.
    ASSERT_EQ(list["sessions"].size(), 1u) << list;
    EXPECT_EQ(list["sessions"][0]["running"], true);
    EXPECT_EQ(list["sessions"][0]["canContinue"], true);
    EXPECT_EQ(list["sessions"][0]["permissionMode"], "acceptEdits");

    const JsonAnswer answer = answer_transcript(*context_.host, *context_.sessions, kKey, {{"since", "0"}}, "user-1", SessionAccess::Drive);
    ASSERT_EQ(answer.status, 200);
    const Json entries = json_answer_value(answer);
    EXPECT_EQ(entries["running"], true);
    // The user line written by the fixture comes out as one entry of kind "you".
    EXPECT_EQ(entries["entries"], (Json{{{"kind", "you"}, {"text", "hello"}}}));
    EXPECT_EQ(entries["next"], fs::file_size(session_file_));
    EXPECT_EQ(answer_transcript(*context_.host, *context_.sessions, "gemini:x", {}).body, (Json{{"error", "AGENT-NO-SESSION"}}));
    // "soon" is not a number, and the request is still answered.
    const JsonAnswer activity = answer_activity(*context_.host, kKey, {{"own", "soon"}});
    EXPECT_EQ(activity.body["working"], true);
    EXPECT_EQ(answer_activity(*context_.host, "nope", {}).body, (Json{{"error", "AGENT-NO-SESSION"}}));
}

TEST_F(Continue, WithoutATerminalProcessATakeoverIsAContinue) {
    EXPECT_EQ(take_over(Json::object(), 0).status, 403);
    // There is no process to end, so an empty body with access 1 is enough and no confirmation is
    // asked for.
    const JsonAnswer taken = take_over(Json::object(), 1);
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(taken.body["sessionId"], kKey);
}

}  // namespace continue_test
}  // namespace telvoro
