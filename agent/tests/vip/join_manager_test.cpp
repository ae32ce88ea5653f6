/*
 * Tests how a request to join another network is carried out, from reading its code to stopping
 * the helper again. A code is either a worker URL or a 16-character Lumo-in code that the bridge
 * turns into one; the resulting channel URL is handed to a helper process, which reports the
 * assigned address. A fake bridge and a fake helper program driven by a plan file take the other
 * ends, and the helper's record file shows which URLs reached it. Joins mostly run directly on the
 * test thread; those that must be interrupted run on a second one.
 */
#include "vip/join_manager.h"

#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "vip/lumo_fakes.h"

namespace telvoro::vip {
namespace join_manager_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeReply;
using testing::FakeBridge;
using testing::LogCapture;
using testing::SeenRequest;
using testing::TempDir;
using testing::put;
using testing::wait_until;

const fs::path kFakeHelper = fs::path(TELVORO_TEST_FAKE_PROGRAMS_DIR) / "fake_telvoro_vip";
constexpr const char* kInsecureEnv = "TELVORO_AGENT_ALLOW_INSECURE_URLS";
const std::string kTicket = "u1.42.0f8e2f4e-6a1b-4c55-9d0e-2b3c4d5e6f70.abcdefghij_KLMNOPQR-";  // 20 at the end

TEST(JoinCode, WhatACodeNames) {
    ::unsetenv(kInsecureEnv);
    struct Case {
        std::optional<std::string> code;
        std::optional<std::string> value;  // none: refused
        // Compared only for the rows that are accepted.
        JoinCode::Kind kind = JoinCode::Kind::LumoInCode;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {" abcd-efgh-ijkl-mnop ", "ABCDEFGHIJKLMNOP"},
        {"ABCD1234efgh5678", "ABCD1234EFGH5678"},
        {"abcd efgh-ijkl-mnop", std::nullopt},   // a blank inside
        {"abcd-efgh-ijkl-mno", std::nullopt},    // 15 letters
        {"abcd-efgh-ijkl-mnopq", std::nullopt},  // 17 letters
        {"abcd_efgh_ijkl_mnop", std::nullopt},
        {"wss://0-ab.worker.telvoro.io/c?x=1", "wss://0-ab.worker.telvoro.io/c?x=1", JoinCode::Kind::WorkerUrl},
        {"wss://worker.example/a b", std::nullopt},  // not a URL, and no code either
        {"ws://127.0.0.1:9/c", std::nullopt},        // plain ws:// is not allowed here
    };
    for (const auto& c : cases) {
        auto read = read_join_code(c.code);
        ASSERT_EQ(read.has_value(), c.value.has_value()) << c.code.value_or("none");
        if (read) {
            EXPECT_EQ(read->value, *c.value);
            EXPECT_EQ(read->kind, c.kind);
        }
    }
    ::setenv(kInsecureEnv, "1", 1);
    // The same URL was refused in the table above, so the variable is looked up at each call and
    // not remembered from the first.
    auto allowed = read_join_code(std::string("ws://127.0.0.1:9/c"));
    ::unsetenv(kInsecureEnv);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->kind, JoinCode::Kind::WorkerUrl);
}

