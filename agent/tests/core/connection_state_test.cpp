/*
 * Drives the bridge connection's state machine with scripted events and checks the states, retry
 * delays, counters and log lines that come out. An identity check gives the first state; each
 * event then changes that state in place and yields a transition record only when there is a
 * transition. Delays are worked out from the state alone, from its reason, attempt counts and any
 * hint. TransitionLog turns records into text and holds back repeats. Time is passed in as a
 * number throughout, so no test waits.
 */
#include "core/connection_state.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace telvoro {
namespace {

using Kind = ConnectionStateKind;
using Reason = ConnectionReason;
using Counters = std::map<std::string, std::uint32_t>;

// A fixed start in seconds; the tests add offsets to it, which keeps limits such as 3599 against
// 3600 exact.
constexpr std::int64_t T0 = 1'700'000'000;

// The second member holds either the identity key or the reason there is none. Changing key leaves
// the last member at d1, so the cases with another identity depend on the key alone.
IdentityCheck fine(std::string key = "u1/d1") {
    return {std::nullopt, std::move(key), std::nullopt, "d1"};
}
IdentityCheck no_identity(UnpairedReason reason = UnpairedReason::IdentityMissing) {
    return {"identity: deviceuuid.txt missing", reason, std::nullopt, std::nullopt};
}
// The identity is present here and only the configuration is refused, so the result must be
// Refused and not Unpaired.
IdentityCheck bad_config(ConfigRefusal refusal = ConfigRefusal::ConfigInvalid) {
    return {"config: ostrelinApiUrl missing", "u1/d1", refusal, "d1"};
}

ConnectionEvent new_session() { return ConnectionEvent::failed({BridgeRefusal::NewSession{}}); }
ConnectionEvent reauth(ReauthKind kind) { return ConnectionEvent::failed({BridgeRefusal::Reauth{kind}}); }
ConnectionEvent replaced() { return ConnectionEvent::failed({BridgeRefusal::Replaced{}}); }
// Without a hint the delay comes from the back-off schedule; with one, the hint sets it, up to 900
// s.
ConnectionEvent transient(TransientCause cause, std::optional<std::uint32_t> hint = std::nullopt) {
    return ConnectionEvent::failed({BridgeRefusal::Transient{cause, hint}});
}

// One event at a time offset from the start.
struct Step {
    ConnectionEvent event;
    // Counted from T0 and not from the step before: {removed, 0} followed by {removed, 3600} is
    // one hour apart. Steps that leave it out happen at T0.
    std::int64_t at = 0;
};

// The records returned along the way are dropped, so a sequence is judged by its final state.
// Tests that care about single transitions call advance_connection_state themselves.
ConnectionState run(const IdentityCheck& start, const std::vector<Step>& steps) {
    auto state = initial_connection_state(start, T0);
    for (const auto& step : steps) advance_connection_state(state, step.event, T0 + step.at);
    return state;
}

TEST(ConnectionState, InitialStateFollowsTheFirstCheck) {
    struct Case {
        const char* name;
        IdentityCheck check;
        Kind state;
        Reason reason;
        std::uint32_t refused_attempts;
        Counters counters;
    };
    // A start in Unpaired or Refused already counts once under its reason, and a configuration
    // refusal also counts as the first refused attempt. A healthy start leaves the counters empty.
    const Case cases[] = {
        {"healthy", fine(), Kind::Registering, Reason::Start, 0, {}},
        {"missing", no_identity(), Kind::Unpaired, Reason::IdentityMissing, 0, {{"identity_missing", 1}}},
        {"unreadable", no_identity(UnpairedReason::IdentityUnreadable), Kind::Unpaired, Reason::IdentityUnreadable,
         0, {{"identity_unreadable", 1}}},
        {"mixed", bad_config(ConfigRefusal::ConfigMixed), Kind::Refused, Reason::ConfigMixed, 1,
         {{"config_mixed", 1}}},
    };
    for (const auto& c : cases) {
        const auto s = initial_connection_state(c.check, T0);
        EXPECT_EQ(s.state, c.state) << c.name;
        EXPECT_EQ(s.reason, c.reason) << c.name;
        EXPECT_EQ(s.since, T0) << c.name;
        EXPECT_EQ(s.refused_attempts, c.refused_attempts) << c.name;
        EXPECT_EQ(s.counters, c.counters) << c.name;
        // There is no state before the first one, so from is empty and the cause is the fixed word
        // start.
        EXPECT_EQ(s.last_transition,
                  (LastTransition{std::nullopt, format_connection_state(c.state, c.reason), "start", T0}))
            << c.name;
    }
    // The key is kept in the state so that a later evaluated event can tell a changed identity
    // from the same one.
    EXPECT_EQ(initial_connection_state(fine(), T0).identity_key, "u1/d1");
    EXPECT_EQ(initial_connection_state(no_identity(), T0).identity_key, std::nullopt);
}

TEST(ConnectionState, EventSequences) {
    const auto registered = ConnectionEvent::registered();
    const auto retry_due = ConnectionEvent::retry_due();
    const auto wake = ConnectionEvent::wake();
    const auto removed = ConnectionEvent::device_removed();

    struct Case {
        const char* name;
        IdentityCheck start;
        std::vector<Step> steps;
        Kind state;
        Reason reason;
        // Empty means no timed retry: registering, unpaired and configuration refusals wait for
        // some other event.
        std::optional<std::uint32_t> delay;
        // The whole map is compared, so a counter that should not be there fails the case as much
        // as a wrong number.
        Counters counters;
    };
    // Three session or reauth failures in a row lead to Refused; the first two stay in Registering
    // and add no counter. A removal has to be seen again at least 3600 s after its first report
    // before the device is unpaired. In the last case the identity changes at 10, so the hour runs
    // from the report at 20: the one at 3610 is 3590 s later and the device stays refused.
    // Measured from 0 it would have been unpaired.
    const std::vector<Case> cases = {
        {"two new sessions from active stay registering",
         fine(), {{registered}, {new_session()}, {new_session()}},
         Kind::Registering, Reason::SessionInvalid, std::nullopt, {}},
        {"the third new session is refused",
         fine(), {{registered}, {new_session()}, {new_session()}, {new_session()}},
         Kind::Refused, Reason::SessionRejected, 30, {{"session_rejected", 1}}},
        {"registered in between resets the count",
         fine(), {{registered}, {new_session()}, {new_session()}, {registered}, {new_session()}, {new_session()}},
         Kind::Registering, Reason::SessionInvalid, std::nullopt, {}},
        {"a changed identity resets the count",
         fine(), {{new_session()}, {new_session()}, {ConnectionEvent::evaluated(fine("u1/d2"))}, {new_session()}},
         Kind::Registering, Reason::SessionInvalid, std::nullopt, {}},
        {"retired key three times",
         fine(), {{reauth(ReauthKind::KeyRetired)}, {reauth(ReauthKind::KeyRetired)}, {reauth(ReauthKind::KeyRetired)}},
         Kind::Refused, Reason::KeyRetired, 30, {{"key_retired", 1}}},
        {"refused authentication three times",
         fine(), {{reauth(ReauthKind::AuthRefused)}, {reauth(ReauthKind::AuthRefused)}, {reauth(ReauthKind::AuthRefused)}},
         Kind::Refused, Reason::CredentialInvalid, 30, {{"credential_invalid", 1}}},
        {"replaced", fine(), {{registered}, {replaced()}}, Kind::Refused, Reason::Replaced, 1800, {{"replaced", 1}}},
        {"offline once", fine(), {{registered}, {transient(TransientCause::NetworkDown)}},
         Kind::Offline, Reason::NetworkDown, 5, {{"network_down", 1}}},
        {"offline twice in a row", fine(),
         {{transient(TransientCause::NetworkDown)}, {retry_due}, {transient(TransientCause::ConnectionLost)}},
         Kind::Offline, Reason::ConnectionLost, 10, {{"connection_lost", 1}, {"network_down", 1}}},
        {"a hint above 900 s is capped", fine(), {{transient(TransientCause::RetryLater, 1200)}},
         Kind::Offline, Reason::RetryLater, 900, {{"retry_later", 1}}},
        {"offline then retry due", fine(), {{transient(TransientCause::ServerError)}, {retry_due}},
         Kind::Registering, Reason::Retry, std::nullopt, {{"server_error", 1}}},
        {"wake from active", fine(), {{registered}, {wake}}, Kind::Registering, Reason::Wake, std::nullopt, {}},
        {"wake is ignored while unpaired", no_identity(), {{wake}, {retry_due}, {registered}},
         Kind::Unpaired, Reason::IdentityMissing, std::nullopt, {{"identity_missing", 1}}},
        {"failures are ignored while refused", bad_config(), {{transient(TransientCause::NetworkDown)}, {wake}},
         Kind::Refused, Reason::ConfigInvalid, std::nullopt, {{"config_invalid", 1}}},
        {"a configuration refusal ignores retry due", bad_config(), {{retry_due, 100000}},
         Kind::Refused, Reason::ConfigInvalid, std::nullopt, {{"config_invalid", 1}}},
        {"a configuration refusal heals when the configuration loads", bad_config(),
         {{ConnectionEvent::evaluated(fine())}}, Kind::Registering, Reason::Start, std::nullopt,
         {{"config_invalid", 1}}},
        {"identity lost while active", fine(), {{registered}, {ConnectionEvent::evaluated(no_identity())}},
         Kind::Unpaired, Reason::IdentityMissing, std::nullopt, {{"identity_missing", 1}}},
        {"identity back", no_identity(), {{ConnectionEvent::evaluated(fine())}},
         Kind::Registering, Reason::Start, std::nullopt, {{"identity_missing", 1}}},
        {"refused for a session heals on retry due", fine(),
         {{new_session()}, {new_session()}, {new_session()}, {retry_due, 30}},
         Kind::Registering, Reason::Retry, std::nullopt, {{"session_rejected", 1}}},
        {"evaluated with the same identity keeps a replaced device refused", fine(),
         {{replaced()}, {ConnectionEvent::evaluated(fine())}},
         Kind::Refused, Reason::Replaced, 1800, {{"replaced", 1}}},
        {"evaluated with another identity leaves refused", fine(),
         {{replaced()}, {ConnectionEvent::evaluated(fine("u2/d9"))}},
         Kind::Registering, Reason::Start, std::nullopt, {{"replaced", 1}}},
        {"removal reported twice within the hour stays refused", fine(),
         {{removed, 0}, {removed, 3599}}, Kind::Refused, Reason::DeviceRemoved, 1800, {{"device_removed", 1}}},
        {"removal reported an hour apart unpairs", fine(),
         {{removed, 0}, {removed, 3600}}, Kind::Unpaired, Reason::DeviceRemoved, std::nullopt,
         {{"device_removed", 2}}},
        {"a removed device stays unpaired for the same identity", fine(),
         {{removed, 0}, {removed, 3600}, {ConnectionEvent::evaluated(fine()), 3660}},
         Kind::Unpaired, Reason::DeviceRemoved, std::nullopt, {{"device_removed", 2}}},
        {"a removed device registers again under a new identity", fine(),
         {{removed, 0}, {removed, 3600}, {ConnectionEvent::evaluated(fine("u2/d9")), 3660}},
         Kind::Registering, Reason::Start, std::nullopt, {{"device_removed", 2}}},
        {"a removal first seen under another identity starts the hour again", fine(),
         {{removed, 0}, {ConnectionEvent::evaluated(fine("u2/d9")), 10}, {removed, 20}, {removed, 3610}},
         Kind::Refused, Reason::DeviceRemoved, 1800, {{"device_removed", 2}}},
    };
    for (const auto& c : cases) {
        const auto s = run(c.start, c.steps);
        // Compared as text so that a failure prints something like refused(replaced) instead of
        // two enum numbers.
        EXPECT_EQ(format_connection_state(s.state, s.reason), format_connection_state(c.state, c.reason)) << c.name;
        EXPECT_EQ(retry_delay_for(s), c.delay) << c.name;
        // Counters go up on entering a state, not on each event: a removal repeated after 3599 s
        // changes nothing and stays at 1, while the one after 3600 s moves to Unpaired and makes
        // it 2.
        EXPECT_EQ(s.counters, c.counters) << c.name;
    }
}

TEST(ConnectionState, TransitionRecordAndNoTransitionForTheSameState) {
    auto s = initial_connection_state(fine(), T0);
    ASSERT_TRUE(advance_connection_state(s, ConnectionEvent::registered(), T0 + 5));
    const auto record = advance_connection_state(s, new_session(), T0 + 10);
    EXPECT_EQ(record, (LastTransition{"active", "registering(session_invalid)", "failed", T0 + 10}));
    // The returned record and the one kept in the state must agree, since the log tests read the
    // kept one.
    EXPECT_EQ(s.last_transition, *record);
    EXPECT_EQ(s.since, T0 + 10);

    // The second one is no transition, but it is counted.
    EXPECT_EQ(advance_connection_state(s, new_session(), T0 + 20), std::nullopt);
    // The count moves although nothing was returned; one more new session would now be the third
    // and refuse the device.
    EXPECT_EQ(s.session_failures, 2u);
    // since marks when the state was entered, so the uncounted time of the repeat at T0 + 20 must
    // not move it.
    EXPECT_EQ(s.since, T0 + 10);

    // Wake while registering: no transition, and the hint goes.
    EXPECT_EQ(advance_connection_state(s, ConnectionEvent::wake(), T0 + 30), std::nullopt);
    // From Active a wake gives registering(wake), but here the state is already Registering and
    // its reason must survive.
    EXPECT_EQ(s.reason, Reason::SessionInvalid);
}

TEST(ConnectionState, SameOfflineReasonOnlyReplacesTheHint) {
    auto s = initial_connection_state(fine(), T0);
    ASSERT_TRUE(advance_connection_state(s, transient(TransientCause::RetryLater, 120), T0));
    EXPECT_EQ(retry_delay_for(s), 120u);
    EXPECT_EQ(advance_connection_state(s, transient(TransientCause::RetryLater, 40), T0 + 50), std::nullopt);
    // The newer hint replaces the older one outright: 40, and not the 70 s that were left of 120
    // after 50 s.
    EXPECT_EQ(s.retry_hint, 40u);
    EXPECT_EQ(retry_delay_for(s), 40u);
    EXPECT_EQ(s.since, T0);
    // Repeats inside one offline spell are not new attempts; otherwise a burst of the same failure
    // would lengthen the back-off.
    EXPECT_EQ(s.offline_attempts, 1u);
    // Without a hint the back-off schedule takes over again.
    EXPECT_EQ(advance_connection_state(s, transient(TransientCause::RetryLater), T0 + 60), std::nullopt);
    // The missing hint clears the stored 40, and with attempts still at 1 the schedule gives its
    // first value, 5 s.
    EXPECT_EQ(retry_delay_for(s), 5u);
}

TEST(ConnectionState, OfflineDelayGrowsWithAttemptsUpTo300) {
    // Doubles from 5 s and is capped: the sixth attempt gives 160, the seventh would give 320 and
    // is held at 300.
    const std::uint32_t expected[] = {5, 10, 20, 40, 80, 160, 300, 300};
    auto s = initial_connection_state(fine(), T0);
    for (std::uint32_t attempt = 1; attempt <= std::size(expected); ++attempt) {
        advance_connection_state(s, transient(TransientCause::ConnectionLost), T0);
        EXPECT_EQ(s.offline_attempts, attempt);
        EXPECT_EQ(retry_delay_for(s), expected[attempt - 1]) << attempt;
        // Back to Registering, so the next loss is a new offline spell. Without this step the same
        // reason would only replace the hint and the count would stay at 1. The event takes effect
        // with no time passed, so waiting out the delay is up to the caller.
        advance_connection_state(s, ConnectionEvent::retry_due(), T0);
    }
    // An active session starts the count afresh.
    advance_connection_state(s, ConnectionEvent::registered(), T0);
    advance_connection_state(s, transient(TransientCause::ConnectionLost), T0);
    EXPECT_EQ(retry_delay_for(s), 5u);
}

TEST(ConnectionState, RefusedDelayGrowsWithRefusals) {
    // Each round: refused again after a retry; the attempts since the last
    // state other than registering and offline grow.
    const std::uint32_t expected[] = {30, 60, 120, 300, 600, 600};
    auto s = initial_connection_state(fine(), T0);
    // Two failures up front, so the one in each round is at least the third in a row and refuses
    // at once. This works in later rounds only because neither the refusal nor the retry resets
    // the failure count.
    advance_connection_state(s, new_session(), T0);
    advance_connection_state(s, new_session(), T0);
    for (std::uint32_t round = 1; round <= std::size(expected); ++round) {
        advance_connection_state(s, new_session(), T0);
        // The delays below mean something only in Refused, so a wrong state ends the test here.
        ASSERT_EQ(s.state, Kind::Refused);
        EXPECT_EQ(s.refused_attempts, round);
        EXPECT_EQ(retry_delay_for(s), expected[round - 1]) << round;
        advance_connection_state(s, ConnectionEvent::retry_due(), T0);
        // A detour through Offline in round 2 must not reset refused_attempts: round 3 still
        // expects 3 attempts and 120 s, not 30.
        if (round == 2) advance_connection_state(s, transient(TransientCause::NetworkDown), T0);
        // Leaves Offline again, so that round 3 starts from Registering like the others.
        if (round == 2) advance_connection_state(s, ConnectionEvent::retry_due(), T0);
    }
    // Six rounds give six refusals and the detour one offline entry. The two failures before the
    // loop left no counter.
    EXPECT_EQ(s.counters, (Counters{{"network_down", 1}, {"session_rejected", 6}}));
}

TEST(ConnectionState, TextsAndDuties) {
    EXPECT_EQ(format_connection_state(Kind::Refused, Reason::Replaced), "refused(replaced)");
    EXPECT_EQ(format_connection_state(Kind::Registering, Reason::Start), "registering(start)");
    // Active carries no reason, so the text has no brackets and connection_reason_name gives
    // nothing.
    EXPECT_EQ(format_connection_state(Kind::Active, Reason::None), "active");
    EXPECT_EQ(connection_reason_name(Kind::Active, Reason::None), std::nullopt);
    EXPECT_EQ(connection_reason_name(Kind::Offline, Reason::BridgeUnreachable), "bridge_unreachable");
    EXPECT_EQ(duties_for(Kind::Refused),
              (ConnectionDuties{"retry_hourly", "stop", "hello_only", "best_effort", true, false}));
    // These words end up as the cause in transition records and between square brackets in the
    // log.
    EXPECT_EQ(connection_event_cause(ConnectionEvent::retry_due()), "retry_due");
    EXPECT_EQ(connection_event_cause(ConnectionEvent::evaluated(fine())), "evaluated");
}

// ---- transition log lines ---------------------------------------------------

TEST(TransitionLog, FirstLineOfAHealthyRun) {
    TransitionLog log;
    const auto s = initial_connection_state(fine(), T0);
    // The leading dash stands for the missing earlier state. A healthy registering state adds no
    // note after the cause.
    EXPECT_EQ(log.line_for(s.last_transition, s, std::nullopt, T0), "state: - -> registering(start) [start]");
}

TEST(TransitionLog, RepeatsWithinTenMinutesAreHeldBackAndCounted) {
    TransitionLog log;
    // Stays in registering(start) for the whole test, so no retry note is added and the expected
    // lines show the repeat handling alone. The records are made by hand.
    auto s = initial_connection_state(fine(), T0);
    const LastTransition flap{"registering(start)", "offline(network_down)", "failed", T0};
    const LastTransition back{"offline(network_down)", "registering(retry)", "retry_due", T0};

    EXPECT_EQ(log.line_for(flap, s, std::nullopt, T0), "state: registering(start) -> offline(network_down) [failed]");
    // Another change has its own key.
    EXPECT_TRUE(log.line_for(back, s, std::nullopt, T0 + 5));
    // This call and the one at T0 + 599 fall inside the ten minutes opened by the line at T0, so
    // both are held back and the count reaches 2.
    EXPECT_EQ(log.line_for(flap, s, std::nullopt, T0 + 10), std::nullopt);
    EXPECT_EQ(log.line_for(flap, s, std::nullopt, T0 + 599), std::nullopt);
    // The limit is inclusive: exactly 600 s after the last logged line the change is logged again,
    // with the two held back in between. That line also opens a new window.
    EXPECT_EQ(log.line_for(flap, s, std::nullopt, T0 + 600),
              "state: registering(start) -> offline(network_down) [failed] (2 more in the last 10 min)");
    // The count starts again after a logged line.
    EXPECT_EQ(log.line_for(flap, s, std::nullopt, T0 + 1200),
              "state: registering(start) -> offline(network_down) [failed]");
}

TEST(TransitionLog, ProblemAndRetryNotes) {
    struct Case {
        const char* name;
        IdentityCheck start;
        std::vector<ConnectionEvent> events;
        // Passed to line_for by the caller, since the state itself does not hold the problem text.
        std::optional<std::string> problem;
        std::string suffix;
    };
    // The retry note takes its numbers from the state: three refused logins make one refusal,
    // hence retry 1 in 30 s. The 1800 s after a replacement show as 30 min with another wording. A
    // configuration refusal has no delay, so only its problem is shown.
    const std::vector<Case> cases = {
        {"identity problem", no_identity(), {}, "identity: deviceuuid.txt missing",
         " - identity: deviceuuid.txt missing"},
        {"configuration refusal has no retry", bad_config(), {}, "config: ostrelinApiUrl missing",
         " - config: ostrelinApiUrl missing"},
        {"refused credentials retry", fine(),
         {reauth(ReauthKind::AuthRefused), reauth(ReauthKind::AuthRefused), reauth(ReauthKind::AuthRefused)},
         std::nullopt, " - retry 1 in 30 s (re-reading the identity)"},
        {"replaced cannot heal", fine(), {replaced()}, std::nullopt,
         " - cannot heal by itself; one try every 30 min"},
    };
    for (const auto& c : cases) {
        // A new log for each case, as they all run at T0 and a shared one could hold back a line.
        TransitionLog log;
        auto s = initial_connection_state(c.start, T0);
        for (const auto& e : c.events) advance_connection_state(s, e, T0);
        const auto line = log.line_for(s.last_transition, s, c.problem, T0);
        ASSERT_TRUE(line) << c.name;
        // Built from the record itself, so a failure here points at the note after the brackets
        // and not at the transition.
        const std::string head = fmt::format("state: {} -> {} [{}]", s.last_transition.from.value_or("-"),
                                             s.last_transition.to, s.last_transition.cause);
        EXPECT_EQ(*line, head + c.suffix) << c.name;
    }
}

}  // namespace
}  // namespace telvoro
