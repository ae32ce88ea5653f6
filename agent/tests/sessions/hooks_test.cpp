// Hook events of agent sessions turned into push notices.

#include "sessions/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "platform/process.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Checks how hook events, written as one JSON object per line to a session's events file, become
// notices of kind done, input or error. Most of the stages are first tested alone: file paths and
// the hook command, parsing a line, reading on from an offset, the queue's gap and the notice
// text. The watcher then runs them together on a thread, while a Sink records what reaches its
// context's push_sink. Tests that start the watcher themselves mark the session ended before
// joining it, because it follows the session until then.
struct Notice {
    std::string id, text, kind;
    bool operator==(const Notice&) const = default;
};

// A hooks context whose sink collects the notices.
struct Sink {
    explicit Sink(std::optional<fs::path> dir = std::nullopt) : hooks(std::make_shared<HooksContext>()) {
        hooks->hooks_dir = std::move(dir);
        hooks->poll_interval = 20ms;
        // The callback keeps a plain pointer to this Sink, so no push may arrive once the Sink is
        // gone. Pushes can come from a watcher thread while the test reads, hence the lock here
        // and in taken().
        hooks->push_sink = [this](const std::string& id, const std::string& text, const std::string& kind) {
            std::lock_guard lock(mutex);
            notices.push_back({id, text, kind});
        };
    }
    // Returns a copy, so a test can compare the notices while more are still being pushed.
    std::vector<Notice> taken() {
        std::lock_guard lock(mutex);
        return notices;
    }
    std::shared_ptr<HooksContext> hooks;
    std::mutex mutex;
    std::vector<Notice> notices;
};

// The default label is short and has single blanks, so push_notice_text leaves it unchanged and
// tests can expect it word for word.
HeldSessionRef session_named(const std::string& id, const std::string& label = "fix the build") {
    Meta meta;
    meta.hid = "00000000-0000-4000-8000-000000000001";
    meta.session_id = id;
    meta.label = label;
    return new_held_session(meta, "/nowhere", SessionState::Running);
}

// Adds no newline of its own, which lets a test leave a line half written. The stream closes on
// return, so the bytes are in the file before the next call.
void append(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

TEST(HookFiles, PathsOnlyForPlainIdsAndTheCommandQuotesThePath) {
    HooksContext hooks;
    hooks.hooks_dir = "/state/agent-hooks";
    const auto paths = hook_file_paths(hooks, "ab-C_9");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->settings, "/state/agent-hooks/ab-C_9.settings.json");
    EXPECT_EQ(paths->events, "/state/agent-hooks/ab-C_9.events");
    // The id becomes part of a file name, so separators, blanks and non-ASCII letters are refused.
    // The length limit is inclusive: 80 characters pass and 81 fail.
    for (const std::string& bad : std::vector<std::string>{"", "a/b", "../x", "a b", std::string(81, 'a'), "é"}) {
        EXPECT_FALSE(hook_file_paths(hooks, bad)) << bad;
    }
    EXPECT_TRUE(hook_file_paths(hooks, std::string(80, 'a')));
    // Without a hooks folder even a good id has no paths.
    EXPECT_FALSE(hook_file_paths(HooksContext{}, "abc"));

    const std::string settings = hooks_settings_text("/tmp/it's/x.events");
    // A quote inside the path closes the quoted string, adds an escaped quote and opens it again,
    // so it's becomes it'\''s; JSON then doubles the backslash. The echo after cat ends every
    // event with a newline.
    const std::string entry = R"({"hooks":[{"command":"{ cat; echo; } >> '/tmp/it'\\''s/x.events'","type":"command"}]})";
    EXPECT_EQ(settings, R"({"hooks":{"Notification":[)" + entry + R"(],"Stop":[)" + entry + "]}}");
}

TEST(HookEvents, KindsOfEventLines) {
    // A notification type that isn't empty decides the kind; with an empty or absent one the
    // message does. Other events, a name that is no string and broken JSON give no kind instead of
    // failing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"hook_event_name":"Stop"})", "done"},
        {R"(  {"hook_event_name":"Notification","notification_type":"idle_prompt"}  )", "done"},
        {R"({"hook_event_name":"Notification","notification_type":"auth_success"})", std::nullopt},
        {R"({"hook_event_name":"Notification","message":"Claude is Waiting for your input"})", "done"},
        {R"({"hook_event_name":"Notification","notification_type":"","message":"needs permission"})", "input"},
        {R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})", "input"},
        {R"({"hook_event_name":"PreToolUse"})", std::nullopt},
        {R"({"hook_event_name":7})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, kind] : cases) EXPECT_EQ(parse_hook_event(line), kind) << line;
}