// A host whose first label is "0-" plus letters or digits, under a worker domain, is reached
// through the bridge's /signal path, with that label in lower case as the domain parameter. In the
// first row the path, the fragment, the URL's own domain=zz and the empty piece between && are
// dropped, while x and y stay in order. Other URLs come back unchanged.
TEST(SignalUrl, WorkerDomainsGoThroughTheBridge) {
    const std::string bridge = "https://bridge.example.com";
    struct Case {
        std::string worker;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"wss://0-ab12.worker.telvoro.io/ch?x=1&domain=zz&&y=2#frag",
         "wss://bridge.example.com/signal?domain=0-ab12&x=1&y=2"},
        {" ws://0-Q9.WORKER.telvoro.net?k=v", "wss://bridge.example.com/signal?domain=0-q9&k=v"},
        {"wss://0-.worker.telvoro.io/ch", "wss://0-.worker.telvoro.io/ch"},        // empty label
        {"wss://1-ab.worker.telvoro.io/ch", "wss://1-ab.worker.telvoro.io/ch"},    // not "0-"
        {"wss://0-a_b.worker.telvoro.io/ch", "wss://0-a_b.worker.telvoro.io/ch"},  // not alphanumeric
        {"wss://relay.example.net/ch", "wss://relay.example.net/ch"},
        {"https://0-ab.worker.telvoro.io/", "https://0-ab.worker.telvoro.io/"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_signal_url(bridge, c.worker), c.expected) << c.worker;
    // A bridge URL without a host cannot carry the signal path, so the worker URL is returned as
    // it was.
    EXPECT_EQ(build_signal_url("https:///x", "wss://0-ab.worker.telvoro.io/"), "wss://0-ab.worker.telvoro.io/");

    // A URL without a path gets "/" before its query, and the blank is encoded as %20.
    EXPECT_EQ(set_url_query_param("wss://h.example", "accessCode", "A B"), "wss://h.example/?accessCode=A%20B");
    // The old clientId is removed and the new one goes to the end; the empty piece disappears, but
    // the bare x stays.
    EXPECT_EQ(set_url_query_param("wss://h/signal?domain=d&&clientId=old&x", "clientId", "new"),
              "wss://h/signal?domain=d&x&clientId=new");
}

TEST(RequesterClientId, UuidsStayOtherIdsBecomeVersionFive) {
    EXPECT_EQ(requester_client_id(" 0f8e2f4e-6a1b-4c55-9d0e-2b3c4d5e6f70 "), "0f8e2f4e-6a1b-4c55-9d0e-2b3c4d5e6f70");
    // Capital letters are accepted and kept as they are.
    EXPECT_EQ(requester_client_id("0F8E2F4E-6A1B-4C55-BD0E-2B3C4D5E6F70"), "0F8E2F4E-6A1B-4C55-BD0E-2B3C4D5E6F70");
    // Version 6 and variant "c" are not among the accepted ones.
    EXPECT_NE(requester_client_id("0f8e2f4e-6a1b-6c55-9d0e-2b3c4d5e6f70"), "0f8e2f4e-6a1b-6c55-9d0e-2b3c4d5e6f70");
    EXPECT_NE(requester_client_id("0f8e2f4e-6a1b-4c55-cd0e-2b3c4d5e6f70"), "0f8e2f4e-6a1b-4c55-cd0e-2b3c4d5e6f70");
    // The result depends on the id alone, so a device gets the same UUID each time. The 5 that
    // opens the third group is the version. Blanks are trimmed before the id is hashed, as the
    // next line shows.
    EXPECT_EQ(requester_client_id("my-laptop"), "2be8f0ab-1867-56eb-8bff-20de8b3d3061");
    EXPECT_EQ(requester_client_id(" my-laptop"), "2be8f0ab-1867-56eb-8bff-20de8b3d3061");
}

// A ticket has four parts split by dots: the expected prefix, a number, a UUID and at least 20
// characters from letters, digits, "_" and "-". The refused rows each break one of these: another
// prefix, 19 characters, an empty number, a letter in the number, a short UUID, a fifth part and a
// blank.
TEST(UserTicket, Shape) {
    EXPECT_TRUE(is_user_ticket(kTicket, "u1"));
    EXPECT_FALSE(is_user_ticket(kTicket, "v2"));
    EXPECT_FALSE(is_user_ticket("u1.42.0f8e2f4e-6a1b-4c55-9d0e-2b3c4d5e6f70.abcdefghij_KLMNOPQR", "u1"));  // 19
    EXPECT_FALSE(is_user_ticket("u1..0f8e2f4e-6a1b-4c55-9d0e-2b3c4d5e6f70.abcdefghij_KLMNOPQRst", "u1"));
    EXPECT_FALSE(is_user_ticket("u1.4x.0f8e2f4e-6a1b-4c55-9d0e-2b3c4d5e6f70.abcdefghij_KLMNOPQRst", "u1"));
    EXPECT_FALSE(is_user_ticket("u1.42.0f8e2f4e.abcdefghij_KLMNOPQRst", "u1"));
    EXPECT_FALSE(is_user_ticket(kTicket + ".x", "u1"));
    EXPECT_FALSE(is_user_ticket("u1.42.0f8e2f4e-6a1b-4c55-9d0e-2b3c4d5e6f70.abcdefghij KLMNOPQRst", "u1"));
}

