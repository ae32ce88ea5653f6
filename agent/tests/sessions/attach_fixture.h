#pragma once
// The attach tests' stand-ins: the host thread, a WebSocket whose client is
// the test, a gate and processor time the test tells, and a context on a test
// clock with the product's periods.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

namespace telvoro::attach_fixture {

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
            // As the real socket: nothing goes out behind a close.
            if (closed_) {
                if (done) host_.post([done] { done(false); });
                return;
            }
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
            if (answers_pings_) incoming_.push_back(WsMessage{{}, false, true, nullptr});
            deliver_locked();
        }
        changed_.notify_all();
    }
    void meter_writing(std::function<void(std::chrono::nanoseconds)> spent) override {
        std::lock_guard lock(mutex_);
        meter_ = std::move(spent);
    }
    // Let go: closed at once (the real socket resets what waits).
    void let_go() override {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        close();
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
        incoming_.push_back(WsMessage{std::move(text), false, false, nullptr});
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
    bool was_let_go() {
        std::lock_guard lock(mutex_);
        return let_go_;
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
    bool let_go_ = false;
};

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

inline GateAnswer gate_answer(bool allowed, std::optional<AgenticAccess> agentic) {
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

inline std::size_t threads_running() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

inline std::size_t open_descriptors() {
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

// Output of one holder line of the stand-in, with room to spare.
inline constexpr std::size_t kStandInLine = 2048;

}  // namespace telvoro::attach_fixture
