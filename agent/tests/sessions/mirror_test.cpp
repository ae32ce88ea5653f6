// Starting and mirroring held sessions, and adopting holders after a restart:
// against the real `session-hold` with a stand-in tool, stand-in holder
// programs that answer badly, and stand-in holder sockets.

#include "sessions/mirror.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "sessions/agent_sessions.h"
#include "sessions/holder.h"
#include "sessions/records.h"

namespace telvoro {
namespace mirror_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;
using testing::wait_until;

const std::string kTool = std::string(TELVORO_TEST_FAKE_PROGRAMS_DIR) + "/fake_tool";
const std::string kHid = "11111111-2222-4333-8444-555555555555";

// An executable shell script in `dir`.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    testing::put(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A stand-in holder socket: answers each client's first line with `lines`,
// then closes (or keeps the connection open until the client drops it).
class FakeHolderSocket {
public:
    FakeHolderSocket(const fs::path& path, std::vector<std::string> lines, bool keep_open = false) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this, lines = std::move(lines), keep_open] {
            for (;;) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                char c = 0;
                while (::read(client, &c, 1) == 1 && c != '\n') {}
                for (const auto& line : lines) (void)!::write(client, line.data(), line.size());
                if (keep_open) {
                    while (::read(client, &c, 1) > 0) {}
                }
                ::close(client);
            }
        });
    }
    ~FakeHolderSocket() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

HoldRequest request_in(const TempDir& dir) {
    HoldRequest request;
    request.session_id = "s-1";
    request.cli = "claude";
    request.program = kTool;
    request.cwd = dir.path().string();
    request.label = "a label";
    request.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}};
    request.started_by = "u1";
    request.origin = "agent";
    request.dir = dir / "sessions";
    request.holder_executable = TELVORO_TEST_AGENT_BINARY;
    return request;
}

std::string output_of(const HeldSession& session) {
    std::string text;
    for (const auto& chunk : session_output_since(session, 0)) text += chunk.data;
    return text;
}

// Ends a live session and waits for its holder to report the exit.
void end_and_wait(HeldSession& session) {
    end_held_session(session);
    EXPECT_TRUE(session.exit_watch.wait_for(5s)) << session.hid;
}

pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(HoldStart, HolderAnswersThatAreNotAStart) {
    ThreadSet threads;  // the mirrors and holders the test starts, stopped and joined at its end
    TempDir dir("telvoro-mirror");
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cat > /dev/null", "session-hold gave no answer"},
        {"cat > /dev/null; echo '{\"error\": \"x\"}'", "x"},
        {"cat > /dev/null; echo '{\"hid\": \"../../etc/passwd\"}'", "the holder wrote no metadata"},
        {"cat > /dev/null; echo '{\"hid\": \"" + kHid + "\"}'", "the holder wrote no metadata"},
        {"cat > /dev/null; exec sleep 30", "the holder did not start"},
    };
    for (const auto& c : cases) {
        HoldRequest request = request_in(dir);
        request.holder_executable = script(dir, "holder", c.body);
        // Only the holder that never answers waits out the limit.
        request.start_limit = c.error == "the holder did not start" ? 500ms : 30s;
        const auto started = start_held_session(request, threads);
        ASSERT_FALSE(started) << c.body;
        EXPECT_EQ(started.error().message, c.error) << c.body;
        EXPECT_EQ(started.error().sys_errno, 0);
    }
    HoldRequest missing = request_in(dir);
    missing.holder_executable = dir / "no-such-program";
    const auto refused = start_held_session(missing, threads);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("session-hold: ")) << refused.error().message;
}

