/*
 * Drives start, stop and unreadable requests through run_lumoout_session and judges them mainly by
 * the JSON bodies the fake bridge receives for each request id. A scripted backend decides whether
 * a connection is allowed, direct and still up, and a fake clock decides when it expires. A start
 * that succeeds leaves a record in the shared state, which later starts may reuse, a stop may end,
 * and a watch thread checks until expiry. The last tests cover address remapping, expiry
 * formatting, whether the feature is offered, and the entry point that runs a request on its own
 * thread.
 */
#include "vip/lumoout_manager.h"

#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/wait_until.h"
#include "vip/lumo_fakes.h"

namespace telvoro::vip {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeReply;
using testing::FakeBridge;
using testing::LogCapture;
using testing::ScriptedBackend;
using testing::wait_until;

// With no ports the request asks for the whole target, which is answered with scope "network". The
// fixed 60 s wait reappears in the no_direct_path error text, and the default ttl of 3600 s is
// logged as 60 min.
LumoOutRequest start_request(std::string id, std::string target = "target-1", std::vector<std::uint16_t> ports = {},
                             std::optional<std::string> lumo_id = std::nullopt,
                             std::chrono::seconds ttl = std::chrono::seconds(3600)) {
    LumoOutStart start;
    start.request_id = std::move(id);
    start.target = std::move(target);
    start.ports = std::move(ports);
    start.lumo_id = std::move(lumo_id);
    start.ttl = ttl;
    start.wait = 60s;
    return LumoOutRequest{start};
}

LumoOutRequest stop_request(std::string id, std::optional<std::string> lumo_id) {
    return LumoOutRequest{LumoOutStop{std::move(id), std::move(lumo_id)}};
}

// Members are destroyed in reverse order, so the bridge and the clock outlive the state that uses
// them. The destructor stops the threads of whichever state is held at that moment, so a test may
// replace it and still have its watch joined.
struct LumoOutFixture : ::testing::Test {
    FakeBridge bridge;
    FakeClock clock;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    // The 20 ms is the pause between two looks of the watch. It is real time, while expiry is
    // measured on the fake clock, so a test advances the clock and then waits briefly for the
    // watch to notice.
    std::shared_ptr<LumoOutState> state = std::make_shared<LumoOutState>(backend, 20ms, clock);
    std::shared_ptr<const LumoReplySink> sink;

    LumoOutFixture() {
        BridgeContext bridge_context;
        // The added slash must not end up doubled in the request path, because replies are looked
        // up under exactly "/fulfilPelworthWake".
        bridge_context.bridge_url = bridge.url() + "/";
        bridge_context.device_id = "device-a";
        BridgeSession session{"public-key", "user-1", "session-1", "hash-1"};
        sink = std::make_shared<const LumoReplySink>(
            LumoReplySink{new_request_context(bridge_context, session, nullptr), 10ms});
    }

    // Every request thread and watch ends before the clock and the bridge go.
    ~LumoOutFixture() override { stop_lumoout_threads(*state); }

    // Runs the session on the calling thread, so its replies can be checked as soon as this
    // returns. Only what the watch does later has to be waited for.
    void run(const LumoOutRequest& request) { run_lumoout_session(request, state, sink); }

