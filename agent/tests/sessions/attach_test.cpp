// The attach's frame helpers: what the apps get of holder lines and how the
// server's own frames are written.

#include "sessions/attach.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

TEST(Attach, ShortLinesNamingTheSizeTypeAreDropped) {
    const std::string size_line = R"({"cols":80,"rows":24,"type":"size"})";
    // Any short line carrying the marker, not only the size frame itself.
    const std::string quoted = R"({"data":"x","note":{"type":"size"},"seq":4,"type":"output"})";
    std::string long_output = R"({"data":"\"type\":\"size\")" + std::string(100, 'x') + R"(","seq":5,"type":"output"})";
    EXPECT_TRUE(is_dropped_holder_line(size_line));
    EXPECT_TRUE(is_dropped_holder_line(quoted));
    EXPECT_GT(long_output.size(), 119u);
    EXPECT_FALSE(is_dropped_holder_line(long_output));
    EXPECT_FALSE(is_dropped_holder_line(R"({"data":"size","seq":1,"type":"output"})"));
    EXPECT_FALSE(is_dropped_holder_line(R"({"type": "size"})"));  // not the compact form holders write
}

TEST(Attach, FramesAreCompactObjectsWithSortedKeys) {
    EXPECT_EQ(output_frame_text({"hi\n", 7}), R"({"data":"hi\n","seq":7,"type":"output"})");
    EXPECT_EQ(exit_frame_text(-1), R"({"code":-1,"type":"exit"})");
    EXPECT_TRUE(parse_frame_object(R"({"type":"attach"})"));
    for (const char* text : {"[1]", "\"attach\"", "3", "{", ""}) EXPECT_FALSE(parse_frame_object(text)) << text;
}

// ------------------------------------------------------------ a whole attachment

}  // namespace
}  // namespace telvoro

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/process_context.h"
#include "base/files.h"
#include "host/host_context.h"
#include "sessions/context.h"
#include "sessions/attach_link.h"
#include "sessions/frames.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "sessions/attach_holder.h"
#include "sessions/attach_impl.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;
using attach_holder::HolderStandIn;

// The host thread: runs posted tasks in order.
class TaskThread {
public:
    TaskThread() : thread_([this](std::stop_token stop) { run(stop); }) {}
    ~TaskThread() {
        thread_.request_stop();
        changed_.notify_all();
    }
    bool post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_all();
        return true;
    }

private:
    void run(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            changed_.wait_for(lock, 20ms, [&] { return !tasks_.empty(); });
            while (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::jthread thread_;
};

// A WebSocket whose client is the test; completions run on the task thread.
// Like a socket still closing, it keeps a waiting reader after `close`. A
// client that does not read is one whose writes never complete.
class FakeSocket final : public AttachSocket {
public:
    // `send_cost`: the processor time sending each text is said to take.
    explicit FakeSocket(TaskThread& host, bool reads = true, std::chrono::nanoseconds send_cost = {})
        : host_(host), reads_(reads), send_cost_(send_cost) {}

    void read_message(std::function<void(Result<WsMessage>)> done) override {
        std::lock_guard lock(mutex_);
        reader_ = std::move(done);
        deliver_locked();
    }
    void write_text(std::string text, std::function<void(bool)> done) override {
        std::function<void(std::chrono::nanoseconds)> meter;
        {
            std::lock_guard lock(mutex_);
            meter = meter_;
        }
        // Paid as it is taken, before the text counts as written.
        if (meter && send_cost_ > std::chrono::nanoseconds(0)) meter(send_cost_);
        {
            std::lock_guard lock(mutex_);
            ++texts_;
            if (!reads_) {
                held_bytes_ += text.size();
                held_.push_back(std::move(done));
                return;
            }
            // Past the first few, output is counted, not kept: a flooding tool would fill the test.
            const bool output = text.starts_with(R"({"data":)");
            if (output) output_bytes_ += text.size();
            if (!output || outputs_ < 16) written_.push_back(std::move(text));
            if (output) ++outputs_;
        }
        changed_.notify_all();
        if (done) host_.post([done] { done(true); });
    }
    void ping() override {
        {
            std::lock_guard lock(mutex_);
            ++pings_;
            if (answers_pings_) incoming_.push_back(WsMessage{{}, false, true});
            deliver_locked();
        }
        changed_.notify_all();
    }
    void meter_writing(std::function<void(std::chrono::nanoseconds)> spent) override {
        std::lock_guard lock(mutex_);
        meter_ = std::move(spent);
    }
    void close() override {
        std::vector<std::function<void(bool)>> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(held_);
        }
        changed_.notify_all();
        // What a closing socket does with what its peer never read.
        for (auto& done : dropped) {
            if (done) host_.post([done] { done(false); });
        }
    }

    void client_sends(std::string text) {
        std::lock_guard lock(mutex_);
        incoming_.push_back(WsMessage{std::move(text), false});
        deliver_locked();
    }
    void client_answers_pings() {
        std::lock_guard lock(mutex_);
        answers_pings_ = true;
    }
    // The next frame the server wrote (output frames aside), waiting at most 5 s.
    std::optional<Json> next_frame() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 5s, [&] { return read_ < written_.size(); })) return std::nullopt;
        return Json::parse(written_[read_++]);
    }
    // The next frame that is not output.
    std::optional<Json> next_other_frame() {
        auto frame = next_frame();
        while (frame && (*frame)["type"] == "output") frame = next_frame();
        return frame;
    }
    bool wait_closed() { return wait([&] { return closed_; }); }
    bool wait_pings(int count) { return wait([&] { return pings_ >= count; }); }
    bool wait_outputs(std::size_t count) { return wait([&] { return outputs_ >= count; }); }
    std::size_t output_bytes() {
        std::lock_guard lock(mutex_);
        return output_bytes_;
    }
    std::size_t frames_written() {
        std::lock_guard lock(mutex_);
        return written_.size();
    }
    // Every text written, output or not, read or not.
    std::size_t texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    int pings() {
        std::lock_guard lock(mutex_);
        return pings_;
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // What waits unsent for a client that does not read.
    std::size_t held_bytes() {
        std::lock_guard lock(mutex_);
        return held_bytes_;
    }

private:
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, done);
    }
    void deliver_locked() {
        if (!reader_ || incoming_.empty()) return;
        auto reader = std::move(reader_);
        reader_ = nullptr;
        WsMessage message = std::move(incoming_.front());
        incoming_.pop_front();
        host_.post([reader, message] { reader(message); });
    }

    TaskThread& host_;
    const bool reads_;
    const std::chrono::nanoseconds send_cost_;
    std::function<void(std::chrono::nanoseconds)> meter_;
    std::size_t texts_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(Result<WsMessage>)> reader_;
    std::deque<WsMessage> incoming_;
    std::vector<std::string> written_;
    std::size_t read_ = 0;
    std::size_t outputs_ = 0;
    std::size_t output_bytes_ = 0;
    std::vector<std::function<void(bool)>> held_;
    std::size_t held_bytes_ = 0;
    int pings_ = 0;
    bool answers_pings_ = false;
    bool closed_ = false;
};

