#include "host/gate_lookups.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/wait_until.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;

const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);
const IpAddress kLan = IpAddress::v4(192, 168, 1, 20);

// The service's answers: the owner's credential is allowed, every other one
// refused; each call counted.
struct Service {
    std::mutex mutex;
    std::map<std::string, int> asked;
    Result<GateAnswer> answer(std::string_view credential) {
        std::lock_guard lock(mutex);
        ++asked[std::string(credential)];
        GateAnswer a;
        a.allowed = credential == "tvdt_owner";
        a.ttl = 60;
        return a;
    }
    int calls(const std::string& credential) {
        std::lock_guard lock(mutex);
        return asked[credential];
    }
};

// What one waiting caller saw.
struct Seen {
    std::optional<std::optional<GateOutcome>> outcome;  // none: nothing yet; inner none: dropped
    bool gone = false;
};

struct Lookups {
    explicit Lookups(GateLookupSettings settings = no_workers()) {
        GateSetup setup;
        setup.checker = [this](std::string_view credential) { return service.answer(credential); };
        setup.cache_refusals = true;
        setup.sign_ins_expected = true;
        setup.clock = clock;
        gate = std::make_shared<DeviceGate>(std::move(setup));
        lookups = std::make_unique<GateLookups>(gate, settings);
    }
    static GateLookupSettings no_workers() {
        GateLookupSettings settings;
        settings.known_workers = settings.unknown_workers = 0;
        return settings;
    }
    LookupAdmission ask(const std::string& credential, const IpAddress& from, const std::shared_ptr<Seen>& seen) {
        return lookups->submit(credential, LookupWaiter{from, [seen] { return seen->gone; },
                                                        [seen](std::optional<GateOutcome> outcome) {
                                                            seen->outcome = std::move(outcome);
                                                        }});
    }
    std::shared_ptr<Seen> ask(const std::string& credential, const IpAddress& from = kLoopback,
                              LookupAdmission expected = LookupAdmission::Queued) {
        auto seen = std::make_shared<Seen>();
        EXPECT_EQ(ask(credential, from, seen), expected) << credential;
        return seen;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Service service;
    std::shared_ptr<DeviceGate> gate;
    std::unique_ptr<GateLookups> lookups;
};

bool allowed(const Seen& seen) {
    return seen.outcome && *seen.outcome && std::holds_alternative<GateAnswer>(**seen.outcome) &&
           std::get<GateAnswer>(**seen.outcome).allowed;
}

TEST(GateLookups, AreBoundedInTotalAndPerAddressAndShareOneLookUpPerCredential) {
    Lookups f;
    // Eight from loopback, the ninth turned away; the same credential again joins.
    for (int i = 0; i < 8; ++i) f.ask("made-up-" + std::to_string(i));
    f.ask("made-up-8", kLoopback, LookupAdmission::Full);
    const auto joined = f.ask("made-up-0", kLan, LookupAdmission::Joined);
    EXPECT_EQ(f.lookups->in_flight_from(kLoopback), 8u);
    // Other addresses fill the rest of the 32; then one holding as many as
    // any other is turned away.
    for (int i = 0; i < 24; ++i) f.ask("lan-" + std::to_string(i), IpAddress::v4(10, 0, 0, 1 + i / 8));
    f.ask("one-more", IpAddress::v4(10, 0, 0, 1), LookupAdmission::Full);
    EXPECT_EQ(f.lookups->in_flight(LookupLane::Unknown), 32u);
    auto full = f.lookups->full_since_last_note(f.clock->now(), 60s);
    EXPECT_EQ(full, 2u);
    EXPECT_EQ(f.lookups->full_since_last_note(f.clock->now(), 60s), std::nullopt);

    // Run in the order asked; both waiters of a shared look-up get its answer.
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    EXPECT_EQ(f.service.calls("made-up-0"), 1);
    ASSERT_TRUE(joined->outcome && *joined->outcome);
    EXPECT_FALSE(std::get<GateAnswer>(**joined->outcome).allowed);
    EXPECT_EQ(f.lookups->in_flight(LookupLane::Unknown), 31u);
    f.ask("made-up-8");  // room again for loopback
    while (f.lookups->run_one(LookupLane::Unknown)) {
    }
    EXPECT_EQ(f.lookups->in_flight(LookupLane::Unknown), 0u);
    EXPECT_EQ(f.lookups->most_in_flight(), 32u);
}

TEST(GateLookups, ACallerThatWentIsDroppedBeforeItsLookUpRunsAndGivesItsRoomBack) {
    Lookups f;
    std::vector<std::shared_ptr<Seen>> flood;
    for (int i = 0; i < 8; ++i) flood.push_back(f.ask("made-up-" + std::to_string(i)));
    // The ones that went are dropped when a newcomer finds the address full...
    flood[0]->gone = flood[1]->gone = true;
    const auto late = f.ask("late");
    for (int i : {0, 1}) {
        ASSERT_TRUE(flood[i]->outcome);
        EXPECT_EQ(*flood[i]->outcome, std::nullopt);  // told: nothing will come
    }
    // ... by the sweep, and by the worker that reaches them.
    flood[2]->gone = true;
    EXPECT_EQ(f.lookups->sweep(), 1u);
    flood[3]->gone = true;
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));  // made-up-3 dropped, made-up-4 runs
    EXPECT_EQ(*flood[3]->outcome, std::nullopt);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.service.calls("made-up-" + std::to_string(i)), 0) << i;
    EXPECT_EQ(f.service.calls("made-up-4"), 1);
    // A shared look-up runs while one of its callers is still there.
    const auto second = f.ask("made-up-5", kLan, LookupAdmission::Joined);
    flood[5]->gone = true;
    while (f.lookups->run_one(LookupLane::Unknown)) {
    }
    EXPECT_EQ(*flood[5]->outcome, std::nullopt);
    EXPECT_TRUE(second->outcome && *second->outcome);
    EXPECT_TRUE(late->outcome && *late->outcome);
}