// Without a requester the wake names no device, and the join then asks the bridge for no ticket.
Wake join_wake(std::string id, std::optional<std::string> code, std::optional<std::string> requester = {}) {
    Wake wake;
    wake.request_id = std::move(id);
    wake.code = std::move(code);
    wake.requester_device_id = std::move(requester);
    wake.target.kind = WakeTargetKind::Join;
    return wake;
}

struct JoinFixture : ::testing::Test {
    TempDir dir{"join"};
    FakeBridge bridge;
    std::shared_ptr<JoinManager> manager;
    BridgeContext bridge_context;
    BridgeSession session{"public-key", "user-1", "session-1", "hash-1"};

    JoinFixture() {
        ::unsetenv(kInsecureEnv);
        ::setenv("TEL_VIP_HELPER_BIN", kFakeHelper.c_str(), 1);
        ::setenv("FAKE_TELVORO_VIP_PLAN", (dir / "plan.json").c_str(), 1);
        plan(json{{"events", json::array({assigned("100.96.5.7")})}});
        bridge_context.bridge_url = bridge.url();
        bridge_context.device_id = "device-a";
        manager = make_manager();
    }
    ~JoinFixture() override {
        // The helper is a real process, so it is stopped before the variables and the directory it
        // uses go away.
        stop_varnet_helper(*manager->helper);
        ::unsetenv("TEL_VIP_HELPER_BIN");
        ::unsetenv("FAKE_TELVORO_VIP_PLAN");
    }

    // A character device that any machine has stands in for the tun device.
    static JoinSettings test_settings() {
        JoinSettings settings;
        settings.tun_device = "/dev/null";
        return settings;
    }

    // Each manager starts with no joined network and no withdrawals, so a test can replace it to
    // change the settings or to start afresh.
    std::shared_ptr<JoinManager> make_manager(JoinSettings settings = test_settings()) {
        VarnetHelperOptions options;
        options.state_dir = dir / "state";
        options.log_dir = dir / "logs";
        options.label = "join";
        // The label gives the log its name, join.log, which one of the failure messages mentions.
        options.client_id = " client-9 ";
        // The fake program has no signed manifest beside it, so the check of the helper binary is
        // replaced by one that accepts it.
        options.verify = [](const fs::path&) -> Status { return {}; };
        return std::make_shared<JoinManager>(std::make_shared<VarnetHelper>(options), nullptr, std::move(settings));
    }

    static json assigned(const std::string& address) {
        return json{{"type", "assigned"}, {"assignment", {{"address", address}}}};
    }
    // Replaces the whole plan file. The feature list and the record path are added each time,
    // because channels() relies on the helper recording what it reads from stdin.
    void plan(json extra) {
        extra["features"] = json::array({"secrets_stdin"});
        extra["record"] = (dir / "record.jsonl").string();
        std::ofstream(dir / "plan.json") << extra.dump();
    }
    // The channel URLs the helper was given, in order.
    std::vector<std::string> channels() const {
        // If no helper was started there is no record file, and the result is simply empty.
        std::vector<std::string> out;
        std::ifstream in(dir / "record.jsonl");
        for (std::string line; std::getline(in, line);) {
            json entry = json::parse(line, nullptr, false);
            // The recorded line is itself JSON inside a JSON string, so it needs a second parse to
            // get at the URL.
            if (entry.value("event", "") == "stdin") out.push_back(json::parse(entry["line"].get<std::string>())["worker_url"]);
        }
        return out;
    }
    JoinResult join(const Wake& wake) { return run_join_task(*manager, wake, bridge_context, session); }
    std::string signal_base() const { return "wss://127.0.0.1:" + bridge.url().substr(bridge.url().rfind(':') + 1); }
};

