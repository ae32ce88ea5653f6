// The holder end to end: `telvoro-agent session-hold` starts a stand-in tool,
// and the tests talk to the detached holder over its socket.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "base/clock.h"
#include "platform/process.h"
#include "sessions/frames.h"
#include "sessions/holder.h"
#include "sessions/records.h"

namespace telvoro {
namespace holder_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;
using testing::wait_until;

const std::string kTool = std::string(TELVORO_TEST_FAKE_PROGRAMS_DIR) + "/fake_tool";

struct Started {
    int exit_code = -1;
    FrameJson answer;
};

// One client of the holder with a reading limit, so no test waits for ever.
struct Client {
    // `quiet`: a holder that has already gone is no failure.
    explicit Client(const std::string& sock, bool quiet = false, std::chrono::milliseconds limit = 30s)
        : quiet_(quiet) {
        auto c = connect_session_socket(sock);
        EXPECT_TRUE(c || quiet) << (c ? "" : c.error().message);
        if (c) connection = std::move(*c);
        (void)set_read_limit(connection.fd.get(), limit);
    }
    void send(const FrameJson& frame) { EXPECT_TRUE(write_session_frame(connection, frame) || quiet_); }
    // The next frame; null when the holder closed or the reading failed.
    FrameJson next() {
        auto frame = read_session_frame(connection);
        return frame && *frame ? **frame : FrameJson();
    }
    // Frames until one satisfies `done`; collects the output text on the way.
    FrameJson until(const std::function<bool(const FrameJson&)>& done) {
        for (;;) {
            FrameJson frame = next();
            if (frame.is_null() || done(frame)) return frame;
            if (frame.value("type", "") == "output") output += frame.value("data", "");
        }
    }
    FrameJson until_output(const std::string& text) {
        return until([&](const FrameJson& f) {
            if (f.value("type", "") == "output") output += f.value("data", "");
            return output.find(text) != std::string::npos;
        });
    }
    FrameJson until_type(const std::string& type) {
        return until([&](const FrameJson& f) { return f.value("type", "") == type; });
    }
    SessionConnection connection;
    std::string output;
    bool quiet_ = false;
};

class HeldSession : public ::testing::Test {
protected:
    ~HeldSession() override {
        // Nothing may outlive the test: end the tool, then leave as the last
        // console, which lets an ended session's holder go at once.
        if (holder_pid_ <= 1 || ::kill(holder_pid_, 0) != 0) return;
        if (auto c = connect_session_socket(sock_)) (void)write_session_frame(*c, FrameJson{{"type", "end"}});
        if (::kill(holder_pid_, 0) != 0) return;
        wait_until([&] { return meta() && meta()->state == "exited"; });
        {
            Client last(sock_, true);
            last.send(FrameJson{{"type", "attach"}, {"role", "console"}});
            last.until_type("exit");
            last.send(FrameJson{{"type", "detach"}});
        }
        if (!wait_until([&] { return ::kill(holder_pid_, 0) != 0; })) {
            ADD_FAILURE() << "the holder did not end";
            ::kill(holder_pid_, SIGKILL);
            if (child_pid_ > 1) ::kill(-child_pid_, SIGKILL);
        }
    }

    Started start_raw(const std::string& input) {
        SpawnOptions options;
        options.program = TELVORO_TEST_AGENT_BINARY;
        options.args = {"session-hold"};
        // A hold_request without "dir" uses the home folder's sessions folder.
        options.set_env["HOME"] = dir_.path().string();
        options.set_env["TELVORO_SESSIONS_DIR"] = std::nullopt;
        auto run = run_piped(options, input, 30s);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        if (!run) return {};
        Started started{run->status.code.value_or(-1), FrameJson::parse(run->out, nullptr, false)};
        EXPECT_TRUE(run->out.ends_with("\n")) << run->out;
        return started;
    }

    // Starts the stand-in tool with `args`; the answer must be a success.
    FrameJson start(const std::vector<std::string>& args, FrameJson extra = FrameJson::object()) {
        FrameJson hold_request = {{"program", kTool}, {"args", args}, {"cwd", dir_.path().string()},
                          {"dir", (dir_ / "sessions").string()}};
        hold_request.update(extra);
        Started started = start_raw(hold_request.dump());
        EXPECT_EQ(started.exit_code, 0) << started.answer;
        hid_ = started.answer.value("hid", "");
        sock_ = started.answer.value("sock", "");
        holder_pid_ = started.answer.value("holderPid", 0);
        child_pid_ = started.answer.value("childPid", 0);
        return started.answer;
    }

