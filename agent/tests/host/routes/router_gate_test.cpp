// The router through the gate: known answers at once, look-ups bounded and
// kept a while for callers that went, a stop that ends a gate call, and refusals the
// head decides answered while the body is still to come.

#include <condition_variable>

#include "host/admission/gate_lookups.h"
#include "host/routes/router_fixture.h"

namespace telvoro {
namespace {

// The service: the owner and the reader answered at once; a made-up
// credential's call waits until released (or stopped), then is refused.
struct SlowService {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool released = false;
    std::map<std::string, int> asked;
    int waiting = 0;

    Result<GateAnswer> check(std::string_view credential, std::stop_token stop) {
        std::unique_lock lock(mutex);
        ++asked[std::string(credential)];
        if (credential == "tvdt_owner") return answer(true, kOwner, AgenticAccess::Full);
        if (credential == "tvdt_reader") return answer(true, "reader-1", AgenticAccess::ReadOnly, "off", "read");
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, stop, 60s, [this] { return released; });
        --waiting;
        if (!released) return fail("curl: operation canceled");
        return answer(false, std::nullopt, std::nullopt);
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool wait_for_waiting(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return waiting == count; });
    }
    int calls(const std::string& credential) {
        std::lock_guard lock(mutex);
        return asked[credential];
    }
};

class RouterGate : public Router {
protected:
    void TearDown() override {
        service_->release();
        Router::TearDown();
    }

    void start_slow(RouterSetup setup, GateLookupSettings settings = one_worker_each(), const char* address = "127.0.0.1") {
        start(std::move(setup), address, [this, settings](HostContext& context) {
            context.gate = std::make_shared<DeviceGate>(GateSetup{
                .owner_id = kOwner,
                .stoppable_checker = [service = service_](std::string_view credential,
                                                          std::stop_token stop) { return service->check(credential, stop); },
                .cache_refusals = true,
                .sign_ins_expected = true,
                .clock = clock_});
            context.gate_lookups = std::make_shared<GateLookups>(context.gate, settings);
        });
    }

    static GateLookupSettings one_worker_each() {
        GateLookupSettings settings;
        settings.owner_device_workers = settings.known_workers = settings.unknown_workers = 1;
        settings.sweep_every = 20ms;
        return settings;
    }

    // A made-up credential's request, left waiting on its look-up.
    std::unique_ptr<testing::LoopbackClient> made_up(int i, const char* from = nullptr) {
        auto client = std::make_unique<testing::LoopbackClient>(port_, from, from ? from : "127.0.0.1");
        client->send(request_text({"GET", "/agent/x", "made-up-" + std::to_string(i)}, context_->listener_port));
        return client;
    }

    Reply ask_within(const Ask& a, std::chrono::milliseconds limit) {
        LoopbackClient client(port_);
        client.send(request_text(a, context_->listener_port));
        return parse_reply(client.read_to_end(limit).value_or("<still open>"));
    }

    std::shared_ptr<SlowService> service_ = std::make_shared<SlowService>();
};

TEST_F(RouterGate, KnownAnswersComeAtOnceWhileLookUpsOfMadeUpCredentialsWaitWithinTheirBounds) {
    start_slow(unattended_setup());
    EXPECT_EQ(ask({"GET", "/agent/x", "tvdt_owner"}).status, 200);
    EXPECT_EQ(ask({"GET", "/agent/x", "tvdt_reader"}).status, 200);
    // Only the Owner's admission is remembered apart.
    EXPECT_TRUE(context_->gate->owner_allowed_before("tvdt_owner"));
    EXPECT_FALSE(context_->gate->owner_allowed_before("tvdt_reader"));
    EXPECT_TRUE(context_->gate->allowed_before("tvdt_reader"));

    // Loopback is now an owner's device: four of its look-ups in that lane,
    // eight more among the unknown; one looked up in each, the rest queued.
    // The thirteenth is told at once to try again.
    std::vector<std::unique_ptr<testing::LoopbackClient>> flood;
    for (int i = 0; i < 12; ++i) flood.push_back(made_up(i));
    ASSERT_TRUE(service_->wait_for_waiting(2));
    ASSERT_TRUE(testing::wait_until([&] { return context_->gate_lookups->in_flight(LookupLane::Unknown) == 8; }));
    EXPECT_EQ(context_->gate_lookups->in_flight(LookupLane::OwnerDevice), 4u);
    const Reply over = ask_within({"GET", "/agent/x", "made-up-12"}, 2s);
    EXPECT_EQ(over.status, 503);
    EXPECT_EQ(over.body, R"({"error":"AGENT-GATE-UNAVAILABLE","message":"this device cannot check your sign-in right now; try again shortly"})");

    // The owner's cached answer admits it here, on every kind of route.
    for (const Ask& a : {Ask{"GET", "/agent/x", "tvdt_owner"}, Ask{"GET", path_query("list", home_), "tvdt_owner"}}) {
        EXPECT_EQ(ask_within(a, 2s).status, 200) << a.path;
    }
    EXPECT_EQ(context_->gate_lookups->most_in_flight(), 12u);  // no look-up for it
    // Its answer expired: it is looked up again beside the made-up ones.
    clock_->advance(61s);
    EXPECT_EQ(ask_within({"GET", "/agent/x", "tvdt_owner"}, 2s).status, 200);
    EXPECT_EQ(service_->calls("tvdt_owner"), 2);

    service_->release();
    for (auto& client : flood) EXPECT_EQ(parse_reply(client->read_to_end().value_or("")).status, 403);
}

