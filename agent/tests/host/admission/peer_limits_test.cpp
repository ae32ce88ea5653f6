#include "host/admission/peer_limits.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

using namespace std::chrono_literals;

const IpAddress kLan = IpAddress::v4(192, 168, 1, 20);
const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);

TEST(PeerLimits, PerAddressAndTotalCaps) {
    PeerLimits limits;
    const MonoTime now{};
    for (int i = 0; i < 16; ++i) ASSERT_EQ(admit_connection(limits, kLan, now), std::nullopt) << i;
    EXPECT_EQ(admit_connection(limits, kLan, now), ConnectionRefusal::PerIp);
    // Another address still gets in; loopback may hold up to the host's total.
    EXPECT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, 9), now), std::nullopt);
    for (int i = 0; i < 47; ++i) ASSERT_EQ(admit_connection(limits, kLoopback, now), std::nullopt) << i;
    EXPECT_EQ(limits.open_total(), 64u);
    EXPECT_EQ(admit_connection(limits, kLoopback, now), ConnectionRefusal::Full);
    EXPECT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, 10), now), ConnectionRefusal::Full);

    release_connection_slot(limits, kLoopback);
    EXPECT_EQ(admit_connection(limits, kLoopback, now), std::nullopt);
}

TEST(PeerLimits, ReleaseNeverGoesBelowZero) {
    PeerLimits limits;
    release_connection_slot(limits, kLan);
    EXPECT_EQ(limits.open_total(), 0u);
    ASSERT_EQ(admit_connection(limits, kLan, MonoTime{}), std::nullopt);
    release_connection_slot(limits, kLan);
    release_connection_slot(limits, kLan);
    EXPECT_EQ(limits.open_total(), 0u);
    EXPECT_EQ(limits.entry(kLan)->open, 0u);
}

TEST(PeerLimits, TokenBucketRefusesTheHundredAndFirstQuickConnectionThenRefills) {
    PeerLimits limits;
    MonoTime now{};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(admit_connection(limits, kLan, now), std::nullopt) << i;
        release_connection_slot(limits, kLan);
    }
    EXPECT_EQ(admit_connection(limits, kLan, now), ConnectionRefusal::Rate);

    // About 20 a second afterwards.
    now += 1s;
    int admitted = 0;
    while (!admit_connection(limits, kLan, now)) {
        release_connection_slot(limits, kLan);
        ++admitted;
    }
    EXPECT_EQ(admitted, 20);

    // Loopback has the larger bucket.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(admit_connection(limits, kLoopback, MonoTime{}), std::nullopt) << i;
        release_connection_slot(limits, kLoopback);
    }
    EXPECT_EQ(admit_connection(limits, kLoopback, MonoTime{}), ConnectionRefusal::Rate);
}

TEST(PeerLimits, TenRefusedSignInsWithinTheWindowBlockTheAddress) {
    PeerLimits limits;
    const MonoTime start{};
    ASSERT_EQ(admit_connection(limits, kLan, start), std::nullopt);  // stays open throughout

    for (int i = 0; i < 9; ++i) EXPECT_FALSE(check_refusal_limit(limits, kLan, start + i * 1s)) << i;
    EXPECT_EQ(admit_connection(limits, kLan, start + 10s), std::nullopt);
    EXPECT_TRUE(check_refusal_limit(limits, kLan, start + 60s));  // 60 s after the first still counts

    EXPECT_EQ(admit_connection(limits, kLan, start + 61s), ConnectionRefusal::Blocked);
    EXPECT_EQ(limits.entry(kLan)->open, 2u);  // connections already open are not closed
    EXPECT_EQ(admit_connection(limits, kLan, start + 60s + 299s), ConnectionRefusal::Blocked);
    EXPECT_EQ(admit_connection(limits, kLan, start + 60s + 300s), std::nullopt);
}

TEST(PeerLimits, RefusalsSpreadWiderThanTheWindowNeverBlock) {
    PeerLimits limits;
    MonoTime now{};
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(check_refusal_limit(limits, kLan, now)) << i;
        now += (i % 9 == 8) ? 61s : 1s;  // nine in each window, then a new one
    }
    EXPECT_EQ(admit_connection(limits, kLan, now), std::nullopt);
}

