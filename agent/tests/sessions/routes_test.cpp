// The session routes: the order of the checks, the access rules, the held
// session answers, the new-session folder and the start request.

#include "sessions/discovered/discovered_routes.h"
#include "sessions/routes.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/process_context.h"
#include "base/text.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "host/host_context.h"
#include "host/wire/answer_stream.h"
#include "sessions/context.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The constructor writes this id to deviceuuid.txt, so a path that names it must be answered like
// one that names "local".
constexpr std::string_view kDeviceId = "4b1c7a52-58c5-4e4e-9d2c-1f0a6a3d9e10";

// Runs the route code in process: each test builds a call, hands it to route_session_request and
// reads the answer, with no server between. The home, tools, identity and state belong to the one
// test, under a fresh temporary folder.
class SessionRoutes : public ::testing::Test {
protected:
    // Lays out the folders, the device id and the holder script first and builds the context last,
    // from options that all point below dir_.
    SessionRoutes() {
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "identity");
        fs::create_directories(dir_ / "state");
        // The trailing newline is deliberate input: the id in a request path has none, and the two
        // must still match.
        testing::put(dir_ / "identity" / "deviceuuid.txt", std::string(kDeviceId) + "\n");
        // A holder that records what it was asked to start, then refuses.
        testing::put(dir_ / "holder", "#!/bin/sh\ncat > \"$(dirname \"$0\")/hold_request\"; echo '{\"error\": \"no pty\"}'\n");
        // The holder is started as a program, so the script needs its execute bit. It writes its
        // input beside itself, which is where hold_request() looks.
        fs::permissions(dir_ / "holder", fs::perms::owner_all);
        ProcessContextOptions options;
        options.home = dir_ / "home";
        options.sessions_dir = dir_ / "sessions";
        options.hooks_dir = dir_ / "hooks";
        // Tools are looked for in this one folder, so a tool counts as installed here once
        // add_tool has put it there, whatever the machine itself has.
        options.search_dirs = ToolSearchDirs{.dirs = {dir_ / "bin"}, .extra = {}};
        options.holder_executable = std::optional<fs::path>(dir_ / "holder");
        InstallLayout layout;
        layout.identity_dir = dir_ / "identity";
        layout.state_dir = dir_ / "state";
        options.layout = layout;
        context_ = new_process_context(std::move(options), nullptr);
    }

    // Access is a plain number so that tables and loops can hold it: 0 is answered as read-only, 1
    // as a member held to its own sessions, and 2 as a caller who may drive them all. The path
    // goes in as written, percent signs included, and the query stays empty.
    JsonAnswer call(std::string method, std::string path, int access = 2, Json body = Json::object(),
                    std::string user = "owner-1") {
        SessionRouteCall request;
        request.method = std::move(method);
        request.path = std::move(path);
        request.body = std::move(body);
        request.account_id = std::move(user);
        request.access = static_cast<CallerAccess>(access);
        return route_session_request(*context_.host, *context_.sessions, request);
    }

    // The stub only exits with 0. Detection and the start request need an executable of the right
    // name, not a working tool.
    void add_tool(const std::string& name) {
        testing::put(dir_ / "bin" / name, "#!/bin/sh\nexit 0\n");
        fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
    }

    // Registers a session that has already exited, with no process behind it. The registry's size
    // becomes the last digit of the hid, so the fourth session ends in 3; this gives distinct ids
    // of the right length for up to ten sessions in one test.
    HeldSessionRef add_session(const std::string& id, const std::string& started_by, bool bypass = false) {
        Meta meta;
        meta.hid = "00000000-0000-4000-8000-00000000000" + std::to_string(context_.sessions->registry.sessions.size());
        meta.session_id = id;
        meta.started_by = started_by;
        meta.bypass = bypass;
        return register_held_session(context_.sessions->registry,
                                     new_held_session(meta, dir_ / "sessions", SessionState::Exited));
    }

    // Reads the session "s-big", which the test must have registered first. The since value goes
    // into the query map because the path is taken without a query string.
    JsonAnswer output(std::size_t since, int access, std::string user = "owner-1") {
        SessionRouteCall request;
        request.method = "GET";
        request.path = "/agent/devices/local/sessions/s-big/output";
        request.query["since"] = std::to_string(since);
        request.account_id = std::move(user);
        request.access = static_cast<CallerAccess>(access);
        return route_session_request(*context_.host, *context_.sessions, request);
    }

    // Parsing with exceptions off turns malformed text into a discarded value, which a test can
    // catch with is_object().
    Json hold_request() const { return Json::parse(testing::slurp(dir_ / "hold_request"), nullptr, false); }

    // Must stay above context_: members are destroyed in reverse order, so the context goes before
    // the folder that its paths lie in.
    TempDir dir_{"telvoro-session-routes"};
    ProcessContext context_;
};

