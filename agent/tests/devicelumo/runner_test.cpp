/*
 * Plays scenarios against tick_runner and checks which targets it connects and drops, in which
 * order and at which second. Time is an offset handed to tick(), so half an hour passes in one
 * call. Successive ticks work on the state the earlier ones left, which makes the order and the
 * offsets of the turns part of what is tested. A scenario scripts failures or ends tunnels through
 * the connector, then compares the calls, the connected targets and the recorded retry, pause and
 * set-aside times.
 */
#include <gtest/gtest.h>

#include "devicelumo/apply.h"
#include "devicelumo/runner_fixtures.h"

namespace telvoro::devicelumo {
namespace {

using testing::failure;
using testing::make_config;
using testing::RunnerTest;
using Calls = std::vector<std::string>;

// One tick of a scenario: what happens before it, then what it must do.
struct Turn {
    std::uint64_t at;
    // Left empty when nothing but time passes between two ticks.
    std::function<void(testing::ScriptedConnector&)> before;
    Calls calls;
    Calls connected;
};

class Runner : public RunnerTest {
protected:
    // A turn with a before step needs the connector to exist, so some earlier tick must have made
    // it; the other turns may come first.
    void play(const std::vector<Turn>& turns) {
        for (const auto& turn : turns) {
            if (turn.before) turn.before(*connector);
            EXPECT_EQ(tick(turn.at), turn.calls) << "tick at +" << turn.at;
            EXPECT_EQ(connected(), turn.connected) << "tick at +" << turn.at;
        }
    }
};

// With room for one tunnel the current target has to go before the better one can come, so the
// swap waits until t2 has been up for 1800 s: not at 1799, but at 1800.
TEST_F(Runner, SingleModeFallsThroughAFailureAndReplacesByPositionAfterHalfAnHour) {
    use(make_config(3, false));
    // One failure only: it is used up at offset 0, so the connect at 1800 succeeds.
    first_failures["t1"] = {failure("target_offline")};
    ASSERT_FALSE(connector);
    tick(0);
    EXPECT_EQ(connector->calls, (Calls{"connect t1", "connect t2"}));
    EXPECT_EQ(connected(), Calls{"t2"});
    play({
        {29, {}, {}, {"t2"}},
        {30, {}, {}, {"t2"}},        // t1 rests no more, but t2 has not been up for 1800 s
        {1799, {}, {}, {"t2"}},
        {1800, {}, {"drop t2", "connect t1"}, {"t1"}},
    });
    EXPECT_TRUE(log.has("devicelumo: Target 1 not connected: it failed (target_offline)"));
    EXPECT_TRUE(log.has("devicelumo: t2: stopped (a better target is due)"));
    EXPECT_TRUE(log.has("devicelumo: connecting to Target 2 (server, whole network, routing lan)"));
    EXPECT_TRUE(log.has("devicelumo: Target 1 up (100.96.0.2 -> 100.96.0.9)"));
    EXPECT_EQ(state.target_states["t2"].mode, "standby");
    // The time t2 came up, not the time of the swap at 1800.
    EXPECT_EQ(state.target_states["t2"].since, kT0);
    EXPECT_EQ(state.target_states["t1"].mode, "connected");
}

// A connect that takes 90 s on the monotonic clock ends the tick, although more targets are due.
// The next tick goes on down the list: at 5 and 10 the failed targets are still within their 30 s
// rest, so t2 and then t3 get their turn.
TEST_F(Runner, ConnectsThatWaitLongGiveTheServiceLoopATurnBetweenThem) {
    // Shared because the state and the connector keep their lambdas beyond the end of this body.
    auto clock = std::make_shared<FakeClock>();
    state.monotonic = [clock] { return clock->now(); };
    on_connect = [clock] { clock->advance(std::chrono::seconds(90)); };  // each target keeps its connect waiting
    use(make_config(3, false));
    first_failures["t1"] = {failure("target_offline")};
    first_failures["t2"] = {failure("target_offline")};
    EXPECT_EQ(tick(0), Calls{"connect t1"});
    EXPECT_EQ(tick(5), Calls{"connect t2"});
    EXPECT_EQ(tick(10), Calls{"connect t3"});
    EXPECT_EQ(connected(), Calls{"t3"});
}

// t1 ends at 1 and may return at 31. The spare slot lets it come up beside t2, so there is no
// half-hour wait though t2 has run for just 30 s; t2 goes in the next tick, once t1 is up.
TEST_F(Runner, CapacityTwoBringsTheBetterTargetUpBeforeTheCurrentOneGoes) {
    single_capacity = 2;
    use(make_config(2, false));
    tick(0);
    connector->end("t1");
    play({
        {1, {}, {"connect t2"}, {"t2"}},
        {31, {}, {"connect t1"}, {"t1", "t2"}},
        {36, {}, {"drop t2"}, {"t1"}},
    });
}

// Eight of the ten targets fit. When t3 ends, t9 takes its slot, and at 40 t3 is due again but
// finds all eight slots in use.
TEST_F(Runner, MultiModeKeepsRunningTargetsAndFillsFromBelow) {
    use(make_config(10, true));
    Calls first;
    for (int i = 1; i <= 8; ++i) first.push_back(fmt::format("connect t{}", i));
    play({
        {0, {}, first, {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}},
        {5, [](auto& c) { c.end("t3"); }, {"connect t9"}, {"t1", "t2", "t4", "t5", "t6", "t7", "t8", "t9"}},
        {40, {}, {}, {"t1", "t2", "t4", "t5", "t6", "t7", "t8", "t9"}},  // t3 rested, yet nothing is replaced
    });
    // end("t3") gave no reason, so both the code and the text come from the runner.
    EXPECT_TRUE(log.has("devicelumo: t3: the tunnel ended (ended: the tunnel ended)"));
    EXPECT_EQ(state.target_states["t3"].mode, "reconnecting");
    // Ended at 5, plus the first wait of 30 s.
    EXPECT_EQ(backoff("t3").retry_at, kT0 + 35);
}

TEST_F(Runner, RetryWaitsDoubleUpToHalfAnHour) {
    use(make_config(1, false));
    tick(0);
    std::vector<std::uint64_t> waits;
    std::uint64_t now = 1;
    for (int i = 0; i < 10; ++i) {
        // Assigned, not appended, so exactly one failure is queued. In the first pass the tunnel's
        // end counts as the failure and the queued one is not reached, as t1 rests until 31.
        connector->failures["t1"] = {failure("x")};
        if (i == 0) connector->end("t1");
        tick(now);
        waits.push_back(backoff("t1").retry_at - (kT0 + now));
        // Ticking at exactly retry_at shows that a target is due in that second: 1, 31, 91, 211
        // and so on.
        now = backoff("t1").retry_at - kT0;
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{30, 60, 120, 240, 480, 960, 1800, 1800, 1800, 1800}));
    EXPECT_EQ(backoff("t1").attempt, 10u);
    EXPECT_EQ(state.target_states["t1"].mode, "failed");
    // A huge attempt count must not overflow the doubling and come out as a short wait.
    EXPECT_EQ(target_retry_delay(std::numeric_limits<std::uint32_t>::max()), 1800u);
}

TEST_F(Runner, TunnelEndsByClass) {
    struct Case {
        std::string name;
        TargetFailure end;
        std::uint64_t paused_for;   // 0: not paused
        std::uint64_t aside_for;    // 0: not set aside
        std::uint64_t retry_after;  // the target's own backoff
        bool early_poll;
    };
    // How far an asked wait counts depends on the class. Unavailable takes the longer of it and
    // the target's own 30 s: 5 gives 30, 90 gives 90. Paused keeps it between 60 and 3600 s: 10
    // gives 60, 7200 gives 3600, and none gives 300.
    const std::vector<Case> cases{
        {"retry", failure("close_4000"), 0, 0, 30, false},
        {"unavailable 5", failure("close_4503", CloseClass::Unavailable, 5), 0, 0, 30, false},
        {"unavailable 90", failure("close_4503", CloseClass::Unavailable, 90), 0, 0, 90, false},
        // An absurd wait asked by the bridge rests the target a day at most.
        {"unavailable for ever", failure("close_4503", CloseClass::Unavailable, UINT32_MAX), 0, 0, 86'400, false},
        {"gone", failure("devicelumo_removed", CloseClass::TargetGone), 0, 3600, 30, true},
        {"recheck", failure("recheck", CloseClass::Recheck), 0, 3600, 30, true},
        {"paused 10", failure("paused", CloseClass::Paused, 10), 60, 0, 30, true},
        {"paused 7200", failure("paused", CloseClass::Paused, 7200), 3600, 0, 30, true},
        {"paused", failure("paused", CloseClass::Paused), 300, 0, 30, true},
    };
    for (const auto& k : cases) {
        state = LumoServiceState{};
        // Replacing the state destroyed the connector of the previous case. Without this reset
        // tick() would clear the calls of a dead object.
        connector = nullptr;
        SetUp();
        state.last_poll_attempt_at = kT0 + 95;
        use(make_config(1, false));
        tick(0);
        connector->end("t1", k.end);
        tick(100);
        EXPECT_EQ(state.paused_until, k.paused_for ? kT0 + 100 + k.paused_for : 0) << k.name;
        // contains() is asked first, since operator[] alone would add an entry for t1.
        EXPECT_EQ(state.set_aside.contains("t1") ? state.set_aside["t1"] - kT0 - 100 : 0, k.aside_for) << k.name;
        EXPECT_EQ(backoff("t1").retry_at - kT0 - 100, k.retry_after) << k.name;
        // An early poll is due at 105, five seconds after the tick and ten after the last attempt
        // at 95; otherwise the time from SetUp stands.
        EXPECT_EQ(state.next_poll_at, k.early_poll ? kT0 + 105 : kT0 + 100'000) << k.name;
        EXPECT_EQ(state.target_states["t1"].last_end->code, k.end.code) << k.name;
    }
}

TEST_F(Runner, APauseHoldsEveryTunnelDownQuietly) {
    use(make_config(2, true));
    tick(0);
    state.paused_until = kT0 + 60;
    // Counted after the connects, so the comparison covers the pause alone.
    const auto lines = log.count("devicelumo:");
    EXPECT_EQ(tick(10), (Calls{"drop t1", "drop t2"}));
    EXPECT_EQ(tick(20), Calls{});
    EXPECT_EQ(log.count("devicelumo:"), lines);
    // The pause is over in the second it names, and the dropped targets carry no retry wait from
    // it.
    EXPECT_EQ(tick(60), (Calls{"connect t1", "connect t2"}));
}

// t1 is set aside at 10, so until 3610. At 3000 t2 has been up for 2990 s, which would allow a
// swap; the set-aside alone holds t1 back.
TEST_F(Runner, ASetAsideTargetWaitsAnHourUnlessANewConfigComes) {
    use(make_config(2, false));
    tick(0);
    connector->end("t1", failure("devicelumo_removed", CloseClass::TargetGone));
    play({
        {10, {}, {"connect t2"}, {"t2"}},
        {3000, {}, {}, {"t2"}},  // its backoff passed long ago, its hour has not
    });
    // A new config empties the set-aside targets; t1 changed, so it is tried at once.
    LumoConfig fresh = make_config(2, false);
    // make_config(2, false) yields the version already in use, so a different one is set by hand.
    fresh.config_version = "v2";
    fresh.targets[0].routing = TargetRouting::full;
    apply_lumo_config(state, fresh);
    EXPECT_TRUE(state.set_aside.empty());
    play({{3001, {}, {"drop t2", "connect t1"}, {"t1"}}});
}

TEST_F(Runner, NothingRunsWithoutConfigIdentityOrActiveStatus) {
    tick(0);
    // Not even the connector is made while there is nothing to run.
    EXPECT_EQ(connector, nullptr);
    use(make_config(1, false));
    state.identity.reset();
    tick(0);
    EXPECT_EQ(connector, nullptr);
    state.identity = LumoIdentity{"dev-1", "Acme", "install-1", "", 1};
    tick(0);
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(connected(), Calls{"t1"});
    // Of the three ticks so far, just the last one got as far as a connector.
    EXPECT_EQ(connector->route_refreshes, 1);
    state.config->status = ConfigStatus::paused;
    // A config that is no longer active takes running tunnels down at the next tick and leaves the
    // target on standby, not failed.
    EXPECT_EQ(tick(5), Calls{"drop t1"});
    EXPECT_EQ(state.target_states["t1"].mode, "standby");
}

TEST_F(Runner, TheTickWritesTheInboundReports) {
    use(make_config(1, false));
    tick(0);
    // The report names the target by id alone; "Target 1" in the audit line has to come from the
    // config.
    connector->reports.push_back({"t1", Json{{"type", "inbound"}, {"action", "allowed"}, {"src", "100.96.0.7"},
                                             {"proto", "tcp"}, {"dst_port", 22}},
                                  ""});
    tick(5);
    const std::string text = telvoro::testing::slurp(dir / "audit.log");
    EXPECT_NE(text.find(R"("target":"t1","target_name":"Target 1","action":"allowed")"), std::string::npos) << text;
    // Besides the audit log, the record is counted in the summary.
    EXPECT_EQ(state.inbound_summary.entries.size(), 1u);
}

}  // namespace
}  // namespace telvoro::devicelumo
