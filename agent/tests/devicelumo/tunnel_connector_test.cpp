#include <gtest/gtest.h>

#include "devicelumo/connector.h"
#include "devicelumo/relay.h"
#include "devicelumo/tunnel_fixtures.h"
#include "fakes/log_capture.h"
#include "fakes/wait_until.h"

namespace telvoro::devicelumo {
namespace {

using testing::BridgeStandIn;
using testing::read_json_lines;
using testing::write_file;
using telvoro::testing::LogCapture;
using telvoro::testing::TempDir;
using telvoro::testing::wait_until;
using namespace std::chrono_literals;

const Json kAssign = {{"address", "100.96.0.2"}, {"deviceAddress", "100.96.0.9"}};

// A connect ends at its helper's assignment or the bridge's refusal: the long
// limit only bounds one that never comes, however slowly a loaded machine
// starts the helper. The short ones are for the failures the limit decides.
constexpr std::chrono::milliseconds kEventLimit = std::chrono::seconds(30);
// For a plan without a relay, where nothing but the limit ends the connect, so the case takes
// about 1.5 s.
constexpr std::chrono::milliseconds kNeverReached = std::chrono::milliseconds(1500);
// Long enough for the helper to reach the bridge first, which the failure needs.
constexpr std::chrono::milliseconds kNoAnswer = std::chrono::seconds(5);

// A connector over the fake helper and the bridge stand-in.
class ConnectorRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as the agent does
        ASSERT_GT(bridge_.port(), 0);
        helper_bin_ = dir_ / "bin" / "telvoro-vip";
        fs::create_directories(helper_bin_.parent_path());
        fs::copy_file(testing::kFakeHelper, helper_bin_);
        ::setenv("TEL_VIP_HELPER_BIN", helper_bin_.c_str(), 1);
        ::setenv("FAKE_TELVORO_VIP_PLAN", (dir_ / "plan.json").c_str(), 1);
        // Takes the place of the machine's list of network interfaces: an entry named telvip1 in
        // it makes that interface count as taken. It starts empty, so every name is free.
        fs::create_directories(dir_ / "net");
    }
    void TearDown() override {
        // The connector goes first, while the variables are still set and the bridge, a member of
        // the fixture, is still running.
        connector_.reset();
        ::unsetenv("TEL_VIP_HELPER_BIN");
        ::unsetenv("FAKE_TELVORO_VIP_PLAN");
    }

    // Each call builds a new connector and then destroys the one before it, so a reference from an
    // earlier call must not be used again. By default the host check finds no failure.
    TargetConnector& connector(
        std::function<std::optional<TargetFailure>()> host_check = [] { return std::optional<TargetFailure>(); },
        std::chrono::milliseconds limit = kEventLimit) {
        TunnelSettings settings;
        settings.bridge_url = bridge_.url();
        settings.state_dir = dir_ / "state";
        settings.verify_helper = [](const fs::path&) -> Status { return fail("no signed manifest is kept beside it"); };
        settings.host_check = std::move(host_check);
        settings.net_dir = dir_ / "net";
        settings.connect_limit = limit;
        connector_ = new_target_connector(settings)(LumoIdentity{"dev-1", "comp-1", "install-1", key_.text(), 1}, key_);
        return *connector_;
    }
    // Takes its own copy because it adds the record path, which leaves a plan used elsewhere, such
    // as a Case's, unchanged. Each call replaces the file, so the last one before a connect
    // counts.
    void plan(Json value) {
        value["record"] = (dir_ / "record.jsonl").string();
        write_file(dir_ / "plan.json", value.dump());
    }
    // The plan of a helper that has all the features, reaches the bridge and gets its assignment.
    // The failure cases take pieces away: without "relay" the bridge is never reached, without
    // "assign" no answer comes.
    static Json helper_plan(Json features = {"secrets_stdin", "self_only", "ifname", "route_cmd"}) {
        return {{"features", std::move(features)}, {"relay", {{"send", Json::array()}}}, {"assign", kAssign}};
    }
    // Keeps the order in which the lines were written, so back() is the newest. The tests look at
    // "args" for a helper's start, "stdin" for the line handed to it and "cmd" for requests made
    // while it runs.
    std::vector<Json> records(const std::string& event) const {
        std::vector<Json> out;
        for (auto& r : read_json_lines(dir_ / "record.jsonl")) {
            if (r["event"] == event) out.push_back(r);
        }
        return out;
    }
    static LumoTarget target(std::string id) {
        LumoTarget t;
        t.device_id = std::move(id);
        // The ports are out of order here but are expected at the bridge in ascending order: {443,
        // 22} arrives as the scope "ports:22,443".
        t.reach = {ReachKind::ports, {443, 22}};
        return t;
    }
    static LumoConfig config(bool multi) {
        LumoConfig c;
        c.company = "comp-1";
        c.multi_mode = multi;
        return c;
    }