// Both bodies are objects, which makes the table below compare the whole answer and not just its
// "error" member. A missing endpoint comes with status 404, but an unknown session is answered
// with status 200 and the error in the body.
const Json kNoEndpoint = {{"error", "no such endpoint"}};
const Json kNoSession = {{"error", "AGENT-NO-SESSION"}};

// The first window of an answer as the router queues it: one made, kept
// making in `making`, or the whole text of an answer not made in pieces.
std::string first_window(const JsonAnswer& answer, std::vector<BodyPieces>& making) {
    // The making is stored in the caller's vector and not dropped here, so whatever it holds
    // between windows still counts when the heap is measured.
    std::string window;
    if (!answer.pieces) return to_wire_json(answer.body);
    making.push_back(answer.pieces());
    making.back()(window, kAnswerWindowBytes);
    return window;
}

// Many rows carry two faults at once, and the answer shows which check came first. A POST with
// access 0 to "-abc" gives 400 and not 403, so the id is checked before the access. The same
// caller's POST to an unknown endpoint gives 403, so access comes before the endpoint, while its
// GET there gives 404 because reading is allowed.
TEST_F(SessionRoutes, ChecksComeInTheirOrder) {
    // One character over the limit: 201 is refused as a bad request, while the row with 200 gets
    // through to the lookup and finds no session.
    const std::string long_id(201, 'a');
    struct Case {
        std::string method;
        std::string path;
        int access;
        int status;
        Json error;  // the "error" member, or the whole body when it is an object
    };
    // The percent-encoded rows show that segments are decoded before they are checked. "%6Cocal"
    // becomes "local" and is accepted. "%20", "%C2%A0" and "%C2%85" become a space, a no-break
    // space and a next-line character, and each makes the id invalid.
    const std::vector<Case> cases = {
        {"GET", "/agent/devices/local/sessions/", 2, 200, nullptr},
        {"GET", "/agent//devices/local/sessions", 2, 200, nullptr},
        {"GET", "/agent/devices/" + std::string(kDeviceId) + "/sessions", 2, 200, nullptr},
        {"GET", "/agent/devices/%6Cocal/sessions", 2, 200, nullptr},
        {"GET", "/agent/devices", 2, 404, kNoEndpoint},
        {"GET", "/agent/other/local/sessions", 2, 404, kNoEndpoint},
        // Another device's id wins over every later check, even a bad id.
        {"POST", "/agent/devices/other-device/sessions/-x/input", 0, 404, "AGENT-NO-DEVICE"},
        {"GET", "/agent/devices/local/sessions/" + long_id + "/output", 2, 400, "AGENT-BAD-REQUEST"},
        {"GET", "/agent/devices/local/sessions/" + std::string(200, 'a') + "/output", 2, 200, kNoSession},
        {"GET", "/agent/devices/local/sessions/-abc/output", 2, 400, "AGENT-BAD-REQUEST"},
        {"GET", "/agent/devices/local/discovered/a%20b/entries", 2, 400, "AGENT-BAD-REQUEST"},
        {"GET", "/agent/devices/local/sessions/a%C2%A0b/output", 2, 400, "AGENT-BAD-REQUEST"},
        {"GET", "/agent/devices/local/sessions/a%C2%85b/output", 2, 400, "AGENT-BAD-REQUEST"},
        {"POST", "/agent/devices/local/sessions/-abc/input", 0, 400, "AGENT-BAD-REQUEST"},
        {"POST", "/agent/devices/local/nothing/here", 0, 403, "AGENT-READ-ONLY"},
        {"POST", "/agent/devices/local/sessions", 0, 403, "AGENT-READ-ONLY"},
        {"GET", "/agent/devices/local/nothing", 0, 404, kNoEndpoint},
        {"PUT", "/agent/devices/local/sessions", 2, 404, kNoEndpoint},
        {"GET", "/agent/devices/local/sessions/abc", 2, 404, kNoEndpoint},
        {"GET", "/agent/devices/local/sessions/abc/output", 0, 200, kNoSession},
        {"POST", "/agent/devices/local/sessions/abc/input", 1, 200, kNoSession},
        {"POST", "/agent/devices/local/sessions/abc/stop", 2, 200, kNoSession},
    };
    for (const Case& c : cases) {
        const JsonAnswer answer = call(c.method, c.path, c.access);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << answer.body;
        // A row with a null error takes neither branch, so only its status is checked. A string
        // error is compared by code, and a message must be there too, whatever its wording.
        if (c.error.is_object()) {
            EXPECT_EQ(answer.body, c.error) << c.path;
        } else if (c.error.is_string()) {
            EXPECT_EQ(answer.body["error"], c.error) << c.path;
            EXPECT_TRUE(answer.body.contains("message")) << c.path;
        }
    }
}

