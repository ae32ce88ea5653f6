// The device's bridge handler with tel-vipd: the capability cache, the wake
// decisions, and wakes carried out against the stand-in daemon.

#include "vip/wake_handler.h"

#include <atomic>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "service/event_handler.h"
#include "vipd_fixture.h"

namespace telvoro::testing {
namespace {

// The request id is fixed because the log checks below look for "wake r-1". `other` carries the
// name for a target of kind Other, which comes back in the answer's text.
Wake wake_of(WakeTargetKind kind, std::optional<std::uint64_t> port = std::nullopt, std::string other = {}) {
    Wake wake;
    wake.request_id = "r-1";
    wake.target = WakeTarget{kind, std::move(other)};
    wake.target_port = port;
    return wake;
}

// Builds the handler under test with operations that only record that they were reached. They hold
// pointers into the fixture, so a handler must not outlive it; the tests keep theirs as locals.
class WakeHandlerTest : public ::testing::Test {
protected:
    // A null control stands for a device without a supervisor. `wait` bounds how long a wake waits
    // for the daemon's bridge.
    DeviceEventHandler handler(std::shared_ptr<VipdControl> control = nullptr, std::chrono::milliseconds wait = 2s) {
        DeviceEventOperations ops;
        // Reads screen_on at each probe, so a test can switch the screen on between two calls to
        // the same handler.
        ops.probe = [this](std::uint16_t port) {
            probes.push_back(port);
            return screen_on.load();
        };
        ops.clock = &clock;
        // The inner lambda holds its own shared pointer, which keeps the control alive as long as
        // the handler's operation.
        ops.prepare_vipd = vipd_wake_preparation([control] { return control; }, wait);
        ops.start_lumoout = [this](const LumoOutRequest&, const TaskContext&) {
            calls.push_back("lumoout");
            return true;
        };
        ops.lumolink_changed = [this](LumoLinkCause, const BridgeContext&, const BridgeSession&) {
            calls.push_back("lumolink");
        };
        ops.start_join_wake = [this](const Wake&, const TaskContext&) -> std::optional<WakeAnswer> {
            calls.push_back("join");
            return WakeAnswer(std::optional<std::string>("code-1"));
        };
        ops.on_join_withdrawn = [this](const std::string&) {
            calls.push_back("withdrawn");
            return true;
        };
        ops.control_automation = [this](const AutomationControl&) { calls.push_back("automation"); };
        return DeviceEventHandler(std::move(ops));
    }

    LogCapture log;
    FakeClock clock;
    std::atomic<bool> screen_on{false};
    std::vector<std::uint16_t> probes;
    std::vector<std::string> calls;  // the other operations, in the order they were reached
    TaskContext task{};
};

TEST_F(WakeHandlerTest, TheScreenIsProbedAtMostOnceAMinute) {
    auto h = handler();
    auto first = h.capability_snapshot();
    EXPECT_EQ(first.screen_state, ScreenState::Unavailable);
    EXPECT_FALSE(first.screen_port_known);
    // The port is filled in even though nothing answered on it; screen_port_known is what tells
    // the two apart.
    EXPECT_EQ(first.screen_port, 5900);
    EXPECT_FALSE(first.agent_cli_offered);
    EXPECT_FALSE(first.lumo_out_offered);

    // Switched on meanwhile: the cached answer stands for 60 s.
    screen_on = true;
    clock.advance(59s);
    EXPECT_EQ(h.capability_snapshot().screen_state, ScreenState::Unavailable);
    EXPECT_EQ(probes, std::vector<std::uint16_t>{5900});
    // 59 s and 1 s make 60 s since the first probe, which is already old enough to probe again.
    // Three snapshots thus cost two probes.
    clock.advance(1s);
    auto later = h.capability_snapshot();
    EXPECT_EQ(later.screen_state, ScreenState::Available);
    EXPECT_TRUE(later.screen_port_known);
    EXPECT_EQ(probes.size(), 2u);
}

TEST_F(WakeHandlerTest, TheAgentCliOfferIsReportedWithItsSessions) {
    // Built by hand because handler() sets neither agent_cli nor lumo_out_available, and without
    // them both offers stay false, as the test above shows.
    DeviceEventOperations ops;
    ops.probe = [](std::uint16_t) { return false; };
    ops.clock = &clock;
    // 2^40 sessions do not fit the snapshot's 32-bit count, which must stop at its maximum. A
    // plain cast would keep the low 32 bits and report 0.
    ops.agent_cli = [] { return AgentCliOffer{.port = 1177, .held_sessions = std::uint64_t{1} << 40}; };
    ops.lumo_out_available = [] { return true; };
    DeviceEventHandler h(std::move(ops));
    auto snapshot = h.capability_snapshot();
    EXPECT_TRUE(snapshot.agent_cli_offered);
    EXPECT_EQ(snapshot.agent_cli_port, 1177);
    EXPECT_EQ(snapshot.agent_cli_sessions, std::numeric_limits<std::uint32_t>::max());
    EXPECT_TRUE(snapshot.lumo_out_offered);
}

TEST_F(WakeHandlerTest, WakesWithoutASupervisorFailWithTheirTexts) {
    const std::string none = "tel-vipd is not supervised on this device right now";
    struct Case {
        Wake wake;
        bool screen;
        std::string text;
        bool logged;
    };
    // A wake that fails on its own terms is answered without a log line; one that gets as far as
    // the missing supervisor is logged too. Screen shows both, depending on the probe. Port 70000
    // is above 65535 and must be refused like a missing one, since cut to 16 bits it would become
    // 4464. Join is refused here although start_join_wake is set, because a join has its own
    // operation.
    const std::vector<Case> cases = {
        {wake_of(WakeTargetKind::Screen), false, "Screen sharing is not switched on on this device", false},
        {wake_of(WakeTargetKind::Screen), true, "Screen sharing did not start on this device (" + none + ")", true},
        {wake_of(WakeTargetKind::Port), false, "The wake asked for a port and carried none", false},
        {wake_of(WakeTargetKind::Port, 0), false, "The wake asked for a port and carried none", false},
        {wake_of(WakeTargetKind::Port, 70000), false, "The wake asked for a port and carried none", false},
        {wake_of(WakeTargetKind::Port, 22), false, "Port 22 could not be reached on this device (" + none + ")", true},
        {wake_of(WakeTargetKind::Vip), false, "The virtual IP daemon did not come up (" + none + ")", true},
        {wake_of(WakeTargetKind::Join), false, "This device cannot start a 'join' connection", false},
        {wake_of(WakeTargetKind::Other, std::nullopt, "teleport"), false,
         "This device cannot start a 'teleport' connection", false},
    };
    // One handler serves all the cases and the clock is not moved, so the second case passes only
    // if a Screen wake does not reuse the answer the first one got with the screen off.
    auto h = handler();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        screen_on = c.screen;
        // The log gathers over all the cases, so each compares the count before its wake with the
        // count after.
        const std::size_t warnings = log.count("not started:");
        auto answer = h.carry_out_wake(c.wake, task);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.text);
        EXPECT_EQ(log.count("not started:") - warnings, c.logged ? 1u : 0u);
    }
    EXPECT_TRUE(log.has("wake r-1 (vip) not started: The virtual IP daemon did not come up (" + none + ")"));
}