// A client that never reads leaves its writes' completions with the socket;
// the link that handed them on still goes once its attachment lets go of it,
// as at a stop that never drains the socket.
TEST(SocketLinkTest, ASocketThatNeverSendsKeepsNoLinkAlive) {
    TaskThread host;
    auto socket = std::make_shared<FakeSocket>(host, false);
    auto link = std::make_shared<SocketLink>(
        socket, [&host](std::function<void()> task) { return host.post(std::move(task)); }, nullptr);
    ASSERT_TRUE(link->send(R"({"type":"exit"})"));
    ASSERT_TRUE(testing::wait_until([&] { return socket->held_bytes() > 0; }));
    const std::weak_ptr<SocketLink> weak = link;
    link.reset();
    EXPECT_TRUE(testing::wait_until([&] { return weak.expired(); }));
}

struct GateSwitch {
    std::mutex mutex;
    GateAnswer answer;
    int asked = 0;
    int times_asked() {
        std::lock_guard lock(mutex);
        return asked;
    }
    void set(GateAnswer next) {
        std::lock_guard lock(mutex);
        answer = std::move(next);
    }
};

GateAnswer gate_answer(bool allowed, std::optional<AgenticAccess> agentic) {
    GateAnswer answer;
    answer.allowed = allowed;
    answer.user_id = "owner-1";
    answer.agentic = agentic;
    answer.ttl = 0;
    answer.reason = "not_member";
    return answer;
}

// A thread's processor time as the test tells it: each reading moves the
// reading thread's on by a step, so each relay step (measured by two
// readings) costs one step, whatever the other threads do meanwhile.
struct FakeCpu {
    std::atomic<std::int64_t> step{0};
    std::atomic<std::int64_t> readings{0};
    // Relay steps measured so far.
    std::int64_t steps() const { return readings.load() / 2; }
    static CpuMeter meter(const std::shared_ptr<FakeCpu>& cpu) {
        return [cpu] {
            thread_local std::int64_t used = 0;
            ++cpu->readings;
            return std::chrono::nanoseconds(used += cpu->step);
        };
    }
};

std::size_t threads_running() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A context on a test clock, with the product's periods, whose gate asks
// `gate_` and whose registry holds one finished session, "finished-1", with
// one chunk of output and exit code 4.
class Attachments : public ::testing::Test {
protected:
    void SetUp() override {
        gate_->set(gate_answer(true, AgenticAccess::Full));
        GateSetup setup;
        setup.owner_id = "owner-1";
        setup.max_lifetime = 0s;
        setup.clock = clock_;
        setup.checker = [gate = gate_](std::string_view) -> Result<GateAnswer> {
            std::lock_guard lock(gate->mutex);
            ++gate->asked;
            return gate->answer;
        };
        ProcessContextOptions options;
        options.home = "/nowhere";
        options.sessions_dir = dir_.path() / "sessions";
        context_ = new_process_context(std::move(options), std::make_shared<DeviceGate>(std::move(setup)));
        context_.host->clock = clock_;
        auto session = register_held_session(
            context_.sessions->registry, new_held_session(meta("finished-1", 9), dir_.path(), SessionState::Exited));
        add_session_output(*session, {"kept", 1}, 0);
        mark_session_ended(*session, 4, false);
    }

    static Meta meta(std::string session_id, int number) {
        Meta meta;
        meta.hid = "00000000-0000-4000-8000-00000000000" + std::to_string(number);
        meta.session_id = std::move(session_id);
        meta.started_by = "owner-1";
        meta.cols = 100;
        meta.rows = 30;
        return meta;
    }

