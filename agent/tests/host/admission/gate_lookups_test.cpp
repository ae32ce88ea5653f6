#include "host/admission/gate_lookups.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <cstdio>

#include <fmt/format.h>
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
    std::string allow_prefix = "tvdt_owner";  // and the owner's
    Result<GateAnswer> answer(std::string_view credential) {
        std::lock_guard lock(mutex);
        ++asked[std::string(credential)];
        GateAnswer a;
        a.allowed = credential == "tvdt_owner" || credential.starts_with(allow_prefix);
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
        settings.owner_device_workers = settings.known_workers = settings.unknown_workers = 0;
        return settings;
    }
    LookupAdmission ask(const std::string& credential, const IpAddress& from, const std::shared_ptr<Seen>& seen,
                        bool owner_device = false) {
        return lookups->submit(credential, LookupWaiter{from, [seen] { return seen->gone; },
                                                        [seen](std::optional<GateOutcome> outcome) {
                                                            seen->outcome = std::move(outcome);
                                                        },
                                                        owner_device});
    }
    std::shared_ptr<Seen> ask(const std::string& credential, const IpAddress& from = kLoopback,
                              LookupAdmission expected = LookupAdmission::Queued) {
        auto seen = std::make_shared<Seen>();
        EXPECT_EQ(ask(credential, from, seen), expected) << credential;
        return seen;
    }
    std::shared_ptr<Seen> ask_from_owner_device(const std::string& credential, const IpAddress& from,
                                                LookupAdmission expected = LookupAdmission::Queued) {
        auto seen = std::make_shared<Seen>();
        EXPECT_EQ(ask(credential, from, seen, true), expected) << credential;
        return seen;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Service service;
    std::shared_ptr<DeviceGate> gate;
    std::unique_ptr<GateLookups> lookups;
};

bool told_to_try_again(const Seen& seen) {
    return seen.outcome && *seen.outcome && std::holds_alternative<GateUnavailable>(**seen.outcome) &&
           std::get<GateUnavailable>(**seen.outcome).error == kLookupsFull;
}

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

TEST(GateLookups, ALookUpWhoseCallerWentKeepsItsPlaceForTheNextTryAndIsDroppedWhenNoneComes) {
    Lookups f;
    std::vector<std::shared_ptr<Seen>> flood;
    for (int i = 0; i < 8; ++i) flood.push_back(f.ask("made-up-" + std::to_string(i)));
    // Callers that went are let go at once; their look-ups keep their places.
    flood[0]->gone = flood[1]->gone = flood[2]->gone = true;
    f.ask("late", kLoopback, LookupAdmission::Full);
    for (int i : {0, 1, 2}) {
        ASSERT_TRUE(flood[i]->outcome) << i;
        EXPECT_EQ(*flood[i]->outcome, std::nullopt) << i;  // told: nothing will come
    }
    EXPECT_EQ(f.lookups->in_flight_from(kLoopback), 8u);
    // A next try finds its look-up where it was, and is never turned away.
    f.clock->advance(19s);
    EXPECT_EQ(f.lookups->sweep(), 0u);
    const auto again = f.ask("made-up-0");
    EXPECT_EQ(f.lookups->in_flight_from(kLoopback), 8u);
    // One nobody asked for again is dropped once its while is over, before
    // any call, and its room is another's.
    f.clock->advance(1s);
    (void)f.lookups->sweep();
    EXPECT_EQ(f.lookups->in_flight_from(kLoopback), 6u);
    const auto late = f.ask("late");
    // made-up-0 runs for its next try; made-up-3 on.
    while (f.lookups->run_one(LookupLane::Unknown)) {
    }
    EXPECT_TRUE(again->outcome && *again->outcome);
    EXPECT_EQ(f.service.calls("made-up-0"), 1);
    for (int i : {1, 2}) EXPECT_EQ(f.service.calls("made-up-" + std::to_string(i)), 0) << i;
    EXPECT_TRUE(late->outcome && *late->outcome);

    // One whose turn comes within its while runs without a caller: the next
    // try finds its answer at once.
    const auto left = f.ask("left-early");
    left->gone = true;
    EXPECT_EQ(f.lookups->sweep(), 1u);
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    EXPECT_EQ(f.service.calls("left-early"), 1);
    EXPECT_NE(check_device_gate_at_once(*f.gate, "left-early"), std::nullopt);
}