    fs::path sessions() const { return dir_ / "sessions"; }
    std::optional<Meta> meta() const {
        auto text = read_session_file(meta_path(sessions(), hid_));
        if (!text) return std::nullopt;
        auto parsed = parse_meta(*text);
        return parsed ? std::optional<Meta>(*parsed) : std::nullopt;
    }
    bool holder_gone() const {
        if (holder_pid_ <= 1) return false;
        return wait_until([&] { return ::kill(holder_pid_, 0) != 0; });
    }

    TempDir dir_{"telvoro-held"};
    std::string hid_;
    std::string sock_;
    pid_t holder_pid_ = -1;
    pid_t child_pid_ = -1;
};

// Whether the process has a handler for the signal (its SigCgt mask).
bool catches_signal(pid_t pid, int signal) {
    const std::string status = slurp(fmt::format("/proc/{}/status", pid));
    const auto at = status.find("SigCgt:\t");
    if (at == std::string::npos) return false;
    const std::uint64_t mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    return (mask >> (signal - 1) & 1U) != 0;
}

FrameJson attach(std::string_view role, int cols = 0, int rows = 0) {
    FrameJson frame = {{"type", "attach"}, {"role", role}};
    if (cols != 0) frame["cols"] = cols;
    if (rows != 0) frame["rows"] = rows;
    return frame;
}

TEST_F(HeldSession, StartRefusals) {
    struct Case {
        std::string input;
        int exit_code;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"{}", 1, "program and cwd must be absolute paths"},
        {fmt::format(R"({{"program":"fake_tool","cwd":"/","dir":"{}"}})", sessions().string()), 1,
         "program and cwd must be absolute paths"},
        {fmt::format(R"({{"program":"/nonexistent/tool","cwd":"/","cli":"codex","dir":"{}"}})", sessions().string()), 1,
         "codex could not be started: No such file or directory"},
        {"not json", 64, "bad spec: "},
        {"", 64, "bad spec: "},
        {R"({"cwd":"/","cwd":"/"})", 64, "bad spec: duplicate key"},
    };
    for (const Case& c : cases) {
        const Started started = start_raw(c.input);
        EXPECT_EQ(started.exit_code, c.exit_code) << c.input;
        EXPECT_TRUE(started.answer.value("error", "").starts_with(c.error_start)) << c.input << " -> " << started.answer;
    }
    // Nothing is left behind: no socket, no record, no log.
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(sessions(), ec)) << ec.message();
}