    void attach(const std::shared_ptr<FakeSocket>& socket) {
        AttachCall call{socket, std::string("owner-1"), CallerAccess::Owner, std::string("tvdt_x")};
        HostPoster poster{[this](std::function<void()> task) { return host_.post(std::move(task)); }, threads_};
        host_.post([this, call, poster] { attach_session(call, context_.host, context_.sessions, poster); });
    }

    // Attaches to the finished session and reads its replay.
    void attach_to_finished(const std::shared_ptr<FakeSocket>& socket) {
        attach(socket);
        socket->client_sends(R"({"type":"attach","sessionId":"finished-1"})");
        EXPECT_EQ(socket->next_frame(), (Json{{"type", "attached"}, {"sessionId", "finished-1"}, {"state", "exited"},
                                              {"cols", 100}, {"rows", 30}, {"seq", 1}}));
        EXPECT_EQ(socket->next_frame(), (Json{{"type", "output"}, {"seq", 1}, {"data", "kept"}}));
        EXPECT_EQ(socket->next_frame(), (Json{{"type", "exit"}, {"code", 4}}));
    }

    // A running session "running-1" whose holder prints without pause; the
    // socket attaches to it live.
    std::unique_ptr<HolderStandIn> attach_to_flood(const std::shared_ptr<FakeSocket>& socket) {
        Meta running = meta("running-1", 8);
        running.sock = (dir_.path() / "flood.sock").string();
        auto holder = std::make_unique<HolderStandIn>(running.sock, HolderStandIn::Prints::WithoutPause);
        register_held_session(context_.sessions->registry,
                              new_held_session(running, dir_.path(), SessionState::Running));
        attach(socket);
        socket->client_sends(R"({"type":"attach","sessionId":"running-1"})");
        return holder;
    }

    // A running session "busy-<n>" whose holder prints without pause, or as told.
    std::unique_ptr<HolderStandIn> busy_session(int n, HolderStandIn::Prints prints = HolderStandIn::Prints::WithoutPause) {
        Meta busy = meta("busy-" + std::to_string(n), 0);
        busy.hid = fmt::format("00000000-0000-4000-8001-{:012}", n);
        busy.sock = (dir_.path() / fmt::format("busy-{}.sock", n)).string();
        auto holder = std::make_unique<HolderStandIn>(busy.sock, prints);
        register_held_session(context_.sessions->registry, new_held_session(busy, dir_.path(), SessionState::Running));
        return holder;
    }

    // Attaches the socket to "busy-<n>" as a caller with `access`.
    void attach_to_busy(const std::shared_ptr<FakeSocket>& socket, int n, CallerAccess access) {
        const std::string account = access == CallerAccess::Owner ? "owner-1" : fmt::format("member-{}", n % 3);
        AttachCall call{socket, account, access, std::string("tvdt_x")};
        HostPoster poster{[this](std::function<void()> task) { return host_.post(std::move(task)); }, threads_};
        host_.post([this, call, poster] { attach_session(call, context_.host, context_.sessions, poster); });
        socket->client_sends(fmt::format(R"({{"type":"attach","sessionId":"busy-{}"}})", n));
    }

    // Attaches a new socket to `session_id` as `account` with `access`.
    std::shared_ptr<FakeSocket> attach_as(const std::string& session_id, CallerAccess access, std::string account) {
        auto socket = std::make_shared<FakeSocket>(host_);
        AttachCall call{socket, std::move(account), access, std::string("tvdt_x")};
        HostPoster poster{[this](std::function<void()> task) { return host_.post(std::move(task)); }, threads_};
        host_.post([this, call, poster] { attach_session(call, context_.host, context_.sessions, poster); });
        socket->client_sends(fmt::format(R"({{"type":"attach","sessionId":"{}"}})", session_id));
        return socket;
    }

    // A running session whose holder answers every attach and prints nothing.
    std::pair<std::unique_ptr<attach_holder::ClientsStandIn>, HeldSessionRef> quiet_session(const std::string& id) {
        Meta running = meta(id, 7);
        running.sock = (dir_.path() / (id + ".sock")).string();
        auto holder = std::make_unique<attach_holder::ClientsStandIn>(running.sock);
        return {std::move(holder), register_held_session(context_.sessions->registry,
                                                         new_held_session(running, dir_.path(), SessionState::Running))};
    }

    // Moves the test clock on by the product's period: every duty of an
    // attachment begun at the start falls due together.
    void next_period() { clock_->advance(30s); }

    testing::TempDir dir_{"telvoro-attach"};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<GateSwitch> gate_ = std::make_shared<GateSwitch>();
    ProcessContext context_;
    TaskThread host_;
    // Relaying costs nothing unless a test says otherwise.
    std::shared_ptr<FakeCpu> cpu_ = std::make_shared<FakeCpu>();
    // Declared after the host thread: joined before it goes.
    std::shared_ptr<AttachRunner> threads_ = std::make_shared<AttachRunner>(FakeCpu::meter(cpu_));
};

