/*
 * Pins how the gate's answer about an account turns into what the caller may do. The first two
 * tests pass parsed JSON straight to agentic_standing and device_standing, one table row per rule.
 * The other two go through admit_agentic_caller and admit_device_caller with a DeviceGate whose
 * checker is a lambda, so no real service is asked. They cover what surrounds the rules: a missing
 * credential, a failed check, a refusal and a stop during the call.
 */
#include "host/admission/caller_admission.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace telvoro {
// Own names: unity batches put this file beside the router fixture.
namespace caller_admission_test {
namespace {

// The two ids differ only in their first group, so a row using kOther shows that the whole id has
// to match before the account counts as the owner.
const std::string kOwner = "a1b2c3d4-e5f6-4789-8abc-def012345678";
const std::string kOther = "99999999-e5f6-4789-8abc-def012345678";

GateAnswer answer_of(std::string_view json) {
    return GateAnswer::from_json(Json::parse(json));
}

// Flattens the three possible outcomes into one string, so a table row can expect a role or a
// refusal in the same column. The role's name is looked up by the enum's numeric value, so `names`
// must keep the order of CallerAccess.
std::string describe(const AdmissionOutcome<CallerRole>& outcome) {
    if (const auto* role = std::get_if<CallerRole>(&outcome)) {
        static constexpr const char* names[] = {"ReadOnly", "Drive", "Owner"};
        return names[static_cast<int>(role->access)];
    }
    if (const auto* refused = std::get_if<AdmissionRefused>(&outcome)) return refused->code + ": " + refused->message;
    return "unavailable: " + std::get<AdmissionUnavailable>(outcome).error;
}

TEST(CallerAdmission, AgenticStandingFromTheGateAnswer) {
    const std::string local_only =
        "AGENT-ROLE-LOCAL-ONLY: Connect only: Vezoraz lumo is used on your own devices only, never on shared devices";
    const std::string not_agentic =
        "AGENT-UNAUTHORISED: this ticket is not for Vezoraz lumo (ask for an agentic ticket)";
    struct Case {
        std::string answer;
        std::string expected;
    };
    // An `agentic` value that is given outweighs ownership: "none" refuses even the role "owner",
    // and "read-only" holds the owner's own id to ReadOnly. With "full", ownership lifts Drive to
    // Owner. The id matches despite capitals and outer blanks, but the role "Owner" with a capital
    // does not count and stays at Drive. Without `agentic` the older fields decide: files_right
    // "download" gives ReadOnly, shell_allowed gives Drive. A ticket for another purpose is
    // refused whatever else the answer grants.
    const Case cases[] = {
        {R"({"allowed":true,"agentic":"full","user_id":")" + kOther + R"("})", "Drive"},
        {R"({"allowed":true,"agentic":"full","user_id":"  A1B2C3D4-E5F6-4789-8ABC-DEF012345678 "})", "Owner"},
        {R"({"allowed":true,"agentic":"full","role":"owner"})", "Owner"},
        {R"({"allowed":true,"agentic":"full","role":"Owner"})", "Drive"},
        {R"({"allowed":true,"agentic":"full","role":"admin"})", "Owner"},
        {R"({"allowed":true,"agentic":"full","is_admin":true})", "Owner"},
        {R"({"allowed":true,"agentic":"read-only","user_id":")" + kOwner + R"("})", "ReadOnly"},
        {R"({"allowed":true,"agentic":"none","role":"owner"})", local_only},
        // agentic not given
        {R"({"allowed":true,"files_right":"off","role":"user","user_id":")" + kOther + R"("})", local_only},
        {R"({"allowed":true,"files_right":"download","role":"user"})", "ReadOnly"},
        {R"({"allowed":true,"shell_allowed":true,"role":"user"})", "Drive"},
        {R"({"allowed":true,"role":"main_admin"})", "Owner"},
        {R"({"allowed":true,"user_id":")" + kOwner + R"("})", "Owner"},
        // purpose
        {R"({"allowed":true,"agentic":"full","ticket":{"purpose":"files"}})", not_agentic},
        {R"({"allowed":true,"agentic":"full","ticket":{"purpose":"agentic"}})", "Drive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(describe(agentic_standing(answer_of(c.answer), kOwner)), c.expected);
    }
}

TEST(CallerAdmission, DeviceRightsFromTheGateAnswer) {
    using F = FilesAccess;
    struct Case {
        std::string answer;
        CredentialKind kind;
        DeviceRights rights;  // full_owner, agentic_scope, may_act, files
    };
    const auto sign_in = CredentialKind::SignIn;
    // The credential's kind limits what the role would give. An agent ticket gets nothing here,
    // even with the role "owner" and full files. A sign-in with that role gets everything without
    // files_right being sent. For device tickets the purpose cuts further: "agentic" turns files
    // off, "files" takes away agentic_scope and may_act, and "support" leaves an owner with
    // full_owner alone. The role " read " withholds may_act in spite of shell_allowed and full
    // files, and its outer blanks do not matter.
    const Case cases[] = {
        {R"({"allowed":true,"role":"owner","files_right":"full"})", CredentialKind::AgentTicket,
         {false, false, false, F::Off}},
        {R"({"allowed":true,"role":"owner"})", sign_in, {true, true, true, F::Full}},
        {R"({"allowed":true,"is_admin":true,"agentic":"full"})", sign_in, {true, true, true, F::Full}},
        {R"({"allowed":true,"agentic":"read-only","user_id":")" + kOwner + R"("})", sign_in,
         {false, true, true, F::DownloadOnly}},
        {R"({"allowed":true,"files_right":"off"})", sign_in, {false, true, false, F::DownloadOnly}},
        {R"({"allowed":true,"role":"user","files_right":"full"})", sign_in, {false, true, true, F::Full}},
        {R"({"allowed":true,"role":" read ","files_right":"full","shell_allowed":true})", sign_in,
         {false, true, false, F::Full}},
        {R"({"allowed":true,"role":"auditor"})", sign_in, {false, true, false, F::DownloadOnly}},
        {R"({"allowed":true,"role":"guest","files_right":" Download "})", sign_in,
         {false, true, true, F::DownloadOnly}},
        {R"({"allowed":true,"role":"guest"})", sign_in, {false, true, false, F::DownloadOnly}},
        {R"({"allowed":true,"shell_allowed":true})", sign_in, {false, true, true, F::DownloadOnly}},
        {R"({"allowed":true,"agentic":"full"})", sign_in, {false, true, true, F::DownloadOnly}},
        {R"({"allowed":true,"role":"user","ticket":{"purpose":"agentic"}})", CredentialKind::DeviceTicket,
         {false, true, true, F::Off}},
        {R"({"allowed":true,"role":"user","files_right":"full","ticket":{"purpose":"files"}})",
         CredentialKind::DeviceTicket, {false, false, false, F::Full}},
        {R"({"allowed":true,"role":"owner","ticket":{"purpose":"files"}})", CredentialKind::DeviceTicket,
         {true, false, false, F::Full}},
        {R"({"allowed":true,"role":"owner","ticket":{"purpose":"support"}})", CredentialKind::DeviceTicket,
         {true, false, false, F::Off}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(device_standing(answer_of(c.answer), kOwner, c.kind), c.rights);
    }
    // Full files are the same in all three, so only the flags decide: full_owner gives Owner, and
    // without it may_act separates Drive from ReadOnly.
    EXPECT_EQ(access_of({true, true, true, F::Full}), CallerAccess::Owner);
    EXPECT_EQ(access_of({false, true, true, F::Full}), CallerAccess::Drive);
    EXPECT_EQ(access_of({false, true, false, F::Full}), CallerAccess::ReadOnly);
}

TEST(CallerAdmission, TheCommonStepsThroughTheGate) {
    // The checker captures `next` and `calls` by reference, so each step below sets the answer
    // first and then admits a caller. The starting failure only gives `next` a value until then.
    Result<GateAnswer> next = fail("unused");
    int calls = 0;
    DeviceGate gate(GateSetup{.owner_id = kOwner,
                              .checker = [&](std::string_view) -> Result<GateAnswer> {
                                  ++calls;
                                  return next;
                              }});
    const auto refused = [](const auto& outcome) { return std::get<AdmissionRefused>(outcome); };

    // No credential and one of blanks alone are refused in the same words by both admissions.
    for (std::optional<std::string_view> none : {std::optional<std::string_view>{}, {"   "}}) {
        const AdmissionRefused expected{"AGENT-UNAUTHORISED", "no Telvoro sign-in sent", true};
        EXPECT_EQ(refused(admit_agentic_caller(none, gate)), expected);
        EXPECT_EQ(refused(admit_device_caller(none, gate)), expected);
    }

    // A check that fails is not a refusal: the caller is reported as unavailable, with the
    // checker's error text unchanged.
    next = fail("device_self 502");
    EXPECT_EQ(std::get<AdmissionUnavailable>(admit_agentic_caller("tvdt_a", gate)).error, "device_self 502");

    // The answer's reason ends up in brackets in the message; the next step sends none and gets
    // "not permitted" instead.
    next = answer_of(R"({"allowed":false,"reason":"not_a_member"})");
    EXPECT_EQ(refused(admit_agentic_caller("tvdt_b", gate)).message,
              "this account may not use Vezoraz lumo on this device (not_a_member)");
    next = answer_of(R"({"allowed":false})");
    EXPECT_EQ(refused(admit_device_caller("tvdt_c", gate)).message, "this account may not use this device (not permitted)");

    next = answer_of(R"({"allowed":true,"agentic":"full","user_id":")" + kOwner + R"("})");
    const auto role = std::get<CallerRole>(admit_agentic_caller("tvdt_d", gate));
    EXPECT_EQ(role, (CallerRole{kOwner, CallerAccess::Owner}));
    next = answer_of(R"({"allowed":true,"role":"owner","user_id":"u1"})");
    // The prefix alone marks this as an agent ticket. The caller is still admitted with its
    // account id, but the role "owner" brings it no rights.
    const auto device = std::get<DeviceCaller>(admit_device_caller(std::string(kAgentTicketPrefix) + "t", gate));
    EXPECT_EQ(device.rights, (DeviceRights{false, false, false, FilesAccess::Off}));
    EXPECT_EQ(device.account_id, "u1");
    // Five credentials reached the checker: tvdt_a to tvdt_d and the agent ticket. The four
    // admissions without a usable credential therefore ended before it. No credential is used
    // twice, so the count does not depend on whether the gate remembers answers.
    EXPECT_EQ(calls, 5);
}

// The blocking admissions outside the look-ups (an attachment's re-check, the
// desktop host's tickets) hand the host's stop to a service that never answers.
TEST(CallerAdmission, AStopEndsTheServicesCallAsUnavailable) {
    DeviceGate gate(GateSetup{.owner_id = kOwner,
                              .stoppable_checker = [](std::string_view, std::stop_token stop) -> Result<GateAnswer> {
                                  std::mutex mutex;
                                  std::condition_variable_any never;
                                  std::unique_lock lock(mutex);
                                  // The predicate is never true and nobody notifies, so only the
                                  // stop token can end this wait. An admission that failed to pass
                                  // the token on would hang the test here. The _any variant is
                                  // needed because std::condition_variable has no wait that takes
                                  // a stop token.
                                  never.wait(lock, stop, [] { return false; });
                                  return fail("curl: operation canceled");
                              }});
    for (const bool agentic : {true, false}) {
        std::stop_source stop;
        // The stop may come before the wait or during it; the wait returns in both cases. `stop`
        // is declared first so that the thread is joined before the source it uses goes away.
        std::jthread stopper([&stop] { stop.request_stop(); });
        const auto unavailable = agentic
                                     ? std::get<AdmissionUnavailable>(admit_agentic_caller("tvdt_x", gate, stop.get_token()))
                                     : std::get<AdmissionUnavailable>(admit_device_caller("tvdt_x", gate, stop.get_token()));
        EXPECT_EQ(unavailable.error, "curl: operation canceled");
    }
}

}  // namespace
}  // namespace caller_admission_test
}  // namespace telvoro