TEST_F(SessionRoutes, AReadOnlyCallerIsToldSoInTheHeldList) {
    add_session("s-1", "owner-1");
    const JsonAnswer watcher = call("GET", "/agent/devices/local/sessions", 0);
    ASSERT_EQ(watcher.status, 200);
    EXPECT_EQ(watcher.body["readOnly"], true);
    ASSERT_EQ(watcher.body["sessions"].size(), 1u);
    EXPECT_EQ(watcher.body["sessions"][0]["sessionId"], "s-1");
    // For callers who may do more than read, the member is left out altogether; it is not sent as
    // false.
    for (const int access : {1, 2}) {
        EXPECT_FALSE(call("GET", "/agent/devices/local/sessions", access).body.contains("readOnly")) << access;
    }
}

// Access 1 is judged by who started the session and whether it runs with bypass; access 2 is held
// to neither. The sessions have exited, yet stop and input still answer, so the rules can be
// tested without a running tool.
TEST_F(SessionRoutes, AMemberDrivesOnlyTheSessionsItStartedWithoutBypass) {
    add_session("mine", "member-1");
    add_session("theirs", "member-2");
    add_session("owners", "owner-1");
    add_session("bypassed", "member-1", true);
    const auto stop = [&](const std::string& id, int access, const std::string& user) {
        return call("POST", "/agent/devices/local/sessions/" + id + "/stop", access, Json::object(), user);
    };
    EXPECT_EQ(stop("mine", 1, "member-1").body, (Json{{"interrupted", true}}));
    // Account ids are compared without regard to case: "MEMBER-1" may stop what "member-1"
    // started.
    EXPECT_EQ(stop("mine", 1, "MEMBER-1").status, 200);
    for (const char* id : {"theirs", "owners"}) {
        const JsonAnswer refused = stop(id, 1, "member-1");
        EXPECT_EQ(refused.status, 403) << id;
        EXPECT_EQ(refused.body["message"],
                  "Only the member who started this session, the device owner or a company admin may type into it or "
                  "stop it.");
    }
    // Here member-1 did start the session, so the refusal comes from the bypass rule alone, and
    // the message differs to say so.
    EXPECT_EQ(stop("bypassed", 1, "member-1").body["message"],
              "This session runs with bypassPermissions: only the device owner or a company admin may type into it or "
              "stop it.");
    // The same session that member-1 was refused above, now with access 2.
    EXPECT_EQ(stop("theirs", 2, "owner-1").status, 200);
    const JsonAnswer input = call("POST", "/agent/devices/local/sessions/mine/input", 1, {{"data", "hi"}}, "member-1");
    // The session has had no output yet, and the answer gives its seq as 0.
    EXPECT_EQ(input.body, (Json{{"ok", true}, {"seq", 0}}));
}

