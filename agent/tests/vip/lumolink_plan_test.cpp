/*
 * Drives the planner's two entry points, apply_lumolinks() for a new set of links and
 * choose_active_link() for the passing of time, and compares the steps they return as text. Both
 * work on one LinkPlanState that the fixture keeps between calls, so what a test expects depends
 * on the calls before it. Time is a plain member moved by hand, and link paths are written
 * straight into the carriers, so no test waits or starts a process. Whole lists are compared,
 * which makes the order of steps part of the expectation.
 */
#include <gtest/gtest.h>

#include "vip/lumolink_plan.h"

namespace telvoro {
namespace lumolink_plan_test {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

Texts texts(const std::vector<LinkPlanStep>& steps) {
    Texts out;
    for (const auto& step : steps) out.push_back(format_lumolink_plan(step));
    return out;
}

// Steps without the alias table, which most cases do not look at.
Texts moves(const std::vector<LinkPlanStep>& steps) {
    Texts out;
    for (const auto& step : steps) {
        // An apply() that yields nothing but a table compares equal to Texts{} here; use texts()
        // to show that nothing at all was said.
        if (!std::holds_alternative<plan_step::AliasTable>(step)) out.push_back(format_lumolink_plan(step));
    }
    return out;
}

ResponsibleDevice device(std::string id, std::uint16_t position, bool online) {
    return {.install_id = std::move(id), .name = "", .position = position, .online = online};
}

LinkedNetwork link(std::int64_t id, std::uint16_t alias, std::vector<ResponsibleDevice> devices,
                   std::vector<std::string> subnets = {}) {
    if (subnets.empty()) subnets = {"10.0." + std::to_string(alias) + ".0/24"};
    return {.network_id = id, .name = "", .subnets = std::move(subnets), .alias = alias,
            .devices = std::move(devices), .link_allowed = true};
}

LumoLinks set_of(std::vector<LinkedNetwork> links, std::vector<std::string> own = {"192.168.1.0/24"}) {
    return {.networks = {{.network_id = 1, .name = "", .subnets = std::move(own)}}, .links = std::move(links)};
}

class Planner : public ::testing::Test {
protected:
    Planner() { state.own_install_id = "me"; }
    std::vector<LinkPlanStep> apply(const LumoLinks& links) { return apply_lumolinks(state, links, now); }
    std::vector<LinkPlanStep> choose() { return choose_active_link(state, now); }
    Carrier& carrier(std::int64_t id) { return state.carriers.at(id); }