// The caller's stop ends both waits of a start at once, with the product's
// limits in place (10 s for the holder's answer, 5 s for its answer to the
// mirror's attach): a holder program that never answers ends with its group,
// and a holder socket that never answers is let go.
TEST(HoldStart, TheCallersStopEndsTheWaitsForAHolderThatNeverAnswers) {
    ThreadSet threads;
    TempDir dir("telvoro-mirror");
    {
        SCOPED_TRACE("a holder program");
        const fs::path pid_file = dir / "holder.pid";
        HoldRequest request = request_in(dir);
        request.holder_executable =
            script(dir, "holder", "echo $$ > \"" + pid_file.string() + ".tmp\"; mv \"" + pid_file.string() +
                                      ".tmp\" \"" + pid_file.string() + "\"; cat > /dev/null; exec sleep 600");
        ASSERT_EQ(request.start_limit, 10s);
        std::stop_source stop;
        request.stop = stop.get_token();
        std::jthread stopper([&stop, &pid_file] {
            wait_until([&] { return fs::exists(pid_file); });
            stop.request_stop();
        });
        const auto began = std::chrono::steady_clock::now();
        const auto started = start_held_session(request, threads);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
        ASSERT_FALSE(started);
        const pid_t holder = std::stoi(slurp(pid_file));
        EXPECT_TRUE(wait_until([holder] { return ::kill(holder, 0) != 0; })) << "the holder still runs";
    }
    {
        SCOPED_TRACE("a holder socket");
        Meta meta;
        meta.hid = kHid;
        meta.session_id = "s";
        FakeHolderSocket holder(dir / (kHid + ".sock"), {}, true);
        std::stop_source stop;
        std::jthread stopper([&stop] { stop.request_stop(); });
        const auto began = std::chrono::steady_clock::now();
        const auto mirrored = mirror_held_session(meta, dir.path(), threads, stop.get_token());
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
        ASSERT_FALSE(mirrored);
        EXPECT_EQ(mirrored.error().message, "the agent is stopping");
    }
}

TEST(HoldStart, TheSpecIsCompactSortedAndCarriesTheEnvironmentInOrder) {
    ThreadSet threads;  // the mirrors and holders the test starts, stopped and joined at its end
    TempDir dir("telvoro-mirror");
    HoldRequest request = request_in(dir);
    request.args = {"--a", "b"};
    request.env = {{"Z", "1"}, {"A", "2"}};
    request.holder_executable = script(dir, "holder", "cat > \"$(dirname \"$0\")/hold_request\"; env > \"$(dirname \"$0\")/env\"");
    ::setenv("NOTIFY_SOCKET", "/run/notify", 1);
    (void)start_held_session(request, threads);
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(slurp(dir / "hold_request"),
              R"({"args":["--a","b"],"bypass":false,"claudeSessionId":null,"cli":"claude","cols":80,"cwd":")" +
                  dir.path().string() + R"(","dir":")" + (dir / "sessions").string() +
                  R"(","env":[["Z","1"],["A","2"]],"label":"a label","origin":"agent","program":")" + kTool +
                  R"(","rows":24,"sessionId":"s-1","startedBy":"u1"})");
    EXPECT_EQ(slurp(dir / "env").find("NOTIFY_SOCKET"), std::string::npos);
}

TEST(Mirror, RefusalsAndTheEndsOfAStream) {
    ThreadSet threads;  // the mirrors and holders the test starts, stopped and joined at its end
    TempDir dir("telvoro-mirror");
    Meta meta;
    meta.hid = kHid;
    meta.session_id = "s";
    const fs::path sock = dir / (kHid + ".sock");
    {
        FakeHolderSocket holder(sock, {R"({"type":"error","code":"AGENT-BUSY","message":"full"})" "\n"});
        const auto refused = mirror_held_session(meta, dir.path(), threads);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "the holder refused the mirror");
    }
    fs::remove(sock);
    {
        FakeHolderSocket holder(sock, {});
        const auto closed = mirror_held_session(meta, dir.path(), threads);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().message, "the holder closed");
    }
    fs::remove(sock);
    {
        // History replayed past what the record has, a size, then an exit without a code.
        FakeHolderSocket holder(sock, {R"({"type":"attached","cols":70000,"rows":30})" "\n",
                                       R"({"type":"output","seq":1,"data":"a"})" "\n",
                                       R"({"type":"output","seq":1,"data":"a"})" "\n",
                                       R"({"type":"output","seq":2,"data":"b"})" "\n",
                                       R"({"type":"size","cols":100,"rows":-1})" "\n",
                                       R"({"type":"size","cols":120,"rows":40})" "\n", R"({"type":"exit"})" "\n"});
        const auto session = mirror_held_session(meta, dir.path(), threads);
        ASSERT_TRUE(session) << session.error().message;
        EXPECT_EQ((*session)->exit_watch.wait_for(3s), -1);
        EXPECT_EQ(output_of(**session), "ab");
        const StatusSnapshot status = snapshot_session_status(**session);
        EXPECT_EQ(status.state, SessionState::Exited);
        EXPECT_EQ(status.cols, 120);
        EXPECT_EQ(status.rows, 40);
        EXPECT_FALSE(session_is_lost(**session));
    }
    fs::remove(sock);
    {
        FakeHolderSocket holder(sock, {R"({"type":"attached"})" "\n"});
        const auto session = mirror_held_session(meta, dir.path(), threads);
        ASSERT_TRUE(session);
        EXPECT_EQ((*session)->exit_watch.wait_for(3s), -1);
        EXPECT_TRUE(session_is_lost(**session));
        EXPECT_EQ(snapshot_session_status(**session).cols, 80);
    }
}