    // The fulfil bodies sent for one request, in order.
    std::vector<json> replies(const std::string& request_id) const {
        std::vector<json> out;
        for (const auto& request : bridge.requests_to("/fulfilPelworthWake")) {
            json body = request.json();
            // The default keeps a body without a requestId from throwing; it just matches no real
            // id.
            if (body.value("requestId", "") == request_id) out.push_back(body);
        }
        return out;
    }
    std::vector<std::string> states(const std::string& request_id) const {
        std::vector<std::string> out;
        for (const auto& body : replies(request_id)) out.push_back(body["state"]);
        return out;
    }
};

TEST_F(LumoOutFixture, UnreadableAndUnknownStopRequestsFail) {
    run(LumoOutRequest{LumoOutInvalid{"bad-1"}});
    run(LumoOutRequest{LumoOutInvalid{""}});  // nobody to tell
    run(stop_request("stop-1", std::string("lumo-x")));
    auto bad = replies("bad-1");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0]["state"], "failed");
    EXPECT_EQ(bad[0]["reason"], "invalid_request");
    EXPECT_EQ(bad[0]["error"], "The Lumo out request could not be read.");
    // The session fields and the device id go with every call.
    EXPECT_EQ(bad[0]["auth"], "public-key");
    EXPECT_EQ(bad[0]["sessionhash"], "hash-1");
    EXPECT_EQ(bad[0]["deviceid"], "device-a");
    auto stop = replies("stop-1");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["reason"], "not_found");
    EXPECT_EQ(stop[0]["error"], "No Lumo out with that id was started on this device.");
    // Three requests were run but two calls arrived: the invalid request with an empty id sends
    // nothing, since a reply could not be matched to it.
    EXPECT_EQ(bridge.requests().size(), 2u);
}

TEST_F(LumoOutFixture, DirectStartAnswersReadyWithTheProbedPorts) {
    LogCapture log;
    backend->address_record = LumoOutAddresses{"100.96.0.2", std::string("100.64.7.9"),
                                               {{"100.64.0.0/16", "10.9.0.0/24"}, {"100.64.7.0/24", "10.77.3.0/24"}}};
    backend->open_ports = {22};
    run(start_request("req-1", "target-1", {22, 443}, std::string("lumo-1")));
    auto ready = replies("req-1");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["state"], "ready");
    const json& result = ready[0]["result"];
    EXPECT_EQ(result["lumo_id"], "lumo-1");
    EXPECT_EQ(result["local_varnet"], "100.96.0.2");
    EXPECT_EQ(result["target_address"], "100.64.7.9");
    EXPECT_EQ(result["target_varnet"], "10.77.3.9");
    EXPECT_EQ(result["reachable_ports"], json::array({22}));
    EXPECT_EQ(result["unreachable_ports"], json::array({443}));
    EXPECT_EQ(result["scope"], "ports");
    EXPECT_EQ(result["direct_path"], true);
    EXPECT_TRUE(std::regex_match(result["expires_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    // One probe for each requested port. The count is checked again below, where it must not have
    // grown.
    EXPECT_EQ(backend->probes, 2);
    EXPECT_TRUE(log.has("lumoOut req-1 from MCP: device target-1 ports [22, 443], ttl 60 min"));
    EXPECT_TRUE(log.has("lumoOut req-1: ready - 100.96.0.2 reaches Office Mac at 10.77.3.9 (ports open [22], closed [443])"));

    // Without a target address nothing is probed and every port is unreachable.
    end_lumoout(*state, "disconnect", true);
    backend->address_record = LumoOutAddresses{"100.96.0.2", std::nullopt, {}};
    run(start_request("req-2", "target-1", {22, 443}));
    auto second = replies("req-2");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["result"]["unreachable_ports"], json::array({22, 443}));
    EXPECT_TRUE(second[0]["result"]["target_varnet"].is_null());
    // The request carried no lumo_id, so the key is left out altogether, whereas an unknown target
    // address is sent as an explicit null.
    EXPECT_FALSE(second[0]["result"].contains("lumo_id"));
    EXPECT_EQ(backend->probes, 2);

    // A request without ports covers the network.
    end_lumoout(*state, "disconnect", true);
    run(start_request("req-3"));
    auto third = replies("req-3");
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0]["result"]["scope"], "network");
    EXPECT_EQ(third[0]["result"]["reachable_ports"], json::array());
}