TEST_F(Attachments, AccessIsCheckedAgainWhileAttached) {
    testing::LogCapture log;
    auto socket = std::make_shared<FakeSocket>(host_);
    socket->client_answers_pings();
    attach_to_finished(socket);

    // Lowered to watch only: typing is refused from the next check on.
    gate_->set(gate_answer(true, AgenticAccess::ReadOnly));
    next_period();
    ASSERT_TRUE(testing::wait_until([&] { return log.has("access changed (Owner -> ReadOnly)"); })) << log.text();
    EXPECT_TRUE(log.has("agentic lumo: an attached caller's access changed (Owner -> ReadOnly)")) << log.text();
    socket->client_sends(R"({"type":"input","data":"x"})");
    EXPECT_EQ((*socket->next_frame())["code"], "AGENT-READ-ONLY");

    // Refused: told why, then closed.
    gate_->set(gate_answer(false, std::nullopt));
    next_period();
    const auto refused = socket->next_frame();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], "AGENT-UNAUTHORISED");
    EXPECT_TRUE(socket->wait_closed());
    EXPECT_TRUE(log.has("agentic lumo: an attached caller is no longer permitted (AGENT-UNAUTHORISED); closing"));
}

// With the product's periods (re-check and keep-alive each 30 s, silence
// 119 s): pinged at 30, 60 and 90 s, closed at 120 s; the re-checks that fall
// due with each ping must not put the ping off. Both paths, the live one
// while the tool prints without pause.
TEST_F(Attachments, ASilentCallerIsPingedEachPeriodAndClosedAfterTheSilence) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "record");
        testing::LogCapture log;
        auto socket = std::make_shared<FakeSocket>(host_);
        std::unique_ptr<HolderStandIn> holder;
        if (live) {
            holder = attach_to_flood(socket);
            ASSERT_TRUE(socket->wait_outputs(100));
        } else {
            attach_to_finished(socket);
        }
        for (int ping = 1; ping <= 3; ++ping) {
            next_period();
            ASSERT_TRUE(socket->wait_pings(ping)) << "no ping after " << 30 * ping << " s";
            EXPECT_FALSE(socket->closed());
        }
        next_period();
        EXPECT_TRUE(socket->wait_closed());
        EXPECT_EQ(socket->pings(), 3);
        EXPECT_TRUE(log.has("agentic lumo: an attached caller went silent; closing")) << log.text();
        EXPECT_TRUE(testing::wait_until([&] { return threads_->count() == 0; })) << "the thread was not reaped";
    }
}

TEST_F(Attachments, ACallerThatAnswersPingsStays) {
    testing::LogCapture log;
    auto socket = std::make_shared<FakeSocket>(host_);
    socket->client_answers_pings();
    attach_to_finished(socket);
    // Ten minutes, well past the silence limit, each ping answered.
    for (int ping = 1; ping <= 20; ++ping) {
        next_period();
        ASSERT_TRUE(socket->wait_pings(ping));
    }
    EXPECT_FALSE(socket->closed());
    EXPECT_FALSE(log.has("went silent")) << log.text();
}

// The tool never pauses, yet the re-check runs on time: a caller whose
// access is withdrawn stops watching within one period.
TEST_F(Attachments, AWithdrawnCallerStopsWatchingWhileOutputFlows) {
    testing::LogCapture log;
    auto socket = std::make_shared<FakeSocket>(host_);
    const auto holder = attach_to_flood(socket);
    ASSERT_TRUE(socket->wait_outputs(100));
    gate_->set(gate_answer(false, std::nullopt));
    next_period();
    const auto attached = socket->next_frame();
    ASSERT_TRUE(attached);
    EXPECT_EQ((*attached)["type"], "attached");
    const auto refused = socket->next_other_frame();
    ASSERT_TRUE(refused) << log.text();
    EXPECT_EQ((*refused)["code"], "AGENT-UNAUTHORISED");
    EXPECT_TRUE(socket->wait_closed());
}

// A caller that never reads holds at most the cap (and one line) of output:
// the holder is left to keep the rest, and the caller is let go once it has
// been over the cap for the product's 30 s.
TEST_F(Attachments, ACallerThatDoesNotReadHoldsNoMoreThanTheCap) {
    testing::LogCapture log;
    auto socket = std::make_shared<FakeSocket>(host_, /*reads=*/false);
    const auto holder = attach_to_flood(socket);
    ASSERT_TRUE(testing::wait_until([&] { return socket->held_bytes() > kAttachOutputCap && holder->held_back(); }))
        << socket->held_bytes() << " bytes held";

    // Duties still run while it is over: the re-check and the ping.
    const int asked = gate_->times_asked();
    next_period();
    EXPECT_TRUE(testing::wait_until([&] { return gate_->times_asked() > asked; }));
    EXPECT_TRUE(socket->wait_pings(1));
    EXPECT_TRUE(socket->wait_closed());
    EXPECT_TRUE(log.has("agentic lumo: an attached caller stopped reading; closing")) << log.text();
    EXPECT_LE(socket->held_bytes(), kAttachOutputCap + kMaxFrameLineBytes);
}