TEST(HookEvents, OnlyWholeLinesAreReadAndAPartLineWaitsForItsEnd) {
    TempDir dir("telvoro-hooks");
    Sink sink(dir.path());
    const auto session = session_named("s1");
    const fs::path events = dir / "s1.events";
    const std::string stop = R"({"hook_event_name":"Stop"})";
    const std::string input = R"({"hook_event_name":"Notification","notification_type":"x"})";
    append(events, stop + "\n" + input.substr(0, 10));
    std::uint64_t offset = read_new_hook_events(*sink.hooks, *session, events, 0);
    // The Stop line is 26 bytes plus its newline, so the offset is 27 although the file holds 37.
    // The ten bytes of the part line stay unread, and the next call starts at their beginning.
    EXPECT_EQ(offset, stop.size() + 1);
    EXPECT_EQ(sink.taken(), (std::vector<Notice>{{"s1", "fix the build", "done"}}));
    // The rest of the line arrives: its event is not lost.
    append(events, input.substr(10) + "\n");
    offset = read_new_hook_events(*sink.hooks, *session, events, offset);
    EXPECT_EQ(offset, fs::file_size(events));
    EXPECT_EQ(sink.taken().back(), (Notice{"s1", "fix the build", "input"}));
    // A missing file keeps the offset; a shrunk one is followed from its end.
    EXPECT_EQ(read_new_hook_events(*sink.hooks, *session, dir / "missing", 7), 7u);
    fs::resize_file(events, 5);
    EXPECT_EQ(read_new_hook_events(*sink.hooks, *session, events, offset), 5u);
}

TEST(HookPushes, OneNoticePerSessionAndKindWithinTheGap) {
    Sink sink;
    queue_session_push(*sink.hooks, "s1", "label", "done");
    queue_session_push(*sink.hooks, "s1", "label", "done");
    queue_session_push(*sink.hooks, "s1", "label", "input");
    queue_session_push(*sink.hooks, "s2", "label", "done");
    // Only the second call is dropped, since the gap is kept for each pair of session and kind.
    // The count is read without waiting, so a push must reach the sink before queue_session_push
    // returns.
    EXPECT_EQ(sink.taken().size(), 3u);
}

TEST(HookPushes, NoticeTextJoinsWordsAndCutsLongLabels) {
    const std::string forty(40, 'a');
    EXPECT_EQ(push_notice_text(forty), forty);
    // 41 characters are over the limit of 40, so 39 are kept and the ellipsis is the fortieth.
    EXPECT_EQ(push_notice_text(forty + "b"), std::string(39, 'a') + "…");
    EXPECT_EQ(push_notice_text("  fix \t the\nbuild  "), "fix the build");
    // Trailing blanks of the cut are dropped; characters, not bytes, count.
    EXPECT_EQ(push_notice_text(std::string(38, 'a') + " b" + std::string(10, 'c')), std::string(38, 'a') + "…");
    std::string accents;
    for (int i = 0; i < 41; ++i) accents += "é";
    // Each é takes two bytes in UTF-8, so 39 characters are 78 bytes.
    EXPECT_EQ(push_notice_text(accents), accents.substr(0, 39 * 2) + "…");
}

TEST(HookWatcher, PushesAnErrorOnlyForExitCodesOneTo127) {
    const std::vector<std::pair<std::int32_t, bool>> cases = {{1, true}, {127, true}, {0, false}, {128, false},
                                                              {-1, false}};
    for (const auto& [code, pushed] : cases) {
        Sink sink;  // no hooks folder: a codex or gemini session
        const auto session = session_named("s1");
        spawn_agent_hooks_thread(sink.hooks, session, false);
        // The session may end before the watcher first looks at it, and the error must still be
        // pushed.
        mark_session_ended(*session, code, code == -1);
        if (pushed) {
            ASSERT_TRUE(testing::wait_until([&] { return !sink.taken().empty(); }, 3s)) << code;
            EXPECT_EQ(sink.taken().front().kind, "error");
        } else {
            // The watcher has ended: anything it would push is out by now.
            ASSERT_TRUE(sink.hooks->watchers->wait_idle(30s)) << code;
            EXPECT_TRUE(sink.taken().empty()) << code;
        }
    }
}