TEST_F(RouterGate, ACallerThatWentIsLetGoAndItsLookUpDroppedWhenNoTryCameWithinItsWhile) {
    start_slow(unattended_setup());
    auto running = made_up(0);
    ASSERT_TRUE(service_->wait_for_waiting(1));
    const std::size_t before = context_->peer_limits.open_total();
    {
        // Queued behind the first, then reset by its peer.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port_);
        ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
        const std::string request = request_text({"GET", "/agent/x", "made-up-1"}, context_->listener_port);
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(testing::wait_until([&] { return context_->gate_lookups->in_flight(LookupLane::Unknown) == 2; }));
        ASSERT_TRUE(testing::wait_until([&] { return context_->peer_limits.open_total() == before + 1; }));
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    // Let go before any worker reached it; its look-up keeps its place for
    // a next try, and, none coming within 20 s, is dropped without a call.
    EXPECT_TRUE(testing::wait_until([&] { return context_->peer_limits.open_total() == before; }));
    EXPECT_EQ(context_->gate_lookups->in_flight(LookupLane::Unknown), 2u);
    clock_->advance(20s);
    EXPECT_TRUE(testing::wait_until([&] { return context_->gate_lookups->in_flight(LookupLane::Unknown) == 1; }));
    service_->release();
    EXPECT_EQ(parse_reply(running->read_to_end().value_or("")).status, 403);
    EXPECT_EQ(service_->calls("made-up-1"), 0);
}

TEST_F(RouterGate, AStopEndsAGateCallThatNeverAnswersAndAnswersNothing) {
    start_slow(unattended_setup());
    auto waiting = made_up(0);
    auto queued = made_up(1);
    ASSERT_TRUE(service_->wait_for_waiting(1));
    const auto started = SteadyClock::now();
    host_->stop_and_join();
    EXPECT_LT(SteadyClock::now() - started, 2s);
    EXPECT_EQ(service_->calls("made-up-1"), 0);
    for (auto* client : {waiting.get(), queued.get()}) EXPECT_EQ(client->read_to_end(2s), "");
}

// A complete head whose body of `length` bytes is only begun.
std::string begun_body(const std::string& method, const std::string& target, const std::string& credential,
                       std::size_t length) {
    return fmt::format("{} {} HTTP/1.1\r\nx-telvoro-account: {}\r\nContent-Length: {}\r\n\r\n", method, target,
                       credential, length) +
           std::string(1000, 'x');
}

TEST_F(RouterGate, ARefusalTheHeadDecidesIsAnsweredWhileTheBodyIsStillToCome) {
    const auto lan = lan_address();
    start_slow(unattended_setup(), one_worker_each(), lan ? "0.0.0.0" : "127.0.0.1");
    const std::string part = path_query("content", home_ / "up.bin", "&offset=0");
    const std::string download_only = R"({"detail":"download only","error":"not_allowed"})";
    struct Case {
        std::string request;
        const char* from;
        std::string body;
    };
    std::vector<Case> cases = {
        {begun_body("PUT", part, "tvdt_reader", 8000000), "127.0.0.1", download_only},
        {begun_body("POST", "/files/v1/mkdir", "tvdt_reader", 500000), "127.0.0.1", download_only},
    };
    if (lan) {
        cases.push_back({begun_body("PUT", part, "tvdt_owner", 8000000), lan->c_str(),
                         R"({"detail":"loopback only","error":"not_allowed"})"});
    }
    for (const auto& c : cases) {
        LoopbackClient client(port_, c.from, c.from);
        client.send(c.request);
        const auto raw = client.read_until([](const std::string& in) { return in.ends_with("}"); }, 2s);
        const Reply reply = parse_reply(raw.value_or("<nothing yet>"));
        EXPECT_EQ(reply.status, 403) << c.request.substr(0, 40);
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_FALSE(fs::exists(home_ / "up.bin.telpart"));
}

}  // namespace
}  // namespace telvoro