TEST_F(Attachments, AnAttachmentThatEndsLetsGoOfEverything) {
    // Warm up what the first attachment creates once (the read log and the like).
    {
        auto socket = std::make_shared<FakeSocket>(host_);
        attach(socket);
        socket->client_sends(R"({"type":"attach","sessionId":"no-such-session"})");
        ASSERT_TRUE(socket->wait_closed());
        ASSERT_TRUE(testing::wait_until([&] { return threads_->count() == 0; }));
    }
    const std::size_t before = open_descriptors();
    // Both ways an attachment ends at once: an unknown session, and a first frame that is not an attach.
    for (const char* first : {R"({"type":"attach","sessionId":"no-such-session"})", R"({"type":"input"})"}) {
        SCOPED_TRACE(first);
        for (int n = 0; n < 5; ++n) {
            // The socket keeps its waiting reader, as one still closing does.
            auto socket = std::make_shared<FakeSocket>(host_);
            attach(socket);
            socket->client_sends(first);
            ASSERT_TRUE(socket->next_frame());
            ASSERT_TRUE(socket->wait_closed());
        }
    }
    EXPECT_TRUE(testing::wait_until([&] { return threads_->count() == 0; })) << "threads not reaped";
    EXPECT_TRUE(testing::wait_until([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " descriptors open, " << before << " before";
}

TEST_F(Attachments, AFirstFrameThatNeverComesClosesAfterAMinute) {
    auto socket = std::make_shared<FakeSocket>(host_);
    attach(socket);
    ASSERT_TRUE(testing::wait_until([&] { return clock_->wakes_pending() == 1; }));
    clock_->advance(59s);
    EXPECT_FALSE(socket->closed());
    clock_->advance(1s);
    EXPECT_TRUE(socket->wait_closed());
    EXPECT_EQ(socket->frames_written(), 0u);
}

// Members' attachments to a running session hold at most their share of its
// holder's places, however many attach: those beyond it are served from the
// agent's record, and the owner's attach still reaches the holder. A member
// who leaves gives its place to the next.
TEST_F(Attachments, MembersHoldAShareOfTheHolderAndTheOwnerAlwaysReachesIt) {
    auto [holder, session] = quiet_session("shared-1");
    add_session_output(*session, {"mirrored", 1}, 0);
    const auto attach_as = [&](CallerAccess access, const std::string& account) {
        auto socket = this->attach_as("shared-1", access, account);
        return std::pair{socket, socket->next_frame()};
    };

    constexpr std::size_t kMembers = kMaxHolderClients - 1;  // all but the mirror's place
    std::vector<std::shared_ptr<FakeSocket>> live;
    for (std::size_t n = 0; n < kMembers; ++n) {
        const CallerAccess access = n % 2 == 0 ? CallerAccess::ReadOnly : CallerAccess::Drive;
        auto [socket, attached] = attach_as(access, fmt::format("member-{}", n % 3));
        ASSERT_TRUE(attached) << n;
        EXPECT_EQ((*attached)["type"], "attached");
        if (attached->contains("hid")) {
            live.push_back(socket);
        } else {
            EXPECT_EQ((*attached)["state"], "running");
            EXPECT_EQ(socket->next_frame(), (Json{{"type", "output"}, {"seq", 1}, {"data", "mirrored"}}));
        }
    }
    EXPECT_EQ(live.size(), kMemberHolderPlaces);
    EXPECT_TRUE(testing::wait_until([&] { return holder->clients() == kMemberHolderPlaces; })) << holder->clients();

    auto [owner, attached] = attach_as(CallerAccess::Owner, "owner-1");
    ASSERT_TRUE(attached);
    EXPECT_EQ((*attached)["hid"], "stand-in");
    EXPECT_TRUE(testing::wait_until([&] { return holder->clients() == kMemberHolderPlaces + 1; }));

    live.front()->client_sends("[1]");
    ASSERT_TRUE(live.front()->wait_closed());
    EXPECT_TRUE(testing::wait_until([&] { return holder->clients() == kMemberHolderPlaces; }));
    auto [next, again] = attach_as(CallerAccess::ReadOnly, "member-0");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["hid"], "stand-in");
}

TEST_F(Attachments, StoppingTheHostEndsAndJoinsEveryAttachment) {
    std::vector<std::shared_ptr<FakeSocket>> sockets;
    for (int n = 0; n < 3; ++n) {
        sockets.push_back(std::make_shared<FakeSocket>(host_));
        attach_to_finished(sockets.back());
    }
    auto waiting = std::make_shared<FakeSocket>(host_);  // never sends its first frame
    attach(waiting);
    ASSERT_TRUE(testing::wait_until([&] { return threads_->count() == 4; }));
    const auto started = std::chrono::steady_clock::now();
    threads_->stop_all();  // as the host's runtime does when it ends
    EXPECT_EQ(threads_->count(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace telvoro

namespace telvoro {
namespace {

// Output of one holder line of the stand-in, with room to spare.
constexpr std::size_t kStandInLine = 2048;

// Three read-only accounts with 16 watchers each, on sessions that print
// without pause: the threads that serve them are a fixed few, and the owner
// is served beside them.
TEST_F(Attachments, WatchersOfBusySessionsTakeAFixedFewThreads) {
    constexpr int kWatchers = 48;
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    for (int n = 0; n <= kWatchers; ++n) holders.push_back(busy_session(n));
    const std::size_t before = threads_running();
    std::vector<std::shared_ptr<FakeSocket>> watchers;
    for (int n = 0; n < kWatchers; ++n) {
        watchers.push_back(std::make_shared<FakeSocket>(host_));
        attach_to_busy(watchers.back(), n, CallerAccess::ReadOnly);
    }
    for (const auto& watcher : watchers) {
        const auto attached = watcher->next_frame();
        ASSERT_TRUE(attached);
        EXPECT_EQ((*attached)["type"], "attached");
        EXPECT_EQ((*attached)["readOnly"], true);
    }
    EXPECT_EQ(threads_->count(), static_cast<std::size_t>(kWatchers));
    EXPECT_LE(threads_running(), before + kAttachLoopThreads + kAttachWorkThreads);

    auto owner = std::make_shared<FakeSocket>(host_);
    attach_to_busy(owner, kWatchers, CallerAccess::Owner);
    EXPECT_TRUE(owner->wait_outputs(100));
    EXPECT_LE(threads_running(), before + kAttachLoopThreads + kAttachWorkThreads);
}

// Callers without Owner access relay out of one budget of processor time,
// on the product's values: on a standing clock its burst and no more (each
// step here costs 10 ms), while the owner's output flows; a second on, its
// rate, with every watcher getting its turn.
TEST_F(Attachments, RelayForCallersWithoutOwnerAccessSharesOneBudgetOfProcessorTime) {
    constexpr auto kStep = std::chrono::milliseconds(10);
    cpu_->step = std::chrono::nanoseconds(kStep).count();
    constexpr std::int64_t kBurstSteps = kSharedRelayCpuBurst / kStep;
    constexpr std::int64_t kSecondSteps = kSharedRelayCpuPerSecond / kStep;
    // Each loop may find the budget open at once.
    constexpr std::int64_t kOver = kAttachLoopThreads;
    constexpr int kWatchers = 8;
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    std::vector<std::shared_ptr<FakeSocket>> watchers;
    for (int n = 0; n < kWatchers; ++n) {
        holders.push_back(busy_session(n));
        watchers.push_back(std::make_shared<FakeSocket>(host_));
        attach_to_busy(watchers.back(), n, CallerAccess::ReadOnly);
    }
    for (const auto& watcher : watchers) ASSERT_TRUE(watcher->next_frame());
    holders.push_back(busy_session(kWatchers));
    auto owner = std::make_shared<FakeSocket>(host_);
    attach_to_busy(owner, kWatchers, CallerAccess::Owner);

    ASSERT_TRUE(testing::wait_until([&] { return cpu_->steps() >= kBurstSteps; })) << cpu_->steps();
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > 4 * kAttachOutputCap; }));
    EXPECT_LE(cpu_->steps(), kBurstSteps + kOver);
    std::vector<std::size_t> before;
    for (const auto& watcher : watchers) before.push_back(watcher->output_bytes());

    // In tenths: each refills less than the burst holds.
    for (std::int64_t tenth = 1; tenth <= 10; ++tenth) {
        clock_->advance(100ms);
        const std::int64_t due = kBurstSteps + tenth * kSecondSteps / 10;
        ASSERT_TRUE(testing::wait_until([&] { return cpu_->steps() >= due; })) << cpu_->steps() << " in tenth "
                                                                                << tenth;
    }
    const std::size_t owner_now = owner->output_bytes();
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > owner_now + 4 * kAttachOutputCap; }));
    EXPECT_LE(cpu_->steps(), kBurstSteps + kSecondSteps + 2 * kOver);
    for (int n = 0; n < kWatchers; ++n) EXPECT_GT(watchers[n]->output_bytes(), before[n]) << "watcher " << n;
}

// What the host thread takes to send a watcher's output is paid out of the
// same budget, text by text: relaying itself costs nothing here, sending 1 ms
// a text; once what was sent outran the burst, the budget owes exactly the
// rest, and nothing more is relayed on a standing clock.
TEST_F(Attachments, SendingToCallersWithoutOwnerAccessIsPaidOutOfTheBudget) {
    constexpr auto kSend = std::chrono::milliseconds(1);
    const auto holder = busy_session(0);
    auto watcher = std::make_shared<FakeSocket>(host_, /*reads=*/true, kSend);
    attach_to_busy(watcher, 0, CallerAccess::ReadOnly);
    const auto busy = busy_session(1);
    auto owner = std::make_shared<FakeSocket>(host_, /*reads=*/true, kSend);
    attach_to_busy(owner, 1, CallerAccess::Owner);

    RelayBudget& budget = threads_->shared()->budget;
    // What the budget owes for `texts` sent, as a wait at its rate.
    const auto owed = [&](std::size_t texts) {
        const auto debt = static_cast<std::int64_t>(texts) * kSend - kSharedRelayCpuBurst;
        return std::chrono::duration<double>(debt) / kSharedRelayCpuPerSecond;
    };
    const auto settled = [&] {
        const std::size_t texts = watcher->texts();
        const auto wait = std::chrono::duration<double>(budget.ready_at(clock_->now()) - clock_->now());
        return texts > kSharedRelayCpuBurst / kSend && std::abs(wait.count() - owed(texts)) < 2e-6;
    };
    // Once what is under way is sent, nothing more goes, and the debt is what was sent.
    ASSERT_TRUE(testing::wait_until([&] { return watcher->texts() > kSharedRelayCpuBurst / kSend; }));
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > 4 * kAttachOutputCap; }));
    const std::size_t texts = watcher->texts();
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > 8 * kAttachOutputCap; }));
    EXPECT_EQ(watcher->texts(), texts);
    EXPECT_TRUE(settled()) << texts << " texts";
}