TEST_F(HeldSession, ServesClientsThroughTheToolsLife) {
    const FrameJson answer = start({"--report", "--env", "TELVORO_SESSION"},
                                   {{"env", FrameJson::array({FrameJson::array({"TELVORO_SESSION", "x"}), FrameJson::array({"LANG", "C.UTF-8"})})},
                                    {"sessionId", "s-1"}});
    EXPECT_EQ(answer["sessionId"], "s-1");
    EXPECT_EQ(sock_, (sessions() / (hid_ + ".sock")).string());
    // The starter has ended; the holder lives on, detached.
    ASSERT_EQ(::kill(holder_pid_, 0), 0);
    EXPECT_EQ(::getsid(holder_pid_), holder_pid_);
    const auto started_meta = meta();
    ASSERT_TRUE(started_meta);
    EXPECT_EQ(started_meta->state, "running");
    EXPECT_EQ(started_meta->origin, "console");
    EXPECT_EQ(started_meta->cli, "claude");
    EXPECT_EQ(started_meta->sock, "");
    EXPECT_EQ(fs::status(sock_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    Client console(sock_);
    console.send(attach("console", 100, 30));
    const FrameJson attached = console.next();
    EXPECT_EQ(attached["type"], "attached");
    EXPECT_EQ(attached["role"], "console");
    EXPECT_EQ(attached["clients"], 1);
    EXPECT_EQ(attached["cols"], 100);
    EXPECT_EQ(attached["hid"], hid_);
    // The tool may start at 80x24 or already at the console's size.
    console.until_output("ready ");
    // The tool sees one TELVORO_SESSION, the hid, and inherits no signal
    // settings and no descriptors from the holder.
    EXPECT_NE(console.output.find(fmt::format("env TELVORO_SESSION={}\r\n", hid_)), std::string::npos) << console.output;
    EXPECT_EQ(console.output.find("TELVORO_SESSION=x"), std::string::npos);
    EXPECT_NE(console.output.find("report sigblk=0000000000000000 sigign=0000000000000000 fds=\r\n"), std::string::npos)
        << console.output;

    Client watcher(sock_);
    watcher.send(FrameJson{{"type", "attach"}, {"role", "watch"}, {"cols", 50}, {"rows", 10}});
    const FrameJson watched = watcher.next();
    EXPECT_EQ(watched["role"], "watch");
    EXPECT_EQ(watched["clients"], 1);
    EXPECT_EQ(watched["cols"], 100);

    console.send({{"type", "input"}, {"data", "hello\r"}});
    console.until_output("echo: hello");
    watcher.until_output("echo: hello");

    Client app(sock_);
    app.send(attach("", 120, 40));
    EXPECT_EQ(app.next()["role"], "app");
    const FrameJson size = watcher.until_type("size");
    EXPECT_EQ(size, (FrameJson{{"type", "size"}, {"cols", 120}, {"rows", 40}}));
    console.until_output("size 120x40");

    app.send({{"type", "signal"}, {"signal", "SIGTERM"}});
    EXPECT_EQ(app.until_type("error")["message"], "only SIGINT can be sent to a session");
    app.send({{"type", "info"}});
    EXPECT_EQ(app.until_type("error")["message"], "unknown frame \"info\"");
    app.send({{"type", "signal"}, {"signal", "SIGINT"}});
    console.until_output("interrupted");

    const auto info = query_holder_info(sock_);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["clients"], 2);
    EXPECT_EQ((*info)["state"], "running");
    EXPECT_GT((*info)["seq"].get<int>(), 0);
    EXPECT_FALSE(info->contains("sock"));

    app.send({{"type", "end"}});
    for (Client* c : {&console, &watcher, &app}) EXPECT_EQ(c->until_type("exit")["code"], 128 + SIGHUP);
    EXPECT_TRUE(wait_until([&] { return meta() && meta()->state == "exited"; }));
    EXPECT_EQ(meta()->exit_code, 128 + SIGHUP);
    // Console and app keep the ended session until they leave; the watcher
    // does not. The holder looks at its leave rule before every turn, so one
    // that answers after the exit has chosen to stay.
    const auto after_exit = query_holder_info(sock_);
    ASSERT_TRUE(after_exit);
    EXPECT_EQ((*after_exit)["state"], "exited");
    EXPECT_EQ((*after_exit)["clients"], 2);
    console.send({{"type", "detach"}});
    EXPECT_TRUE(console.next().is_null());
    app.connection.fd.reset();
    EXPECT_TRUE(holder_gone());
    EXPECT_TRUE(watcher.next().is_null());
    EXPECT_FALSE(fs::exists(sock_));
    const std::string log = slurp(sessions() / (hid_ + ".log"));
    for (const char* line : {" holding claude (console) in ", " client 1 attached (console)\n", " end requested\n",
                             " the CLI exited (129)\n", " client 1 detached\n", " holder ended\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    }
}

TEST_F(HeldSession, KillsAToolThatIgnoresTheHangUp) {
    start({"--ignore-hup"});
    {
        Client watcher(sock_);  // the tool ignores hang-ups once it is ready
        watcher.send(attach("watch"));
        watcher.until_output("ready");
    }
    const auto asked = std::chrono::steady_clock::now();
    {
        Client ender(sock_);
        ender.send({{"type", "end"}});
        EXPECT_TRUE(ender.next().is_null());  // closed without an answer
    }
    EXPECT_TRUE(wait_until([&] { return meta() && meta()->state == "exited"; }));
    // The kill comes 3 s after the holder heard the request, so never sooner
    // after it was sent.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(meta()->exit_code, 128 + SIGKILL);
}

TEST_F(HeldSession, AToolThatEndsByItselfIsReplayedToALateClient) {
    start({"--exit", "7"}, {{"cols", 0}, {"rows", 0}, {"cli", "codex"}, {"origin", "app"}});
    EXPECT_TRUE(wait_until([&] { return meta() && meta()->state == "exited"; }));
    EXPECT_EQ(meta()->exit_code, 7);
    EXPECT_EQ(meta()->cli, "codex");
    EXPECT_EQ(meta()->cols, 80);
    EXPECT_EQ(meta()->rows, 24);

    Client late(sock_);
    late.send(attach("console"));
    const FrameJson attached = late.next();
    EXPECT_EQ(attached["state"], "exited");
    EXPECT_EQ(late.until_type("exit")["code"], 7);
    EXPECT_NE(late.output.find("ready"), std::string::npos);
    late.send({{"type", "detach"}});
    EXPECT_TRUE(holder_gone()) << "an ended session ends with its last client";
    EXPECT_FALSE(fs::exists(sock_));
}

TEST_F(HeldSession, AnEndedSessionNobodyAttachedToGoesAfterFiveSeconds) {
    // The tool ends after this, so the holder may go no sooner than 5 s later.
    const auto started = std::chrono::steady_clock::now();
    start({"--exit", "0"});
    EXPECT_TRUE(wait_until([&] { return meta() && meta()->state == "exited"; }));
    EXPECT_TRUE(holder_gone());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s) << "it waits for a client first";
    EXPECT_FALSE(fs::exists(sock_));
    EXPECT_EQ(meta()->state, "exited");
}

TEST_F(HeldSession, ANewTerminalGetsARedrawNudge) {
    start({});
    Client watcher(sock_);
    watcher.send(attach("watch"));
    watcher.until_output("ready 80x24");
    // The tool takes size changes once its handler is in place, after "ready".
    ASSERT_TRUE(wait_until([&] { return catches_signal(child_pid_, SIGWINCH); }));
    {
        Client probe(sock_);  // another watcher: no nudge for it
        probe.send(attach("watch"));
        probe.until_output("ready");
    }
    Client console(sock_);
    console.send(attach("console", 80, 24));  // the size the terminal has
    watcher.until_output("size 80x");
    EXPECT_EQ(watcher.output.find("size"), watcher.output.rfind("size")) << watcher.output;
    const auto first_size = watcher.output.find("size");
    ASSERT_NE(first_size, std::string::npos) << watcher.output;
    EXPECT_GT(first_size, watcher.output.find("ready")) << watcher.output;
    EXPECT_EQ(meta()->rows, 24) << "the nudge leaves the recorded size alone";
}

TEST_F(HeldSession, ReplayFromASequenceNumber) {
    start({"--bulk", "10000000"});
    EXPECT_TRUE(wait_until([&] { return meta() && meta()->state == "exited"; }));
    Client all(sock_);  // a console keeps the ended session while the others come
    all.send(attach("console"));
    const FrameJson attached = all.next();
    EXPECT_EQ(attached["truncated"], true);
    const std::uint64_t seq = attached["seq"];
    const FrameJson first = all.next();
    EXPECT_GT(first["seq"].get<std::uint64_t>(), 1U);
    EXPECT_EQ(all.until_type("exit")["code"], 0);
    EXPECT_LE(all.output.size() + first["data"].get<std::string>().size(), 8'388'608U + 16384U);

    for (const FrameJson& request : {FrameJson{{"type", "attach"}, {"role", "watch"}, {"since", std::to_string(seq)}},
                                     FrameJson{{"type", "attach"}, {"role", "watch"}, {"noReplay", true}}}) {
        Client none(sock_);
        none.send(request);
        const FrameJson answer = none.next();
        EXPECT_FALSE(answer.contains("truncated")) << request;
        EXPECT_EQ(none.next()["type"], "exit") << "no replay for " << request;
    }
}

TEST_F(HeldSession, FirstFramesAndTheClientLimit) {
    start({});
    struct Case {
        std::string line;
        FrameJson answer;
    };
    const std::vector<Case> cases = {
        {"{\"role\":\"console\"}\n", error_frame("AGENT-BAD-REQUEST", "attach first")},
        {"{\"type\":\"input\",\"data\":\"x\"}\n", error_frame("AGENT-BAD-REQUEST", "attach first")},
        {"{\"type\":\"attach\",\"role\":\"admin\"}\n", error_frame("AGENT-BAD-REQUEST", "unknown role")},
        {"[1]\n", error_frame("AGENT-BAD-REQUEST", "frames are JSON objects")},
    };
    for (const Case& c : cases) {
        Client client(sock_);
        EXPECT_TRUE(send_line(client.connection.fd.get(), c.line));
        EXPECT_EQ(client.next(), c.answer) << c.line;
        EXPECT_TRUE(client.next().is_null()) << "closed after " << c.line;
    }
    std::vector<std::unique_ptr<Client>> watchers;
    for (int i = 0; i < 16; ++i) {
        watchers.push_back(std::make_unique<Client>(sock_));
        FrameJson request = attach("watch");
        if (i == 0) request["role"] = 5;  // not a text: taken as "app"
        watchers.back()->send(request);
        EXPECT_EQ(watchers.back()->next()["type"], "attached");
    }
    Client extra(sock_);
    extra.send(attach("console"));
    EXPECT_EQ(extra.next(), error_frame("AGENT-TOO-MANY", "too many clients on this session"));
    EXPECT_TRUE(extra.next().is_null());
    watchers[3]->send({{"type", "attach"}});
    EXPECT_EQ(watchers[3]->until_type("error")["message"], "already attached");
    watchers[3]->send({{"role", "x"}});
    EXPECT_EQ(watchers[3]->until_type("error")["message"], "unknown frame \"\"");
}

TEST_F(HeldSession, RequestsSentTogetherWithTheAttachAreServedAfterIt) {
    start({});
    Client watcher(sock_);  // once the tool is quiet, nothing else wakes the holder
    watcher.send(attach("watch"));
    watcher.until_output("ready");
    Client typist(sock_);  // a watcher too: its attach nudges no redraw
    ASSERT_TRUE(send_line(typist.connection.fd.get(),
                          frame_line(attach("watch")) + frame_line({{"type", "input"}, {"data", "early\r"}})));
    EXPECT_EQ(typist.next()["type"], "attached");
    typist.until_output("echo: early");
}

// The holder serves every client from one thread: a client that stops
// reading, or a tool that stops taking input, must hold up nobody else.
TEST_F(HeldSession, NoClientAndNoToolHoldsUpTheOthers) {
    start({});
    Client stuck(sock_, true);
    stuck.send(attach("console"));  // it never reads again
    Client console(sock_);
    console.send(attach("console"));
    console.until_output("ready");
    // Far more output than a socket buffers reaches the stuck client.
    const std::string line(1000, 'y');
    for (int i = 0; i < 400; ++i) console.send({{"type", "input"}, {"data", line + "\r"}});
    console.send({{"type", "input"}, {"data", "hello\r"}});
    console.until_output("echo: hello");
    EXPECT_TRUE(query_holder_info(sock_));
}

TEST_F(HeldSession, AToolThatTakesNoInputHoldsUpNoOtherConnection) {
    start({}, {{"program", "/bin/sleep"}, {"args", {"60"}}});
    Client flood(sock_, true);
    flood.send(attach("console"));
    EXPECT_EQ(flood.next()["type"], "attached");
    // Far more input than the terminal takes: the sender is held back...
    std::thread sender([&] {
        const FrameJson input = {{"type", "input"}, {"data", std::string(65536, 'z')}};
        for (int i = 0; i < 64; ++i) {
            if (!write_session_frame(flood.connection, input)) break;
        }
    });
    // ...while the holder goes on answering everyone else.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(query_holder_info(sock_));
    ::shutdown(flood.connection.fd.get(), SHUT_RDWR);
    sender.join();
}

// Another user's process that reaches the socket is closed without a word.
TEST_F(HeldSession, AdmitsOnlyItsOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    start({});
    ::chmod(dir_.path().c_str(), 0711);
    ::chmod(sessions().c_str(), 0711);
    ::chmod(sock_.c_str(), 0666);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::signal(SIGPIPE, SIG_IGN);  // the holder may close before the frame is written
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, sock_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        const char frame[] = "{\"type\":\"info\"}\n";
        (void)!::write(fd, frame, sizeof frame - 1);
        char byte;
        ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 4);  // closed (or reset), never answered
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(query_holder_info(sock_)) << "its own user is still served";
}

// A holder on a thread of the test, on a clock that moves only when the test
// moves it: none of the holder's timers fires unless the test says so, so
// whatever a client gets came without one.
class HolderOnATestClock : public ::testing::Test {
protected:
    ~HolderOnATestClock() override {
        stop_.request_stop();
        clock_->advance(std::chrono::hours(1));  // past every grace period of the leaving holder
    }

    void start(const std::string& program, const std::vector<std::string>& args) {
        HoldSpec hold;
        hold.program = program;
        hold.args = args;
        hold.cwd = dir_.path().string();
        hold.env = std::vector<EnvPair>{{"PATH", "/usr/bin:/bin"}};
        hold.dir = (dir_ / "sessions").string();
        holder_ = std::jthread([this, hold] {
            const HolderSettings settings{
                .home = {}, .fallback_socket_dir = dir_.path(), .stop = stop_.get_token(), .clock = clock_};
            hold_session(hold, settings, [this](std::string_view line) { answer_.set_value(std::string(line)); });
        });
        auto answered = answer_.get_future();
        ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
        const FrameJson answer = FrameJson::parse(answered.get(), nullptr, false);
        sock_ = answer.value("sock", "");
        child_pid_ = answer.value("childPid", 0);
        ASSERT_FALSE(sock_.empty()) << answer;
    }

    TempDir dir_{"telvoro-held"};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::stop_source stop_;
    std::promise<std::string> answer_;
    std::string sock_;
    pid_t child_pid_ = -1;
    std::jthread holder_;  // last: joined before the rest goes
};

// Far longer than the holder needs, and still a failure rather than a hang
// when something waits for a timer that never fires.
constexpr auto kNoTimerLimit = 10s;

TEST_F(HolderOnATestClock, AConsoleIsReadAndNudgedFromItsAttachOn) {
    start(kTool, {});
    Client watcher(sock_, false, kNoTimerLimit);
    watcher.send(attach("watch"));
    watcher.until_output("ready 80x24");
    ASSERT_TRUE(wait_until([&] { return catches_signal(child_pid_, SIGWINCH); }));
    // As `telvoro-agent attach` does: no replay, the terminal's own size (so a
    // nudge and no resize), then a key typed at once.
    Client console(sock_, false, kNoTimerLimit);
    FrameJson request = attach("console", 80, 24);
    request["noReplay"] = true;
    console.send(request);
    EXPECT_EQ(console.next()["type"], "attached");
    console.send({{"type", "input"}, {"data", "k"}});
    // The terminal's echo of the key, and the tool's answer to the nudge that
    // shrank the terminal: both without a timer, in either order.
    std::string seen;
    while (seen.find('k') == std::string::npos || seen.find("size 80x23") == std::string::npos) {
        const FrameJson frame = console.next();
        ASSERT_FALSE(frame.is_null()) << "so far: " << seen;
        seen += frame.value("data", "");
    }
    clock_->advance(40ms);
    EXPECT_EQ(console.until_output("size 80x24")["type"], "output") << "and gives the row back 40 ms later";
}

// A tool that prints nothing on a size change: only the holder tells the
// watcher, which came first and so is served before the client that resized.
TEST_F(HolderOnATestClock, ASizeChangeReachesTheWatchersServedBeforeIt) {
    start("/bin/sh", {"-c", "echo ready; exec cat"});
    Client watcher(sock_, false, kNoTimerLimit);
    watcher.send(attach("watch"));
    ASSERT_FALSE(watcher.until_output("ready").is_null());  // the tool is quiet from now on
    Client app(sock_, false, kNoTimerLimit);
    app.send(attach("app", 100, 30));
    EXPECT_EQ(app.next()["cols"], 100);
    EXPECT_EQ(watcher.until_type("size"), (FrameJson{{"type", "size"}, {"cols", 100}, {"rows", 30}}));
}

// A console's keystrokes come in one form, other clients' frames in any: the
// terminal gets the same bytes, in order, whichever way a frame is read.
TEST_F(HolderOnATestClock, InputFramesOfEveryFormReachTheTerminalInOrder) {
    start("/bin/sh", {"-c", "echo ready; exec cat"});
    Client typist(sock_, false, kNoTimerLimit);
    typist.send(attach("app"));
    ASSERT_FALSE(typist.until_output("ready").is_null());
    ASSERT_TRUE(send_line(typist.connection.fd.get(), std::string(R"({"data":"","type":"input"})"
                                                                  "\n"
                                                                  R"({"data":"one ","type":"input"})"
                                                                  "\n"
                                                                  R"({"type":"input","data":"two "})"
                                                                  "\n"
                                                                  R"({"data":"th\"ree\\ ","type":"input"})"
                                                                  "\n"
                                                                  R"({"data":"fïve","type":"input"})"
                                                                  "\n")));
    EXPECT_FALSE(typist.until_output("one two th\"ree\\ fïve").is_null()) << typist.output;
}

}  // namespace holder_test
}  // namespace telvoro
