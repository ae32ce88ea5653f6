/*
 * Checks when the device gate answers by itself and when it asks its checker, mostly by counting
 * checker calls on a clock the test moves. A credential goes through check_device_gate, which
 * trims it, looks for a cached answer and calls the checker on a miss; the fixture's checker
 * returns whatever the test has set. The later tests follow two memories of allowed credentials
 * that outlast the cached answers. Time moves only through advance, so expiry is exact to the
 * millisecond.
 */
#include "host/admission/device_gate.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"


namespace telvoro {
namespace {

using namespace std::chrono_literals;

// A checker that answers from a fixed answer and counts its calls.
struct CountingChecker {
    GateAnswer answer;
    // While set, this wins over `answer`. Both are read at call time, so a test can change them
    // between checks.
    std::optional<std::string> error;
    int calls = 0;
    std::string last{};
    // The callback holds `this`, so the object must stay where it is and outlive any gate that was
    // given the callback.
    GateChecker checker() {
        return [this](std::string_view credential) -> Result<GateAnswer> {
            ++calls;
            last = credential;
            if (error) return fail(*error);
            return answer;
        };
    }
};

// The tests' steps of 59, 60 and 61 s are measured against this default of 60.
GateAnswer allowed(std::uint64_t ttl = 60) {
    GateAnswer answer;
    answer.allowed = true;
    answer.ttl = ttl;
    return answer;
}

struct GateFixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    CountingChecker checker{allowed(), std::nullopt};
    // Declared after the checker, so it is destroyed first and its callback never points at a
    // checker that is gone.
    std::unique_ptr<DeviceGate> gate;
    explicit GateFixture(GateSetup setup = {}) {
        // Checker and clock in a passed setup are overwritten here; a test chooses only the other
        // settings.
        setup.checker = checker.checker();
        setup.clock = clock;
        gate = std::make_unique<DeviceGate>(std::move(setup));
    }
    GateOutcome check(std::optional<std::string_view> credential) { return check_device_gate(*gate, credential); }
};

TEST(DeviceGate, CredentialKinds) {
    EXPECT_EQ(credential_kind(std::string(kDeviceTicketPrefix) + "abc"), CredentialKind::DeviceTicket);
    EXPECT_EQ(credential_kind("  " + std::string(kAgentTicketPrefix) + "abc"), CredentialKind::AgentTicket);
    EXPECT_EQ(credential_kind("eyJhbGciOi.x.y"), CredentialKind::SignIn);
    // Four characters of the prefix are not enough: what carries neither full prefix counts as a
    // sign-in.
    EXPECT_EQ(credential_kind(kAgentTicketPrefix.substr(0, 4)), CredentialKind::SignIn);
}

TEST(DeviceGate, NoCredentialNeverReachesTheChecker) {
    GateFixture f;
    // Absent, empty and blank-only credentials must all end the same way, with no call made.
    for (std::optional<std::string_view> credential : {std::optional<std::string_view>{}, {""}, {" \t "}}) {
        EXPECT_TRUE(std::holds_alternative<NoCredential>(f.check(credential)));
    }
    EXPECT_EQ(f.checker.calls, 0);
}

TEST(DeviceGate, AnswersAreCachedByTheTrimmedCredential) {
    GateFixture f;
    ASSERT_TRUE(std::holds_alternative<GateAnswer>(f.check(" tvdt_one ")));
    EXPECT_EQ(f.checker.last, "tvdt_one");
    ASSERT_TRUE(std::holds_alternative<GateAnswer>(f.check("tvdt_one")));
    EXPECT_EQ(f.checker.calls, 1);
    // This hit at 59 s does not lengthen the entry's life: one second later, 60 s after the
    // checker's answer, the same credential is a miss.
    f.clock->advance(59s);
    f.check("tvdt_one");
    EXPECT_EQ(f.checker.calls, 1);
    f.clock->advance(1s);  // expiry is not a hit
    f.check("tvdt_one");
    EXPECT_EQ(f.checker.calls, 2);
}

TEST(DeviceGate, AtOnceAnswersOnlyWhatNeedsNoChecker) {
    GateFixture f;
    EXPECT_TRUE(std::holds_alternative<NoCredential>(*check_device_gate_at_once(*f.gate, " ")));
    EXPECT_EQ(check_device_gate_at_once(*f.gate, "tvdt_one"), std::nullopt);  // a miss: the pool asks
    f.check("tvdt_one");
    const auto hit = check_device_gate_at_once(*f.gate, " tvdt_one ");
    ASSERT_TRUE(hit && std::holds_alternative<GateAnswer>(*hit));
    f.clock->advance(60s);  // an expired answer is asked again
    EXPECT_EQ(check_device_gate_at_once(*f.gate, "tvdt_one"), std::nullopt);
    // Still the one call made through check: neither the miss nor the expired entry made the
    // at-once path ask.
    EXPECT_EQ(f.checker.calls, 1);

    // With ticket_only the refusal follows from the credential's kind alone, so it can be given at
    // once.
    GateFixture ticket_only(GateSetup{.ticket_only = true});
    const auto refused = check_device_gate_at_once(*ticket_only.gate, "eyJ.sign.in");
    ASSERT_TRUE(refused && std::holds_alternative<GateAnswer>(*refused));
    EXPECT_EQ(std::get<GateAnswer>(*refused).reason, std::optional<std::string>("ticket_required"));
    EXPECT_EQ(ticket_only.checker.calls, 0);
}

TEST(DeviceGate, LifetimeIsTheTtlBetweenOneSecondAndFiveMinutes) {
    struct Case {
        std::uint64_t ttl;
        std::chrono::seconds lives;
    };
    // A ttl of 0 is raised to 1 s and 3600 is cut to 300 s. UINT64_MAX shows that the cap also
    // holds for a value no signed count of seconds could carry.
    for (const Case c : {Case{0, 1s}, Case{30, 30s}, Case{3600, 300s}, Case{UINT64_MAX, 300s}}) {
        SCOPED_TRACE(c.ttl);
        GateFixture f;
        f.checker.answer = allowed(c.ttl);
        f.check("tvdt_x");
        // One millisecond before the end is still a hit; the next millisecond makes it a miss.
        f.clock->advance(c.lives - 1ms);
        f.check("tvdt_x");
        EXPECT_EQ(f.checker.calls, 1);
        f.clock->advance(1ms);
        f.check("tvdt_x");
        EXPECT_EQ(f.checker.calls, 2);
    }
}

TEST(DeviceGate, TheLeastRecentlyUsedEntryIsEvictedAtTheBound) {
    GateFixture f;
    for (int i = 0; i < 512; ++i) f.check("tvdt_" + std::to_string(i));
    EXPECT_EQ(f.gate->cached_entries(), 512u);
    f.check("tvdt_0");  // refreshed: now tvdt_1 is the oldest
    f.check("tvdt_512");
    EXPECT_EQ(f.gate->cached_entries(), 512u);
    // 513 by now: 512 to fill the cache, none for the refreshed tvdt_0 and one for tvdt_512, which
    // pushed out tvdt_1.
    const int calls = f.checker.calls;
    f.check("tvdt_0");
    EXPECT_EQ(f.checker.calls, calls);
    f.check("tvdt_1");
    EXPECT_EQ(f.checker.calls, calls + 1);
}

TEST(DeviceGate, RefusalsAreCachedOnlyWhenTheProcessSaysSo) {
    for (bool cache_refusals : {true, false}) {
        SCOPED_TRACE(cache_refusals);
        GateFixture f(GateSetup{.cache_refusals = cache_refusals});
        f.checker.answer.allowed = false;
        f.check("tvdt_r");
        f.check("tvdt_r");
        EXPECT_EQ(f.checker.calls, cache_refusals ? 1 : 2);
    }
}

TEST(DeviceGate, CheckerErrorsAreHandedUpAndNeverCached) {
    GateFixture f;
    f.checker.error = "device_self 500";
    const auto outcome = f.check("tvdt_e");
    ASSERT_TRUE(std::holds_alternative<GateUnavailable>(outcome));
    EXPECT_EQ(std::get<GateUnavailable>(outcome).error, "device_self 500");
    // The clock has not moved, so a stored failure would still be served below; the second call
    // proves that none was kept.
    f.checker.error.reset();
    EXPECT_TRUE(std::holds_alternative<GateAnswer>(f.check("tvdt_e")));
    EXPECT_EQ(f.checker.calls, 2);
}

TEST(DeviceGate, TicketOnlyRefusesSignInsWithoutAskingEvenWhenCached) {
    // The contrast: without ticket_only the same credential does reach the checker.
    GateFixture open;
    open.check("account-sign-in");
    EXPECT_EQ(open.checker.calls, 1);

    GateFixture f(GateSetup{.ticket_only = true});
    f.check("account-sign-in");
    const auto outcome = f.check("account-sign-in");
    ASSERT_TRUE(std::holds_alternative<GateAnswer>(outcome));
    const auto& answer = std::get<GateAnswer>(outcome);
    EXPECT_FALSE(answer.allowed);
    EXPECT_EQ(answer.reason, "ticket_required");
    EXPECT_EQ(answer.files_right, "off");
    EXPECT_EQ(answer.ttl, 60u);
    EXPECT_EQ(answer.agentic, AgenticAccess::None);
    EXPECT_FALSE(answer.user_id || answer.role || answer.purpose);
    EXPECT_EQ(f.checker.calls, 0);
    // The gate makes this refusal itself and stores nothing, so repeated sign-ins take no places
    // in the cache.
    EXPECT_EQ(f.gate->cached_entries(), 0u);

    f.check(std::string(kAgentTicketPrefix) + "t");
    f.check(std::string(kDeviceTicketPrefix) + "t");
    EXPECT_EQ(f.checker.calls, 2);
}

TEST(DeviceGate, LegacyNoticeOnEveryCacheMissOfASignIn) {
    testing::LogCapture log;
    // The token appears only as the first eight hex digits of its SHA-256, taken over the trimmed
    // credential.
    const std::string notice =
        "device gate: a caller sent its account sign-in, not a device ticket (legacy, N-1; served until "
        "TELVORO_AGENT_TICKET_ONLY=1) - token " +
        sha256_hex("sign-in").substr(0, 8);
    GateFixture f;
    f.check("sign-in");
    // Trimmed, this is the same credential and a hit, so it adds no second notice.
    f.check(" sign-in");
    EXPECT_EQ(log.count(notice), 1u) << log.text();
    f.clock->advance(60s);
    f.check("sign-in");
    EXPECT_EQ(log.count(notice), 2u);
    f.check("tvdt_ticket");
    // Counts by the common prefix, so a differently worded notice for the ticket would show up
    // too.
    EXPECT_EQ(log.count("device gate:"), 2u);

    GateFixture expected(GateSetup{.sign_ins_expected = true});
    expected.check("another-sign-in");
    EXPECT_EQ(log.count("device gate:"), 2u);
}

}  // namespace
}  // namespace telvoro