// Output waiting for callers without Owner access is shared out: twelve
// members' watchers that never read, on sessions that print without pause,
// each stop at their part of the shared cap though each is under its own cap,
// and all together hold no more than the ceiling. Meanwhile, on a standing
// clock (none of them let go yet), an honest member's watcher of another busy
// session gets its live output, and the owner's watcher that never reads
// fills its own cap beside them.
TEST_F(Attachments, StalledReadersHoldOnlyTheirPartsAndOthersKeepTheirLiveOutput) {
    constexpr int kStalled = 12;
    static_assert(kStalled * kAttachOutputCap >= kSharedOutputCeiling);  // their own caps would fill it
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    std::vector<std::shared_ptr<FakeSocket>> stalled;
    for (int n = 0; n < kStalled; ++n) {
        holders.push_back(busy_session(n));
        stalled.push_back(std::make_shared<FakeSocket>(host_, /*reads=*/false));
        attach_to_busy(stalled.back(), n, CallerAccess::ReadOnly);
    }
    const auto held = [&] {
        std::size_t total = 0;
        for (const auto& watcher : stalled) total += watcher->held_bytes();
        return total;
    };
    // Each stops past its part, which is at least an equal part among them all.
    ASSERT_TRUE(testing::wait_until([&] {
        return held() > kSharedOutputCap &&
               std::all_of(holders.begin(), holders.end(), [](const auto& holder) { return holder->held_back(); });
    })) << held();
    EXPECT_LE(held(), kSharedOutputCeiling);
    for (const auto& watcher : stalled) EXPECT_LE(watcher->held_bytes(), kAttachOutputCap + kStandInLine);
    EXPECT_TRUE(testing::wait_until([&] { return threads_->shared()->output.total() == held(); }));

    holders.push_back(busy_session(kStalled));
    auto honest = std::make_shared<FakeSocket>(host_);
    attach_to_busy(honest, kStalled, CallerAccess::ReadOnly);
    EXPECT_TRUE(testing::wait_until([&] { return honest->output_bytes() > 4 * kAttachOutputCap; }))
        << honest->output_bytes() << " bytes of output";

    holders.push_back(busy_session(kStalled + 1));
    auto owner = std::make_shared<FakeSocket>(host_, /*reads=*/false);
    attach_to_busy(owner, kStalled + 1, CallerAccess::Owner);
    EXPECT_TRUE(testing::wait_until([&] { return owner->held_bytes() > kAttachOutputCap; }));
    EXPECT_LE(held(), kSharedOutputCeiling);
    EXPECT_EQ(std::count_if(stalled.begin(), stalled.end(), [](const auto& w) { return w->closed(); }), 0);
}