TEST(GateLookups, CallersJoiningLookUpsOthersAskedForHoldTheirShareAtMost) {
    Lookups f;
    std::vector<std::shared_ptr<Seen>> firsts;
    for (int i = 0; i < 9; ++i) firsts.push_back(f.ask("made-up-" + std::to_string(i), IpAddress::v4(10, 0, 0, 1 + i)));
    // Joins from 500 addresses: sixteen in all, then turned away.
    int joined = 0;
    for (int i = 0; i < 500; ++i) {
        auto seen = std::make_shared<Seen>();
        const auto admission = f.ask("made-up-" + std::to_string(i % 8),
                                     IpAddress::v4(10, 1, static_cast<std::uint8_t>(i / 250),
                                                   static_cast<std::uint8_t>(1 + i % 250)),
                                     seen);
        if (admission == LookupAdmission::Joined) ++joined;
        if (admission == LookupAdmission::Full) {
            EXPECT_FALSE(seen->outcome);
        }
    }
    EXPECT_EQ(joined, 16);
    // A look-up's own caller that went and comes back is never turned away,
    // and new look-ups still find room.
    firsts[8]->gone = true;
    EXPECT_EQ(f.lookups->sweep(), 1u);
    f.ask("made-up-8", IpAddress::v4(10, 0, 0, 9));
    f.ask("new-one", IpAddress::v4(10, 0, 0, 99));
    f.ask("made-up-8", IpAddress::v4(10, 0, 0, 98), LookupAdmission::Full);
    // Nor is its source asking again while its last try still waits (a
    // caller that shut its sending side cannot be told from one that left).
    f.ask("made-up-7", IpAddress::v4(10, 0, 0, 8), LookupAdmission::Joined);
    while (f.lookups->run_one(LookupLane::Unknown)) {
    }
    // Once answered, joining is room again.
    f.ask("next", IpAddress::v4(10, 0, 0, 50));
    f.ask("next", IpAddress::v4(10, 0, 0, 51), LookupAdmission::Joined);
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

TEST(GateLookups, SourcesWithLookUpsWaitingAreAskedInTurn) {
    Lookups f;
    const IpAddress other = IpAddress::v4(10, 0, 0, 7);
    for (int i = 0; i < 7; ++i) f.ask("flood-" + std::to_string(i), kLan);
    const auto late = f.ask("late", other);
    // The flood's first, then the newcomer's: it never waits behind the rest.
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    EXPECT_FALSE(late->outcome);
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    EXPECT_TRUE(late->outcome && *late->outcome);
    EXPECT_EQ(f.service.calls("flood-1"), 0);
}

TEST(GateLookups, ANewcomerTakesTheQueuedPlaceOfTheSourceHoldingMostThenLatestInTheTurn) {
    Lookups f;
    // Eight sources hold four each, the first having asked first; the first
    // asks on, and its asking changes nothing of its place.
    std::map<int, std::vector<std::shared_ptr<Seen>>> held;
    for (int source = 1; source <= 8; ++source) {
        for (int i = 0; i < 4; ++i) {
            held[source].push_back(f.ask(fmt::format("flood-{}-{}", source, i), IpAddress::v4(10, 0, 0, source)));
        }
    }
    for (int i = 0; i < 10; ++i) f.ask("flood-1-0", IpAddress::v4(10, 0, 0, 1), LookupAdmission::Joined);
    ASSERT_EQ(f.lookups->in_flight(LookupLane::Unknown), 32u);

    // A source that would then hold more than the most is turned away; one
    // holding fewer takes the newest queued place of the source holding most
    // (of equals, the latest in the turn), whose caller is told to try again.
    f.ask("equal", IpAddress::v4(10, 0, 0, 2), LookupAdmission::Full);
    const auto owner = f.ask("tvdt_owner", IpAddress::v4(10, 0, 0, 9));
    EXPECT_TRUE(told_to_try_again(*held[8].back()));
    EXPECT_EQ(f.lookups->in_flight_from(IpAddress::v4(10, 0, 0, 8)), 3u);
    EXPECT_EQ(f.lookups->in_flight(LookupLane::Unknown), 32u);
    for (int source = 1; source <= 7; ++source) {
        for (const auto& seen : held[source]) EXPECT_FALSE(seen->outcome) << source;
    }
    // And it is asked in its turn, after each of the eight sources' next.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    EXPECT_FALSE(owner->outcome);
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    EXPECT_TRUE(allowed(*owner));
}

TEST(GateLookups, AmongSourcesHoldingOneLookUpEachTheNewestGivesWayNeverOneThatWaitedLonger) {
    Lookups f;
    const auto source = [](int i) {
        return IpAddress::v4(10, 1, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(1 + i % 250));
    };
    for (int i = 0; i < 32; ++i) f.ask(fmt::format("flood-{}", i), source(i));
    // The newcomer asked last: it waits its turn, told to try again.
    const IpAddress device = IpAddress::v4(10, 2, 0, 9);
    f.ask("tvdt_owner", device, LookupAdmission::Full);
    // Served sources ask again from new addresses: they come after it in the
    // turn, and its next try takes the place of the newest of them.
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Unknown));
    const auto newer = f.ask("flood-32", source(32));
    const auto newest = f.ask("flood-33", source(33));
    f.clock->advance(1s);
    const auto owner = f.ask("tvdt_owner", device);
    EXPECT_TRUE(told_to_try_again(*newest));
    EXPECT_FALSE(newer->outcome);
    // However many newer sources come, it keeps its place.
    for (int i = 34; i < 400; ++i) {
        auto seen = std::make_shared<Seen>();
        EXPECT_EQ(f.ask(fmt::format("flood-{}", i), source(i), seen), LookupAdmission::Full) << i;
    }
    EXPECT_FALSE(owner->outcome);
    while (f.lookups->run_one(LookupLane::Unknown) && !owner->outcome) {
    }
    EXPECT_TRUE(allowed(*owner));
}