TEST(HookWatcher, ReadsEventsUntilTheEndAndRemovesTheHooksFiles) {
    TempDir dir("telvoro-hooks");
    Sink sink(dir.path());
    const auto session = session_named("s1");
    const auto paths = hook_file_paths(*sink.hooks, "s1");
    ASSERT_TRUE(write_hooks_settings(*sink.hooks, *paths));
    // The folder's mode must be exactly 0700.
    EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    append(paths->events, R"({"hook_event_name":"Stop"})" "\n");
    std::thread watcher([&] { watch_session_hooks(*sink.hooks, *session, false); });
    ASSERT_TRUE(testing::wait_until([&] { return !sink.taken().empty(); }, 3s));
    // Written right before the end, so the watcher has to read once more after it sees the session
    // ended. Without type or message this counts as input, so the gap for done does not hold it
    // back.
    append(paths->events, R"({"hook_event_name":"Notification"})" "\n");
    mark_session_ended(*session, 0, false);
    watcher.join();
    EXPECT_EQ(sink.taken().size(), 2u);
    EXPECT_FALSE(fs::exists(paths->settings));
    EXPECT_FALSE(fs::exists(paths->events));
}

TEST(HookWatcher, AnAdoptedSessionSkipsOldEvents) {
    TempDir dir("telvoro-hooks");
    Sink sink(dir.path());
    const auto session = session_named("s1");
    const auto paths = hook_file_paths(*sink.hooks, "s1");
    ASSERT_TRUE(write_hooks_settings(*sink.hooks, *paths));
    append(paths->events, R"({"hook_event_name":"Stop"})" "\n");
    std::thread watcher([&] { watch_session_hooks(*sink.hooks, *session, true); });
    // New events are written until the watcher, once past the old ones, has
    // pushed one (a kind goes out once per gap, however often it comes).
    EXPECT_TRUE(testing::wait_until([&] {
        append(paths->events, R"({"hook_event_name":"Notification","notification_type":"p"})" "\n");
        return !sink.taken().empty();
    }));
    mark_session_ended(*session, 0, false);
    watcher.join();
    // A done notice here would mean the old Stop was read; the repeated input events give one
    // notice because of the gap.
    EXPECT_EQ(sink.taken(), (std::vector<Notice>{{"s1", "fix the build", "input"}}));
}

}  // namespace
// A tool that runs as the home's owner: its hook, run as that owner, reaches
// the events file, and every hooks file is the owner's and no one else's.
TEST(HookWatcher, TheHookOfAToolRunAsTheHomesOwnerReachesItsFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kOwner = 65533;
    TempDir dir("telvoro-hooks");
    // The other user must be able to pass through the temporary folder to reach the home inside
    // it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path home = dir / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
    Sink sink(home / "telvoro" / "agent-hooks");
    sink.hooks->owner = HomeOwner{kOwner, kOwner, {kOwner}, home.string(), ""};
    const auto session = session_named("s1");
    const auto paths = hook_file_paths(*sink.hooks, "s1");
    ASSERT_TRUE(write_hooks_settings(*sink.hooks, *paths));

    // The hook's own command, as the tool would run it.
    const Json settings = Json::parse(testing::slurp(paths->settings));
    SpawnOptions hook;
    hook.program = "/bin/sh";
    hook.args = {"-c", settings["hooks"]["Stop"][0]["hooks"][0]["command"].get<std::string>()};
    hook.cwd = home.string();
    hook.run_as = sink.hooks->owner;
    std::thread watcher([&] { watch_session_hooks(*sink.hooks, *session, false); });
    // The event is sent without a newline; the hook command's echo supplies it, and without it the
    // watcher would keep waiting for the line's end.
    const auto ran = run_piped(hook, R"({"hook_event_name":"Stop"})", 30s);
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().message);
    EXPECT_TRUE(testing::wait_until([&] { return !sink.taken().empty(); }, 10s));
    for (const fs::path& made : {paths->settings.parent_path(), paths->settings, paths->events}) {
        struct stat info {};
        // lstat does not follow links, so the owner checked is that of the entry itself. The
        // events file exists by now because the hook has run.
        ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_uid, kOwner) << made;
    }
    EXPECT_EQ(fs::status(paths->settings.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    mark_session_ended(*session, 0, false);
    watcher.join();
    EXPECT_FALSE(fs::exists(paths->events));
}

}  // namespace telvoro