TEST(GateLookups, TheOwnerWhoseAnswerExpiredDuringAFloodIsLookedUpInALaneOfItsOwn) {
    Lookups f;
    const auto first = f.ask("tvdt_owner");
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    EXPECT_TRUE(allowed(*first));
    // A flood of made-up credentials takes the loopback lane and the cache's
    // places, and the owner's answer expires meanwhile.
    for (int i = 0; i < 600; ++i) {
        (void)check_device_gate(*f.gate, "cached-" + std::to_string(i));
    }
    f.clock->advance(61s);
    for (int i = 0; i < 8; ++i) f.ask("made-up-" + std::to_string(i));
    f.ask("made-up-8", kLoopback, LookupAdmission::Full);
    EXPECT_EQ(check_device_gate_at_once(*f.gate, "tvdt_owner"), std::nullopt);

    const auto owner = f.ask("tvdt_owner");
    EXPECT_EQ(f.lookups->in_flight(LookupLane::Known), 1u);
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Known));
    EXPECT_TRUE(allowed(*owner));
    EXPECT_EQ(f.service.calls("tvdt_owner"), 2);
}

TEST(GateLookups, AStopEndsTheRunningCheckAndLetsEveryWaiterGoUnanswered) {
    GateLookupSettings settings;
    settings.unknown_workers = 1;
    settings.known_workers = 1;
    std::atomic<bool> checking{false};
    std::atomic<bool> saw_stop{false};
    GateSetup setup;
    setup.sign_ins_expected = true;
    // A service that never answers: only the stop ends the call.
    setup.stoppable_checker = [&](std::string_view, std::stop_token stop) -> Result<GateAnswer> {
        checking = true;
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, stop, 60s, [] { return false; });
        saw_stop = stop.stop_requested();
        return fail("curl: operation canceled");
    };
    auto gate = std::make_shared<DeviceGate>(std::move(setup));
    GateLookups lookups(gate, settings);
    auto running = std::make_shared<Seen>();
    auto queued = std::make_shared<Seen>();
    const auto waiter = [](const std::shared_ptr<Seen>& seen) {
        return LookupWaiter{kLan, {}, [seen](std::optional<GateOutcome> outcome) { seen->outcome = outcome; }};
    };
    EXPECT_EQ(lookups.submit("first", waiter(running)), LookupAdmission::Queued);
    EXPECT_EQ(lookups.submit("second", waiter(queued)), LookupAdmission::Queued);
    ASSERT_TRUE(testing::wait_until([&] { return checking.load(); }));

    const auto started = std::chrono::steady_clock::now();
    lookups.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(running->outcome);
    EXPECT_FALSE(queued->outcome);
    EXPECT_EQ(running.use_count(), 1);  // nothing of the waiters is held any more
    EXPECT_EQ(queued.use_count(), 1);
    EXPECT_EQ(lookups.in_flight(LookupLane::Unknown), 0u);
}

}  // namespace
}  // namespace telvoro