TEST(PeerLimits, LoopbackCallersAreNeverCountedOrBlocked) {
    PeerLimits limits;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(check_refusal_limit(limits, kLoopback, MonoTime{}));
    EXPECT_EQ(admit_connection(limits, kLoopback, MonoTime{}), std::nullopt);
}

TEST(PeerLimits, IdlePeersArePrunedOnlyAtTheBoundAndBlocksSurvive) {
    PeerLimits limits(PeerLimitSettings{.prune_at = 8});
    const MonoTime now{};
    for (int i = 0; i < 10; ++i) check_refusal_limit(limits, kLan, now);  // blocked
    ASSERT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, 1), now), std::nullopt);  // open
    for (std::uint8_t i = 2; i < 8; ++i) {
        ASSERT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, i), now), std::nullopt);
        release_connection_slot(limits, IpAddress::v4(10, 0, 0, i));
    }
    EXPECT_EQ(limits.peer_count(), 8u);
    ASSERT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, 99), now), std::nullopt);
    EXPECT_EQ(limits.peer_count(), 3u);  // the blocked one, the open one and the newcomer
    EXPECT_EQ(admit_connection(limits, kLan, now), ConnectionRefusal::Blocked);
}

// A host whose places fill one by one on a driven clock, and what each
// connection's give-way did.
struct Host {
    Host() = default;
    explicit Host(PeerLimitSettings settings) : limits(settings) {}
    PeerLimits limits;
    MonoTime now{};
    std::vector<std::shared_ptr<ConnectionPlace>> places;
    std::vector<std::size_t> gave_way;

    std::shared_ptr<ConnectionPlace> admit(const IpAddress& address, bool owner_device = false) {
        auto admitted = admit_connection_place(limits, address, now, owner_device);
        if (!admitted) return nullptr;
        const std::size_t index = places.size();
        set_give_way(limits, *admitted->place, [this, index] { gave_way.push_back(index); });
        places.push_back(admitted->place);
        if (admitted->displaced) admitted->displaced();
        return admitted->place;
    }
    std::optional<ConnectionRefusal> refusal(const IpAddress& address, bool owner_device = false) {
        auto admitted = admit_connection_place(limits, address, now, owner_device);
        if (admitted) return std::nullopt;
        return admitted.error();
    }
    void fill(std::size_t count, const IpAddress& address, bool owner_device = false) {
        for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(admit(address, owner_device)) << i;
    }
    // A connection that gave way closes, as the host's would.
    void close_displaced() {
        for (; closed_ < gave_way.size(); ++closed_) release_connection_place(limits, *places[gave_way[closed_]]);
    }
    std::size_t closed_ = 0;
    CallerPlace show(std::size_t index, const std::string& account, bool owner = false) {
        return place_caller_shown(limits, *places[index], account, owner);
    }
    void head(std::size_t index) { place_head_complete(limits, *places[index]); }
    PlaceStanding standing(std::size_t index) const { return limits.standing(*places[index]); }
};

TEST(PeerLimits, AFullHostTakesNewcomersOnProbationThenInPlaceOfTheOldestHeadLessConnectionAtOnce) {
    Host host;
    host.fill(64, kLoopback);
    host.show(0, "owner", true);  // the oldest has shown its caller: it stays
    host.fill(16, kLoopback);
    EXPECT_EQ(host.limits.probation_count(), 16u);
    EXPECT_EQ(host.limits.open_total(), 64u);
    EXPECT_EQ(host.limits.head_less_count(), 79u);
    EXPECT_TRUE(host.gave_way.empty());

    // However young they are, the oldest head-less one gives way to anyone,
    // and its counted slot passes to the newcomer.
    auto newcomer = host.admit(kLan);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(host.gave_way, std::vector<std::size_t>{1});
    EXPECT_EQ(host.standing(1), PlaceStanding::Displaced);
    EXPECT_EQ(host.limits.standing(*newcomer), PlaceStanding::Counted);
    EXPECT_EQ(host.limits.entry(kLoopback)->open, 79u);
    EXPECT_EQ(host.limits.entry(kLan)->open, 1u);
    EXPECT_EQ(host.limits.head_less_count(), 79u);

    // A complete head never gives way, waiting for its gate answer or its
    // body: a newcomer taking the place of the newest (on probation) stays on
    // probation.
    for (std::size_t i = 2; i < 64; ++i) host.head(i);
    ASSERT_TRUE(host.admit(kLoopback));
    EXPECT_EQ(host.gave_way.back(), 64u);  // the oldest of loopback, the address holding most
    EXPECT_EQ(host.limits.standing(*host.places.back()), PlaceStanding::Probation);

    // The displaced one's counts went with its place; its end changes nothing.
    release_connection_place(host.limits, *host.places[1]);
    EXPECT_EQ(host.limits.open_total(), 64u);
    EXPECT_EQ(host.limits.probation_count(), 16u);
    EXPECT_EQ(host.show(1, "owner", true), CallerPlace::Gone);

    // Once every place has a complete head or a caller, a newcomer is refused
    // Full and takes no token.
    for (std::size_t i = 0; i < host.places.size(); ++i) {
        if (host.standing(i) != PlaceStanding::Displaced) host.head(i);
    }
    EXPECT_EQ(host.limits.head_less_count(), 0u);
    const std::size_t gave = host.gave_way.size();
    const double tokens = host.limits.entry(kLoopback)->tokens;
    EXPECT_EQ(host.refusal(kLoopback), ConnectionRefusal::Full);
    EXPECT_EQ(host.limits.entry(kLoopback)->tokens, tokens);
    EXPECT_EQ(host.gave_way.size(), gave);
}