// Made-up credentials from `addresses` addresses, each asking `per_second`
// times a second, against an owner's device never seen before asking once a
// second, from the flood's fifth second, until allowed: the seconds it took,
// or none within `limit`. Four workers taking 0.5 s per look-up, on a driven
// clock.
std::optional<double> owner_waits_against(int addresses, double per_second, std::chrono::seconds limit) {
    Lookups f;
    const auto tick = 5ms;
    const auto look_up_every = 125ms;
    std::vector<double> due(static_cast<std::size_t>(addresses));
    for (std::size_t i = 0; i < due.size(); ++i) due[i] = static_cast<double>(i) / addresses / per_second;
    std::shared_ptr<Seen> owner;
    const auto owner_starts = std::chrono::milliseconds(5s);
    auto next_owner_ask = owner_starts;
    auto next_look_up = look_up_every;
    int serial = 0;
    for (auto now = 0ms; now < owner_starts + limit; now += tick) {
        const double seconds = std::chrono::duration<double>(now).count();
        for (std::size_t i = 0; i < due.size(); ++i) {
            while (due[i] <= seconds) {
                due[i] += 1 / per_second;
                auto seen = std::make_shared<Seen>();
                (void)f.ask(fmt::format("made-up-{}", serial++), IpAddress::v4(10, 1, static_cast<int>(i / 250),
                                                                                    static_cast<int>(i % 250) + 1),
                            seen);
            }
        }
        if (owner && allowed(*owner)) return seconds - std::chrono::duration<double>(owner_starts).count();
        if (now >= next_owner_ask && (!owner || owner->outcome)) {
            owner = std::make_shared<Seen>();
            if (f.ask("tvdt_owner", IpAddress::v4(10, 2, 0, 9), owner) == LookupAdmission::Full) owner->outcome.emplace();
            next_owner_ask = now + 1s;
        }
        if (now >= next_look_up) {
            (void)f.lookups->run_one(LookupLane::Unknown);
            next_look_up += look_up_every;
        }
        f.clock->advance(tick);
    }
    return std::nullopt;
}