TEST_F(JoinFixture, LumoInCodeIsResolvedJoinedAndReusedForTheSameNetwork) {
    LogCapture log;
    bridge.set_route([](const SeenRequest&) {
        return BridgeReply{200, R"({"workerUrl":"wss://0-ab12.worker.telvoro.io/ch?x=1"})"};
    });
    auto first = join(join_wake("join-1", std::string("abcd-efgh-ijkl-mnop")));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, std::optional<std::string>("100.96.5.7"));
    auto lookups = bridge.requests_to("/getPelworthClientData");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].method, "GET");
    // The code was typed in lower case with dashes; the lookup already uses the normalized form.
    EXPECT_EQ(lookups[0].target, "/getPelworthClientData?mappingid=ABCDEFGHIJKLMNOP");
    // The resolved worker URL has gone through the bridge rewrite, and then the code, the platform
    // and the client id were appended in that order. The client id was configured as " client-9 "
    // and arrives trimmed.
    EXPECT_EQ(channels(), std::vector<std::string>{signal_base() +
                                                   "/signal?domain=0-ab12&x=1&accessCode=ABCDEFGHIJKLMNOP"
                                                   "&clientPlatform=linux&clientId=client-9"});
    EXPECT_TRUE(log.has("join join-1: joined the requester's network as 100.96.5.7"));
    {
        // The helper's request context is shared with other threads, so it is read under its
        // mutex.
        std::lock_guard lock(manager->helper->context_mutex);
        ASSERT_TRUE(manager->helper->request_context);
        EXPECT_EQ(manager->helper->request_context->session.sessionid, "session-1");
    }

    // The same network again: answered at once, and the new request holds it.
    auto second = join(join_wake("join-2", std::string("ABCDEFGHIJKLMNOP")));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::optional<std::string>("100.96.5.7"));
    // The second answer came without handing a channel to a helper again.
    EXPECT_EQ(channels().size(), 1u);
    EXPECT_TRUE(log.has("join join-2: already joined that network as 100.96.5.7"));
    // join-2 has taken over the network, so withdrawing join-1 must leave the helper running;
    // withdrawing join-2 stops it.
    EXPECT_FALSE(on_join_withdrawn(manager, "join-1"));
    EXPECT_TRUE(is_varnet_helper_running(*manager->helper));
    EXPECT_TRUE(on_join_withdrawn(manager, "join-2"));
    EXPECT_FALSE(is_varnet_helper_running(*manager->helper));
    EXPECT_TRUE(log.has("join join-2: withdrawn by the requester - leaving that network"));
    // Remembered: the same request cannot start afterwards.
    EXPECT_EQ(join(join_wake("join-2", std::string("ABCDEFGHIJKLMNOP"))).error(),
              "cancelled: the requester withdrew this request");
}