// A start can be refused at three points: when availability is checked, when the target is looked
// up, and when the connection is made. The backend's own code and text are passed on in the reply.
TEST_F(LumoOutFixture, BackendRefusalsAreAnsweredWithTheirCode) {
    backend->available_refusal = LumoOutRefusal{"varnet_not_permitted", "Not allowed here.", std::nullopt};
    run(start_request("req-a"));
    backend->available_refusal.reset();
    run(start_request("req-b", "unknown"));
    backend->connect_refusal = LumoOutRefusal{"target_offline", "It is asleep.", std::nullopt};
    run(start_request("req-c"));
    EXPECT_EQ(replies("req-a").at(0)["reason"], "varnet_not_permitted");
    EXPECT_EQ(replies("req-b").at(0)["reason"], "not_found");
    EXPECT_EQ(replies("req-c").at(0)["reason"], "target_offline");
    EXPECT_EQ(replies("req-c").at(0)["error"], "It is asleep.");
    // Just req-c got as far as connecting, so one disconnect is expected for three refusals.
    EXPECT_EQ(backend->disconnects, 1);  // a refused connect is taken down
    // Both fields are guarded by the state's mutex. Each refusal must clear them, because a
    // leftover "starting" would make the next start answer "busy".
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->running);
    EXPECT_FALSE(state->starting);
}

TEST_F(LumoOutFixture, ConnectingStartRefusesOthersAndLeavesTheConnectionWithoutDirectPath) {
    // There is no direct path at first and none turns up during the wait. hold_wait keeps the
    // first start inside that wait until release_wait, so the requests below meet a start that is
    // certainly in progress.
    backend->direct = false;
    backend->direct_comes = false;
    backend->hold_wait();
    auto first = std::async(std::launch::async, [&] { run(start_request("req-1", "target-1", {}, std::string("l1"))); });
    // Without this wait req-2 could get in before req-1 and become the start in progress itself.
    ASSERT_TRUE(wait_until([&] { return backend->waiting(); }));
    run(start_request("req-2", "other"));
    EXPECT_EQ(replies("req-2").at(0)["reason"], "busy");
    EXPECT_EQ(replies("req-2").at(0)["error"], "Another Lumo out is being started.");
    // A stop is carried out while the start waits.
    run(stop_request("stop-1", std::string("nope")));
    EXPECT_EQ(replies("stop-1").at(0)["reason"], "not_found");
    backend->release_wait();
    first.get();
    // "connecting" is sent before the wait, and the final answer follows once the wait has run
    // out.
    EXPECT_EQ(states("req-1"), (std::vector<std::string>{"connecting", "failed"}));
    EXPECT_EQ(replies("req-1").at(1)["reason"], "no_direct_path");
    EXPECT_EQ(replies("req-1").at(1)["error"],
              "No direct path to Office Mac within 60 s. Telvoro keeps trying for up to three minutes.");
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->running);  // left standing for the watch
    EXPECT_FALSE(state->starting);
}