TEST(GateLookups, ANeverSeenDeviceAskingEverySecondGetsItsTurnAgainstAManyAddressFlood) {
    // Every flood address asks all the time with a credential made up anew,
    // so the device, asking again for its one, is older than every flood
    // look-up queued since its first try: it takes the newest one's place and
    // keeps it, behind the 32 in flight at most (four seconds at eight a
    // second), after a try's gap.
    for (const auto& [addresses, per_second] : {std::pair{40, 10.0}, {40, 50.0}, {500, 1.0}, {500, 4.0}}) {
        const auto took = owner_waits_against(addresses, per_second, 120s);
        ASSERT_TRUE(took) << addresses << " addresses at " << per_second << "/s";
        EXPECT_LE(*took, 32 / 8.0 + 1 + 0.5) << addresses << " addresses";
        std::printf("owner's never-seen device against %d addresses at %.0f/s each: in after %.2f s\n", addresses,
                    per_second, *took);
    }
}

// One try of a caller: what it was told, and when.
struct Try {
    std::optional<std::optional<GateOutcome>> outcome;
    MonoTime at{};
    bool gone = false;
};

// A quiet flood: `kept` connections, each asking with a made-up credential of
// its own from the next of `addresses` addresses, and asking again once
// answered or told to try again, at most `per_second` asks a second in all.
// Four workers take `service` per look-up. From the flood's tenth second, an
// owner's device never seen before tries one credential, a try every second
// that gives up after 5 s. The seconds until it has its answer, or none
// within `limit`.
std::optional<double> new_device_against_quiet_flood(int addresses, double per_second, std::chrono::milliseconds service,
                                                     std::chrono::seconds limit, std::size_t kept = 32) {
    Lookups f;
    const auto tick = 5ms;
    const auto asker = [&f](const std::shared_ptr<Try>& t, const IpAddress& from) {
        return LookupWaiter{from, [t] { return t->gone; },
                            [t, clock = f.clock](std::optional<GateOutcome> outcome) {
                                t->outcome = std::move(outcome);
                                t->at = clock->now();
                            }};
    };
    // An answer reaches its caller `service` after its look-up was taken.
    const auto over = [&](const Try& t) {
        if (!t.outcome) return false;
        const bool answered = *t.outcome && std::holds_alternative<GateAnswer>(**t.outcome);
        return !answered || f.clock->now() >= t.at + service;
    };
    std::vector<std::shared_ptr<Try>> flood(kept);
    std::vector<MonoTime> worker_free(4, f.clock->now());
    double allowance = 0;
    int serial = 0;
    const MonoTime owner_starts = f.clock->now() + 10s;
    std::shared_ptr<Try> owner;
    MonoTime owner_tried{};
    for (MonoTime now = f.clock->now(); now < owner_starts + limit; now = f.clock->now()) {
        allowance = std::min(allowance + per_second * std::chrono::duration<double>(tick).count(), 1.0 * kept);
        for (auto& connection : flood) {
            if (connection && !over(*connection)) continue;
            if (allowance < 1) break;
            allowance -= 1;
            connection = std::make_shared<Try>();
            const int n = serial++;
            const IpAddress from = IpAddress::v4(10, 1, static_cast<std::uint8_t>(n % addresses / 250),
                                                 static_cast<std::uint8_t>(1 + n % addresses % 250));
            if (f.lookups->submit(fmt::format("made-up-{}", n), asker(connection, from)) == LookupAdmission::Full) {
                connection->outcome.emplace(GateUnavailable{std::string(kLookupsFull)});
            }
        }
        if (now >= owner_starts) {
            if (owner && over(*owner) && *owner->outcome && std::holds_alternative<GateAnswer>(**owner->outcome)) {
                return std::chrono::duration<double>(now - owner_starts).count();
            }
            if (owner && !owner->outcome && now - owner_tried >= 5s) owner->gone = true;
            if ((!owner || owner->gone || owner->outcome) && now - owner_tried >= 1s) {
                // A new try: its answer may be in the gate's cache already.
                if (check_device_gate_at_once(*f.gate, "tvdt_owner")) {
                    return std::chrono::duration<double>(now - owner_starts).count();
                }
                owner = std::make_shared<Try>();
                owner_tried = now;
                if (f.lookups->submit("tvdt_owner", asker(owner, IpAddress::v4(10, 2, 0, 9))) == LookupAdmission::Full) {
                    owner->outcome.emplace(GateUnavailable{std::string(kLookupsFull)});
                }
            }
        }
        for (MonoTime& free : worker_free) {
            if (free <= now && f.lookups->run_one(LookupLane::Unknown)) free = now + service;
        }
        (void)f.lookups->sweep();
        f.clock->advance(tick);
    }
    return std::nullopt;
}

