/*
 * Runs the tasks that answer the bridge's pushes, and the waits of the run loop, on real threads
 * with a clock the tests move by hand. In PushesTest a task starts on the runtime's thread, calls
 * ScriptedHandler and puts its answers in an OutgoingQueue; its connection events go over the link
 * to RunLoopStandIn, which covers their stamps in the shared view so that the task can go on.
 * WaitsTest has no such loop: the test itself writes the view and empties the channel. The
 * remaining tests call DeviceEventHandler and the loopback probe directly, without a runtime.
 */
#include "service/pushes.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/log.h"
#include "fakes/http_test_server.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"
#include "service/bridge_runtime.h"
#include "service/refusal.h"

namespace telvoro {
namespace pushes_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ServerScript;
using testing::TestServer;
using testing::wait_until;
using Kind = ConnectionStateKind;
using Reason = ConnectionReason;

// Applies each event by covering its stamp; remembers what came over the channel.
class RunLoopStandIn {
public:
    RunLoopStandIn() : writer_(ConnectionView{std::nullopt, 0, ConnectionStateKind::Active, ConnectionReason::None, false}) {
        auto [sender, receiver] = make_channel<LoopMessage>();
        link = BridgeLink{sender, writer_.reader(), std::make_shared<std::atomic<std::uint64_t>>(0)};
        // Started last, once the link and the writer exist, because the loop uses the writer from
        // its first message on. The receiver moves into the lambda, so only this thread ever reads
        // the channel.
        thread_ = std::jthread([this, receiver = std::move(receiver)](std::stop_token stop) mutable {
            while (!stop.stop_requested()) {
                // The short limit bounds how long a stop request goes unseen when no message
                // arrives.
                auto message = receiver.receive_for(5ms);
                if (message) handle(*message);
            }
        });
    }
    // The thread has to be finished before the members that handle uses are destroyed.
    ~RunLoopStandIn() {
        thread_.request_stop();
        thread_.join();
    }

    std::vector<std::string> events() const {
        // Returns a copy, because the loop's thread may append while the caller is still looking
        // at the list.
        std::lock_guard lock(mutex_);
        return events_;
    }

    BridgeLink link;

private:
    void handle(const LoopMessage& message) {
        const auto* stamped = std::get_if<StampedEvent>(&message);
        // Ticks carry no stamp, so there is nothing to cover for them.
        if (stamped == nullptr) return;
        {
            // The event is recorded before its stamp is covered. A task goes on only after the
            // view covers its event, so whoever sees the task's later output also finds the event
            // in events(). The lock is released before the view is updated.
            std::lock_guard lock(mutex_);
            events_.emplace_back(connection_event_cause(stamped->event));
        }
        // Keeps the larger stamp, since events may arrive in another order than they were stamped,
        // and a view must not go back behind a stamp it has already covered.
        writer_.update([&](ConnectionView& view) { view.stamp = std::max(view.stamp, stamped->stamp); });
    }

    WatchWriter<ConnectionView> writer_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::jthread thread_;
};

// A bridge runtime on its own thread, keeping a test clock.
struct RuntimeFixture {
    explicit RuntimeFixture(BridgeSettings s = {}) : settings(std::move(s)) {
        // The gate is opened on io before the runner thread starts, so no handler can run with the
        // gate still closed.
        gate->open(io);
        runner = std::thread([this] { io.run(); });
    }
    // The order matters: io is stopped and its thread joined first, so no handler is running when
    // the gate closes. The pool comes last; stop drops work that has not begun, and join waits for
    // calls still in progress, which may use objects of the test.
    ~RuntimeFixture() {
        io.stop();
        runner.join();
        gate->close();
        pool.stop();
        pool.join();
    }

    template <class T>
    std::future<T> spawn(asio::awaitable<T> body) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // The coroutine is started from the runtime's own thread, not from the test's. A failure
        // is carried through the future, so get() throws it in the test.
        asio::post(io, [this, promise, body = std::move(body)]() mutable {
            asio::co_spawn(io, std::move(body), [promise](std::exception_ptr failure, T value) {
                if (failure) promise->set_exception(failure);
                else promise->set_value(std::move(value));
            });
        });
        return future;
    }

