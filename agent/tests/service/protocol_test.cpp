/*
 * Checks that control frames decode to the right message types and that outgoing messages are
 * written as exact JSON. Decoding mostly goes through decode_control_frame, which gives a variant;
 * index 0 means the frame is ignored, and decoded_as and lumo unpack the other results. The writer
 * tests mostly compare whole texts, so a renamed, added or reordered member shows up as a failure.
 * The tests share no changing state of their own, but log_agent_cli_fields remembers what it
 * logged, so the test for it resets that memory first.
 */
#include "service/protocol.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "fakes/log_capture.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;

// Reports a wrong alternative with EXPECT rather than ASSERT, then hands back a default T, so the
// caller's own comparisons still run instead of std::get throwing. T must therefore be default
// constructible.
template <class T>
T decoded_as(std::string_view frame) {
    auto message = decode_control_frame(frame);
    EXPECT_TRUE(std::holds_alternative<T>(message)) << frame << " gave variant " << message.index();
    return std::holds_alternative<T>(message) ? std::get<T>(message) : T{};
}

// A frame of exactly `size` bytes: the JSON object padded inside a "pad" member.
std::string frame_of_size(const std::string& type, std::size_t size, const std::string& extra = "") {
    // The extra members go straight after the type, so a non-empty extra has to begin with a
    // comma. The size must be at least the length of head plus tail, because the padding length is
    // an unsigned subtraction and would wrap around.
    std::string head = fmt::format(R"({{"type":"{}"{},"pad":")", type, extra);
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Upper case on purpose: the decoder accepts it and hands it on in lower case, which
// RunAndCancelChecks compares.
const std::string kBy = "A1B2C3D4-E5F6-4789-8ABC-DEF012345678";

// Compares only the index of the decoded alternative. Reordering the alternatives of the message
// variant therefore breaks this table even when decoding itself is unchanged.
TEST(ControlFrames, KindsAndFramingRules) {
    struct Case {
        std::string frame;
        std::size_t variant;
    };
    // A complete set of run members. With any of them invalid the long frames would come back as 0
    // for that reason, and the size limit would not be what is tested.
    const std::string run = fmt::format(
        R"(,"id":"daily-1","trigger":"manual","by":"{}","requestId":"rq-0123456789abcdef","kind":"execute")", kBy);
    // The limits are inclusive: a wakeResultAck of kMaxSmallFrameBytes decodes and one byte more
    // is ignored, and the same holds for automation.run at kMaxControlFrameBytes. An object with
    // an unknown or absent type gives 10, while text that is not a JSON object gives 0, apart from
    // the bare word pong, which counts as a pong even with blanks around it.
    const Case cases[] = {
        {" pong\n", 9},
        {R"({"type":"pong"})", 9},
        {R"({"type":"welcome","deviceid":"d"})", 1},
        {R"({"type":"wake","kind":"lumoLinkChanged"})", 4},
        {R"({"type":"wake","kind":"screen"})", 0},                // no requestId
        {R"({"type":"wake","kind":"screen","requestId":""})", 0},  // empty requestId
        {R"({"type":"wakeCancel","requestId":"r1"})", 5},
        {R"({"type":"wakeCancel","requestId":""})", 0},
        {R"({"type":"wakeResultAck"})", 6},
        {R"({"type":"helloProbe","probeId":"p"})", 7},
        {R"({"type":"automation.sync"})", 8},
        {R"({"type":"mystery"})", 10},
        {R"({"kind":"x"})", 10},  // no type: unknown with the empty type
        {"[1,2]", 0},
        {"not json", 0},
        {"ping", 0},
        {frame_of_size("automation.run", 20'000, run), 8},  // long frames only for runs
        {frame_of_size("wakeResultAck", 20'000), 0},
        {frame_of_size("wakeResultAck", kMaxSmallFrameBytes), 6},
        {frame_of_size("wakeResultAck", kMaxSmallFrameBytes + 1), 0},
        {frame_of_size("automation.run", kMaxControlFrameBytes, run), 8},
        {frame_of_size("automation.run", kMaxControlFrameBytes + 1, run), 0},
    };
    // Only the first 80 characters go into the failure message, since some of these frames are
    // padded to many thousands of bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_control_frame(c.frame).index(), c.variant) << c.frame.substr(0, 80);
    }
}

TEST(ControlFrames, WakeFields) {
    auto wake = decoded_as<Wake>(
        R"({"type":"wake","kind":"port","requestId":"r1","requesterDeviceid":"dev","targetPort":5901,)"
        R"("code":"c","accessCode":"a","routing":"full"})");
    EXPECT_EQ(wake, (Wake{5901, "r1", "dev", "c", "a", {WakeTargetKind::Port, ""}, WakeRouting::Full}));

    // Odd values do not cost the whole wake. The unknown kind is kept by name under Other, the
    // negative port is left out, and the unknown routing becomes None.
    auto other = decoded_as<Wake>(R"({"type":"wake","kind":"teleport","requestId":"r2","targetPort":-1,"routing":"x"})");
    EXPECT_EQ(other.target, (WakeTarget{WakeTargetKind::Other, "teleport"}));
    EXPECT_EQ(wake_target_kind_name(other.target), "teleport");
    EXPECT_EQ(other.target_port, std::nullopt);
    EXPECT_EQ(other.routing, WakeRouting::None);
    EXPECT_EQ(decoded_as<Wake>(R"({"type":"wake","kind":"join","requestId":"r"})").target.kind, WakeTargetKind::Join);
}

TEST(ControlFrames, AcksAndProbes) {
    EXPECT_EQ(decoded_as<WakeResultAckMessage>(R"({"type":"wakeResultAck","requestId":"r","ok":true,"state":"s"})"),
              (WakeResultAckMessage{"r", true, "s", std::nullopt}));
    // Only a JSON boolean counts for ok, so the text "yes" reads as false. A missing requestId
    // leaves an empty string here, whereas a wake without one is ignored.
    EXPECT_EQ(decoded_as<WakeResultAckMessage>(R"({"type":"wakeResultAck","ok":"yes","error":"e"})"),
              (WakeResultAckMessage{"", false, std::nullopt, "e"}));
    EXPECT_EQ(decoded_as<HelloProbeMessage>(R"({"type":"helloProbe","probeId":"p","port":5900})"),
              (HelloProbeMessage{"p", 5900}));
    // Zero, values outside 16 bits, texts and fractions drop the port but keep the probe, which
    // can then still be answered by its probeId.
    for (const char* port : {"0", "65536", "-1", "\"22\"", "22.5"}) {
        auto frame = fmt::format(R"({{"type":"helloProbe","probeId":"p","port":{}}})", port);
        EXPECT_EQ(decoded_as<HelloProbeMessage>(frame).port, std::nullopt) << port;
    }
}

// The members are pasted in after requestId, so they are either empty or start with a comma. The
// request id is always r1.
LumoOutRequest lumo(const std::string& members) {
    return decoded_as<LumoOutRequest>(fmt::format(R"({{"type":"wake","kind":"lumoOut","requestId":"r1"{}}})", members));
}

TEST(LumoOut, StartWithAliasesAndDefaults) {
    // Blanks around the target and the ports are trimmed, and the second 22 is dropped while the
    // order of first appearance stays, giving 22 and 8080.
    auto request = lumo(R"(,"target":" dev-1 ","ports":" 22 , 8080,22")");
    ASSERT_TRUE(std::holds_alternative<LumoOutStart>(request.value));
    const auto& start = std::get<LumoOutStart>(request.value);
    EXPECT_EQ(start, (LumoOutStart{"r1", "dev-1", LumoTargetKind::Device, {22, 8080}, "", std::nullopt, 3600s, 60s}));

    // The kind is matched without regard to case, and for a code the accessCode member serves as
    // the target. The requestId that lumo puts in wins over request_id.
    auto code = std::get<LumoOutStart>(
        lumo(R"(,"target_kind":"CODE","accessCode":"123-456","lumoId":"L","request_id":"ignored")").value);
    EXPECT_EQ(code.target_kind, LumoTargetKind::Code);
    EXPECT_EQ(code.target, "123-456");
    EXPECT_EQ(code.lumo_id, "L");

    // The snake-case request id is read when the other is absent; numbers count as texts.
    auto aliased = decoded_as<LumoOutRequest>(R"({"type":"wake","kind":"lumoOut","request_id":7,"targetId":"t"})");
    EXPECT_EQ(aliased.request_id(), "7");
    EXPECT_EQ(std::get<LumoOutStart>(aliased.value).target, "t");
    EXPECT_EQ(std::get<LumoOutStart>(lumo(R"(,"targetKind":"unattended","target":"u")").value).target_kind,
              LumoTargetKind::Unattended);
    // An unknown target_kind is not an error; the presence of a code then decides the kind.
    EXPECT_EQ(std::get<LumoOutStart>(lumo(R"(,"target_kind":"bogus","code":"c")").value).target_kind,
              LumoTargetKind::Code);
}

TEST(LumoOut, TimesAndClientName) {
    struct Case {
        std::string members;
        std::chrono::seconds ttl;
        std::chrono::seconds wait;
    };
    // Lifetimes come in minutes and waits in seconds. So 2000 minutes would be 120000 s and is cut
    // to one day, 86400 s, and 2.9 minutes is cut to 2, giving 120 s. A lifetime of -3 and a wait
    // of 0 fall back to the defaults of 3600 s and 60 s, and a wait of 500 is cut to 180 s.
    const Case cases[] = {
        {R"("ttl_min":2000)", 86400s, 60s},
        {R"("ttlMin":"5")", 300s, 60s},
        {R"("ttl":-3)", 3600s, 60s},
        {R"("ttl_min":"soon","ttl":2.9)", 120s, 60s},  // a text that does not parse is skipped
        {R"("ttl_min":1e300)", 86400s, 60s},
        {R"("wait":0)", 3600s, 60s},
        {R"("waitS":500)", 3600s, 180s},
        {R"("wait_s":" 7 ")", 3600s, 7s},
    };
    for (const auto& c : cases) {
        auto start = std::get<LumoOutStart>(lumo(R"(,"target":"t",)" + c.members).value);
        EXPECT_EQ(start.ttl, c.ttl) << c.members;
        EXPECT_EQ(start.wait, c.wait) << c.members;
    }
    // The doubled backslashes leave JSON escapes in the frame, so the decoder sees a real newline
    // and U+0085. Both are removed before the cut to 64 characters: 30 of a and 34 of b remain.
    // Cutting first would leave only 32 of b.
    std::string name = std::string(30, 'a') + "\\n\\u0085" + std::string(40, 'b');
    auto start = std::get<LumoOutStart>(lumo(R"(,"target":"t","client_name":")" + name + "\"").value);
    EXPECT_EQ(start.client_name, std::string(30, 'a') + std::string(34, 'b'));
    auto wide = std::get<LumoOutStart>(lumo(R"(,"target":"t","clientName":")" + std::string(70, 'e') + "\"").value);
    EXPECT_EQ(wide.client_name, std::string(64, 'e'));
}

// A bad start request still decodes, to LumoOutInvalid with its request id, so that the requester
// can be given an answer.
TEST(LumoOut, InvalidKeepsItsRequestId) {
    const std::string nine = "1,2,3,4,5,6,7,8,9";
    const std::string members[] = {
        R"(,"target":"t","ports":"22,0")",
        R"(,"target":"t","ports":"22,ssh")",
        R"(,"target":"t","ports":")" + nine + "\"",
        R"(,"target":"t","ports":[22,70000])",
        R"(,"target":"t","ports":[22.5])",
        R"(,"target":"t","ports":{"a":1})",
        R"(,"target":")" + std::string(201, 'x') + "\"",
        R"(,"target":"  ")",
        R"(,"target_kind":"code","target":"")",
        "",
    };
    for (const auto& m : members) {
        EXPECT_EQ(lumo(m), LumoOutRequest{LumoOutInvalid{"r1"}}) << m;
    }
    // Nine entries pass here although nine different ports are refused above: repeats are folded
    // before the count is checked. Texts and numbers may be mixed in the array.
    auto same = std::get<LumoOutStart>(lumo(R"(,"target":"t","ports":[" 22",22,22,22,22,22,22,22,22])").value);
    EXPECT_EQ(same.ports, (std::vector<std::uint16_t>{22}));
    // A blank port list means no ports and is not an error.
    EXPECT_TRUE(std::get<LumoOutStart>(lumo(R"(,"target":"t","ports":" ")").value).ports.empty());

    // Without a request id there is nobody to answer: ignored.
    EXPECT_EQ(decode_control_frame(R"({"type":"wake","kind":"lumoOut","target":"t"})").index(), 0u);
    EXPECT_EQ(decode_control_frame(R"({"type":"wake","kind":"lumoOutStop"})").index(), 0u);
    EXPECT_EQ(decoded_as<LumoOutRequest>(R"({"type":"wake","kind":"lumoOutStop","requestId":"r","lumo_id":"L"})"),
              (LumoOutRequest{LumoOutStop{"r", "L"}}));
    // A kind that is not a Lumo out yields nullopt, which differs from LumoOutInvalid: the frame
    // is for some other handler.
    EXPECT_EQ(parse_lumo_out_request("screen", nlohmann::json::object()), std::nullopt);
}