// Output lines of the shape holders write are taken without a full parse,
// with the same outcome: escapes decoded, repeats ignored, and a line whose
// text is no JSON ends the mirror as a bad frame does.
TEST(Mirror, OutputLinesOfTheUsualShapeAreTakenAsParsed) {
    ThreadSet threads;
    TempDir dir("telvoro-mirror");
    Meta meta;
    meta.hid = kHid;
    meta.session_id = "s";
    const fs::path sock = dir / (kHid + ".sock");
    FakeHolderSocket holder(sock, {R"({"type":"attached"})" "\n",
                                   R"({"data":"\u001b[1m\"a\"\ud83d\ude00","seq":1,"type":"output"})" "\n",
                                   R"({"data":"not again","seq":1,"type":"output"})" "\n",
                                   R"({"data":"\u00e9","seq":2,"type":"output"})" "\n",
                                   "{\"data\":\"raw\tcontrol\",\"seq\":3,\"type\":\"output\"}\n",
                                   R"({"data":"after","seq":4,"type":"output"})" "\n"});
    const auto session = mirror_held_session(meta, dir.path(), threads);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ((*session)->exit_watch.wait_for(3s), -1);
    EXPECT_EQ(output_of(**session), "\x1b[1m\"a\"\xf0\x9f\x98\x80\xc3\xa9");
    EXPECT_EQ(session_output_seq(**session), 2u);
    EXPECT_TRUE(session_is_lost(**session));
}

TEST(Mirror, StoppingItsOwnerEndsTheMirrorAndLeavesTheSessionRunning) {
    TempDir dir("telvoro-mirror");
    Meta meta;
    meta.hid = kHid;
    meta.session_id = "s";
    FakeHolderSocket holder(dir / (kHid + ".sock"), {R"({"type":"attached"})" "\n"}, true);
    ThreadSet threads;
    const auto session = mirror_held_session(meta, dir.path(), threads);
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_EQ(threads.running(), 1u);
    threads.stop_and_join();  // returns once the mirror has ended: the holder never closes
    EXPECT_EQ(threads.running(), 0u);
    EXPECT_TRUE(session_is_running(**session));
    EXPECT_FALSE(session_is_lost(**session));
}

TEST(HoldStart, AStoppedHolderEndsItsToolAndLeaves) {
    TempDir dir("telvoro-mirror");
    const auto request = parse_hold_spec(hold_spec_text(request_in(dir)));
    ASSERT_TRUE(request) << request.error().message;
    std::stop_source stop;
    std::promise<std::string> answer;
    std::future<std::string> answered = answer.get_future();
    std::jthread holder([&] {
        const HolderSettings settings{.home = {}, .fallback_socket_dir = dir.path(), .stop = stop.get_token()};
        hold_session(*request, settings, [&](std::string_view line) { answer.set_value(std::string(line)); });
    });
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    const pid_t child = FrameJson::parse(answered.get(), nullptr, false).value("childPid", 0);
    ASSERT_GT(child, 1);
    stop.request_stop();
    holder.join();  // no client, no linger: it leaves once the tool is gone
    EXPECT_EQ(::kill(child, 0), -1) << "the tool was ended and reaped";
}