TEST(PeerLimits, AHeadLessConnectionWhoseBytesWaitUnreadIsPassedOverForTheNextOldest) {
    // The owner's request, accepted a moment ago and sent at once, waits in
    // the kernel to be read: it is not idle, whatever its age.
    PeerLimits limits;
    const MonoTime now{};
    std::vector<std::shared_ptr<ConnectionPlace>> places;
    std::vector<std::size_t> gave_way;
    std::vector<bool> waiting(80, false);
    waiting[0] = waiting[1] = true;
    for (std::size_t i = 0; i < 80; ++i) {
        auto admitted = admit_connection_place(limits, kLoopback, now);
        ASSERT_TRUE(admitted) << i;
        set_give_way(
            limits, *admitted->place, [&gave_way, i] { gave_way.push_back(i); }, [&waiting, i] { return waiting[i]; });
        places.push_back(admitted->place);
    }
    auto newcomer = admit_connection_place(limits, kLan, now);
    ASSERT_TRUE(newcomer);
    newcomer->displaced();
    EXPECT_EQ(gave_way, std::vector<std::size_t>{2});

    // Once every head-less connection has bytes waiting, a newcomer finds no
    // place rather than cutting one off.
    std::fill(waiting.begin(), waiting.end(), true);
    EXPECT_EQ(admit_connection_place(limits, kLan, now).error(), ConnectionRefusal::Full);
}

TEST(PeerLimits, TheAddressHoldingMostHeadLessConnectionsGivesWayAndOfEqualOnesTheBusiestThenTheOldest) {
    Host host;
    const IpAddress owner_lan = IpAddress::v4(10, 0, 0, 9);
    ASSERT_TRUE(host.admit(owner_lan));  // the owner's, its head still on its way: the oldest
    host.fill(79, kLoopback);
    // Loopback reopens each closed connection at once, as fast as its bucket
    // lets it: a chain of newcomers takes only its own address's places,
    // oldest first, and never the owner's, however old.
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(host.admit(kLoopback)) << i;
        host.now += 17ms;
    }
    EXPECT_EQ(host.standing(0), PlaceStanding::Counted);
    EXPECT_EQ(std::count(host.gave_way.begin(), host.gave_way.end(), 0u), 0);

    // Many addresses with one connection each: the owner's newest one goes
    // last, after every head-less place that was there before it.
    Host many;
    for (std::uint8_t i = 0; i < 79; ++i) ASSERT_TRUE(many.admit(IpAddress::v4(10, 1, 0, i)));
    ASSERT_TRUE(many.admit(owner_lan));
    for (std::uint8_t i = 0; i < 79; ++i) {
        ASSERT_TRUE(many.admit(IpAddress::v4(10, 2, 0, i))) << int(i);
        EXPECT_EQ(many.gave_way.back(), i);
    }
    EXPECT_EQ(many.standing(79), PlaceStanding::Probation);
    ASSERT_TRUE(many.admit(IpAddress::v4(10, 3, 0, 1)));
    EXPECT_EQ(many.gave_way.back(), 79u);

    // Many addresses with one connection each that reopen faster than their
    // buckets refill: however long they go on, the owner's connection, from
    // an address that opened no other, is never the one to go.
    Host fast;
    const auto reopen = [&fast](int times) {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(fast.admit(IpAddress::v4(10, 4, 0, static_cast<std::uint8_t>(i % 80)))) << i;
            fast.now += 100us;
        }
    };
    reopen(80 + 200);
    ASSERT_TRUE(fast.admit(owner_lan));
    const std::size_t owners = fast.places.size() - 1;
    reopen(2000);
    EXPECT_NE(fast.standing(owners), PlaceStanding::Displaced);
    EXPECT_EQ(std::count(fast.gave_way.begin(), fast.gave_way.end(), owners), 0);

    // With equal counts, the older one goes.
    Host even;
    even.fill(40, kLoopback);
    even.fill(16, owner_lan);
    even.fill(16, IpAddress::v4(10, 0, 0, 7));
    even.fill(8, IpAddress::v4(10, 0, 0, 8));
    for (std::size_t i = 0; i < 40; ++i) even.show(i, "owner", true);
    ASSERT_TRUE(even.admit(kLoopback));
    EXPECT_EQ(even.gave_way, std::vector<std::size_t>{40});
}