TEST_F(LumoOutFixture, StandingLumoOutIsReusedOnlyWhenItCoversTheRequest) {
    // No watch looks meanwhile: it would race the request below for the
    // connection that went down, and end it first.
    state = std::make_shared<LumoOutState>(backend, std::chrono::hours(1), clock);
    // Ports 22 and 80 with 600 s are the baseline. What follows is compared with this port set and
    // this expiry.
    run(start_request("req-1", "target-1", {22, 80}, std::string("lumo-1"), 600s));
    const json first_expiry = replies("req-1").at(0)["result"]["expires_at"];

    run(start_request("req-2", "other"));
    auto other = replies("req-2").at(0);
    EXPECT_EQ(other["reason"], "lumo_out_running");
    EXPECT_EQ(other["error"], "A Lumo out to Office Mac is running on this device. Disconnect it first.");
    EXPECT_EQ(other["result"], json({{"running_to", "Office Mac"}}));
    run(start_request("req-3", "target-1"));  // the whole target, but only ports stand
    EXPECT_EQ(replies("req-3").at(0)["reason"], "lumo_out_running");
    // Sharing port 22 is not enough: 443 is not among the standing ports, so the whole request is
    // refused rather than partly served.
    run(start_request("req-4", "target-1", {22, 443}));
    EXPECT_EQ(replies("req-4").at(0)["reason"], "lumo_out_running");

    // A shorter ttl does not move the expiry back.
    run(start_request("req-5", "target-1", {80}, std::string("lumo-5"), 60s));
    EXPECT_EQ(replies("req-5").at(0)["state"], "ready");
    EXPECT_EQ(replies("req-5").at(0)["result"]["expires_at"], first_expiry);
    EXPECT_EQ(backend->connects, 1);
    {
        std::lock_guard lock(state->mutex);
        // The id of a reusing request is added to the record, so a later stop can name either one.
        EXPECT_EQ(state->running->lumo_ids, (std::vector<std::string>{"lumo-1", "lumo-5"}));
    }
    // A longer one moves it forward.
    clock.advance(5s);
    // Counted from 5 s later, 3600 s ends at 3605 s on the clock of the first start, well past 600
    // s, so the expiry moves.
    run(start_request("req-6", "target-1", {22}, std::nullopt, 3600s));
    EXPECT_NE(replies("req-6").at(0)["result"]["expires_at"], first_expiry);

    // A connection that no longer stands is dropped and a new one made.
    backend->up = false;
    // "other" was refused with lumo_out_running above while the connection stood. Now the stale
    // record must not block it, and the second connect proves that nothing was reused.
    run(start_request("req-7", "other"));
    EXPECT_EQ(replies("req-7").at(0)["state"], "ready");
    EXPECT_EQ(backend->connects, 2);
    EXPECT_TRUE(replies("req-1").size() == 1);  // dropped without an "ended"
}

// Ending the running Lumo-out from a stop request takes the record out under
// the state's lock and ends it after releasing it; ending it under the lock
// would wait forever on a lock this thread holds.
TEST_F(LumoOutFixture, StopByAReusingLumoIdEndsTheConnectionWithoutDeadlock) {
    LogCapture log;
    run(start_request("req-1", "target-1", {}, std::string("lumo-1")));
    run(start_request("req-2", "target-1", {}, std::string("lumo-2")));
    // The stop runs on another thread with a time limit so that a deadlock is reported as a failed
    // assertion at this point.
    auto stopping = std::async(std::launch::async, [&] { run(stop_request("stop-1", std::string("lumo-2"))); });
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready) << "the stop hangs";
    // The "ended" reply goes to req-1, which made the connection, and carries its id lumo-1. The
    // stop gets its own reply with the id it named, lumo-2.
    auto ended = replies("req-1");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1]["state"], "ended");
    EXPECT_EQ(ended[1]["reason"], "disconnect");
    EXPECT_EQ(ended[1]["result"], json({{"lumo_id", "lumo-1"}}));
    auto stop = replies("stop-1");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["state"], "ready");
    EXPECT_EQ(stop[0]["result"], json({{"lumo_id", "lumo-2"}, {"stopped", true}}));
    EXPECT_EQ(backend->disconnects, 1);
    EXPECT_TRUE(log.has("MCP Lumo out to Office Mac ended (disconnect)"));
}

TEST_F(LumoOutFixture, WatchEndsAtExpiryOrWhenTheConnectionIsGone) {
    run(start_request("req-1", "target-1", {}, std::string("lumo-1"), 60s));
    // One second past the 60 s ttl. The watch sees this at its next look, so the reply has to be
    // waited for.
    clock.advance(61s);
    ASSERT_TRUE(wait_until([&] { return replies("req-1").size() == 2; }));
    EXPECT_EQ(replies("req-1")[1]["reason"], "ttl");
    // Read right after the reply was seen, so the disconnect has to be finished before "ended" is
    // sent.
    EXPECT_EQ(backend->disconnects, 1);

    run(start_request("req-2"));
    backend->up = false;
    ASSERT_TRUE(wait_until([&] { return replies("req-2").size() == 2; }));
    EXPECT_EQ(replies("req-2")[1]["reason"], "stopped");
    // req-2 had no lumo_id, so its "ended" reply has nothing to put in a result.
    EXPECT_FALSE(replies("req-2")[1].contains("result"));
    EXPECT_EQ(backend->disconnects, 1);  // the backend is not told what it said itself
}