TEST_F(SessionRoutes, OutputAnswersTheKeptChunksAfterSince) {
    // The chunks are numbered 1, 2 and 3, and since is exclusive: it names the last chunk the
    // caller already has. With since 1 the answer starts at chunk 2, "two three".
    const HeldSessionRef session = add_session("s-out", "owner-1");
    add_session_output(*session, {"one ", 1}, 0);
    add_session_output(*session, {"two ", 2}, 0);
    add_session_output(*session, {"three", 3}, 0);
    const auto output = [&](const std::string& query) {
        SessionRouteCall request;
        request.method = "GET";
        request.path = "/agent/devices/local/sessions/s-out/output";
        // An empty argument leaves since out of the query, so the first expectation covers a
        // request without it.
        if (!query.empty()) request.query["since"] = query;
        request.access = CallerAccess::ReadOnly;
        // The answer may be made in pieces with nothing in its body, so it is read through
        // json_answer_value and not from body directly.
        return json_answer_value(route_session_request(*context_.host, *context_.sessions, request));
    };
    EXPECT_EQ(output(""), (Json{{"sessionId", "s-out"}, {"state", "exited"}, {"seq", 3}, {"data", "one two three"}}));
    EXPECT_EQ(output("1")["data"], "two three");
    // A negative or unreadable since is not an error: both are taken as the start of the record.
    EXPECT_EQ(output("-5")["data"], "one two three");
    EXPECT_EQ(output("x")["data"], "one two three");
}

// Terminal output rich in escapes, as the record keeps it at most: 8 MiB in
// chunks of 4 KiB that cut lines and characters anywhere, with a bad byte now
// and then. Gives the chunks' texts.
std::vector<std::string> add_terminal_output(HeldSession& session) {
    std::string stream;
    for (int n = 0; stream.size() < kMaxRecentBytes; ++n) {
        // Each line mixes what JSON must escape (the escape character, quotes, a backslash, the
        // bell and the line end) with a two-byte character that a chunk border can split.
        stream += fmt::format("\x1b[1;3{}m{:06d}\x1b[0m \"ok\" \\ caf\xC3\xA9 \x07\r\n", n % 8, n);
        if (n % 997 == 0) stream += '\xff';
    }
    // The loop stops a little past the limit. Cutting back to exactly kMaxRecentBytes fills the
    // record without pushing a chunk out, so the tests can expect every text to be there still.
    stream.resize(kMaxRecentBytes);
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < stream.size(); at += 4096) texts.push_back(stream.substr(at, 4096));
    // Sequence numbers start at 1, so texts[i] is chunk i + 1, the first one after since = i. The
    // tests rely on this when they join the texts from index since onward.
    for (std::size_t i = 0; i < texts.size(); ++i) add_session_output(session, {texts[i], i + 1}, 0);
    return texts;
}

// Adds the bytes in use in malloc's arenas to those in blocks mapped on their own, since large
// strings may land in either. The figure is for the whole process, so only the difference between
// two calls means anything.
std::size_t live_heap() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST_F(SessionRoutes, LargeOutputIsMadeInWindowsAsTheWholeAnswerWas) {
    const HeldSessionRef session = add_session("s-big", "owner-1");
    const std::vector<std::string> texts = add_terminal_output(*session);
    // Once from the start and once from the middle: of 2048 chunks, since 1024 leaves numbers 1025
    // to 2048.
    for (const std::size_t since : {std::size_t{0}, texts.size() / 2}) {
        std::string data;
        for (std::size_t i = since; i < texts.size(); ++i) data += texts[i];
        // The expected text is converted after the chunks are joined. A character split by a chunk
        // border must therefore come out whole; converting chunk by chunk would put replacement
        // characters there and fail the comparison.
        const std::string whole = to_wire_json(
            Json{{"sessionId", "s-big"}, {"state", "exited"}, {"seq", texts.size()}, {"data", utf8_lossy(data)}});
        for (const int access : {0, 2}) {
            const JsonAnswer answer = output(since, access);
            // Without this an answer made in one go would pass the byte comparison too, and the
            // windows would go untested.
            ASSERT_TRUE(answer.pieces) << "made whole";
            // Compared inside EXPECT_TRUE so that a failure prints the line given here and not
            // megabytes of text.
            EXPECT_TRUE(json_answer_text(answer) == whole) << "since " << since << ", access " << access;
        }
    }
    // Both makings give the same body, however the record moved on in between.
    const JsonAnswer answer = output(0, 0);
    const std::string first = json_answer_text(answer);
    // The record is already full, so another 1 MiB pushes old chunks out of it. The answer must
    // still give them, which means it keeps hold of its own chunks.
    add_session_output(*session, {std::string(1 << 20, 'n'), texts.size() + 1}, 0);
    EXPECT_TRUE(json_answer_text(answer) == first);
}