struct OwnerAgainstFlood {
    const char* name;
    IpAddress owner;  // an address the owner was admitted from lately
    std::size_t owner_connections;
    std::size_t flood_addresses;
    std::chrono::microseconds flood_every;  // between two connections of one flood address
};

TEST(PeerLimits, TheOwnersDevicesKeepTheirHeadLessConnectionsThroughAnIdleFlood) {
    const IpAddress owner_lan = IpAddress::v4(10, 0, 0, 9);
    const auto flood_address = [](std::size_t i) {
        return IpAddress::v4(10, 16 + static_cast<std::uint8_t>(i / 250), 0, static_cast<std::uint8_t>(1 + i % 250));
    };
    const std::vector<OwnerAgainstFlood> cases = {
        // At the buckets' refill every address's bucket stays full, as the owner's does.
        {"a slow head against 500 addresses at their refill", owner_lan, 1, 500, 50ms},
        {"a slow head from loopback against 100 addresses", kLoopback, 1, 100, 50ms},
        {"an app's 4 connections against 40 addresses", owner_lan, 4, 40, 50ms},
        {"an app's 4 connections against 6 addresses as fast as their buckets allow", owner_lan, 4, 6, 1ms},
        {"an app's 4 connections from loopback against 40 addresses", kLoopback, 4, 40, 50ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        const auto step = c.flood_every / c.flood_addresses;
        std::size_t next = 0;
        const auto flood_for = [&](std::chrono::microseconds span) {
            for (const MonoTime end = host.now + span; host.now < end; host.now += step) {
                // Refused at its bucket, a flood address comes again later.
                host.admit(flood_address(next++ % c.flood_addresses));
                host.close_displaced();
            }
        };
        flood_for(1s);
        ASSERT_EQ(host.limits.head_less_count(), 80u);
        const std::size_t gave_before = host.gave_way.size();
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < c.owner_connections; ++i) {
            ASSERT_TRUE(host.admit(c.owner, true)) << i;
            owners.push_back(host.places.size() - 1);
        }
        host.close_displaced();
        // The heads come in pieces over a second (or a Wi-Fi segment late):
        // the flood goes on meanwhile, and on for a while after.
        flood_for(1200ms);
        for (const std::size_t owner : owners) {
            EXPECT_EQ(std::count(host.gave_way.begin(), host.gave_way.end(), owner), 0);
            host.head(owner);
            EXPECT_EQ(host.show(owner, "owner", true), CallerPlace::Admitted);
        }
        // The flood took others' places all along.
        EXPECT_GT(host.gave_way.size(), gave_before + c.owner_connections + 100);
    }
}