    // The member order matters: the bridge needs the folder and the key when it is built, and
    // since members are destroyed in reverse, it stops before either goes away.
    TempDir dir_{"tunnel-run"};
    DeviceKey key_ = DeviceKey::generate().value();
    BridgeStandIn bridge_{dir_.path(), key_};
    fs::path helper_bin_;
    std::unique_ptr<TargetConnector> connector_;
    LogCapture log_;
};

// The host check's failure must come back as the connect's error before a helper starts. The
// limits of 8 targets in multi mode and 1 otherwise stay the same on such a host.
TEST_F(ConnectorRun, NoTunnelsWhereTheHostCannotRunThem) {
    auto& c = connector([] {
        return std::optional<TargetFailure>(
            TargetFailure{"host_not_supported", "Device Lumo runs on Linux only.", std::nullopt, CloseClass::Retry});
    });
    // With a plan in place, a helper that did start would leave a record, which gives the check
    // for empty "args" its meaning.
    plan(helper_plan());
    auto result = c.connect_target(target("t1"), config(false));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "host_not_supported");
    EXPECT_TRUE(records("args").empty()) << "no helper may start";
    EXPECT_EQ(c.max_targets(true), 8u);
    EXPECT_EQ(c.max_targets(false), 1u);
}

TEST_F(ConnectorRun, ConnectsReportsAndDrops) {
    auto& c = connector();
    plan(helper_plan());
    auto info = c.connect_target(target("t1"), config(false));
    ASSERT_TRUE(info) << info.error().code << ": " << info.error().message;
    EXPECT_EQ(info->local_varnet, "100.96.0.2");
    EXPECT_EQ(info->target_address, "100.96.0.9");
    EXPECT_EQ(info->interface, "telvip0");
    EXPECT_TRUE(c.check_tunnel("t1"));
    ASSERT_TRUE(c.tunnel_info("t1"));
    // An id that was never connected counts neither as up nor as ended.
    EXPECT_FALSE(c.check_tunnel("nobody"));
    EXPECT_FALSE(c.ended_status("nobody"));

    c.drop_target("t1");
    EXPECT_FALSE(c.tunnel_info("t1"));
    EXPECT_FALSE(records("cmd").empty()) << "the helper was asked to stop";

    // The bridge logs a connection when it ends.
    ASSERT_TRUE(wait_until([&] { return !bridge_.log().empty(); }));
    EXPECT_TRUE(bridge_.log()[0]["verified"].get<bool>());
    EXPECT_EQ(bridge_.log()[0]["query"]["scope"], "ports:22,443");
    EXPECT_EQ(bridge_.log()[0]["query"]["clientLabel"], "Device Lumo");
}

// Reports still waiting when their tunnel is dropped are kept. Taking them empties the queue, so
// the second take finds none.
TEST_F(ConnectorRun, InboundReportsOfADroppedTunnelComeOnce) {
    auto& c = connector();
    Json p = helper_plan();
    // The event is planned as JSON text inside an array and is expected back parsed, as the
    // report's event.
    p["events"] = {R"({"type":"inbound","src":"100.96.0.7","dst_port":22})"};
    plan(p);
    ASSERT_TRUE(c.connect_target(target("t1"), config(false)));
    c.drop_target("t1");
    auto reports = c.take_inbound_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].target, "t1");
    EXPECT_EQ(reports[0].event["src"], "100.96.0.7");
    EXPECT_TRUE(c.take_inbound_reports().empty());
}