TEST_F(LumoOutFixture, StoppingJoinsASleepingWatchAtOnceAndEndsNothing) {
    // This state is not the fixture's, so the destructor does not stop its threads and the test
    // has to do it. With an hour between looks, joining within 10 s is possible only if the stop
    // wakes the watch.
    auto slow = std::make_shared<LumoOutState>(backend, std::chrono::hours(1), clock);
    run_lumoout_session(start_request("req-1", "target-1", {}, std::string("lumo-1")), slow, sink);
    ASSERT_EQ(slow->threads.running(), 1u);  // the watch
    auto stopping = std::async(std::launch::async, [&] { stop_lumoout_threads(*slow); });
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "the watch was not woken";
    EXPECT_EQ(slow->threads.running(), 0u);
    EXPECT_EQ(states("req-1"), (std::vector<std::string>{"ready"}));  // the service hears of no end
    // Stopping the threads is not ending the connection: the backend is left as it is and no reply
    // is sent.
    EXPECT_EQ(backend->disconnects, 0);
    // Once stopped, a request is not taken on.
    auto manager = std::make_shared<LumoOutManager>();
    manager->state = slow;
    // True says that there was a manager to hand the request to, not that the request will run. A
    // null manager gives false.
    EXPECT_TRUE(start_lumoout(manager, start_request("req-2"), TaskContext{}));
    EXPECT_TRUE(replies("req-2").empty());
}

TEST_F(LumoOutFixture, FulfilRetriesServerErrorsOnlyAndCleansTheErrorText) {
    LogCapture log;
    // A 503 may pass, so it is tried three times in all. The 404 below is final and is sent once.
    bridge.set_route([](const testing::SeenRequest&) { return BridgeReply{503, "{}"}; });
    fulfil_lumo_request(*sink, "r-503", LumoReply{"failed", "x", "y", std::nullopt});
    EXPECT_EQ(replies("r-503").size(), 3u);
    EXPECT_TRUE(log.has("lumoOut r-503: fulfil failed answered HTTP 503 (try 3)"));

    bridge.set_route([](const testing::SeenRequest&) { return BridgeReply{404, "gone"}; });
    // The control characters \x01 and \n are dropped, leaving "ab" and 400 times 'e', or 402
    // characters. The text is then cut to 300, which keeps 298 of the 'e'.
    fulfil_lumo_request(*sink, "r-404", LumoReply{"failed", "x", std::string("a\x01\nb") + std::string(400, 'e'), {}});
    auto sent = replies("r-404");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["error"], "ab" + std::string(298, 'e'));
    EXPECT_TRUE(log.has("lumoOut r-404: fulfil failed answered HTTP 404 gone"));

    // No bridge at all: three transport failures.
    BridgeContext nowhere;
    // Nothing is expected to listen on port 1, so each try fails at connecting and no HTTP status
    // comes back. Each failed try writes its own log line.
    nowhere.bridge_url = "http://127.0.0.1:1";
    LumoReplySink lost{new_request_context(nowhere, {}, nullptr), 1ms};
    fulfil_lumo_request(lost, "r-lost", LumoReply{"ready", {}, {}, {}});
    EXPECT_EQ(log.count("lumoOut r-lost: fulfil ready failed: "), 3u);
}