TEST(PeerLimits, APortHeldByTheOwnersDevicesRefusesOthersAndKeepsPlacesForTheOwnersNewcomers) {
    const IpAddress owner_lan = IpAddress::v4(10, 0, 0, 9);
    Host host;
    // Five devices the owner was admitted from lately, sixteen idle each.
    for (std::uint8_t d = 0; d < 5; ++d) host.fill(16, IpAddress::v4(10, 0, 1, d), true);
    // A newcomer from elsewhere finds only the owner's devices' head-less
    // connections: refused at once, taking no token, and nobody gives way.
    EXPECT_EQ(host.refusal(kLan), ConnectionRefusal::Full);
    EXPECT_EQ(host.limits.entry(kLan)->tokens, 100);
    EXPECT_TRUE(host.gave_way.empty());

    // A newcomer from an owner's device takes one of their places over the
    // total; once they are taken, the owner's devices' order applies among
    // themselves: of addresses holding equally many, the busiest, then the oldest.
    host.fill(16, kLoopback, true);
    EXPECT_EQ(host.limits.device_over_count(), 16u);
    EXPECT_TRUE(host.gave_way.empty());
    ASSERT_TRUE(host.admit(kLoopback, true));
    EXPECT_EQ(host.gave_way, std::vector<std::size_t>{0});
    EXPECT_EQ(host.limits.standing(*host.places.back()), PlaceStanding::Counted);
    // Loopback already has sixteen kept: its seventeenth gives way as anyone's.
    ASSERT_TRUE(host.admit(kLan));
    EXPECT_EQ(host.gave_way.back(), 96u);

    // On such a place the owner moves over the total; another caller is told
    // the port is busy and holds no share.
    EXPECT_EQ(host.show(80, "owner", true), CallerPlace::Admitted);
    EXPECT_EQ(host.standing(80), PlaceStanding::OwnerOver);
    EXPECT_EQ(host.limits.device_over_count(), 15u);
    EXPECT_EQ(host.show(81, "member"), CallerPlace::PortBusy);
    EXPECT_EQ(host.limits.caller_places("member"), 0u);

    // A counted slot that comes free goes to the owner's over the total, then
    // to the oldest of the owner's devices' places over it, before a probationer.
    release_connection_place(host.limits, *host.places[1]);
    EXPECT_EQ(host.standing(80), PlaceStanding::Counted);
    release_connection_place(host.limits, *host.places[2]);
    EXPECT_EQ(host.standing(81), PlaceStanding::Counted);
    EXPECT_EQ(host.limits.device_over_count(), 14u);
    EXPECT_EQ(host.limits.probation_count(), 16u);
    EXPECT_EQ(host.show(81, "member"), CallerPlace::Admitted);  // a counted place now

    // A local process flooding loopback, where the owner was admitted from,
    // keeps sixteen idle connections at most from newcomers from elsewhere.
    Host local;
    local.fill(80, kLoopback, true);
    for (std::uint8_t i = 0; i < 65; ++i) ASSERT_TRUE(local.admit(IpAddress::v4(10, 0, 2, i))) << int(i);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(local.standing(i), PlaceStanding::Counted) << i;
    EXPECT_EQ(local.gave_way.size(), 65u);
    EXPECT_EQ(local.gave_way[0], 16u);  // the oldest beyond the kept ones
    EXPECT_TRUE(std::ranges::all_of(local.gave_way, [](std::size_t index) { return index >= 16; }));

    // Every place judged: even the owner's device is refused Full.
    Host judged;
    judged.fill(64, kLoopback, true);
    for (std::size_t i = 0; i < 64; ++i) judged.head(i);
    judged.fill(16, owner_lan, true);
    judged.fill(16, kLoopback, true);
    for (std::size_t i = 64; i < 96; ++i) judged.head(i);
    EXPECT_EQ(judged.limits.probation_count(), 16u);
    EXPECT_EQ(judged.limits.device_over_count(), 16u);
    EXPECT_EQ(judged.refusal(IpAddress::v4(10, 0, 0, 10), true), ConnectionRefusal::Full);
    EXPECT_EQ(judged.refusal(kLoopback, true), ConnectionRefusal::Full);
    for (std::size_t i = 0; i < judged.places.size(); ++i) release_connection_place(judged.limits, *judged.places[i]);
    EXPECT_EQ(judged.limits.open_total(), 0u);
    EXPECT_EQ(judged.limits.device_over_count(), 0u);
    EXPECT_EQ(judged.limits.probation_count(), 0u);
    EXPECT_EQ(judged.limits.head_less_count(), 0u);
}