TEST_F(ConnectorRun, ReportsNameTheTunnelsOwnInterfaceOnlyInMultiMode) {
    Json p = helper_plan();
    p["events"] = {R"({"type":"inbound","src":"100.96.0.7","dst_port":22})"};
    plan(p);
    for (const bool multi : {false, true}) {
        // Both passes share the plan file written above; the connector is made anew so that each
        // mode starts without tunnels.
        auto& c = connector();
        auto info = c.connect_target(target("t1"), config(multi));
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(info->interface, "telvip0") << "status.json shows the interface in both modes";
        // The helper sends its events before its assignment, on the same connection.
        auto live = c.take_inbound_reports();
        ASSERT_EQ(live.size(), 1u) << "multi " << multi;
        EXPECT_EQ(live[0].interface, multi ? "telvip0" : "") << "multi " << multi;
        // The connector ends before the record is removed, so the next pass begins with a new
        // record.
        connector_.reset();
        fs::remove(dir_ / "record.jsonl");
    }
}

// telvip1 is taken through its entry in the net folder. The test adds no entries for the names
// handed out, so the connector has to count its own tunnels too: "a" gets telvip0, "b" passes over
// telvip1 to telvip2, and "c" gets telvip3.
TEST_F(ConnectorRun, MultiModeChoosesTheFirstFreeInterface) {
    auto& c = connector();
    fs::create_directories(dir_ / "net" / "telvip1");
    plan(helper_plan());
    std::vector<std::string> chosen;
    for (const char* id : {"a", "b", "c"}) {
        auto info = c.connect_target(target(id), config(true));
        ASSERT_TRUE(info) << info.error().message;
        chosen.push_back(info->interface);
    }
    EXPECT_EQ(chosen, (std::vector<std::string>{"telvip0", "telvip2", "telvip3"}));
    // The chosen name must also reach the helper as an argument of its own; the last record
    // belongs to "c".
    const auto last_args = records("args").back()["args"].get<std::vector<std::string>>();
    EXPECT_NE(std::ranges::find(last_args, "telvip3"), last_args.end());
}

TEST_F(ConnectorRun, BusyInterfaces) {
    auto& c = connector();
    plan(helper_plan());
    fs::create_directories(dir_ / "net" / "telvip0");
    // Single mode uses telvip0 alone, so this one entry makes it busy although telvip1 to telvip7
    // are free.
    auto single = c.connect_target(target("t1"), config(false));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().code, "busy");
    EXPECT_EQ(single.error().message,
              "telvip0 is in use on this machine (the Telvoro agent's own Lumo out / Lumo-in into another network?)");
    // With telvip0 from above, k from 1 to 7 takes all eight names, and multi mode has none left
    // to choose.
    for (int k = 1; k < 8; ++k) fs::create_directories(dir_ / "net" / fmt::format("telvip{}", k));
    auto multi = c.connect_target(target("t1"), config(true));
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().message, "all 8 tunnel interfaces (telvip0..telvip7) are in use on this machine");
    EXPECT_TRUE(records("args").empty());
}