TEST_F(SessionRoutes, OutputAnswersHoldAWindowNotTheRecord) {
    const HeldSessionRef session = add_session("s-big", "owner-1");
    add_terminal_output(*session);
    // Sixteen read-only callers' answers of the whole record at once, each
    // with a window made and waiting for its caller to take it.
    const std::size_t before = live_heap();
    // These three vectors keep the answers, their makings and the made windows alive until the
    // heap is read again; anything freed earlier would drop out of the measurement.
    std::vector<JsonAnswer> answers;
    std::vector<BodyPieces> making;
    std::vector<std::string> waiting;
    for (int n = 0; n < 16; ++n) {
        answers.push_back(output(0, 0, fmt::format("member-{}", n)));
        waiting.push_back(first_window(answers.back(), making));
    }
    const std::size_t held = live_heap() - before;
    // 4 MiB for sixteen answers is 256 KiB each. A copy of the 8 MiB record in every answer would
    // take 128 MiB.
    EXPECT_LT(held, 4u << 20) << "sixteen answers hold " << held << " bytes";
    // What the memory turns take for each: the chunks it may keep beyond the record.
    EXPECT_GE(answers.front().memory, kMaxRecentBytes);
}

// Records kept in the home may carry labels and folders of hundreds of KiB:
// the list is made a session at a time, with the whole answer's bytes.
TEST_F(SessionRoutes, AListOfLargeRecordsHoldsAWindowNotTheList) {
    // As many sessions as one list may show, so none is left out of the answer.
    for (int n = 0; n < static_cast<int>(kMaxListedSessions); ++n) {
        Meta meta;
        meta.hid = fmt::format("00000000-0000-4000-8000-{:012}", n);
        meta.session_id = fmt::format("s-{}", n);
        meta.label = std::string(192 * 1024, static_cast<char>('a' + n % 26));
        meta.cwd = "/" + std::string(64 * 1024, '\x01');  // escaped six times over
        meta.started_at = 1700000000 + n;
        register_held_session(context_.sessions->registry, new_held_session(meta, dir_ / "sessions", SessionState::Exited));
    }
    for (const int access : {0, 2}) {
        Json sessions = Json::array();
        // The expected list is built from the same registry call, so the answer must match in
        // order as well as in content.
        for (const auto& session : list_registered_sessions(context_.sessions->registry)) {
            sessions.push_back(held_sessions_json(*session, std::nullopt));
        }
        Json whole = {{"sessions", std::move(sessions)}};
        if (access == 0) whole["readOnly"] = true;
        const JsonAnswer answer = call("GET", "/agent/devices/local/sessions", access);
        EXPECT_TRUE(answer.pieces) << "made whole";
        EXPECT_TRUE(json_answer_text(answer) == to_wire_json(whole)) << "access " << access;
        // At least the unescaped labels and folders of seven sessions, 1.75 MiB, must be declared
        // as the memory this answer may take.
        EXPECT_GE(answer.memory, 7u * (192 + 64) * 1024);
    }
    // Eight read-only callers' lists at once, each with a window made and
    // waiting for its caller to take it.
    const std::size_t before = live_heap();
    std::vector<JsonAnswer> answers;
    std::vector<BodyPieces> making;
    std::vector<std::string> waiting;
    for (int n = 0; n < 8; ++n) {
        answers.push_back(call("GET", "/agent/devices/local/sessions", 0, Json::object(), fmt::format("member-{}", n)));
        waiting.push_back(first_window(answers.back(), making));
    }
    const std::size_t held = live_heap() - before;
    // 12 MiB for eight lists is 1.5 MiB each, room for a window and a few sessions' text.
    EXPECT_LT(held, 12u << 20) << "eight lists hold " << held << " bytes";
}

// "proj" and "proj2" exist, so the next is "proj3": the plain name is tried first and numbering
// starts at 2. A name of 64 letters is the longest accepted, and 65 is refused along with
// capitals, hyphens and spaces.
TEST_F(SessionRoutes, NewFolderTakesTheFirstFreeNumberedName) {
    const fs::path agentic = dir_ / "home" / "telvoro" / "agentic";
    fs::create_directories(agentic / "proj");
    fs::create_directories(agentic / "proj2");
    EXPECT_EQ(make_new_session_folder(dir_ / "home", "proj"), agentic / "proj3");
    EXPECT_TRUE(fs::is_directory(agentic / "proj3"));
    EXPECT_EQ(make_new_session_folder(dir_ / "home", std::string(64, 'a')), agentic / std::string(64, 'a'));
    for (const std::string& bad : std::vector<std::string>{"Proj", std::string(65, 'a'), "a-b", "a b"}) {
        const auto refused = make_new_session_folder(dir_ / "home", bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().body["message"], "newFolder must be 1 to 64 characters a-z and 0-9");
    }
}