    LinkPlanState state;
    MonoTime now{1000s};
};

TEST_F(Planner, StartsThroughFirstOnlineDeviceAndWaitsForOne) {
    auto offline_then_online = link(20, 5, {device("a", 1, false), device("b", 2, false)});
    // Network 20 has no online device, yet its alias row is in the table beside that of 10.
    EXPECT_EQ(texts(apply(set_of({link(10, 4, {device("a", 1, false), device("b", 2, true)}), offline_then_online}))),
              (Texts{"start link network 10 -> b", "network 20: no responsible device online",
                     "alias table (2 rows): [10 100.79.4.0/24 -> 10.0.4.0/24] [20 100.79.5.0/24 -> 10.0.5.0/24]"}));
    EXPECT_TRUE(state.no_carrier.contains(20));

    // The same set again: nothing to say.
    EXPECT_EQ(texts(apply(set_of({link(10, 4, {device("a", 1, false), device("b", 2, true)}), offline_then_online}))),
              Texts{});

    offline_then_online.devices[0].online = true;
    EXPECT_EQ(moves(apply(set_of({link(10, 4, {device("a", 1, false), device("b", 2, true)}), offline_then_online}))),
              Texts{"start link network 20 -> a"});
    EXPECT_TRUE(state.no_carrier.empty());
}

TEST_F(Planner, StopsSwitchesAndSkipsOverChangingSets) {
    apply(set_of({link(10, 4, {device("a", 1, true)}), link(20, 5, {device("c", 1, true)}),
                  link(30, 6, {device("d", 1, true)})}));
    // 10 loses its device "a" to "b"; 20 leaves the set; 30 is now refused.
    auto refused = link(30, 6, {device("d", 1, true)});
    refused.link_allowed = false;
    // The new link b starts beside a, which gets no stop of its own yet; links whose network left
    // the set or is refused stop at once.
    EXPECT_EQ(moves(apply(set_of({link(10, 4, {device("b", 1, true)}), refused}))),
              (Texts{"network 30 skipped: link not allowed",
                     "switch network 10 from a to b (device no longer responsible; old stops once new is direct)",
                     "start link network 10 -> b", "stop link network 20 -> c (no longer linked)",
                     "stop link network 30 -> d (link not allowed)"}));
    EXPECT_EQ(carrier(10).devices.front().install_id, "b");

    // The same switch again starts nothing new; the same skip is not repeated.
    EXPECT_EQ(moves(apply(set_of({link(10, 4, {device("b", 1, true)}), refused}))), Texts{});
    // A changed reason is said again.
    EXPECT_EQ(moves(apply(set_of({link(10, 4, {device("b", 1, true)}), link(30, 4, {device("d", 1, true)})}))),
              Texts{"network 30 skipped: alias N 4 also used by network 10"});

    // No device online any more: the carrier stops, pending link and all.
    EXPECT_EQ(moves(apply(set_of({link(10, 4, {device("z", 1, false)})}))),
              (Texts{"stop link network 10 -> a (device no longer responsible)",
                     "stop link network 10 -> b (device no longer responsible)"}));
    // Device z is offline, so nothing can take over: active a and pending b both stop and the
    // carrier is erased.
    EXPECT_TRUE(state.carriers.empty());
}

TEST_F(Planner, ANewSwitchReplacesAPendingOne) {
    apply(set_of({link(10, 4, {device("a", 1, true)})}));
    apply(set_of({link(10, 4, {device("b", 1, true)})}));
    // A carrier has one pending link at most: c takes the place of b while a stays active, so two
    // links run after this step, not three.
    EXPECT_EQ(moves(apply(set_of({link(10, 4, {device("c", 1, true)})}))),
              (Texts{"switch network 10 from a to c (device no longer responsible; old stops once new is direct)",
                     "stop link network 10 -> b (replaced by a switch)", "start link network 10 -> c"}));
}

TEST_F(Planner, BlockStopsEverythingOnceAndLiftsQuietly) {
    const auto links = set_of({link(10, 4, {device("a", 1, true)})});
    apply(links);
    const auto blocked = set_of({link(10, 4, {device("a", 1, true)})}, {"10.0.0.0/23"});
    EXPECT_EQ(texts(apply(blocked)),
              (Texts{"blocked: own network wider than /24 (10.0.0.0/23)",
                     "stop link network 10 -> a (blocked: own network wider than /24 (10.0.0.0/23))",
                     "alias table (0 rows):"}));
    EXPECT_EQ(texts(apply(blocked)), Texts{});
    EXPECT_EQ(moves(apply(links)), Texts{"start link network 10 -> a"});
    EXPECT_FALSE(state.blocked.has_value());
}

TEST_F(Planner, ConnectingTooLongFailsOverAndOldStopsOnceNewIsDirect) {
    apply(set_of({link(10, 4, {device("a", 1, true), device("b", 2, true)})}));
    // No path was ever set, so a is still connecting: at 89 s nothing happens, at 90 s b starts
    // while a is kept.
    now += 89s;
    EXPECT_EQ(texts(choose()), Texts{});
    now += 1s;
    EXPECT_EQ(texts(choose()), Texts{"start link network 10 -> b"});
    EXPECT_EQ(texts(choose()), Texts{});  // still waiting for b
    carrier(10).pending->path = LinkPath::Direct;
    EXPECT_EQ(texts(choose()),
              (Texts{"stop link network 10 -> a (replaced, the new link is direct)", "network 10 now via b"}));
    EXPECT_EQ(carrier(10).active.device, "b");
    EXPECT_FALSE(carrier(10).pending.has_value());
}

TEST_F(Planner, FailoverDroppedWhenOldLinkIsDirectAgain) {
    apply(set_of({link(10, 4, {device("a", 1, true), device("b", 2, true)})}));
    carrier(10).active.path = LinkPath::Down;
    // 61 s is short of the 90 s a connecting link gets, so it is the Down path that brings on this
    // start.
    now += 61s;
    EXPECT_EQ(texts(choose()), Texts{"start link network 10 -> b"});
    carrier(10).active.path = LinkPath::Direct;
    EXPECT_EQ(texts(choose()), Texts{"stop link network 10 -> b (the active link is direct again)"});
    EXPECT_FALSE(carrier(10).pending.has_value());
}

TEST_F(Planner, PendingThatTimesOutMovesToNextCandidate) {
    apply(set_of({link(10, 4, {device("a", 1, true), device("b", 2, true), device("c", 3, true)})}));
    now += 90s;
    choose();  // a timed out: pending b
    // Each pending link has its own 90 s from its start: b runs from 1090 s to 1180 s, c from 1180
    // s to 1270 s.
    now += 90s;
    EXPECT_EQ(texts(choose()), (Texts{"stop link network 10 -> b (not direct either)", "start link network 10 -> c"}));
    now += 90s;
    // After c the walk wraps to a, the active device, which is excluded: b again.
    EXPECT_EQ(texts(choose()), (Texts{"stop link network 10 -> c (not direct either)", "start link network 10 -> b"}));
}

TEST_F(Planner, IdleDirectLinkReturnsToPrimaryOrStays) {
    // With a offline, b becomes active, and a coming back does not move the link by itself; that
    // is left to the idle rule below.
    apply(set_of({link(10, 4, {device("a", 1, false), device("b", 2, true)})}));
    apply(set_of({link(10, 4, {device("a", 1, true), device("b", 2, true)})}));  // primary back online
    auto& active = carrier(10).active;
    ASSERT_EQ(active.device, "b");
    active.path = LinkPath::Direct;
    active.since = now;
    active.idle_since = now;
    // The idle wait is 300 s: quiet at 299, and at 1300 s the primary starts as pending while b
    // stays active.
    now += 299s;
    EXPECT_EQ(texts(choose()), Texts{});
    now += 1s;
    EXPECT_EQ(texts(choose()), Texts{"start link network 10 -> a"});
    EXPECT_TRUE(carrier(10).back_to_primary);
    // The primary does not get direct in time: it stops and the idle wait begins anew.
    now += 90s;
    // A failed return ends differently from a failover: no next candidate is tried. idle_since
    // becomes 1390 s, so 299 s later, at 1689 s, it is one second too early for another attempt.
    EXPECT_EQ(texts(choose()), Texts{"stop link network 10 -> a (primary not direct, staying)"});
    EXPECT_EQ(*carrier(10).active.idle_since, now);
    now += 299s;
    EXPECT_EQ(texts(choose()), Texts{});
}

TEST(PlanText, AliasTableRows) {
    const LinkPlanStep step = plan_step::AliasTable{{
        {.network_id = -3, .real = *parse_subnet("10.1.2.0/24"), .alias = parse_subnet("100.79.9.0/24"), .direct = true},
        {.network_id = -3, .real = *parse_subnet("10.1.3.0/24"), .alias = std::nullopt, .direct = false},
    }};
    // A missing alias prints as a dash, and a row with direct false gets the words "alias only" at
    // its end.
    EXPECT_EQ(format_lumolink_plan(step),
              "alias table (2 rows): [-3 100.79.9.0/24 -> 10.1.2.0/24] [-3 - -> 10.1.3.0/24 alias only]");
}

}  // namespace lumolink_plan_test
}  // namespace telvoro