TEST(Mirror, ARealHolderIsStartedDrivenAndEnded) {
    ThreadSet threads;  // the mirrors and holders the test starts, stopped and joined at its end
    // As its own process and, without a holder program, on a thread of ours.
    for (const bool own_process : {true, false}) {
        TempDir dir("telvoro-mirror");
        HoldRequest request = request_in(dir);
        if (!own_process) request.holder_executable = std::nullopt;
        const auto started = start_held_session(request, threads);
        ASSERT_TRUE(started) << started.error().message;
        HeldSession& session = **started;
        EXPECT_TRUE(session_is_running(session));
        EXPECT_EQ(session.claude_session_id, std::nullopt);
        ASSERT_TRUE(wait_until([&] { return output_of(session).find("ready") != std::string::npos; }));
        send_session_input(session, "hello\n");
        EXPECT_TRUE(wait_until([&] { return output_of(session).find("echo: hello") != std::string::npos; }));
        send_session_interrupt(session);
        EXPECT_TRUE(wait_until([&] { return output_of(session).find("interrupted") != std::string::npos; }));
        end_and_wait(session);
        EXPECT_EQ(snapshot_session_status(session).state, SessionState::Killed);
    }
}

TEST(Reconcile, AfterARestartLiveHoldersAreAdoptedAndGoneOnesMarkedLost) {
    ThreadSet threads;  // the mirrors and holders the test starts, stopped and joined at its end
    TempDir dir("telvoro-mirror");
    const fs::path sessions = dir / "sessions";
    const auto started = start_held_session(request_in(dir), threads);
    ASSERT_TRUE(started) << started.error().message;
    const std::string live_hid = (*started)->hid;

    // A holder that is gone (its process and socket), one whose socket path
    // now holds a plain file, and one that runs but turns the mirror away.
    auto running_meta = [&](const std::string& hid, pid_t pid) {
        Meta meta;
        meta.hid = hid;
        meta.session_id = "s-" + hid.substr(hid.size() - 4);
        meta.state = "running";
        meta.holder_pid = static_cast<std::uint32_t>(pid);
        meta.started_at = 5;
        EXPECT_TRUE(write_meta(sessions, hid, meta));
    };
    const std::string gone = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string planted = "aaaaaaaa-0000-4000-8000-000000000002";
    const std::string busy = "aaaaaaaa-0000-4000-8000-000000000003";
    running_meta(gone, gone_pid());
    running_meta(planted, gone_pid());
    testing::put(sessions / (planted + ".sock"), "not a socket");
    running_meta(busy, ::getpid());
    FakeHolderSocket busy_holder(sessions / (busy + ".sock"),
                                 {R"({"type":"error","code":"AGENT-BUSY","message":"full"})" "\n"}, true);

    SessionRegistry restarted;
    auto hooks = std::make_shared<HooksContext>();
    EXPECT_EQ(reconcile_held_sessions(restarted, sessions, hooks), 1u);
    const auto live = lookup_held_session(restarted, live_hid);
    ASSERT_TRUE(live);
    EXPECT_TRUE(session_is_running(*live));
    ASSERT_TRUE(wait_until([&] { return output_of(*live).find("ready") != std::string::npos; }));

    for (const std::string& hid : {gone, planted}) {
        const auto lost = lookup_held_session(restarted, hid);
        ASSERT_TRUE(lost) << hid;
        EXPECT_TRUE(session_is_lost(*lost));
        EXPECT_EQ(snapshot_session_status(*lost).exit_code, -1);
        EXPECT_EQ(parse_meta(slurp(meta_path(sessions, hid)))->state, "lost");
    }
    EXPECT_EQ(slurp(sessions / (planted + ".sock")), "not a socket");
    // The busy holder still runs: neither marked nor cut off, and looked at again later.
    EXPECT_FALSE(lookup_held_session(restarted, busy));
    EXPECT_EQ(parse_meta(slurp(meta_path(sessions, busy)))->state, "running");
    struct stat info {};
    EXPECT_EQ(::lstat((sessions / (busy + ".sock")).c_str(), &info), 0);
    EXPECT_FALSE(hid_seen(restarted, busy));

    // A second pass adds nothing twice.
    EXPECT_EQ(reconcile_held_sessions(restarted, sessions, hooks), 0u);
    EXPECT_EQ(list_registered_sessions(restarted).size(), 3u);

    end_and_wait(*live);
    end_and_wait(**started);
}

}  // namespace mirror_test
}  // namespace telvoro