TEST_F(ConnectorRun, FailsForEachReason) {
    // The last two fields have defaults, so a row names them only when it expects something other
    // than Retry or needs a shorter limit than 30 s.
    struct Case {
        std::string name;
        Json plan;
        Json bridge;
        bool multi;
        std::string code;
        std::string message;
        CloseClass close_class = CloseClass::Retry;
        std::chrono::milliseconds limit = kEventLimit;
    };
    const Json echo = Json::array();
    Json no_relay = helper_plan();
    no_relay.erase("relay");
    Json no_assign = helper_plan();
    no_assign.erase("assign");
    Json ends = helper_plan();
    ends["close_after_hello"] = true;
    // A missing route_cmd matters only in multi mode, so that row alone sets multi, and having
    // ifname does not save it. The 403 and 4503 rows keep the long limit because the bridge's
    // answer settles them, while the 4000 close has the 5 s limit of the "no answer" row.
    const std::vector<Case> cases{
        {"no self_only", helper_plan({"secrets_stdin"}), echo, false, "helper_too_old",
         "the Varnet helper on this machine cannot keep the tunnel to this machine only (no self_only) - update the "
         "agent (re-run the installer)"},
        {"no route_cmd", helper_plan({"secrets_stdin", "self_only", "ifname"}), echo, true, "helper_too_old",
         "the Varnet helper on this machine runs one tunnel only (no ifname / route_cmd) - multi-connect needs a newer "
         "agent (re-run the installer)"},
        {"target removed", no_assign,
         Json::array({{{"refuse", {{"status", 403}, {"body", R"({"detail":"devicelumo_removed"})"}}}}}), false,
         "devicelumo_removed", "the bridge closed the connection (403  / devicelumo_removed)", CloseClass::TargetGone},
        {"unavailable", no_assign, Json::array({{{"close", {{"code", 4503}, {"reason", ""}}}}}), false, "close_4503",
         "the bridge closed the connection (4503 )", CloseClass::Unavailable},
        {"plain close", no_assign, Json::array({{{"close", {{"code", 4000}, {"reason", ""}}}}}), false, "close_4000",
         "the bridge closed the connection (4000 )", CloseClass::Retry, kNoAnswer},
        {"never reached", no_relay, echo, false, "bridge_unreachable", "the bridge was not reached", CloseClass::Retry,
         kNeverReached},
        {"no answer", no_assign, echo, false, "target_offline",
         "the device did not answer in time (switched off or offline)", CloseClass::Retry, kNoAnswer},
        {"helper ended", ends, echo, false, "start_failed", "the Varnet helper ended (see varnet/devicelumo.log)"},
    };
    for (const auto& k : cases) {
        // The limit is fixed when a connector is made, so each row needs its own. The bridge
        // process is shared, which is why its scenario is rewritten for each row before the
        // connect.
        auto& c = connector([] { return std::optional<TargetFailure>(); }, k.limit);
        bridge_.scenario(k.bridge);
        plan(k.plan);
        auto result = c.connect_target(target("t-" + k.name), config(k.multi));
        ASSERT_FALSE(result) << k.name;
        EXPECT_EQ(result.error().code, k.code) << k.name;
        EXPECT_EQ(result.error().message, k.message) << k.name;
        EXPECT_EQ(result.error().close_class, k.close_class) << k.name;
        // A failed connect must leave no tunnel behind under its id.
        EXPECT_FALSE(c.tunnel_info("t-" + k.name)) << k.name;
    }
}

TEST_F(ConnectorRun, FinalCloseAfterTheTunnelCameUpEndsIt) {
    auto& c = connector();
    plan(helper_plan());
    ASSERT_TRUE(c.connect_target(target("t1"), config(false)));
    // The helper reconnects through the relay and is refused for good.
    bridge_.scenario(Json::array({{{"refuse", {{"status", 403}, {"body", R"({"detail":"devicelumo_paused"})"}}}}}));
    // The second helper run has its own plan and record, so its lines do not mix with those of the
    // helper that holds the tunnel.
    const fs::path record = dir_ / "probe.jsonl";
    write_file(dir_ / "probe-plan.json", Json{{"record", record.string()}, {"relay", {{"send", Json::array()}}}}.dump());
    // The line the first helper got on stdin is JSON, and its worker_url leads to the connector's
    // relay. Through it the probe arrives as a reconnect of this tunnel would, and the connector
    // sees the refusal.
    const auto args = records("stdin")[0]["line"].get<std::string>();
    SpawnOptions probe;
    probe.program = helper_bin_.string();
    probe.args = {"--probe-relay", Json::parse(args)["worker_url"].get<std::string>()};
    probe.set_env["FAKE_TELVORO_VIP_PLAN"] = (dir_ / "probe-plan.json").string();
    ASSERT_TRUE(run_piped(probe, {}, 10s));
    EXPECT_FALSE(c.check_tunnel("t1"));
    // The reason outlives the tunnel: the detail from the bridge's 403 is kept as the code, with
    // the class Paused, though tunnel_info has nothing left to give.
    auto ended = c.ended_status("t1");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, "devicelumo_paused");
    EXPECT_EQ(ended->close_class, CloseClass::Paused);
    EXPECT_FALSE(c.tunnel_info("t1"));
}

}  // namespace
}  // namespace telvoro::devicelumo