TEST(TargetVarnetAddress, RemapRules) {
    using Remap = std::map<std::string, std::string>;
    struct Case {
        std::optional<std::string> target;
        Remap remap;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, {}, std::nullopt},
        {"100.64.7.9", {}, "100.64.7.9"},
        {"100.64.7.9", {{"100.64.7.9", "10.0.0.5"}}, "10.0.0.5"},
        {"100.64.7.9", {{"100.64.7.9", "10.0.0.0/8"}}, "100.64.7.9"},
        {"100.64.7.9", {{"100.64.7.0/24", "10.77.3.0/24"}}, "10.77.3.9"},
        {"100.64.7.9", {{"100.64.7.0/24", "10.77.0.0/16"}}, "100.64.7.9"},  // lengths differ
        {"100.64.7.9", {{"100.64.0.0/10", "10.64.0.0/10"}}, "10.64.7.9"},
        {"fd00::1", {{"100.64.7.0/24", "10.77.3.0/24"}}, "fd00::1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_varnet_address(LumoOutAddresses{"local", c.target, c.remap}), c.expected)
            << c.target.value_or("none");
    }
    // No address record at all is treated like a record without a target.
    EXPECT_EQ(target_varnet_address(std::nullopt), std::nullopt);
}

TEST(FormatExpiry, UtcWithMilliseconds) {
    // 1,700,000,000 s after the epoch is 22:13:20 UTC on that day, and the remaining 123 ms must
    // appear as three digits.
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    EXPECT_EQ(format_expiry(at), "2023-11-14T22:13:20.123Z");
}

TEST(LumoOutWithoutManager, RequestIsDroppedAndNothingIsOffered) {
    TaskContext task;
    EXPECT_FALSE(start_lumoout(nullptr, start_request("req-1"), task));
    EXPECT_FALSE(lumo_out_offered(nullptr));
}

TEST(LumoOutOffered, FollowsTheBackendsAvailability) {
    auto backend = std::make_shared<ScriptedBackend>();
    auto manager = std::make_shared<LumoOutManager>();
    manager->state = std::make_shared<LumoOutState>(backend, 1s, real_clock());
    EXPECT_TRUE(lumo_out_offered(manager));
    // The refusal code matters, not the mere presence of a refusal: a device that is not permitted
    // still offers the feature and can answer with the reason, while lumo_out_disabled hides it.
    backend->available_refusal = LumoOutRefusal{"varnet_not_permitted", "x", std::nullopt};
    EXPECT_TRUE(lumo_out_offered(manager));
    backend->available_refusal = LumoOutRefusal{"lumo_out_disabled", "x", std::nullopt};
    EXPECT_FALSE(lumo_out_offered(manager));
}

TEST_F(LumoOutFixture, StartLumoOutRunsTheRequestOnItsOwnThread) {
    auto manager = std::make_shared<LumoOutManager>();
    // Sharing the fixture's state lets the fixture's destructor join the request thread and the
    // watch that this start leaves behind.
    manager->state = state;
    manager->retry_pause = 10ms;
    manager->helper = std::make_shared<VarnetHelper>(VarnetHelperOptions{});
    TaskContext task;
    task.context.bridge_url = bridge.url();
    task.context.device_id = "device-a";
    task.session = BridgeSession{"k", "u", "s", "h"};
    EXPECT_TRUE(start_lumoout(manager, start_request("req-t"), task));
    ASSERT_TRUE(wait_until([&] { return replies("req-t").size() == 1; }));
    // "s" comes from the task's session. The fixture's own sink would have sent "session-1", so
    // the reply sink is built from the task.
    EXPECT_EQ(replies("req-t")[0]["sessionid"], "s");
    // The request thread and the helper's users share request_context, so it is read under its
    // mutex. Starting a request also leaves the task's context there for the helper.
    std::lock_guard lock(manager->helper->context_mutex);
    ASSERT_TRUE(manager->helper->request_context);
    EXPECT_EQ(manager->helper->request_context->device_id, "device-a");
}

}  // namespace
}  // namespace telvoro::vip