    // Returns once everything queued on the runtime so far, and what that
    // queued in turn, has run: a wait spawned before has taken its start state.
    void run_queued() {
        // The runtime has one thread and runs posted handlers in order, so each round returns
        // after everything queued before it. Further rounds catch what those handlers queued in
        // turn, three levels deep.
        for (int round = 0; round < 3; ++round) {
            std::promise<void> ran;
            asio::post(io, [&ran] { ran.set_value(); });
            ran.get_future().wait();
        }
    }

    // Once the runtime's next timer is due exactly `by` from now, moves the
    // clock by that much; false when no such timer came.
    bool advance_when_armed(std::chrono::steady_clock::duration by) {
        // Waits until the timer is armed before moving the clock. If the clock moved first, the
        // sleep would be counted from the later time and would not end. The exact comparison also
        // checks the length of the sleep.
        if (!wait_until([&] { return clock.next_wake() == clock.now() + by; })) return false;
        clock.advance(by);
        return true;
    }

    BridgeSettings settings;
    FakeClock clock;
    asio::io_context io{1};
    // Keeps io.run() from returning while nothing is queued, which is the usual state between two
    // steps of a test.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::thread_pool pool{2};
    std::shared_ptr<RuntimeGate> gate = std::make_shared<RuntimeGate>();
    // Holds references to members above it, so it must stay declared after them: they are then
    // built before it and destroyed after it.
    BridgeRuntime runtime{io, pool, gate, settings, clock, system_random_unit()};
    std::thread runner;
};

// A handler whose answers are functions that each test replaces, and which notes the calls that
// tests check. The defaults describe a device that offers nothing, finds the probed ports open,
// carries out wakes without a code, and declines Lumo outs.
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
        // Noted before the scripted function runs, so that a call which throws still appears in
        // calls().
        note("carry_out_wake " + w.request_id);
        return wake(w);
    }
    bool start_lumoout(const LumoOutRequest& request, const TaskContext&) override {
        note("start_lumoout " + request.request_id());
        return lumoout();
    }
    void lumolink_changed(LumoLinkCause, const BridgeContext&, const BridgeSession&) override {}
    WakeAnswer start_join_wake(const Wake& w, const TaskContext&) override {
        // Shares the wake function with carry_out_wake, so only the noted name tells which of the
        // two was used.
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
        // Handler calls come in on other threads than the one on which the test reads the list.
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The Content-Length has to match the body: {"status":"active"} is 19 bytes. Change both together.
constexpr const char* kActive = "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"status\":\"active\"}";

// Each test posts a task with task_ as its surroundings, then reads what it handed over with
// outgoing() and which events it raised with loop_.events().
class PushesTest : public ::testing::Test {
protected:
    PushesTest() : fixture_(short_requests()) {
        task_.link = loop_.link;
        task_.context.bridge_url = "http://127.0.0.1:9";  // replaced where a registration is answered
        task_.context.platform = "linux";
        task_.session = BridgeSession{"key", "user", "sid", "hash"};
        task_.handler = handler_;
        // The queue calls this when an item arrives, possibly on the runtime's thread. It counts
        // instead of setting a flag, so that outgoing() can tell a new arrival from one it has
        // already looked at.
        task_.outgoing = std::make_shared<OutgoingQueue>([this] {
            {
                std::lock_guard lock(queued_mutex_);
                ++queued_;
            }
            queued_changed_.notify_all();
        });
    }

    static BridgeSettings short_requests() {
        BridgeSettings settings;
        // Keeps a registration that gets no answer from holding a test up for long.
        settings.timings.request_timeout = 2s;
        return settings;
    }

    template <class Fn>
    void on_runtime(Fn fn) {
        asio::post(fixture_.io, std::move(fn));
    }

    // What the task handed to the session, texts and refusals in order.
    // Waits on the queue's wake for each item; a short limit shows that none comes.
    std::vector<std::string> outgoing(std::size_t count, std::chrono::milliseconds limit = 30s) {
        std::vector<std::string> out;
        // Measured on the real clock, since the fake one moves only when a test advances it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            std::uint64_t seen = 0;
            {
                // The count is read before the queue is emptied. An item that arrives after the
                // last take() then makes queued_ differ from seen, and the wait below returns at
                // once; reading the count afterwards could miss that item.
                std::lock_guard lock(queued_mutex_);
                seen = queued_;
            }
            while (out.size() < count) {
                auto item = task_.outgoing->take();
                if (!item) break;
                if (auto* text = std::get_if<std::string>(&*item)) out.push_back(*text);
                else out.push_back("refusal " + describe_refusal(std::get<BridgeRefusal>(*item)));
            }
            if (out.size() >= count) break;
            std::unique_lock lock(queued_mutex_);
            // At the deadline the loop ends and the caller gets fewer items than it asked for, or
            // none, so callers check the size or compare the whole list.
            if (!queued_changed_.wait_until(lock, deadline, [&] { return queued_ != seen; })) break;
        }
        return out;
    }

    static std::string status_of(const std::string& wake_result) {
        return nlohmann::json::parse(wake_result)["status"];
    }

    LogCapture log_;
    std::mutex queued_mutex_;
    std::condition_variable queued_changed_;
    std::uint64_t queued_ = 0;  // items the queue has woken us for
    // The mutex, the condition variable, the count and loop_ are declared before fixture_, so they
    // are still alive while its destructor ends the threads that use them.
    RunLoopStandIn loop_;
    RuntimeFixture fixture_;
    std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
    TaskContext task_;
};