namespace telvoro {
namespace {

TEST(DeviceGate, RemembersAllowedCredentialsBeyondTheirEntriesUntilRefusedOrCrowdedOut) {
    // Room for two: tvdt_one and tvdt_two fill it, renewing tvdt_one makes tvdt_two the oldest,
    // and tvdt_three then pushes that one out.
    GateFixture f(GateSetup{.cache_refusals = true, .max_allowed_before = 2});
    f.check("tvdt_one");
    f.check("tvdt_two");
    f.clock->advance(61s);  // the entries expire; the memory stays
    EXPECT_TRUE(f.gate->allowed_before("tvdt_one"));
    f.check("tvdt_one");  // allowed again: the most recent now
    f.check("tvdt_three");
    EXPECT_TRUE(f.gate->allowed_before("tvdt_one"));
    EXPECT_FALSE(f.gate->allowed_before("tvdt_two"));  // the least recently allowed went
    // Without this step the cached allowance would be served and the checker's refusal never seen.
    f.clock->advance(61s);
    f.checker.answer.allowed = false;
    f.check("tvdt_one");
    EXPECT_FALSE(f.gate->allowed_before("tvdt_one"));
    EXPECT_TRUE(f.gate->allowed_before("tvdt_three"));
}

TEST(DeviceGate, RemembersTheOwnersCredentialsApartUntilRefusedOrCrowdedOutByTheOwnersOwn) {
    // Run with both settings, because forgetting a refused credential must not depend on the
    // refusal being stored.
    for (const bool cache_refusals : {true, false}) {
        GateFixture f(GateSetup{.cache_refusals = cache_refusals, .max_allowed_before = 2, .max_owner_allowed = 2});
        f.check("tvdt_owner");
        f.gate->note_owner_allowed("tvdt_owner");
        f.gate->note_owner_allowed(" tvdt_laptop ");
        // Members' credentials crowd the shared memory, never the owner's.
        for (int i = 0; i < 5; ++i) f.check("tvdt_member_" + std::to_string(i));
        // The shared memory also holds two, so the last two of the five members have displaced the
        // owner.
        EXPECT_FALSE(f.gate->allowed_before("tvdt_owner"));
        EXPECT_TRUE(f.gate->owner_allowed_before("tvdt_owner"));
        // An allowed answer alone does not enter the owner's memory; that takes
        // note_owner_allowed.
        EXPECT_FALSE(f.gate->owner_allowed_before("tvdt_member_4"));
        // The owner's own crowd it: the one used longest ago goes.
        f.gate->note_owner_allowed("tvdt_owner");
        f.gate->note_owner_allowed("tvdt_phone");
        // Noting tvdt_owner again left tvdt_laptop the oldest of two, so tvdt_phone took its
        // place.
        EXPECT_TRUE(f.gate->owner_allowed_before("tvdt_owner"));
        EXPECT_FALSE(f.gate->owner_allowed_before("tvdt_laptop"));
        // A refusal, cached or not, forgets it.
        f.clock->advance(61s);
        f.checker.answer.allowed = false;
        f.check("tvdt_owner");
        EXPECT_FALSE(f.gate->owner_allowed_before("tvdt_owner")) << cache_refusals;
        // A refusal forgets only the credential it was given for. tvdt_phone was never checked
        // here, so the note alone put it in this memory.
        EXPECT_TRUE(f.gate->owner_allowed_before("tvdt_phone"));
    }
}

}  // namespace
}  // namespace telvoro