TEST(Automation, RunAndCancelChecks) {
    auto run = [](const std::string& changes) {
        nlohmann::json message = {{"type", "automation.run"}, {"id", "daily-1"},           {"trigger", "manual"},
                                  {"by", kBy},                {"requestId", "rq-0123456789abcdef"},
                                  {"kind", "train"},          {"input", "hello"}};
        // A merge patch replaces the members it names and removes those set to null. So
        // {"input":null} tests a frame without input, not one with a null in it.
        message.merge_patch(nlohmann::json::parse(changes));
        return decode_control_frame(message.dump());
    };
    auto accepted = std::get<AutomationControl>(run("{}"));
    EXPECT_EQ(std::get<AutomationRun>(accepted),
              (AutomationRun{"daily-1", "manual", "a1b2c3d4-e5f6-4789-8abc-def012345678", "rq-0123456789abcdef",
                             "train", "hello"}));
    EXPECT_EQ(std::get<AutomationRun>(std::get<AutomationControl>(run(R"({"input":null})"))).input, "");
    // Each patch spoils one member of an otherwise accepted run, so the refusal can only come from
    // that member. Upper-case hex is refused in requestId, though it is accepted in by.
    for (const char* bad : {R"({"trigger":"cron"})", R"({"by":"me"})", R"({"kind":"run"})", R"({"id":"Daily"})",
                            R"({"requestId":"rq-0123456789ABCDEF"})", R"({"input":5})"}) {
        EXPECT_EQ(run(bad).index(), 0u) << bad;
    }
    // One byte above 64 KiB (65536) of input.
    EXPECT_EQ(run(fmt::format(R"({{"input":"{}"}})", std::string(65'537, 'i'))).index(), 0u);

    auto cancel = [](const std::string& run_id) {
        return decode_control_frame(nlohmann::json{{"type", "automation.cancel"},
                                                   {"id", "a"},
                                                   {"runId", run_id},
                                                   {"by", kBy},
                                                   {"requestId", "rq-0123456789abcdef"}}
                                        .dump());
    };
    // Letters of both cases, digits, underscore, dot, colon and hyphen are all accepted in a run
    // id. Below, an empty id, a slash and a length of 81 are refused.
    EXPECT_EQ(std::get<AutomationCancel>(std::get<AutomationControl>(cancel("Run_1.2:3-x"))).run_id, "Run_1.2:3-x");
    EXPECT_EQ(cancel("").index(), 0u);
    EXPECT_EQ(cancel("a/b").index(), 0u);
    EXPECT_EQ(cancel(std::string(81, 'r')).index(), 0u);
}

TEST(AgentMessages, Writers) {
    // The exact text includes the agent's version, so this expectation changes along with it.
    // Members stand in alphabetical order, which is how nlohmann::json writes its objects.
    EXPECT_EQ(hello_text({}), R"({"capability":{},"type":"hello","version":"1.2.54"})");
    CapabilitySnapshot full{true, 3, 1177, true, 5900, true, ScreenState::Available};
    EXPECT_EQ(status_text(full),
              R"({"capability":{"agentCliAvailable":true,"agentCliPort":1177,"agentCliSessions":3,)"
              R"("screenAvailable":true,"screenPort":5900},"type":"status"})");
    // The numbers are set although the features are off, to show that they are left out. An
    // unavailable screen is still reported as false, while the empty snapshot above writes no
    // screen member.
    CapabilitySnapshot off{false, 9, 1, true, 5900, false, ScreenState::Unavailable};
    EXPECT_EQ(status_text(off), R"({"capability":{"screenAvailable":false},"type":"status"})");

    // Here the capability members lie flat beside the probe's own, and caps appears, which
    // status_text leaves out for the same snapshot.
    EXPECT_EQ(build_hello_ack("p1", full, 22, false),
              R"({"agentCliAvailable":true,"agentCliPort":1177,"agentCliSessions":3,"caps":["lumoOut"],)"
              R"("portChecked":22,"portOpen":false,"probeId":"p1","screenAvailable":true,"screenPort":5900,)"
              R"("type":"helloAck"})");
    EXPECT_EQ(build_hello_ack("p2", {}, std::nullopt, std::nullopt), R"({"probeId":"p2","type":"helloAck"})");

    EXPECT_EQ(build_wake_result("r", WakeStarting{}), R"({"requestId":"r","status":"starting","type":"wakeResult"})");
    EXPECT_EQ(build_wake_result("r", WakeStarted{"42"}),
              R"({"code":"42","requestId":"r","status":"started","type":"wakeResult"})");
    EXPECT_EQ(build_wake_result("r", WakeStarted{}), R"({"requestId":"r","status":"started","type":"wakeResult"})");
    // The newline and the DEL character are removed and the reason is then cut to 300 characters:
    // a, b and 298 of the 500 z. The prefix "failed:" does not count towards the 300.
    auto failed = nlohmann::json::parse(build_wake_result("r", WakeFailed{"a\nb\x7f" + std::string(500, 'z')}));
    EXPECT_EQ(failed["status"], "failed:ab" + std::string(298, 'z'));
}

TEST(AgentMessages, CliFieldsLoggedOnChangePerKind) {
    const testing::LogCapture log;
    // What was logged last is kept outside any object passed in, so an earlier test in the same
    // process could otherwise suppress the first line here.
    reset_agent_cli_log();
    CapabilitySnapshot on{true, 1, 1177, false, 0, false, ScreenState::Unknown};
    CapabilitySnapshot more = on;
    more.agent_cli_sessions = 2;
    CapabilitySnapshot off{};
    CapabilitySnapshot off_other = off;
    off_other.agent_cli_port = 9;  // not offered: the port does not count

    log_agent_cli_fields(CliLogKind::Hello, on);
    log_agent_cli_fields(CliLogKind::Hello, on);
    log_agent_cli_fields(CliLogKind::Status, on);  // a kind of its own
    log_agent_cli_fields(CliLogKind::Status, more);
    log_agent_cli_fields(CliLogKind::HelloAck, off);
    log_agent_cli_fields(CliLogKind::HelloAck, off_other);
    // Six calls give four lines: the repeated hello and the second helloAck add none, and the
    // first status is logged although hello had already logged the same values.
    const auto count = [&](const std::string& needle) { return log.count(needle); };
    EXPECT_EQ(count("deviceControl hello: agentCliAvailable=true agentCliPort=1177 agentCliSessions=1"), 1u);
    EXPECT_EQ(count("deviceControl status: agentCliAvailable=true agentCliPort=1177 agentCliSessions=1"), 1u);
    EXPECT_EQ(count("deviceControl status: agentCliAvailable=true agentCliPort=1177 agentCliSessions=2"), 1u);
    EXPECT_EQ(count("deviceControl helloAck: no agentCli fields (Vezoraz lumo not offered)"), 1u);
}

}  // namespace
}  // namespace telvoro