TEST_F(PushesTest, ProbeAnswers) {
    // The two snapshots differ, so an ack shows whether the task used the fresh capability or fell
    // back to the last one sent.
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
    std::promise<void> release;
    // A shared future because std::function needs a callable that can be copied, which a plain
    // std::future would prevent.
    handler_->snapshot = [&, released = release.get_future().share()] {
        released.wait();  // still busy when the answer goes out
        slow_done = true;
        return fresh;
    };
    on_runtime([&] { start_probe_task(fixture_.runtime, task_, "p3", 22, last_sent); });
    // Moves the clock only once the probe's limit is armed, so the timeout happens while the
    // snapshot is certainly still blocked.
    ASSERT_TRUE(fixture_.advance_when_armed(BridgeTimings{}.probe_wait));
    // The port that was asked about is still named, but without an open or closed answer.
    EXPECT_EQ(outgoing(1), std::vector<std::string>{build_hello_ack("p3", last_sent, 22, std::nullopt)});
    release.set_value();
    // The blocked call uses locals of this test by reference and has to get past them before they
    // go away. It also has to finish before the next check can show that its result is dropped.
    ASSERT_TRUE(wait_until([&] { return slow_done.load(); }));
    EXPECT_TRUE(outgoing(1, 100ms).empty());  // the late result is dropped

    handler_->snapshot = []() -> CapabilitySnapshot { throw std::runtime_error("boom"); };
    on_runtime([&] { start_probe_task(fixture_.runtime, task_, "p4", std::nullopt, last_sent); });
    // A throwing snapshot needs no clock step: the fallback goes out as soon as the failure is
    // known.
    EXPECT_EQ(outgoing(1), std::vector<std::string>{build_hello_ack("p4", last_sent, std::nullopt, std::nullopt)});
}