// Parts shrink as watchers come, but what each took under a larger part
// stays until it is let go: watchers that stop reading, coming one after
// another, each once the last has taken its part, would hold more than the
// cap all together. The ceiling bounds them, while the owner's watcher fills
// its own cap beside them.
TEST_F(Attachments, WatchersThatStopReadingOneAfterAnotherHoldNoMoreThanTheCeiling) {
    constexpr int kStalled = 16;
    constexpr std::size_t kOver = kAttachLoopThreads * kStandInLine;
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    std::vector<std::shared_ptr<FakeSocket>> stalled;
    const auto total = [&] { return threads_->shared()->output.total(); };
    for (int n = 0; n < kStalled; ++n) {
        holders.push_back(busy_session(n));
        stalled.push_back(std::make_shared<FakeSocket>(host_, /*reads=*/false));
        attach_to_busy(stalled.back(), n, CallerAccess::ReadOnly);
        const std::size_t part = std::min(kAttachOutputCap, kSharedOutputCap / static_cast<std::size_t>(n + 1));
        ASSERT_TRUE(testing::wait_until([&] {
            return stalled.back()->held_bytes() > part || total() > kSharedOutputCeiling;
        })) << "watcher " << n << " holds " << stalled.back()->held_bytes() << ", all " << total();
    }
    EXPECT_GT(total(), kSharedOutputCeiling);
    EXPECT_LE(total(), kSharedOutputCeiling + kOver);

    holders.push_back(busy_session(kStalled));
    auto owner = std::make_shared<FakeSocket>(host_, /*reads=*/false);
    attach_to_busy(owner, kStalled, CallerAccess::Owner);
    EXPECT_TRUE(testing::wait_until([&] { return owner->held_bytes() > kAttachOutputCap; }));
    std::size_t held = 0;
    for (const auto& watcher : stalled) held += watcher->held_bytes();
    EXPECT_LE(held, kSharedOutputCeiling + kOver);
}