TEST_F(WakeHandlerTest, TheOtherOperationsGoToTheirOperations) {
    auto h = handler();
    EXPECT_TRUE(h.start_lumoout(LumoOutRequest{}, task));
    h.lumolink_changed(LumoLinkCause::Welcomed, {}, {});
    // The code from the operation has to come back unchanged.
    EXPECT_EQ(h.start_join_wake(wake_of(WakeTargetKind::Join), task), WakeAnswer(std::optional<std::string>("code-1")));
    EXPECT_TRUE(h.on_join_withdrawn("r-2"));
    h.control_automation(AutomationControl{});
    // One entry for each call, in call order: none went to another operation or was carried out
    // twice.
    EXPECT_EQ(calls, (std::vector<std::string>{"lumoout", "lumolink", "join", "withdrawn", "automation"}));
}

class WakeWithDaemon : public WakeHandlerTest {
protected:
    std::shared_ptr<VipdControl> supervise(VipdTimings timings = quick_timings()) {
        auto config = daemon.config(std::make_shared<ScriptedSessions>());
        config.timings = timings;
        auto control = start_vipd_supervisor(std::move(config), {});
        // ASSERT_TRUE cannot be used in a function that returns a value. A failed start therefore
        // gives null, and each test asserts on the control before using it.
        EXPECT_TRUE(control.has_value());
        return control ? *control : nullptr;
    }
    DaemonFolder daemon;
};

TEST_F(WakeWithDaemon, AWakeStartsTheDaemonAndSucceedsOnceItIsBridgeConnected) {
    daemon.plan("exit=-\nline=[12:00:00] bridge connected\n");
    auto control = supervise();
    ASSERT_TRUE(control);
    auto h = handler(control, 5s);
    auto vip = h.carry_out_wake(wake_of(WakeTargetKind::Vip), task);
    ASSERT_TRUE(vip.has_value()) << vip.error();
    // Success carries no code here, unlike the join wake's "code-1": the result is present and the
    // optional inside it is empty.
    EXPECT_EQ(*vip, std::nullopt);
    EXPECT_TRUE(read_vipd_supervisor_state(*control).bridge_connected);
    EXPECT_EQ(daemon.starts().size(), 1u);

    // Without this the Screen wake would fail at its probe and never get to the daemon.
    screen_on = true;
    EXPECT_TRUE(h.carry_out_wake(wake_of(WakeTargetKind::Screen), task).has_value());
    EXPECT_TRUE(h.carry_out_wake(wake_of(WakeTargetKind::Port, 22), task).has_value());
    // Both later wakes were served by the daemon already running.
    EXPECT_EQ(daemon.starts().size(), 1u);
    EXPECT_FALSE(log.has("not started"));
    stop_vipd_supervisor(*control);
}

TEST_F(WakeWithDaemon, ADaemonThatStaysWithoutItsBridgeFailsTheWakeAfterTheWait) {
    daemon.plan("exit=-\nline=bridge connect failed: timeout\n");
    auto control = supervise();
    ASSERT_TRUE(control);
    // Waits until the daemon counts as up, so that the wake fails for the missing bridge and not
    // for a daemon still starting.
    ASSERT_TRUE(wait_state(*control, [](const auto& s) { return s.up; }));
    // This wait comes back in the answer's text as "within 1 s", so the two must be changed
    // together.
    auto h = handler(control, 1s);
    auto answer = h.carry_out_wake(wake_of(WakeTargetKind::Vip), task);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "The virtual IP daemon did not come up (tel-vipd runs but not bridge connected within 1 s)");
    EXPECT_TRUE(log.has("wake r-1 (vip) not started: The virtual IP daemon did not come up (tel-vipd runs"));
    stop_vipd_supervisor(*control);
}

}  // namespace
}  // namespace telvoro::testing