TEST_F(PushesTest, WakeGoesToTheOperationOfItsKind) {
    TestServer bridge({.reply = kActive});
    task_.context.bridge_url = bridge.url("127.0.0.1", "/b");
    handler_->wake = [](const Wake& w) -> WakeAnswer {
        // The newline shows two treatments of the same reason: the message to the requester drops
        // it, giving "couldnot", while the log line puts a space in its place.
        if (w.request_id == "r-fail") return std::unexpected(std::string("Port 22 could\nnot be reached"));
        if (w.request_id == "r-throw") throw std::runtime_error("boom");
        return std::optional<std::string>("c0de");
    };
    // Join goes to start_join_wake, Port and Other to carry_out_wake. An exception is reported
    // with a fixed text, so its own "boom" does not reach the requester.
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
        // A wake gives two messages in a fixed order: "starting" first, then the outcome.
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
    // One registration per wake, including the two that failed: the outcome of the wake does not
    // decide whether the device registers again.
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
    // A 410 ends in a refusal for the session and raises no second event. A 503 still raises
    // "registered", because the open socket stands for the registration. A 200 whose status is
    // "elsewhere" raises "device_removed".
    const Case cases[] = {
        {"HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", {"wake"}, true, ""},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n", {"wake", "registered"}, false,
         "re-register failed (Transient(server_error, retry after 120 s)); the open socket stands for it"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"status\":\"elsewhere\"}", {"wake", "device_removed"},
         false, "registered as a wake target (linux, elsewhere)"},
    };
    // loop_ gathers events over all the cases, so each case compares only those after this index.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        TestServer bridge({.reply = c.reply});
        task_.context.bridge_url = bridge.url();
        Wake wake;
        wake.request_id = "r1";
        wake.target.kind = WakeTargetKind::Screen;
        on_runtime([&, wake] { start_wake_task(fixture_.runtime, task_, wake); });
        auto sent = outgoing(c.refusal_last ? 3 : 2);
        // Asks for one item more than expected, so an extra message makes the size check fail
        // instead of spilling into the next case.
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
    // A cancel sends nothing, so the log line is the only sign that the first task has finished;
    // the handler's answer is changed only after it.
    ASSERT_TRUE(wait_until([&] { return log_.text().find(stopped) != std::string::npos; }));
    handler_->withdrawn = [] { return false; };
    on_runtime([&] { start_wake_cancel_task(fixture_.runtime, task_, "r2"); });
    // The pause also gives the second cancel time to reach the handler before the calls are
    // compared.
    EXPECT_TRUE(outgoing(1, 300ms).empty());  // nothing is ever sent for a cancel
    EXPECT_EQ(handler_->calls(), (std::vector<std::string>{"on_join_withdrawn r1", "on_join_withdrawn r2"}));
    auto log = log_.text();
    auto line = log.find(stopped);
    EXPECT_NE(line, std::string::npos);
    // The line must appear once: the second cancel found no join to stop and must not claim that
    // it did.
    EXPECT_EQ(log.find(stopped, line + 1), std::string::npos);

    // The handler returning false and the handler throwing lead to this same answer, so the
    // requester is not left waiting in either case.
    const std::string declined =
        build_wake_result("L1", WakeFailed{"host_not_supported: this device does not start Lumo outs"});
    LumoOutRequest request{LumoOutInvalid{"L1"}};
    on_runtime([&] { start_lumoout_task(fixture_.runtime, task_, request); });
    EXPECT_EQ(outgoing(1), std::vector<std::string>{declined});
    handler_->lumoout = []() -> bool { throw std::runtime_error("boom"); };
    on_runtime([&] { start_lumoout_task(fixture_.runtime, task_, request); });
    EXPECT_EQ(outgoing(1), std::vector<std::string>{declined});
    // True means the handler has taken the request over, so the task itself must stay silent.
    handler_->lumoout = [] { return true; };
    on_runtime([&] { start_lumoout_task(fixture_.runtime, task_, request); });
    EXPECT_TRUE(outgoing(1, 300ms).empty());
    EXPECT_EQ(handler_->calls().back(), "start_lumoout L1");
}

// ---- the waits on the run loop ----

class WaitsTest : public ::testing::Test {
protected:
    // There is no loop thread behind this link. An event stays uncovered until the test updates
    // the view, which lets a test hold a wait at any point.
    WaitsTest() {
        auto [sender, receiver] = make_channel<LoopMessage>();
        receiver_ = std::move(receiver);
        link_ = BridgeLink{sender, writer_.reader(), std::make_shared<std::atomic<std::uint64_t>>(0)};
    }

    void set_state(Kind kind, Reason reason) {
        // Leaves the stamp alone, so a wait that ends after this call ended because of the state
        // and not because an event was covered.
        writer_.update([&](ConnectionView& view) {
            view.kind = kind;
            view.reason = reason;
        });
    }

    // Takes what arrived; ticks are counted, the rest kept.
    int take_ticks(std::vector<StampedEvent>* events = nullptr) {
        int ticks = 0;
        // Empties the channel without blocking. Events are dropped unless a list is passed, so a
        // test that wants them must pass one each time.
        while (auto message = receiver_.try_receive()) {
            if (std::holds_alternative<BridgeTick>(*message)) ++ticks;
            if (auto* stamped = std::get_if<StampedEvent>(&*message); stamped && events) events->push_back(*stamped);
        }
        return ticks;
    }

    // The wait is armed for the next liveness tick, so it is still going.
    bool waiting() {
        // Holds only while the next timer is a whole tick away. A wait whose remaining time is
        // shorter than a tick is checked with advance_when_armed instead.
        return wait_until([&] { return fixture_.clock.next_wake() == fixture_.clock.now() + kTick; });
    }

    template <class T>
    static bool ended(std::future<T>& done) {
        return done.wait_for(10s) == std::future_status::ready;  // a backstop: nothing needs the clock
    }