// With the product's values: members' watchers that stay over their parts
// for 30 s without reading are let go, even those whose part grew meanwhile
// because others left (they took more, and still read nothing); one that
// reads nothing either but holds less than its part stays.
TEST_F(Attachments, AReaderOverItsPartForThirtySecondsIsClosedAndOneUnderItIsNot) {
    testing::LogCapture log;
    gate_->set(gate_answer(true, AgenticAccess::ReadOnly));  // the re-checks keep them members
    constexpr int kStalled = 12;
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    std::vector<std::shared_ptr<FakeSocket>> watchers;
    for (int n = 0; n <= kStalled; ++n) {
        holders.push_back(busy_session(n, n < kStalled ? HolderStandIn::Prints::WithoutPauseOnceAsked
                                                       : HolderStandIn::Prints::WhenAsked));
        watchers.push_back(std::make_shared<FakeSocket>(host_, /*reads=*/false));
        watchers.back()->client_answers_pings();
        attach_to_busy(watchers.back(), n, CallerAccess::ReadOnly);
    }
    const auto quiet = watchers.back();
    // Once all have output waiting ("attached"), the parts stay put while the tools print.
    for (const auto& watcher : watchers) ASSERT_TRUE(testing::wait_until([&] { return watcher->texts() == 1; }));
    for (const auto& holder : holders) holder->print_line();
    ASSERT_TRUE(testing::wait_until([&] { return quiet->texts() == 2; }));
    // Each stalled one went past its part, and every attachment waits on the clock.
    const std::size_t part = kSharedOutputCap / (kStalled + 1);
    ASSERT_TRUE(testing::wait_until([&] {
        return std::all_of(watchers.begin(), watchers.end() - 1, [&](const auto& w) { return w->held_bytes() > part; }) &&
               clock_->wakes_pending() == threads_->count();
    }));

    clock_->advance(20s);
    for (int n = 0; n < kStalled / 2; ++n) watchers[n]->client_sends("[1]");
    for (int n = 0; n < kStalled / 2; ++n) ASSERT_TRUE(watchers[n]->wait_closed());
    EXPECT_FALSE(log.has("stopped reading")) << log.text();

    clock_->advance(10s);
    for (int n = kStalled / 2; n < kStalled; ++n) EXPECT_TRUE(watchers[n]->wait_closed()) << "watcher " << n;
    EXPECT_EQ(log.count("agentic lumo: an attached caller stopped reading; closing"),
              static_cast<std::size_t>(kStalled / 2))
        << log.text();
    // Its next ping comes after the look that would have let it go.
    ASSERT_TRUE(quiet->wait_pings(1));
    clock_->advance(30s);
    ASSERT_TRUE(quiet->wait_pings(2));
    EXPECT_FALSE(quiet->closed());
    EXPECT_TRUE(testing::wait_until([&] { return threads_->count() == 1; })) << threads_->count();
}

// Members beyond the share are served from the record out of the same budget
// as the others: on a standing clock, once the burst is spent, what they get
// stops short of what the record holds while the owner gets more; a quarter
// of a second on, they get more.
TEST_F(Attachments, MembersServedFromTheRecordShareTheOneBudget) {
    constexpr auto kStep = std::chrono::milliseconds(10);
    cpu_->step = std::chrono::nanoseconds(kStep).count();
    auto [holder, session] = quiet_session("kept-1");
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kChunks = 64;
    const std::string chunk(kChunk, 'k');
    for (std::uint64_t seq = 1; seq <= kChunks; ++seq) add_session_output(*session, {chunk, seq}, 0);
    std::vector<std::shared_ptr<FakeSocket>> members;
    for (std::size_t n = 0; n < kMemberHolderPlaces + 2; ++n) {
        members.push_back(attach_as("kept-1", CallerAccess::ReadOnly, fmt::format("member-{}", n % 3)));
        ASSERT_TRUE(members.back()->next_frame());
    }
    const auto busy = busy_session(0);
    auto owner = std::make_shared<FakeSocket>(host_);
    attach_to_busy(owner, 0, CallerAccess::Owner);
    const auto mirrored = [&] { return members[kMemberHolderPlaces]->output_bytes() + members.back()->output_bytes(); };
    constexpr std::int64_t kSteps = kSharedRelayCpuBurst / kStep + kAttachLoopThreads;

    ASSERT_TRUE(testing::wait_until([&] { return cpu_->steps() >= kSharedRelayCpuBurst / kStep; }));
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > 4 * kAttachOutputCap; }));
    const std::size_t then = mirrored();
    EXPECT_LE(then, static_cast<std::size_t>(kSteps) * (attach_detail::kRelayBatchBytes + 2 * kChunk));
    EXPECT_LT(then, 2 * kChunks * kChunk);

    clock_->advance(250ms);
    EXPECT_TRUE(testing::wait_until([&] { return mirrored() > then; })) << mirrored();
}

// A member beyond the share who asks for output after a "since" the session
// has not reached gets what comes from then on, as from the holder.
TEST_F(Attachments, AMemberServedFromTheRecordWithASinceAheadGetsWhatComesNext) {
    auto [holder, session] = quiet_session("ahead-1");
    add_session_output(*session, {"before", 1}, 0);
    std::vector<std::shared_ptr<FakeSocket>> members;
    for (std::size_t n = 0; n < kMemberHolderPlaces; ++n) {
        members.push_back(attach_as("ahead-1", CallerAccess::ReadOnly, fmt::format("member-{}", n % 3)));
        ASSERT_TRUE(members.back()->next_frame());
    }
    auto socket = std::make_shared<FakeSocket>(host_);
    AttachCall call{socket, std::string("member-1"), CallerAccess::ReadOnly, std::string("tvdt_x")};
    HostPoster poster{[this](std::function<void()> task) { return host_.post(std::move(task)); }, threads_};
    host_.post([this, call, poster] { attach_session(call, context_.host, context_.sessions, poster); });
    socket->client_sends(R"({"type":"attach","sessionId":"ahead-1","since":1000000000000000})");
    const auto attached = socket->next_frame();
    ASSERT_TRUE(attached);
    EXPECT_FALSE(attached->contains("hid"));  // from the record
    add_session_output(*session, {"after", 2}, 0);
    clock_->advance(50ms);  // the record is looked at this often
    EXPECT_EQ(socket->next_frame(), (Json{{"type", "output"}, {"seq", 2}, {"data", "after"}}));
}

}  // namespace
}  // namespace telvoro
