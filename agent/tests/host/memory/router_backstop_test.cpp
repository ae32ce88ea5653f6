// The memory backstop and the host's stop, through the router on real
// sockets: work of callers without Owner access ends near the memory ceiling
// and at the stop, while the owner is answered.
#include "host/routes/router_fixture.h"

#include <atomic>
#include <future>
#include <set>

#include <boost/asio/post.hpp>

#include "base/stop_flag.h"
#include "base/thread.h"
#include "host/answer_body.h"
#include "host/wire/connection_socket.h"

namespace telvoro {
namespace {

// What the session routes of these tests share with the test; held by the
// routes too, so work left running past a failed test touches nothing gone.
struct Work {
    std::mutex mutex;
    std::set<std::string> started;
    std::set<std::string> released;
    std::atomic<int> saw_stop{0};

    void note_started(const std::string& name) {
        std::lock_guard lock(mutex);
        started.insert(name);
    }
    bool has_started(const std::string& name) {
        std::lock_guard lock(mutex);
        return started.contains(name);
    }
    std::size_t started_count() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    void release(const std::string& name) {
        std::lock_guard lock(mutex);
        released.insert(name);
    }
    bool is_released(const std::string& name) {
        std::lock_guard lock(mutex);
        return released.contains(name);
    }
};

// The last word of a path.
std::string last_word(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

class RouterBackstop : public Router {
protected:
    // /agent/work/<MiB>/<name>: an answer held as that much memory, made in
    // steps until the test releases it. /agent/spin/<name>: one long step
    // that looks at its stop as it goes. Anything else: answered at once.
    RouterSetup work_setup() {
        RouterSetup setup = unattended_setup();
        setup.neighbours.route_session_request = [work = work_](const SessionRouteCall& call, HostContext&) {
            const std::string name = last_word(call.path);
            if (call.path.starts_with("/agent/spin/")) {
                work->note_started(name);
                const auto end = SteadyClock::now() + 30s;
                while (!work_stop_requested() && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
                if (work_stop_requested()) ++work->saw_stop;
                return JsonAnswer{200, Json{{"spun", name}}};
            }
            if (call.path.starts_with("/agent/list/")) return cut_list(work, name);
            if (!call.path.starts_with("/agent/work/")) return JsonAnswer{200, Json{{"route", "session"}}};
            const std::string rest = call.path.substr(std::string("/agent/work/").size());
            JsonAnswer answer;
            answer.memory = std::stoul(rest.substr(0, rest.find('/'))) * 1024 * 1024;
            answer.more = [work, name]() -> std::optional<JsonAnswer> {
                work->note_started(name);
                if (work->is_released(name)) return JsonAnswer{200, Json{{"done", name}}};
                std::this_thread::sleep_for(1ms);
                return std::nullopt;
            };
            return answer;
        };
        return setup;
    }

    // /agent/list/<name>: a list of ten items held as 60 MiB, made as the
    // walks make theirs: the fourth waits until the test releases it, and
    // a walk whose work was ended stops early.
    static JsonAnswer cut_list(const std::shared_ptr<Work>& work, const std::string& name) {
        JsonAnswer answer;
        answer.memory = 60 * 1024 * 1024;
        answer.pieces = [work, name] {
            auto next = std::make_shared<int>(0);
            return json_list_pieces(
                R"({"items":[)",
                [work, name, next]() -> std::optional<std::string> {
                    if (*next == 3) {
                        work->note_started(name);
                        const auto end = SteadyClock::now() + 30s;
                        while (!work->is_released(name) && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
                    }
                    if (*next == 10 || work_ended(std::stop_token())) return std::nullopt;
                    return std::to_string((*next)++);
                },
                "]}");
        };
        return answer;
    }

    std::future<Reply> ask_later(std::string path, std::string credential) {
        return std::async(std::launch::async, [this, path = std::move(path), credential = std::move(credential)] {
            return ask({"GET", path, credential});
        });
    }

    // One look of the backstop at the product's period, on its own clock.
    void look() {
        ASSERT_TRUE(testing::next_wake_in(*memory_clock_, 250ms));
        memory_clock_->advance(250ms);
        // Looked once the next look is armed, or the looks paused.
        ASSERT_TRUE(testing::wait_until([&] {
            return memory_clock_->next_wake() == memory_clock_->now() + 250ms ||
                   !context_->memory_backstop->looking();
        }));
    }

    // At the mark the first look gives the allocator's free memory back; the next one counts.
    void look_past_the_give_back() {
        look();
        look();
    }

    // A backstop of the product's marks and period over the test's memory figure and clock.
    std::function<void(HostContext&)> with_backstop() {
        return [this](HostContext& context) {
            MemoryBackstopSettings settings;
            settings.measure = [memory = memory_] { return memory->load(); };
            settings.give_back = [] {};
            settings.clock = memory_clock_;
            context.memory_backstop = std::make_shared<MemoryBackstop>(std::move(settings));
        };
    }

    // Holds the host thread in the next connection's hand-off, until opened.
    struct HostBlock {
        std::atomic<bool> armed{false};
        std::atomic<bool> entered{false};
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
    };
    std::function<void(HostContext&)> with_blockable_host() {
        return [this, backstop = with_backstop()](HostContext& context) {
            backstop(context);
            context.route = [inner = context.route, block = block_](std::shared_ptr<HostConnection> connection) {
                if (block->armed.exchange(false)) {
                    block->entered = true;
                    block->opened.wait();
                }
                inner(std::move(connection));
            };
        };
    }

    std::shared_ptr<HostBlock> block_ = std::make_shared<HostBlock>();
    std::shared_ptr<Work> work_ = std::make_shared<Work>();
    std::shared_ptr<std::atomic<std::size_t>> memory_ = std::make_shared<std::atomic<std::size_t>>(50 << 20);
    std::shared_ptr<FakeClock> memory_clock_ = std::make_shared<FakeClock>();
};

TEST_F(RouterBackstop, NearTheCeilingOthersAreTurnedAwayAndTheirLargestWorkEndedWhileTheOwnerIsAnswered) {
    testing::LogCapture log;
    start(work_setup(), "127.0.0.1", with_backstop());
    auto large = ask_later("/agent/work/60/large", "tvdt_reader");
    auto small = ask_later("/agent/work/1/small", "tvdt_member");
    ASSERT_TRUE(testing::wait_until([&] { return work_->has_started("large") && work_->has_started("small"); }));

    // 40 MiB over the low mark: the 60 MiB answer is ended, the small one goes on.
    *memory_ = 200 << 20;
    look_past_the_give_back();
    const Reply ended = large.get();
    EXPECT_EQ(ended.status, 429);
    EXPECT_EQ(ended.json().value("error", ""), "AGENT-TOO-MANY");
    EXPECT_EQ(small.wait_for(0s), std::future_status::timeout);
    const Reply busy = ask({"GET", "/agent/work/1/new", "tvdt_reader"});
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.json().value("error", ""), "AGENT-TOO-MANY");
    EXPECT_FALSE(work_->has_started("new"));
    EXPECT_EQ(ask({"GET", "/agent/items", "tvdt_owner"}).status, 200);

    // The owner's own large work is never ended, however long it stays high:
    // the next look ends the rest of the others' work instead.
    auto owners = ask_later("/agent/work/60/owner", "tvdt_owner");
    ASSERT_TRUE(testing::wait_until([&] { return work_->has_started("owner"); }));
    look();
    EXPECT_EQ(small.get().status, 429);
    work_->release("owner");
    const Reply owner = owners.get();
    EXPECT_EQ(owner.status, 200);
    EXPECT_EQ(owner.json(), (Json{{"done", "owner"}}));

    // Under the low mark: served again.
    *memory_ = 150 << 20;
    look();
    EXPECT_EQ(ask({"GET", "/agent/items", "tvdt_reader"}).status, 200);
    EXPECT_EQ(log.count("near the ceiling"), 1u) << log.text();
    EXPECT_EQ(log.count("served again"), 1u) << log.text();
}

// The host thread stuck in one long handler does not hide a crossing: the
// backstop's own thread reads the memory on time and ends the largest work
// of a member, which is answered busy; another member's small request goes on
// and is answered whole.
TEST_F(RouterBackstop, ACrossingIsSeenWhileTheHostThreadIsBusyAndEndsTheLargestWorkWithTheBusyAnswer) {
    testing::LogCapture log;
    auto readers = std::make_shared<std::mutex>();
    auto read_on = std::make_shared<std::set<std::string>>();
    start(work_setup(), "127.0.0.1", [this, readers, read_on, blockable = with_blockable_host()](HostContext& context) {
        blockable(context);
        MemoryBackstopSettings settings = context.memory_backstop->settings();
        settings.measure = [memory = memory_, readers, read_on] {
            std::lock_guard lock(*readers);
            read_on->insert(current_thread_name());
            return memory->load();
        };
        context.memory_backstop = std::make_shared<MemoryBackstop>(std::move(settings));
    });
    auto large = ask_later("/agent/work/60/large", "tvdt_reader");
    auto small = ask_later("/agent/work/1/small", "tvdt_member");
    ASSERT_TRUE(testing::wait_until([&] { return work_->has_started("large") && work_->has_started("small"); }));

    block_->armed = true;
    LoopbackClient stuck(port_);
    ASSERT_TRUE(testing::wait_until([&] { return block_->entered.load(); }));
    *memory_ = 200 << 20;
    look_past_the_give_back();
    EXPECT_TRUE(context_->memory_backstop->pressing());
    EXPECT_EQ(log.count("ended the work of callers holding 60 MiB"), 1u) << log.text();
    {
        std::lock_guard lock(*readers);
        EXPECT_EQ(*read_on, (std::set<std::string>{"memory-backstop"}));
    }
    block_->open.set_value();

    const Reply ended = large.get();
    EXPECT_EQ(ended.status, 429);
    EXPECT_EQ(ended.json(), (Json{{"error", "AGENT-TOO-MANY"},
                                  {"message", "this device's port is busy with other callers' connections"}}));
    EXPECT_EQ(small.wait_for(0s), std::future_status::timeout);
    work_->release("small");
    const Reply answered = small.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.json(), (Json{{"done", "small"}}));
}

// A list whose walk the backstop cut short is answered busy, never as a whole
// answer that leaves out what the walk had not reached.
TEST_F(RouterBackstop, AListCutShortIsAnsweredBusyNotAsAShorterWhole) {
    start(work_setup(), "127.0.0.1", with_backstop());
    auto cut = ask_later("/agent/list/cut", "tvdt_reader");
    ASSERT_TRUE(testing::wait_until([&] { return work_->has_started("cut"); }));
    *memory_ = 200 << 20;
    look_past_the_give_back();
    work_->release("cut");
    const Reply reply = cut.get();
    EXPECT_EQ(reply.status, 429) << reply.body;
    EXPECT_EQ(reply.json().value("error", ""), "AGENT-TOO-MANY");

    // Not cut: the whole list.
    *memory_ = 150 << 20;
    look();
    work_->release("whole");
    const Reply whole = ask({"GET", "/agent/list/whole", "tvdt_reader"});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.json(), (Json{{"items", Json::array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}}));
}

// Near the ceiling a member's new attachment is turned away before the
// upgrade with the busy answer, while the owner's is upgraded.
TEST_F(RouterBackstop, NearTheCeilingAMembersAttachIsTurnedAwayAndTheOwnersUpgraded) {
    start(work_setup(), "127.0.0.1", with_backstop());
    *memory_ = 200 << 20;
    look_past_the_give_back();
    const std::string upgrade = "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const Reply busy = ask({"GET", "/agent/attach", "tvdt_reader", upgrade});
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.json().value("error", ""), "AGENT-TOO-MANY");
    LoopbackClient owner(port_);
    owner.send(request_text({"GET", "/agent/attach", "tvdt_owner", upgrade}, context_->listener_port));
    EXPECT_TRUE(owner.read_to_end().value_or("").starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
}

// An idle agent sleeps: the looks pause once the host holds nothing for any
// caller, and the next connection wakes them.
TEST_F(RouterBackstop, TheLooksPauseWhileTheHostHoldsNothingAndAConnectionWakesThem) {
    start(work_setup(), "127.0.0.1", with_backstop());
    ASSERT_TRUE(testing::next_wake_in(*memory_clock_, 250ms));
    memory_clock_->advance(250ms);
    ASSERT_TRUE(testing::wait_until([&] { return !context_->memory_backstop->looking(); }));
    EXPECT_EQ(memory_clock_->wakes_pending(), 0u);

    EXPECT_EQ(ask({"GET", "/agent/items", "tvdt_reader"}).status, 200);
    EXPECT_TRUE(context_->memory_backstop->looking());
    // Woken for as long as the host holds anything of the caller's.
    ASSERT_TRUE(testing::next_wake_in(*memory_clock_, 250ms));
}

// Every pool thread busy with long work of members and the owner: the stop
// reaches each, and no join waits out its limit.
TEST_F(RouterBackstop, AStopUnderAFullPoolEndsEveryJobAtItsNextLook) {
    testing::LogCapture log;
    start(work_setup());
    std::vector<std::future<Reply>> asked;
    // Six threads the others may use, two more the owner's.
    for (int i = 0; i < 6; ++i) {
        asked.push_back(ask_later(fmt::format("/agent/spin/m{}", i), i % 2 ? "tvdt_reader" : "tvdt_member"));
    }
    for (int i = 0; i < 2; ++i) asked.push_back(ask_later(fmt::format("/agent/spin/o{}", i), "tvdt_owner"));
    ASSERT_TRUE(testing::wait_until([&] { return work_->started_count() == 8; }));

    host_->stop_and_join();
    EXPECT_EQ(work_->saw_stop.load(), 8);
    EXPECT_EQ(log.count("left to end alone"), 0u) << log.text();
    for (auto& reply : asked) reply.get();  // their connections closed
}

// Whatever waits in the host thread's queue (here a long run of handlers
// that a connection queued), the stop does not wait behind it.
TEST_F(RouterBackstop, TheStopDoesNotWaitForWhatIsQueuedOnTheHostThread) {
    constexpr int kQueued = 2000;
    auto ran = std::make_shared<std::atomic<int>>(0);
    start(unattended_setup(), "127.0.0.1", [ran](HostContext& context) {
        context.route = [ran](std::shared_ptr<HostConnection> connection) {
            for (int i = 0; i < kQueued; ++i) {
                boost::asio::post(connection->socket.get_executor(), [ran, connection] {
                    std::this_thread::sleep_for(2ms);
                    ++*ran;
                });
            }
        };
    });
    LoopbackClient client(port_);
    client.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(testing::wait_until([&] { return *ran > 0; }));
    host_->stop_and_join();
    EXPECT_LT(ran->load(), kQueued / 2);
}

}  // namespace
}  // namespace telvoro