    static constexpr auto kTick = BridgeTimings{}.liveness_tick;
    // The writer, the receiver and the link are declared before fixture_, so the runtime's thread
    // has ended before they are destroyed.
    WatchWriter<ConnectionView> writer_{ConnectionView{std::nullopt, 0, Kind::Active, Reason::None, false}};
    Receiver<LoopMessage> receiver_;
    BridgeLink link_;
    RuntimeFixture fixture_;
};

TEST_F(WaitsTest, TicksEveryLivenessTickAndWhenTheDelayEnds) {
    struct Case {
        std::chrono::seconds delay;
        std::vector<std::chrono::seconds> sleeps;  // each ends in a tick
    };
    // With a tick of 30 s, a delay of 45 s sleeps 30 and then 15. A delay of 90 s sleeps three
    // times 30; its last sleep ends both a tick and the delay, yet gives one tick, not two.
    const Case cases[] = {{45s, {30s, 15s}}, {90s, {30s, 30s, 30s}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay.count());
        auto done = fixture_.spawn(wait_before_reconnect(fixture_.runtime, link_, c.delay));
        for (auto sleep : c.sleeps) {
            // Requires each sleep to have exactly this length, so a delay split up differently
            // fails here.
            ASSERT_TRUE(fixture_.advance_when_armed(sleep));
        }
        ASSERT_TRUE(ended(done));
        EXPECT_EQ(done.get(), WaitEnd::Done);
        EXPECT_EQ(take_ticks(), static_cast<int>(c.sleeps.size()));
    }
}

TEST_F(WaitsTest, OnlyAStateChangeEndsAWaitEarly) {
    auto done = fixture_.spawn(wait_before_reconnect(fixture_.runtime, link_, 60s));
    ASSERT_TRUE(waiting());
    writer_.update([](ConnectionView& view) { view.stamp += 5; });  // the same state, a newer stamp
    // Gives the wait a chance to react to the newer stamp. Without it the check below could pass
    // merely because the wait had not looked yet.
    fixture_.run_queued();
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(waiting());
    set_state(Kind::Offline, Reason::NetworkDown);
    ASSERT_TRUE(ended(done));
    EXPECT_EQ(done.get(), WaitEnd::Done);
    // The clock was never moved, so no tick can have been due.
    EXPECT_EQ(take_ticks(), 0);
}

TEST_F(WaitsTest, StopEndsAWaitWithoutDeadlineAtOnce) {
    set_state(Kind::Refused, Reason::Replaced);
    auto stopped = fixture_.spawn(wait_before_reconnect(fixture_.runtime, link_, std::nullopt));
    // Even without a deadline the wait sleeps in liveness ticks, which is why a timer is armed
    // here.
    ASSERT_TRUE(waiting());
    writer_.update([](ConnectionView& view) { view.stopping = true; });
    ASSERT_TRUE(ended(stopped));
    EXPECT_EQ(stopped.get(), WaitEnd::Stop);

    // Cleared before the next wait starts, which would otherwise end at once because of the old
    // flag and prove nothing about close().
    writer_.update([](ConnectionView& view) { view.stopping = false; });
    auto closed = fixture_.spawn(wait_before_reconnect(fixture_.runtime, link_, std::nullopt));
    ASSERT_TRUE(waiting());
    writer_.close();  // the run loop is gone
    ASSERT_TRUE(ended(closed));
    EXPECT_EQ(closed.get(), WaitEnd::Stop);
    EXPECT_EQ(take_ticks(), 0);
}

TEST_F(WaitsTest, RetryDueOnlyWhenTheStateStayed) {
    set_state(Kind::Offline, Reason::NetworkDown);
    auto moved = fixture_.spawn(wait_then_retry_due(fixture_.runtime, link_, 300s));
    ASSERT_TRUE(waiting());
    set_state(Kind::Registering, Reason::Retry);
    // The wait has returned, so an event it meant to send would already be in the channel when it
    // is emptied below.
    ASSERT_TRUE(ended(moved));
    EXPECT_EQ(moved.get(), WaitEnd::Done);
    std::vector<StampedEvent> events;
    take_ticks(&events);
    EXPECT_TRUE(events.empty());

    set_state(Kind::Offline, Reason::NetworkDown);
    auto stayed = fixture_.spawn(wait_then_retry_due(fixture_.runtime, link_, 5s));
    // Five seconds is shorter than a tick, so the first sleep already covers the whole delay.
    ASSERT_TRUE(fixture_.advance_when_armed(5s));
    ASSERT_TRUE(wait_until([&] {
        take_ticks(&events);
        return !events.empty();
    }));
    EXPECT_EQ(connection_event_cause(events[0].event), "retry_due");
    // The event is out, but the wait must go on until the view covers its stamp; otherwise the
    // caller could act on a state from before the event was applied.
    fixture_.run_queued();
    EXPECT_EQ(stayed.wait_for(0s), std::future_status::timeout);  // until the view covers it
    writer_.update([&](ConnectionView& view) { view.stamp = events[0].stamp; });
    ASSERT_TRUE(ended(stayed));
    EXPECT_EQ(stayed.get(), WaitEnd::Done);
}

