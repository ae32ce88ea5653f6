#include "service/pushes.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "fakes/http_test_server.h"
#include "service/bridge_runtime.h"
#include "service/refusal.h"

namespace telvoro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ServerScript;
using testing::TestServer;

// Keeps every line logged during a test.
class LogCapture {
public:
    LogCapture() : path_(std::filesystem::temp_directory_path() / fmt::format("pushes-log-{}", ::getpid())) {
        std::filesystem::remove(path_);
        set_log_settings(LogSettings{path_.string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
    }
    ~LogCapture() {
        reset_log_settings();
        std::filesystem::remove(path_);
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path path_;
};

// Applies each event by covering its stamp; remembers what came over the channel.
class RunLoopStandIn {
public:
    RunLoopStandIn() : writer_(ConnectionView{std::nullopt, 0, ConnectionStateKind::Active, ConnectionReason::None, false}) {
        auto [sender, receiver] = make_channel<LoopMessage>();
        link = BridgeLink{sender, writer_.reader(), std::make_shared<std::atomic<std::uint64_t>>(0)};
        thread_ = std::jthread([this, receiver = std::move(receiver)](std::stop_token stop) mutable {
            while (!stop.stop_requested()) {
                auto message = receiver.receive_for(5ms);
                if (message) handle(*message);
            }
        });
    }
    ~RunLoopStandIn() {
        thread_.request_stop();
        thread_.join();
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    BridgeLink link;

private:
    void handle(const LoopMessage& message) {
        const auto* stamped = std::get_if<StampedEvent>(&message);
        if (stamped == nullptr) return;
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(connection_event_cause(stamped->event));
        }
        writer_.update([&](ConnectionView& view) { view.stamp = std::max(view.stamp, stamped->stamp); });
    }

    WatchWriter<ConnectionView> writer_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::jthread thread_;
};

struct RuntimeFixture {
    explicit RuntimeFixture(BridgeSettings s = {}) : settings(std::move(s)) {
        gate->open(io);
        runner = std::thread([this] { io.run(); });
    }
    ~RuntimeFixture() {
        io.stop();
        runner.join();
        gate->close();
        pool.stop();
        pool.join();
    }

    BridgeSettings settings;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::thread_pool pool{4};
    std::shared_ptr<RuntimeGate> gate = std::make_shared<RuntimeGate>();
    BridgeRuntime runtime{io, pool, gate, settings, system_random_unit()};
    std::thread runner;
};

class ScriptedHandler final : public BridgeEventHandler {
public:
    std::function<CapabilitySnapshot()> snapshot = [] { return CapabilitySnapshot{}; };
    std::function<bool(std::uint16_t)> probe = [](std::uint16_t) { return true; };
    std::function<WakeAnswer(const Wake&)> wake = [](const Wake&) { return WakeAnswer{std::nullopt}; };
    std::function<bool()> lumoout = [] { return false; };
    std::function<bool()> withdrawn = [] { return false; };

    CapabilitySnapshot capability_snapshot() override { return snapshot(); }
    bool probe_local_port(std::uint16_t port) override { return probe(port); }
    WakeAnswer carry_out_wake(const Wake& w, const TaskContext&) override {
        note("carry_out_wake " + w.request_id);
        return wake(w);
    }
    bool start_lumoout(const LumoOutRequest& request, const TaskContext&) override {
        note("start_lumoout " + request.request_id());
        return lumoout();
    }
    void lumolink_changed(LumoLinkCause, const BridgeContext&, const BridgeSession&) override {}
    WakeAnswer start_join_wake(const Wake& w, const TaskContext&) override {
        note("start_join_wake " + w.request_id);
        return wake(w);
    }
    bool on_join_withdrawn(const std::string& id) override {
        note("on_join_withdrawn " + id);
        return withdrawn();
    }
    void control_automation(const AutomationControl&) override {}

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

constexpr const char* kActive = "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"status\":\"active\"}";

class PushesTest : public ::testing::Test {
protected:
    PushesTest() : fixture_(short_probe()) {
        task_.link = loop_.link;
        task_.context.bridge_url = "http://127.0.0.1:9";  // replaced where a registration is answered
        task_.context.platform = "linux";
        task_.session = BridgeSession{"key", "user", "sid", "hash"};
        task_.handler = handler_;
        task_.outgoing = std::make_shared<OutgoingQueue>();
    }

    static BridgeSettings short_probe() {
        BridgeSettings settings;
        settings.timings.probe_wait = 150ms;
        settings.timings.request_timeout = 2s;
        return settings;
    }

    template <class Fn>
    void on_runtime(Fn fn) {
        asio::post(fixture_.io, std::move(fn));
    }

    // What the task handed to the session, texts and refusals in order.
    std::vector<std::string> outgoing(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::vector<std::string> out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (auto item = task_.outgoing->take()) {
                if (auto* text = std::get_if<std::string>(&*item)) out.push_back(*text);
                else out.push_back("refusal " + describe_refusal(std::get<BridgeRefusal>(*item)));
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
        return out;
    }

    static std::string status_of(const std::string& wake_result) {
        return nlohmann::json::parse(wake_result)["status"];
    }

    LogCapture log_;
    RunLoopStandIn loop_;
    RuntimeFixture fixture_;
    std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
    TaskContext task_;
};

TEST_F(PushesTest, ProbeAnswers) {
    CapabilitySnapshot fresh{true, 2, 1177, true, 5900, true, ScreenState::Available};
    CapabilitySnapshot last_sent{};
    handler_->snapshot = [&] { return fresh; };
    handler_->probe = [](std::uint16_t port) { return port == 22; };

    on_runtime([&] { start_probe_task(fixture_.runtime, task_, "p1", std::nullopt, last_sent); });
    EXPECT_EQ(outgoing(1), std::vector<std::string>{build_hello_ack("p1", fresh, std::nullopt, std::nullopt)});
    on_runtime([&] { start_probe_task(fixture_.runtime, task_, "p2", 22, last_sent); });
    EXPECT_EQ(outgoing(1), std::vector<std::string>{build_hello_ack("p2", fresh, 22, true)});

    // Too slow, or failing: the last sent capability and no port answer.
    std::atomic<bool> slow_done = false;
    handler_->snapshot = [&] {
        std::this_thread::sleep_for(500ms);
        slow_done = true;
        return fresh;
    };
    on_runtime([&] { start_probe_task(fixture_.runtime, task_, "p3", 22, last_sent); });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outgoing(1), std::vector<std::string>{build_hello_ack("p3", last_sent, 22, std::nullopt)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 450ms);
    while (!slow_done) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(outgoing(1, 100ms).empty());  // the late result is dropped

    handler_->snapshot = []() -> CapabilitySnapshot { throw std::runtime_error("boom"); };
    on_runtime([&] { start_probe_task(fixture_.runtime, task_, "p4", std::nullopt, last_sent); });
    EXPECT_EQ(outgoing(1), std::vector<std::string>{build_hello_ack("p4", last_sent, std::nullopt, std::nullopt)});
}

TEST_F(PushesTest, WakeGoesToTheOperationOfItsKind) {
    TestServer bridge({.reply = kActive});
    task_.context.bridge_url = bridge.url("127.0.0.1", "/b");
    handler_->wake = [](const Wake& w) -> WakeAnswer {
        if (w.request_id == "r-fail") return std::unexpected(std::string("Port 22 could\nnot be reached"));
        if (w.request_id == "r-throw") throw std::runtime_error("boom");
        return std::optional<std::string>("c0de");
    };
    const struct {
        std::string id;
        WakeTargetKind kind;
        std::string call;
        std::string final_status;
    } cases[] = {
        {"r-join", WakeTargetKind::Join, "start_join_wake r-join", "started"},
        {"r-fail", WakeTargetKind::Port, "carry_out_wake r-fail", "failed:Port 22 couldnot be reached"},
        {"r-throw", WakeTargetKind::Other, "carry_out_wake r-throw", "failed:The wake could not be carried out"},
    };
    for (const auto& c : cases) {
        Wake wake;
        wake.request_id = c.id;
        wake.target.kind = c.kind;
        on_runtime([&, wake] { start_wake_task(fixture_.runtime, task_, wake); });
        auto sent = outgoing(2);
        ASSERT_EQ(sent.size(), 2u) << c.id;
        EXPECT_EQ(status_of(sent[0]), "starting");
        EXPECT_EQ(status_of(sent[1]), c.final_status);
        EXPECT_EQ(handler_->calls().back(), c.call);
    }
    EXPECT_EQ(nlohmann::json::parse(build_wake_result("r", WakeStarted{"c0de"}))["code"], "c0de");
    // Each wake: the wake event, then the re-registration's `registered`.
    EXPECT_EQ(loop_.events(), (std::vector<std::string>{"wake", "registered", "wake", "registered", "wake",
                                                         "registered"}));
    EXPECT_EQ(bridge.requests().size(), 3u);
    EXPECT_NE(bridge.requests()[0].find("POST /b/registerPelworthWakeTarget HTTP/1.1"), std::string::npos);
    auto log = log_.text();
    EXPECT_NE(log.find("wake r-join started"), std::string::npos);
    EXPECT_NE(log.find("wake r-fail failed: Port 22 could not be reached"), std::string::npos);
}

TEST_F(PushesTest, ReRegistrationOutcomes) {
    struct Case {
        std::string reply;
        std::vector<std::string> events;
        bool refusal_last;
        std::string log_line;
    };
    const Case cases[] = {
        {"HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", {"wake"}, true, ""},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n", {"wake", "registered"}, false,
         "re-register failed (Transient(server_error, retry after 120 s)); the open socket stands for it"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"status\":\"elsewhere\"}", {"wake", "device_removed"},
         false, "registered as a wake target (linux, elsewhere)"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        TestServer bridge({.reply = c.reply});
        task_.context.bridge_url = bridge.url();
        Wake wake;
        wake.request_id = "r1";
        wake.target.kind = WakeTargetKind::Screen;
        on_runtime([&, wake] { start_wake_task(fixture_.runtime, task_, wake); });
        auto sent = outgoing(c.refusal_last ? 3 : 2);
        auto extra = outgoing(1, 100ms);
        sent.insert(sent.end(), extra.begin(), extra.end());
        ASSERT_EQ(sent.size(), c.refusal_last ? 3u : 2u) << c.reply;
        EXPECT_EQ(status_of(sent[1]), "started");  // the requester hears of its wake first
        if (c.refusal_last) {
            EXPECT_EQ(sent[2], "refusal NewSession");
        }
        auto events = loop_.events();
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end()),
                  c.events);
        seen = events.size();
        if (!c.log_line.empty()) {
            EXPECT_NE(log_.text().find(c.log_line), std::string::npos) << c.log_line;
        }
    }
}

TEST_F(PushesTest, WakeCancelAndLumoOut) {
    const std::string stopped = "wakeCancel: the join for it was stopped";
    handler_->withdrawn = [] { return true; };
    on_runtime([&] { start_wake_cancel_task(fixture_.runtime, task_, "r1"); });
    for (int i = 0; i < 200 && log_.text().find(stopped) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    handler_->withdrawn = [] { return false; };
    on_runtime([&] { start_wake_cancel_task(fixture_.runtime, task_, "r2"); });
    EXPECT_TRUE(outgoing(1, 300ms).empty());  // nothing is ever sent for a cancel
    EXPECT_EQ(handler_->calls(), (std::vector<std::string>{"on_join_withdrawn r1", "on_join_withdrawn r2"}));
    auto log = log_.text();
    auto line = log.find(stopped);
    EXPECT_NE(line, std::string::npos);
    EXPECT_EQ(log.find(stopped, line + 1), std::string::npos);

    const std::string declined =
        build_wake_result("L1", WakeFailed{"host_not_supported: this device does not start Lumo outs"});
    LumoOutRequest request{LumoOutInvalid{"L1"}};
    on_runtime([&] { start_lumoout_task(fixture_.runtime, task_, request); });
    EXPECT_EQ(outgoing(1), std::vector<std::string>{declined});
    handler_->lumoout = []() -> bool { throw std::runtime_error("boom"); };
    on_runtime([&] { start_lumoout_task(fixture_.runtime, task_, request); });
    EXPECT_EQ(outgoing(1), std::vector<std::string>{declined});
    handler_->lumoout = [] { return true; };
    on_runtime([&] { start_lumoout_task(fixture_.runtime, task_, request); });
    EXPECT_TRUE(outgoing(1, 300ms).empty());
    EXPECT_EQ(handler_->calls().back(), "start_lumoout L1");
}

}  // namespace
}  // namespace telvoro