TEST(PeerLimits, ACallerWithoutOwnerAccessHoldsItsShareAndTheOwnerIsServedOverTheTotal) {
    Host host;
    host.fill(64, kLoopback);
    for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(host.show(i, "reader"), CallerPlace::Admitted) << i;
    EXPECT_EQ(host.show(16, "reader"), CallerPlace::OverShare);
    EXPECT_EQ(host.limits.caller_places("reader"), 16u);
    EXPECT_EQ(host.show(16, "other reader"), CallerPlace::Admitted);  // a share per account
    EXPECT_EQ(host.show(16, "other reader"), CallerPlace::Admitted);  // shown once, counted once
    EXPECT_EQ(host.limits.caller_places("other reader"), 1u);
    release_connection_place(host.limits, *host.places[3]);
    EXPECT_EQ(host.limits.caller_places("reader"), 15u);
    EXPECT_EQ(host.show(17, "reader"), CallerPlace::Admitted);
    for (std::size_t i = 18; i < 64; ++i) host.show(i, "owner", true);  // the owner has no share

    // Probation full of owner's connections that move over the total as
    // they show the owner, within the owner's own bound.
    host.fill(1, kLoopback);  // takes the freed slot
    for (std::size_t round = 0; round < 64; ++round) {
        auto newcomer = host.admit(kLoopback);
        ASSERT_TRUE(newcomer) << round;
        EXPECT_EQ(host.limits.standing(*newcomer), PlaceStanding::Probation);
        EXPECT_EQ(place_caller_shown(host.limits, *newcomer, "owner", true), CallerPlace::Admitted);
        EXPECT_EQ(host.limits.standing(*newcomer), PlaceStanding::OwnerOver);
    }
    EXPECT_EQ(host.limits.owner_over_count(), 64u);
    EXPECT_EQ(host.limits.probation_count(), 0u);
    auto beyond = host.admit(kLoopback);
    place_caller_shown(host.limits, *beyond, "owner", true);
    EXPECT_EQ(host.limits.standing(*beyond), PlaceStanding::Probation);  // served, on probation

    // A counted slot that comes free goes to the owner's over the total first.
    release_connection_place(host.limits, *host.places[20]);
    EXPECT_EQ(host.limits.owner_over_count(), 63u);
    EXPECT_EQ(host.limits.open_total(), 64u);
    EXPECT_EQ(host.limits.probation_count(), 1u);
}

TEST(PeerLimits, CallersWithoutOwnerAccessTogetherLeaveAReserveOfPlaces) {
    Host host;
    host.fill(64, kLoopback);
    host.fill(16, kLoopback);
    // Five read-only accounts, sixteen connections each: 48 places at most.
    std::vector<CallerPlace> got;
    for (std::size_t i = 0; i < 80; ++i) got.push_back(host.show(i, "reader-" + std::to_string(i / 16)));
    EXPECT_EQ(std::count(got.begin(), got.begin() + 48, CallerPlace::Admitted), 48);
    EXPECT_EQ(std::count(got.begin() + 48, got.end(), CallerPlace::PortBusy), 32);
    EXPECT_EQ(host.limits.non_owner_places(), 48u);
    EXPECT_EQ(host.limits.caller_places("reader-3"), 0u);  // a refusal takes nothing
    // The one turned away still gives way until its place goes back.
    EXPECT_EQ(host.limits.head_less_count(), 32u);

    // A place a reader gives back is one another may take; the owner is never held to it.
    EXPECT_EQ(host.show(48, "owner", true), CallerPlace::Admitted);
    release_connection_place(host.limits, *host.places[0]);
    EXPECT_EQ(host.limits.non_owner_places(), 47u);
    EXPECT_EQ(host.show(49, "reader-3"), CallerPlace::Admitted);
    EXPECT_EQ(host.show(50, "reader-3"), CallerPlace::PortBusy);

    // Its own share is still the first limit a reader meets.
    Host share;
    share.fill(20, kLoopback);
    for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(share.show(i, "reader"), CallerPlace::Admitted);
    EXPECT_EQ(share.show(16, "reader"), CallerPlace::OverShare);
}

// One address may hold every gate wait (not what the test is about).
PeerLimitSettings wide_gate_share() {
    PeerLimitSettings settings;
    settings.gate_waits_per_address = settings.max_total;
    return settings;
}