// The link stands where the "agentic" folder belongs. Refusing is not enough: the last check makes
// sure that nothing was created in the folder it points to.
TEST_F(SessionRoutes, NewFolderIsNeverMadeThroughALink) {
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directories(dir_ / "home" / "telvoro");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "home" / "telvoro" / "agentic");
    const auto refused = make_new_session_folder(dir_ / "home", "proj");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().body["message"], "~/telvoro/agentic is not a plain folder");
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(SessionRoutes, TheStartRequestIsCheckedInOrder) {
    const std::string path = "/agent/devices/local/sessions";
    struct Case {
        int access;
        Json body;
        int status;
        std::string message;
    };
    // These run while no tool is installed. The first row also names an unknown cli, yet gets 403,
    // so the permission mode is checked first, with the spaces around it ignored. The last row has
    // no cwd and still gets 409, so the tool is checked before the folder.
    const std::vector<Case> before_tools = {
        {1, {{"permissionMode", " bypassPermissions "}, {"cli", "nope"}}, 403,
         "bypassPermissions is for the device owner or a company admin only; pick another permission mode."},
        {2, {{"cli", "nope"}}, 400, "unknown cli"},
        {2, {{"cli", "codex"}}, 409, "codex is not installed for the Telvoro service user on this device"},
    };
    for (const Case& c : before_tools) {
        const JsonAnswer answer = call("POST", path, c.access, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body["message"], c.message) << c.body;
    }
    // With the tool in place, the same kind of request now gets past the 409 and reaches the
    // folder checks.
    add_tool("codex");
    // A cwd of spaces counts as missing, and a relative path is refused as no folder. The message
    // repeats the path as the caller sent it, with "~" not expanded.
    const std::vector<Case> folders = {
        {2, {{"cli", "codex"}}, 400, "cwd is required"},
        {2, {{"cli", "codex"}, {"cwd", "  "}}, 400, "cwd is required"},
        {2, {{"cli", "codex"}, {"cwd", "relative"}}, 400, "no such folder on this device: relative"},
        {2, {{"cli", "codex"}, {"cwd", "~/missing"}}, 400, "no such folder on this device: ~/missing"},
    };
    for (const Case& c : folders) {
        const JsonAnswer answer = call("POST", path, c.access, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body["message"], c.message) << c.body;
    }
    // The holder script writes this file whenever it runs, so its absence shows that every refusal
    // came before the holder was started.
    EXPECT_FALSE(fs::exists(dir_ / "hold_request"));
}

// The holder refuses every start, so the answers are ignored; what counts is the request it
// recorded. Each run overwrites that file, so it must be read again after each call.
TEST_F(SessionRoutes, TheStartAsksTheHolderForTheToolWithItsArguments) {
    add_tool("claude");
    add_tool("codex");
    (void)call("POST", "/agent/devices/local/sessions", 2, {{"cwd", "~"}, {"permissionMode", "plan"}});
    Json hold = hold_request();
    ASSERT_TRUE(hold.is_object());
    // The request named no id, so this one was generated. The tool must be given the same id in
    // its arguments, or its own session and the held one would go by different names.
    const std::string id = hold["sessionId"];
    // No cli was asked for, so this also shows which tool is the default. The label likewise falls
    // back to the last part of the folder's path.
    EXPECT_EQ(hold["program"], (dir_ / "bin" / "claude").string());
    EXPECT_EQ(hold["cwd"], (dir_ / "home").string());
    EXPECT_EQ(hold["label"], "home");
    EXPECT_EQ(hold["startedBy"], "owner-1");
    EXPECT_EQ(hold["args"][0], "--permission-mode");
    EXPECT_EQ(hold["args"][1], "plan");
    EXPECT_EQ(hold["args"][2], "--session-id");
    EXPECT_EQ(hold["args"][3], id);

    (void)call("POST", "/agent/devices/local/sessions", 1, {{"cli", "codex"}, {"newFolder", "demo"}, {"label", " x "}},
               "member-1");
    hold = hold_request();
    EXPECT_EQ(hold["cwd"], (dir_ / "home" / "telvoro" / "agentic" / "demo").string());
    EXPECT_EQ(hold["label"], "x");
    // A member's start without a permission mode gets explicit approval and sandbox arguments. The
    // start below, with access 2 and no mode either, gets none.
    EXPECT_EQ(hold["args"], Json::array({"-a", "on-request", "-s", "workspace-write"}));
    EXPECT_EQ(hold["bypass"], false);

    (void)call("POST", "/agent/devices/local/sessions", 2, {{"cli", "codex"}, {"cwd", (dir_ / "bin").string()}});
    EXPECT_EQ(hold_request()["args"], Json::array());
}

