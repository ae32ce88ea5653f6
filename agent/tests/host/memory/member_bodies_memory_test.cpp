// What members' request bodies make the agent hold, through the router on
// real sockets: every allocation of this test program is counted, so the
// bodies' texts and the trees they become show in the peak.

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "base/json_tree_cost.h"
#include "fakes/counted_allocations.h"
#include "fakes/wait_until.h"
#include "host/memory/memory_turns.h"
#include "host/routes/router_fixture.h"

namespace telvoro {
namespace {

using testing::counted::PeakRise;

// A body of kMaxBodyBytes: `[{},{},...]`, about 28 MB once built as a tree.
std::string empty_objects_body() {
    std::string text = "[";
    while (text.size() + 4 < kMaxBodyBytes) text += "{},";
    return text + "{}]";
}

// A body of kMaxBodyBytes: an object of random keys, slow to parse.
std::string random_keys_body() {
    std::mt19937 random(75);
    std::string text = "{";
    while (text.size() + 24 < kMaxBodyBytes) text += fmt::format(R"("k{:08x}{:08x}":0,)", random(), random());
    return text + R"("end":0})";
}

std::string body_head(const std::string& path, const std::string& credential, std::size_t length, std::uint16_t port) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: localhost:{}\r\nx-telvoro-account: {}\r\nContent-Length: {}\r\n\r\n",
                       path, port, credential, length);
}

// Route calls that wait until the test lets them go, so what their bodies
// became is held meanwhile, as beside a pool kept busy.
struct HeldRoutes {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;

    void hold() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return arrived;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class MemberBodies : public Router {
protected:
    void start_holding() {
        RouterSetup setup = unattended_setup();
        setup.neighbours.route_session_request = [held = held_](const SessionRouteCall& call, HostContext&) {
            if (call.path == "/agent/held") held->hold();
            return JsonAnswer{200, Json{{"items", call.body.size()}}};
        };
        start(std::move(setup));
        // The gate knows the callers from then on: their many connections are
        // judged at once, none waiting on a look-up.
        for (const auto& [credential, from] : {std::pair{"tvdt_reader", "127.0.0.2"}, std::pair{"tvdt_reader_b", "127.0.0.3"},
                                               std::pair{"tvdt_owner", "127.0.0.1"}}) {
            ASSERT_EQ(ask({"GET", "/agent/ping", credential}, "127.0.0.1", from).status, 200);
        }
    }

    // A caller for each place of `statuses`, of the two read-only accounts in
    // turn (each account from an address of its own), all posting `body` at
    // once; their answers' status and items are in place once they are joined.
    std::vector<std::jthread> post_at_once(const std::string& path, const std::string& body, std::vector<int>& statuses,
                                           std::vector<std::size_t>& answered) {
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            callers.emplace_back([&, path, i] {
                const bool first = i % 2 == 0;
                LoopbackClient client(port_, first ? "127.0.0.2" : "127.0.0.3");
                client.send(body_head(path, first ? "tvdt_reader" : "tvdt_reader_b", body.size(),
                                      context_->listener_port));
                client.send(body);
                const Reply reply = parse_reply(client.read_to_end(std::chrono::seconds(120)).value_or(""));
                statuses[i] = reply.status;
                answered[i] = reply.json().value("items", std::size_t{SIZE_MAX});
            });
        }
        return callers;
    }

    std::shared_ptr<HeldRoutes> held_ = std::make_shared<HeldRoutes>();
};

TEST_F(MemberBodies, BodiesOfEmptyObjectsHoldWhatTheTurnsAllow) {
    start_holding();
    const std::string body = empty_objects_body();
    const std::size_t items = (body.size() - 1) / 3;
    constexpr std::size_t kCallers = 32;
    std::vector<int> statuses(kCallers, 0);
    std::vector<std::size_t> answered(kCallers, 0);
    const PeakRise rise;
    {
        const auto callers = post_at_once("/agent/held", body, statuses, answered);
        // Every body is either in its route, holding what it became, or
        // waits its turn: nothing is on its way uncounted.
        const bool settled = testing::wait_until(
            [&] { return held_->count() + context_->memory_turns->waiting() == kCallers; }, std::chrono::seconds(120));
        EXPECT_TRUE(settled) << held_->count() << " in their routes, " << context_->memory_turns->waiting()
                             << " waiting";
        EXPECT_LE(context_->memory_turns->held(), kOthersAnswerMemory);
        // The owner's body waits for no turn.
        LoopbackClient owner(port_);
        owner.send(body_head("/agent/ping", "tvdt_owner", body.size(), context_->listener_port));
        owner.send(body);
        const Reply answer = parse_reply(owner.read_to_end(std::chrono::seconds(60)).value_or(""));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json().value("items", std::size_t{0}), items);
        held_->release();
    }
    for (std::size_t i = 0; i < kCallers; ++i) {
        EXPECT_EQ(statuses[i], 200) << i;
        EXPECT_EQ(answered[i], items) << i;
    }
    // The turns' budget, the owner's body and its tree, which count nothing,
    // and what the connections and the test's own callers hold beside them.
    EXPECT_LT(rise.bytes(), kOthersAnswerMemory + kMaxBodyBytes * (1 + kJsonTreeMostPerByte) + (16u << 20));
}