TEST(PeerLimits, CallersWaitingForTheGateAndThoseWithoutOwnerAccessHoldTheTotalAtMost) {
    Host host(wide_gate_share());
    host.fill(64, kLoopback);
    host.fill(16, kLoopback);
    // Forty readers, then every other connection asks to wait for the gate:
    // together they stop at the total, and the sixteen places over it still
    // give way to a newcomer.
    for (std::size_t i = 0; i < 40; ++i) {
        ASSERT_EQ(host.show(i, "reader-" + std::to_string(i / 16)), CallerPlace::Admitted) << i;
    }
    std::size_t waiting = 0;
    for (std::size_t i = 40; i < 80; ++i) {
        host.head(i);
        if (place_waits_on_gate(host.limits, *host.places[i])) ++waiting;
    }
    EXPECT_EQ(waiting, 24u);
    EXPECT_EQ(host.limits.gate_waits(), 24u);
    EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[40]));  // asking again changes nothing
    EXPECT_EQ(host.limits.gate_waits(), 24u);
    // Nor may a reader take a place while they hold it all.
    EXPECT_EQ(host.show(64, "reader-9"), CallerPlace::PortBusy);

    // A wait that is over, or a place given back, is room for another.
    place_gate_wait_over(host.limits, *host.places[40]);
    place_gate_wait_over(host.limits, *host.places[40]);
    release_connection_place(host.limits, *host.places[41]);
    EXPECT_EQ(host.limits.gate_waits(), 22u);
    EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[64]));
    EXPECT_EQ(host.show(65, "reader-9"), CallerPlace::Admitted);
    EXPECT_FALSE(place_waits_on_gate(host.limits, *host.places[66]));
    EXPECT_FALSE(place_waits_on_gate(host.limits, *host.places[41]));  // gone
}

TEST(PeerLimits, TheOwnersDevicesKeepGateWaitsOfTheirOwnWhenTheOthersHoldTheTotal) {
    Host host(wide_gate_share());
    const IpAddress owner_lan = IpAddress::v4(192, 168, 1, 30);
    for (int reader = 1; reader <= 3; ++reader) host.fill(16, IpAddress::v4(10, 0, 0, reader));  // attachments
    host.fill(16, kLoopback);                   // a local process's made-up credentials
    host.fill(4, kLoopback);
    host.fill(8, owner_lan);
    for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(host.show(i, "reader-" + std::to_string(i / 16)), CallerPlace::Admitted) << i;
    for (std::size_t i = 48; i < 76; ++i) host.head(i);
    for (std::size_t i = 48; i < 64; ++i) ASSERT_TRUE(place_waits_on_gate(host.limits, *host.places[i], true));
    ASSERT_EQ(host.limits.gate_waits(), 16u);
    // The total is held: a caller from elsewhere is refused; the owner's
    // devices (loopback among them) have four each, eight in all.
    EXPECT_FALSE(place_waits_on_gate(host.limits, *host.places[64], false));
    for (std::size_t i = 64; i < 68; ++i) EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[i], true)) << i;
    for (std::size_t i = 68; i < 72; ++i) EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[i], true)) << i;
    EXPECT_EQ(host.limits.owner_device_gate_waits(), 8u);
    EXPECT_FALSE(place_waits_on_gate(host.limits, *host.places[72], true));
    EXPECT_EQ(host.limits.gate_waits(), 16u);  // the others' bound is unchanged
    EXPECT_EQ(host.show(72, "reader-9"), CallerPlace::PortBusy);

    // Over or given back, a wait of their own is room for the next of theirs.
    place_gate_wait_over(host.limits, *host.places[64]);
    release_connection_place(host.limits, *host.places[68]);
    EXPECT_EQ(host.limits.owner_device_gate_waits(), 6u);
    EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[72], true));
    EXPECT_EQ(host.limits.gate_waits(), 16u);
}

TEST(PeerLimits, OneAddressHoldsItsShareOfTheGateWaitsForCredentialsNeverAllowed) {
    Host host;
    host.fill(40, kLoopback);
    for (std::size_t i = 0; i < 40; ++i) host.head(i);
    // Sixteen, whether it asked first or joins another's look-up.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[i])) << i;
    EXPECT_FALSE(place_waits_on_gate(host.limits, *host.places[16]));
    // A credential allowed before is not held to it (a member's app whose
    // answer expired); an owner's device then has waits of its own.
    EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[16], false, true));
    EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[17], true));
    EXPECT_EQ(host.limits.gate_waits(), 17u);
    EXPECT_EQ(host.limits.owner_device_gate_waits(), 1u);
    // A wait over, or a place given back, is the address's room again.
    place_gate_wait_over(host.limits, *host.places[0]);
    release_connection_place(host.limits, *host.places[1]);
    EXPECT_TRUE(place_waits_on_gate(host.limits, *host.places[18]));
    EXPECT_FALSE(place_waits_on_gate(host.limits, *host.places[20]));
}