TEST_F(SessionRoutes, DetectNamesEachToolsCandidatesReadinessAndChoice) {
    add_tool("claude");
    add_tool("gemini");
    // The file also names "other", which is no known tool; it must not appear among the chosen
    // ones.
    testing::put(dir_ / "state" / "cli-choice.json", R"({"claude": "/opt/claude", "other": "/x"})");
    JsonAnswer answer = call("GET", "/agent/cli/detect", 0);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["clis"], Json::array({"claude", "gemini"}));
    // A known tool that is not found is listed with no candidates, not left out, though it is
    // missing from "clis".
    EXPECT_EQ(answer.body["executables"]["codex"], Json::array());
    EXPECT_EQ(answer.body["executables"]["gemini"], Json::array({(dir_ / "bin" / "gemini").string()}));
    EXPECT_EQ(answer.body["chosen"], (Json{{"claude", "/opt/claude"}}));
    // Readiness is reported from the cache alone: nothing has been probed yet, so the member is
    // absent.
    EXPECT_FALSE(answer.body.contains("ready"));
    {
        // The inner scope releases cache_lock before the next call has to read the cache.
        std::lock_guard lock(context_.sessions->readiness.cache_lock);
        // A default Readiness is not ready, so detect answers false for codex, even though no such
        // tool is installed.
        context_.sessions->readiness.cache[AiCli::Codex] = Readiness{};
    }
    EXPECT_EQ(call("GET", "/agent/cli/detect").body["ready"], (Json{{"codex", false}}));
}

TEST_F(SessionRoutes, AReadIsLoggedOncePerAccountAndItemAnHour) {
    testing::LogCapture log;
    // Three equal reads must give one line. The empty account is logged as "an unknown account",
    // and the 16-character id is cut to its first 12.
    for (int n = 0; n < 3; ++n) log_agentic_read_throttled(context_.sessions->read_log, "", SessionAccess::Drive, "session", "abcdefghijklmnop");
    // Another account reading the same item gets a line of its own; the lines above do not hold it
    // back.
    log_agentic_read_throttled(context_.sessions->read_log, "acct", SessionAccess::ReadOnly, "session", "abcdefghijklmnop");
    EXPECT_EQ(log.count("agentic lumo: an unknown account (member) read session abcdefghijkl\n"), 1u) << log.text();
    EXPECT_EQ(log.count("agentic lumo: acct (read-only) read session abcdefghijkl"), 1u);
}

// As root beside another user's home, a start's folder is one its owner can
// reach: a folder inside one only root may enter is no folder for the tool.
TEST(SessionCwd, AsRootItIsOneTheHomesOwnerCanReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kUser = 65533;
    TempDir top("session-cwd");
    // Lets the other user pass through the top folder; otherwise "~/work" would be out of reach
    // too and the first half would fail.
    ASSERT_EQ(::chmod(top.path().c_str(), 0711), 0);
    const fs::path home = top / "home";
    fs::create_directories(home / "work");
    fs::create_directories(top / "closed" / "inner");
    // Root can enter this folder whatever its mode, so a plain existence check made as root would
    // accept the inner one. The refusal shows that the home's owner is the one who counts.
    ASSERT_EQ(::chmod((top / "closed").c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    // chown does not descend into folders, so the inner one needs its own call.
    ASSERT_EQ(::chown((home / "work").c_str(), kUser, kUser), 0);

    const auto own = resolve_session_cwd(home, "~/work");
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, home / "work");
    const std::string inner = (top / "closed" / "inner").string();
    const auto closed = resolve_session_cwd(home, inner);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().status, 400);
    // The caller gets the same message as for a folder that does not exist.
    EXPECT_EQ(closed.error().body["message"], "no such folder on this device: " + inner);
}

}  // namespace
}  // namespace telvoro