TEST(GateLookups, ANeverSeenDeviceRetryingGetsInAgainstAQuietFloodOfOneLookUpPerSource) {
    struct Case {
        int addresses;
        double per_second;
        std::chrono::milliseconds service;
    };
    for (const Case c : {Case{500, 14, 1000ms}, Case{100, 14, 1000ms}, Case{500, 3, 2000ms}, Case{500, 14, 2000ms},
                         Case{100, 8, 300ms}}) {
        const auto took = new_device_against_quiet_flood(c.addresses, c.per_second, c.service, 60s);
        ASSERT_TRUE(took) << c.addresses << " addresses, " << c.per_second << "/s, service " << c.service.count();
        // Behind the 32 look-ups in flight at most, with a try's gap and its own look-up.
        const double fair = 32 * std::chrono::duration<double>(c.service).count() / 4;
        EXPECT_LE(*took, fair + 1 + std::chrono::duration<double>(c.service).count()) << c.addresses;
        std::printf("owner's never-seen device against a quiet flood of %d addresses at %.0f/s, service %lld ms: in after "
                    "%.2f s\n",
                    c.addresses, c.per_second, static_cast<long long>(c.service.count()), *took);
    }
}

TEST(GateLookups, TheOwnersDevicesHaveALaneThatNoOtherAddressCanTake) {
    Lookups f;
    // The unknown lane is full, and a local process on loopback (where the
    // owner was seen too) takes its four places among the owner's devices.
    for (int i = 0; i < 32; ++i) f.ask("flood-" + std::to_string(i), IpAddress::v4(10, 0, 0, 1 + i / 8));
    for (int i = 0; i < 4; ++i) f.ask_from_owner_device("local-" + std::to_string(i), kLoopback);
    EXPECT_EQ(f.lookups->in_flight(LookupLane::OwnerDevice), 4u);
    // Its fifth is one more unknown look-up.
    f.ask_from_owner_device("local-4", kLoopback);
    EXPECT_EQ(f.lookups->in_flight_from(kLoopback), 1u);

    // The owner's LAN device is still asked, ahead of the made-up ones.
    const auto owner = f.ask_from_owner_device("tvdt_owner", kLan);
    EXPECT_EQ(f.lookups->in_flight_from(kLan, LookupLane::OwnerDevice), 1u);
    EXPECT_TRUE(f.lookups->run_one(LookupLane::OwnerDevice));  // loopback's turn
    EXPECT_TRUE(f.lookups->run_one(LookupLane::OwnerDevice));
    EXPECT_TRUE(allowed(*owner));
    EXPECT_EQ(f.lookups->in_flight(LookupLane::Unknown), 32u);
}

TEST(GateLookups, TheOwnersCredentialGoesAheadOfMembersKnownOnesWhateverTheyPresented) {
    Lookups f;
    // The owner was admitted with its credential; a member then presents 400
    // tickets of its own, all allowed, and 600 made-up credentials.
    (void)check_device_gate(*f.gate, "tvdt_owner");
    f.gate->note_owner_allowed("tvdt_owner");
    f.service.allow_prefix = "tvdt_member_";
    for (int i = 0; i < 400; ++i) (void)check_device_gate(*f.gate, "tvdt_member_" + std::to_string(i));
    for (int i = 0; i < 600; ++i) (void)check_device_gate(*f.gate, "made-up-" + std::to_string(i));
    f.clock->advance(301s);
    EXPECT_FALSE(f.gate->allowed_before("tvdt_owner"));  // pushed out of the shared memory
    EXPECT_TRUE(f.gate->owner_allowed_before("tvdt_owner"));

    // Members' known credentials fill their sixteen places; the owner's has
    // its own and is asked first.
    for (int i = 0; i < 16; ++i) f.ask("tvdt_member_" + std::to_string(300 + i), kLan);
    f.ask("tvdt_member_399", kLan, LookupAdmission::Full);
    const auto owner = f.ask("tvdt_owner", IpAddress::v4(10, 0, 0, 5));
    EXPECT_TRUE(f.lookups->run_one(LookupLane::Known));
    EXPECT_TRUE(allowed(*owner));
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