TEST_F(WaitsTest, OneViewCoversEveryEarlierStamp) {
    auto first = fixture_.spawn(publish_connection_event(fixture_.runtime, link_, ConnectionEvent::wake()));
    auto second = fixture_.spawn(publish_connection_event(fixture_.runtime, link_, ConnectionEvent::registered()));
    std::vector<StampedEvent> events;
    ASSERT_TRUE(wait_until([&] {
        take_ticks(&events);
        return events.size() == 2;
    }));
    // The counter starts at 0, so the two events get the stamps 1 and 2. Only the larger is
    // compared, so the order in which they arrive does not matter.
    EXPECT_EQ(std::max(events[0].stamp, events[1].stamp), 2u);
    // A single update to stamp 2 releases both publishers, as a view covers any stamp up to its
    // own. Both get this view back, so the one with stamp 1 also reads 2.
    writer_.update([](ConnectionView& view) {
        view.stamp = 2;
        view.kind = Kind::Active;
    });
    EXPECT_EQ(first.get()->stamp, 2u);
    EXPECT_EQ(second.get()->stamp, 2u);

    auto stopped = fixture_.spawn(publish_connection_event(fixture_.runtime, link_, ConnectionEvent::wake()));
    // The event is never covered here. Stopping alone must end the publisher, with nullopt in
    // place of a view.
    writer_.update([](ConnectionView& view) { view.stopping = true; });
    EXPECT_EQ(stopped.get(), std::nullopt);
}

// ---- the device's handler without its operations ----

TEST(DeviceEventHandler, WithoutOperationsItDeclinesWhatNeedsThem) {
    LogCapture log;
    DeviceEventOperations ops;
    // The only operation supplied; the others stay empty, and the handler must cope with calls
    // that would need them.
    ops.probe = [](std::uint16_t) { return true; };
    DeviceEventHandler handler(std::move(ops));
    Wake join;
    join.request_id = "r1";
    join.target = {WakeTargetKind::Join, ""};
    TaskContext task;
    // A join without a way to make one is declined like any wake, and logged.
    EXPECT_EQ(handler.start_join_wake(join, task),
              WakeAnswer(std::unexpected(std::string("This device cannot start a 'join' connection"))));
    EXPECT_TRUE(log.has("wake r1 (join) not started: This device cannot start a 'join' connection"));
    // The same request with another kind: the virtual IP has a reason of its own instead of the
    // general text used for the join.
    Wake vip = join;
    vip.target = {WakeTargetKind::Vip, ""};
    EXPECT_EQ(handler.carry_out_wake(vip, task),
              WakeAnswer(std::unexpected(
                  std::string("The virtual IP daemon did not come up (tel-vipd is not supervised on this device right now)"))));
    EXPECT_FALSE(handler.start_lumoout(LumoOutRequest{LumoOutStop{"r", std::nullopt}}, task));
    EXPECT_FALSE(handler.on_join_withdrawn("r1"));
    // These two return nothing, so the check is simply that they come back without an operation to
    // call.
    handler.lumolink_changed(LumoLinkCause::Pushed, {}, {});
    handler.control_automation(AutomationControl{});
    EXPECT_FALSE(handler.capability_snapshot().lumo_out_offered);
}

TEST(DeviceEventHandler, LoopbackProbe) {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor listens from its construction on,
    // and the system completes connections to it without an accept call, so the probe succeeds
    // although io never runs.
    asio::ip::tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listening.local_endpoint().port();
    EXPECT_TRUE(probe_loopback_port(port));
    // Once the acceptor is closed nobody listens on the port, so the same probe must now fail.
    listening.close();
    EXPECT_FALSE(probe_loopback_port(port));
}

}  // namespace pushes_test
}  // namespace telvoro