// Bodies of kMaxBodyBytes that are JSON but for their end: a parse builds
// all but the last byte of them before it fails.
struct NotJsonCase {
    const char* name;
    std::string (*body)();
};

void PrintTo(const NotJsonCase& c, std::ostream* out) { *out << c.name; }

std::string objects_then(std::string_view end) {
    std::string text = "[";
    while (text.size() + 5 + end.size() <= kMaxBodyBytes) text += "{},";
    return text + "{}" + std::string(end);
}

class NotJsonBodies : public MemberBodies, public ::testing::WithParamInterface<NotJsonCase> {};

TEST_P(NotJsonBodies, AreAnsweredAsNoBodyAndNeverBuilt) {
    start_holding();
    const std::string body = GetParam().body();
    constexpr std::size_t kCallers = 8;
    std::vector<int> statuses(kCallers, 0);
    std::vector<std::size_t> answered(kCallers, 0);
    const PeakRise rise;
    post_at_once("/agent/ping", body, statuses, answered);
    // The route is handed no body, as for any text that is no JSON.
    for (std::size_t i = 0; i < kCallers; ++i) {
        EXPECT_EQ(statuses[i], 200) << i;
        EXPECT_EQ(answered[i], 0u) << i;
    }
    // The bodies' texts and what the connections hold; a single tree built
    // would be some 28 MB, and the count keeps nothing of a text.
    EXPECT_LT(rise.bytes(), kCallers * 2 * kMaxBodyBytes + (4u << 20));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NotJsonBodies,
    ::testing::Values(NotJsonCase{"OneBracketTooMany", [] { return objects_then("]]"); }},
                      NotJsonCase{"AStrayWordAtTheEnd", [] { return objects_then(",x]"); }},
                      NotJsonCase{"AnObjectNeverClosed", [] {
                                      std::string text = random_keys_body();
                                      text.pop_back();
                                      return text;
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread found parsing: it is stopped mid-way until the test lets it go.
struct ParsePause {
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    bool released = false;
};
ParsePause g_pause;
std::atomic<bool> g_armed{false};
thread_local std::size_t t_small_bytes = 0;

// Many small blocks on one thread are a tree being built.
void pause_a_parse(std::size_t bytes) {
    if (!g_armed.load() || bytes >= 4096) return;
    t_small_bytes += bytes;
    if (t_small_bytes < (2u << 20) || !g_armed.exchange(false)) return;
    std::unique_lock lock(g_pause.mutex);
    g_pause.paused = true;
    g_pause.changed.notify_all();
    g_pause.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_pause.released; });
}

TEST_F(MemberBodies, TheOwnerIsAnsweredWhileAMembersBodyIsParsed) {
    start_holding();
    const std::string body = random_keys_body();
    testing::counted::g_on_allocation.store(pause_a_parse);
    g_armed.store(true);
    std::jthread member([&] {
        LoopbackClient client(port_, "127.0.0.2");
        client.send(body_head("/agent/ping", "tvdt_reader", body.size(), context_->listener_port));
        client.send(body);
        EXPECT_EQ(parse_reply(client.read_to_end().value_or("")).status, 200);
    });
    const bool parsing = testing::wait_until([] {
        std::lock_guard lock(g_pause.mutex);
        return g_pause.paused;
    });
    EXPECT_TRUE(parsing);
    LoopbackClient owner(port_);
    owner.send(request_text({"GET", "/agent/detect", "tvdt_owner"}, context_->listener_port));
    EXPECT_EQ(parse_reply(owner.read_to_end(std::chrono::seconds(10)).value_or("")).status, 200);
    {
        std::lock_guard lock(g_pause.mutex);
        g_pause.released = true;
        g_pause.changed.notify_all();
    }
    member.join();
    g_armed.store(false);
    testing::counted::g_on_allocation.store(nullptr);
}

}  // namespace
}  // namespace telvoro