TEST(PeerLimits, AgainstAHeadLessFloodOfEqualsAtTheirRefillANewcomersLateHeadSurvives) {
    // 500 addresses, one connection each at a time, 1 000 a second in all:
    // every bucket refills between two connections of its address, as the
    // newcomer's own will have after its one.
    Host host;
    std::size_t next = 0;
    const auto flood_for = [&](std::chrono::milliseconds span) {
        for (const MonoTime end = host.now + span; host.now < end; host.now += 1ms) {
            ASSERT_TRUE(host.admit(IpAddress::v4(10, 16 + static_cast<std::uint8_t>(next % 500 / 250), 0,
                                                 static_cast<std::uint8_t>(1 + next % 500 % 250))));
            ++next;
            host.close_displaced();
        }
    };
    flood_for(2000ms);
    ASSERT_EQ(host.limits.head_less_count(), 80u);
    // The newest of 80 head-less places goes last, 80 ms on: a head 20 or
    // 60 ms after the connect is read in time, every time.
    std::uint8_t device = 1;
    for (const auto late : {20ms, 60ms, 20ms, 60ms}) {
        const auto newcomer = host.admit(IpAddress::v4(192, 168, 7, device++));
        ASSERT_TRUE(newcomer);
        const std::size_t index = host.places.size() - 1;
        flood_for(late);
        EXPECT_EQ(std::count(host.gave_way.begin(), host.gave_way.end(), index), 0) << late.count() << " ms";
        host.head(index);
        EXPECT_EQ(host.show(index, "member"), CallerPlace::Admitted);
        release_connection_place(host.limits, *newcomer);
    }
}

TEST(PeerLimits, AJudgedConnectionGivesItsPlaceBackAtOnce) {
    Host host;
    host.fill(64, kLoopback);
    host.fill(1, kLoopback);
    ASSERT_EQ(host.show(0, "reader"), CallerPlace::Admitted);
    release_connection_place(host.limits, *host.places[0]);  // turned away
    EXPECT_EQ(host.standing(64), PlaceStanding::Counted);
    EXPECT_EQ(host.limits.caller_places("reader"), 0u);
    release_connection_place(host.limits, *host.places[0]);  // its end: nothing more
    EXPECT_EQ(host.limits.open_total(), 64u);
    EXPECT_EQ(host.limits.entry(kLoopback)->open, 64u);
    EXPECT_EQ(host.show(0, "reader"), CallerPlace::Gone);
}

TEST(PeerLimits, OverTheTotalALanAddressKeepsItsSixteenAndTheBucketAndBlockStillHold) {
    Host host;
    host.fill(48, kLoopback);
    host.fill(16, kLan);
    EXPECT_EQ(host.refusal(kLan), ConnectionRefusal::PerIp);
    host.now += 1s;
    host.fill(16, kLoopback);  // probation
    EXPECT_EQ(host.refusal(kLan), ConnectionRefusal::PerIp);  // even with places to take

    // 64 of loopback's 200 tokens are gone; newcomers that end at once take the rest.
    Host rate;
    rate.fill(64, kLoopback);
    for (int i = 0; i < 136; ++i) {
        auto admitted = admit_connection_place(rate.limits, kLoopback, MonoTime{});
        ASSERT_TRUE(admitted) << i;
        release_connection_place(rate.limits, *admitted->place);
    }
    EXPECT_EQ(rate.refusal(kLoopback), ConnectionRefusal::Rate);

    for (int i = 0; i < 10; ++i) check_refusal_limit(host.limits, IpAddress::v4(10, 0, 0, 8), host.now);
    EXPECT_EQ(host.refusal(IpAddress::v4(10, 0, 0, 8)), ConnectionRefusal::Blocked);
}

}  // namespace
}  // namespace telvoro