TEST_F(JoinFixture, UnresolvableCodesFailTheJoin) {
    const std::string code = "abcd-efgh-ijkl-mnop";
    const std::string prefix = "The code for that network could not be resolved (";
    struct Case {
        BridgeReply reply;
        std::string message;
    };
    const std::vector<Case> cases{
        {{404, R"({"workerUrl":"wss://x"})"}, "That Lumo-in code does not lead anywhere."},
        {{200, R"({"other":1})"}, "That Lumo-in code does not lead anywhere."},
        {{200, "not json"}, "That Lumo-in code does not lead anywhere."},
        {{200, R"({"workerUrl":"https://relay.example/ch"})"}, "That Lumo-in code carries no connection address."},
        {{200, R"({"workerUrl":"ws://relay.example/ch"})"}, "That Lumo-in code carries no connection address."},
    };
    for (const auto& c : cases) {
        bridge.set_route([&](const SeenRequest&) { return c.reply; });
        EXPECT_EQ(join(join_wake("j", code)).error(), prefix + c.message + ").") << c.reply.body;
    }
    // Nothing is expected to listen on port 1, so the connection is refused and the bridge's own
    // error text ends up in the message.
    bridge_context.bridge_url = "http://127.0.0.1:1";
    EXPECT_EQ(join(join_wake("j", code)).error(),
              prefix + "The bridge did not answer (connect: connection refused).).");
    // None of these failures got as far as handing a channel to the helper.
    EXPECT_TRUE(channels().empty());
    EXPECT_EQ(join(join_wake("j", std::nullopt)).error(), "That request did not say which network to join.");
}

TEST_F(JoinFixture, WorkerUrlCarriesTheRequestersTicketWhenItHasTheRightShape) {
    std::string ticket = kTicket;
    // The route holds ticket by reference, so assigning to it further down changes what the bridge
    // answers.
    bridge.set_route([&](const SeenRequest&) { return BridgeReply{200, json{{"ticket", ticket}}.dump()}; });
    const std::string worker = "wss://relay.example.net/ch?k=v";
    ASSERT_TRUE(join(join_wake("join-1", worker, std::string(" my-laptop "))));
    auto calls = bridge.requests_to("/pelworthUserTicket");
    ASSERT_EQ(calls.size(), 1u);
    // The requester's id is sent in its UUID form, trimmed first; this is the value that
    // requester_client_id gives for "my-laptop".
    EXPECT_EQ(calls[0].json()["deviceid"], "2be8f0ab-1867-56eb-8bff-20de8b3d3061");
    EXPECT_EQ(calls[0].json()["sessionid"], "session-1");
    EXPECT_EQ(channels().back(), worker + "&userticket=" + kTicket);

    // A ticket of the wrong shape, or none asked for: the join goes on without one.
    ticket = kTicket.substr(0, kTicket.size() - 1);
    // The extra n=2 makes this a different network; with the same URL the join would be answered
    // from the one already held and no new channel would appear.
    ASSERT_TRUE(join(join_wake("join-2", worker + "&n=2", std::string("my-laptop"))));
    EXPECT_EQ(channels().back(), worker + "&n=2");
    ASSERT_TRUE(join(join_wake("join-3", worker + "&n=3", std::string("  "))));
    EXPECT_EQ(channels().back(), worker + "&n=3");
    // The blank requester of join-3 caused no request, so there are two calls and not three.
    EXPECT_EQ(bridge.requests_to("/pelworthUserTicket").size(), 2u);
}

TEST_F(JoinFixture, InsecureWorkerUrlOnlyWhenAllowed) {
    bridge.set_route([&](const SeenRequest&) { return BridgeReply{200, json{{"ticket", kTicket}}.dump()}; });
    const std::string worker = "ws://relay.example.net/ch";
    // The URL is refused while the code is being read, before a ticket is asked for.
    EXPECT_EQ(join(join_wake("join-1", worker, std::string("my-laptop"))).error(),
              "That request did not say which network to join.");
    EXPECT_TRUE(bridge.requests().empty());  // no ticket went anywhere
    ::setenv(kInsecureEnv, "1", 1);
    auto allowed = join(join_wake("join-2", worker, std::string("my-laptop")));
    ::unsetenv(kInsecureEnv);
    ASSERT_TRUE(allowed);
    // This URL has no query yet, so the ticket starts one with "?", where the earlier test needed
    // "&".
    EXPECT_EQ(channels().back(), worker + "?userticket=" + kTicket);
}

TEST_F(JoinFixture, HelperFailuresEndTheJoinWithNothingRunning) {
    const std::string worker = "wss://relay.example.net/ch";
    struct Case {
        json plan;
        std::string message;
    };
    // The rows run from a failure the helper reports itself, through a helper that closes the
    // connection after its hello or stays silent, to one that exits at once with status 3. Each
    // must end in its own message.
    const std::vector<Case> cases{
        {json{{"events", json::array({json{{"type", "failed"}, {"message", "tun: CAP_NET_ADMIN is missing"}}})}},
         "tun: CAP_NET_ADMIN is missing"},
        {json{{"events", json::array({json{{"type", "failed"}, {"message", "no route"}}})}}, "no route"},
        {json{{"close_after_hello", true}}, "The device did not answer."},
        {json{{"events", json::array()}}, "The device did not answer in time (switched off, asleep or offline)."},
        {json{{"exit_at_once", 3}}, "the Varnet helper ended at once (exit status: 3) - see join.log"},
    };
    for (const auto& c : cases) {
        // Only the helper that stays silent is waited out; the others answer
        // whenever a loaded machine lets them.
        JoinSettings settings = test_settings();
        settings.address_wait = c.plan.contains("events") && c.plan["events"].empty() ? 300ms : 30s;
        // A new manager for each row carries the row's waiting time and nothing left over from the
        // row before.
        manager = make_manager(settings);
        plan(c.plan);
        auto result = join(join_wake("j", worker));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "This machine could not join that network: " + c.message);
        EXPECT_FALSE(is_varnet_helper_running(*manager->helper));
        // joined must be empty as well, or a later request for this network would be answered as
        // already joined.
        std::lock_guard lock(manager->joined_mutex);
        EXPECT_FALSE(manager->joined);
    }
}

TEST_F(JoinFixture, NoHelperOrNoTunDeviceIsRefusedBeforeAnythingIsAsked) {
    LogCapture log;
    bridge.set_route([](const SeenRequest&) { return BridgeReply{200, R"({"workerUrl":"wss://relay.example/ch"})"}; });
    const Wake wake = join_wake("j", std::string("abcd-efgh-ijkl-mnop"));
    ::setenv("TEL_VIP_HELPER_BIN", (dir / "missing").c_str(), 1);
    // The code is valid and the bridge would resolve it, so the missing helper is what ends the
    // join.
    EXPECT_EQ(join(wake).error(), "This machine could not join that network: The Varnet helper is not installed.");
    EXPECT_TRUE(log.has("join: no Varnet helper is started: not installed"));
    ::setenv("TEL_VIP_HELPER_BIN", kFakeHelper.c_str(), 1);

    // An ordinary file exists and can be opened, but a tun device has to be a character device.
    put(dir / "not-a-device", "");
    const std::vector<std::pair<std::string, std::string>> cases{
        {(dir / "missing-tun").string(), "No such file or directory (os error 2)"},
        {(dir / "not-a-device").string(), "not a character device"},
    };
    for (const auto& [device, why] : cases) {
        JoinSettings settings = test_settings();
        settings.tun_device = device;
        manager = make_manager(settings);
        const std::string message =
            "This machine could not join that network: the tun device " + device + " is not usable (" + why + ")";
        EXPECT_EQ(join(wake).error(), message);
        EXPECT_TRUE(log.has("join j: " + message));
    }
    // Both the helper and the device are checked first, so the bridge never saw the code.
    EXPECT_TRUE(bridge.requests().empty());
    EXPECT_TRUE(channels().empty());
}

TEST_F(JoinFixture, StoppingEndsAJoinThatWaitsAndRefusesTheNext) {
    // Without events the helper runs but reports no address, which keeps the join waiting until it
    // is stopped.
    plan(json{{"events", json::array()}});
    auto joining = std::async(std::launch::async, [&] { return join(join_wake("join-1", "wss://relay.example/ch")); });
    // Stopping before the helper runs would test the refusal of a new join and not the
    // interruption of a waiting one.
    ASSERT_TRUE(wait_until([&] { return is_varnet_helper_running(*manager->helper); }));
    stop_join_manager(*manager);
    ASSERT_EQ(joining.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(joining.get().error(), "This machine could not join that network: the agent is stopping");
    EXPECT_FALSE(is_varnet_helper_running(*manager->helper));
    // The stop lasts: this manager refuses later joins too, and the single channel counted below
    // belongs to join-1.
    EXPECT_EQ(join(join_wake("join-2", "wss://relay.example/ch")).error(),
              "This machine could not join that network: the agent is stopping");
    EXPECT_EQ(channels().size(), 1u);
}

TEST_F(JoinFixture, WithdrawalWhileJoiningStopsTheHelper) {
    LogCapture log;
    plan(json{{"events", json::array()}});
    auto joining = std::async(std::launch::async, [&] { return join(join_wake("join-1", "wss://relay.example/ch")); });
    // Both conditions are needed. Until the request is marked as starting, a withdrawal counts as
    // one that came before the start, and until the helper runs there is nothing to stop.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(manager->withdrawals_mutex);
        return manager->starting == "join-1" && is_varnet_helper_running(*manager->helper);
    }));
    EXPECT_TRUE(on_join_withdrawn(manager, "join-1"));
    ASSERT_EQ(joining.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(joining.get().error(), "cancelled: the requester withdrew this request");
    EXPECT_TRUE(log.has("join join-1: withdrawn by the requester while joining - stopping"));
    EXPECT_TRUE(log.has("join join-1: withdrawn by the requester - nothing left running"));
    EXPECT_FALSE(is_varnet_helper_running(*manager->helper));

    // A withdrawal of a request that neither starts nor holds anything stops nothing.
    EXPECT_FALSE(on_join_withdrawn(manager, "join-9"));
    EXPECT_EQ(join(join_wake("join-9", "wss://relay.example/ch")).error(),
              "cancelled: the requester withdrew this request");
    EXPECT_TRUE(log.has("join join-9: withdrawn by the requester before it started"));
}

TEST_F(JoinFixture, OnlyTheLatestWithdrawalsAreRemembered) {
    // With w-0 to w-32 withdrawn, the list is one over its limit, so the oldest, w-0, is dropped
    // and w-1 comes first.
    for (int i = 0; i < 33; ++i) EXPECT_FALSE(on_join_withdrawn(manager, "w-" + std::to_string(i)));
    std::lock_guard lock(manager->withdrawals_mutex);
    EXPECT_EQ(manager->withdrawn.size(), kMaxWithdrawals);
    EXPECT_EQ(manager->withdrawn.front(), "w-1");
}

TEST_F(JoinFixture, OtherSystemsRefuseToJoin) {
    LogCapture log;
    JoinSettings settings = test_settings();
    // The platform is a setting, so the refusal can be tested on a Linux machine as well.
    settings.linux_host = false;
    manager = make_manager(settings);
    const std::string message = "This device cannot join a network: the Telvoro agent lumos a device in on Linux only.";
    EXPECT_EQ(join(join_wake("join-1", "wss://relay.example/ch")).error(), message);
    EXPECT_TRUE(log.has("join join-1: " + message));
    EXPECT_TRUE(channels().empty());
}

TEST(JoinWithoutManager, NoJoinIsMadeAndNothingIsWithdrawn) {
    TaskContext task;
    // With no manager the answer is no value at all, which differs from a join that was tried and
    // failed.
    EXPECT_EQ(start_join_wake(nullptr, join_wake("join-1", std::string("ABCDEFGHIJKLMNOP")), task), std::nullopt);
    EXPECT_FALSE(on_join_withdrawn(nullptr, "join-1"));
}

}  // namespace join_manager_test
}  // namespace telvoro::vip
