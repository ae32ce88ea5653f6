/*
 * Checks the bookkeeping that decides whether a host takes a new connection, with the time passed
 * in so that no test has to wait. Each address has a count of open connections, a token bucket and
 * a limit on refused sign-ins, and the host has a total. The plain calls admit and release a bare
 * slot; the place calls hand out an object that can stand on probation once the total is reached.
 * Reading its head can then turn a probationer into a counted connection, at the cost of an older
 * one that is still silent.
 */
#include "host/peer_limits.h"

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
    // An empty result means admitted; a value names the reason for the refusal. Sixteen is the
    // most one LAN address may hold.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(admit_connection(limits, kLan, now), std::nullopt) << i;
    EXPECT_EQ(admit_connection(limits, kLan, now), ConnectionRefusal::PerIp);
    // Another address still gets in; loopback may hold up to the host's total.
    EXPECT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, 9), now), std::nullopt);
    // 16 and 1 are open already, so 47 more make the total of 64.
    for (int i = 0; i < 47; ++i) ASSERT_EQ(admit_connection(limits, kLoopback, now), std::nullopt) << i;
    EXPECT_EQ(limits.open_total(), 64u);
    EXPECT_EQ(admit_connection(limits, kLoopback, now), ConnectionRefusal::Full);
    EXPECT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, 10), now), ConnectionRefusal::Full);

    release_connection_slot(limits, kLoopback);
    EXPECT_EQ(admit_connection(limits, kLoopback, now), std::nullopt);
}

TEST(PeerLimits, ReleaseNeverGoesBelowZero) {
    PeerLimits limits;
    // Nothing was admitted from this address, so there is no count to lower and the call has to
    // leave the total alone.
    release_connection_slot(limits, kLan);
    EXPECT_EQ(limits.open_total(), 0u);
    ASSERT_EQ(admit_connection(limits, kLan, MonoTime{}), std::nullopt);
    release_connection_slot(limits, kLan);
    release_connection_slot(limits, kLan);
    EXPECT_EQ(limits.open_total(), 0u);
    // The entry outlives its last connection, so its count can still be read.
    EXPECT_EQ(limits.entry(kLan)->open, 0u);
}

TEST(PeerLimits, TokenBucketRefusesTheHundredAndFirstQuickConnectionThenRefills) {
    PeerLimits limits;
    MonoTime now{};
    // Releasing at once keeps the open count at one at most, so only the bucket can refuse. A
    // release gives no token back.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(admit_connection(limits, kLan, now), std::nullopt) << i;
        release_connection_slot(limits, kLan);
    }
    EXPECT_EQ(admit_connection(limits, kLan, now), ConnectionRefusal::Rate);

    // About 20 a second afterwards.
    now += 1s;
    int admitted = 0;
    // Runs until the first refusal. The bucket was empty, so the refill of one second is all there
    // is to spend.
    while (!admit_connection(limits, kLan, now)) {
        release_connection_slot(limits, kLan);
        ++admitted;
    }
    EXPECT_EQ(admitted, 20);

    // Loopback has the larger bucket.
    for (int i = 0; i < 200; ++i) {
        // Goes back to the starting time, which works because loopback has a bucket of its own
        // that was not used before.
        ASSERT_EQ(admit_connection(limits, kLoopback, MonoTime{}), std::nullopt) << i;
        release_connection_slot(limits, kLoopback);
    }
    EXPECT_EQ(admit_connection(limits, kLoopback, MonoTime{}), ConnectionRefusal::Rate);
}

TEST(PeerLimits, TenRefusedSignInsWithinTheWindowBlockTheAddress) {
    PeerLimits limits;
    const MonoTime start{};
    ASSERT_EQ(admit_connection(limits, kLan, start), std::nullopt);  // stays open throughout

    // Nine refusals at 0 to 8 s stay one below the limit.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(check_refusal_limit(limits, kLan, start + i * 1s)) << i;
    EXPECT_EQ(admit_connection(limits, kLan, start + 10s), std::nullopt);
    EXPECT_TRUE(check_refusal_limit(limits, kLan, start + 60s));  // 60 s after the first still counts

    EXPECT_EQ(admit_connection(limits, kLan, start + 61s), ConnectionRefusal::Blocked);
    EXPECT_EQ(limits.entry(kLan)->open, 2u);  // connections already open are not closed
    // The block lasts 300 s from the tenth refusal, which came at 60 s: it still holds at 359 s
    // and is over at 360 s.
    EXPECT_EQ(admit_connection(limits, kLan, start + 60s + 299s), ConnectionRefusal::Blocked);
    EXPECT_EQ(admit_connection(limits, kLan, start + 60s + 300s), std::nullopt);
}

TEST(PeerLimits, RefusalsSpreadWiderThanTheWindowNeverBlock) {
    PeerLimits limits;
    MonoTime now{};
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(check_refusal_limit(limits, kLan, now)) << i;
        // Nine refusals one second apart are followed by a gap of 61 s, so a tenth never falls
        // into the same window, though there are 30 in all.
        now += (i % 9 == 8) ? 61s : 1s;  // nine in each window, then a new one
    }
    EXPECT_EQ(admit_connection(limits, kLan, now), std::nullopt);
}

TEST(PeerLimits, LoopbackCallersAreNeverCountedOrBlocked) {
    PeerLimits limits;
    // Twice the number that blocks a LAN address.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(check_refusal_limit(limits, kLoopback, MonoTime{}));
    EXPECT_EQ(admit_connection(limits, kLoopback, MonoTime{}), std::nullopt);
}

TEST(PeerLimits, IdlePeersArePrunedOnlyAtTheBoundAndBlocksSurvive) {
    PeerLimits limits(PeerLimitSettings{.prune_at = 8});
    const MonoTime now{};
    for (int i = 0; i < 10; ++i) check_refusal_limit(limits, kLan, now);  // blocked
    ASSERT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, 1), now), std::nullopt);  // open
    // Six addresses that come and go. With the blocked and the open one that makes eight, the
    // bound, and still nothing is pruned; that happens when the next new address arrives.
    for (std::uint8_t i = 2; i < 8; ++i) {
        ASSERT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, i), now), std::nullopt);
        release_connection_slot(limits, IpAddress::v4(10, 0, 0, i));
    }
    EXPECT_EQ(limits.peer_count(), 8u);
    ASSERT_EQ(admit_connection(limits, IpAddress::v4(10, 0, 0, 99), now), std::nullopt);
    EXPECT_EQ(limits.peer_count(), 3u);  // the blocked one, the open one and the newcomer
    EXPECT_EQ(admit_connection(limits, kLan, now), ConnectionRefusal::Blocked);
}

// A host whose every place is taken, and what each connection's give-way did.
struct FullHost {
    PeerLimits limits;
    std::vector<std::shared_ptr<ConnectionPlace>> places;
    std::vector<std::string> gave_way;

    // Returns null when refused. The name is the index in places, so "1" in gave_way is the second
    // connection admitted. The callback holds this object, which therefore must not be moved while
    // places are in use.
    std::shared_ptr<ConnectionPlace> admit(const IpAddress& address, MonoTime now = {}) {
        auto place = admit_connection_place(limits, address, now);
        if (!place) return nullptr;
        const std::string name = std::to_string(places.size());
        set_give_way(limits, **place, [this, name] { gave_way.push_back(name); });
        places.push_back(*place);
        return *place;
    }
    // Runs what the head's arrival asks of the connection that made room.
    void head_read(ConnectionPlace& place) {
        // place_head_read only hands back the other connection's callback; running it is up to the
        // caller.
        if (auto make_room = place_head_read(limits, place)) make_room();
    }
};

TEST(PeerLimits, AFullHostTakesANewcomerOnProbationAndItsHeadDisplacesTheOldestHeadlessConnection) {
    FullHost host;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(host.admit(kLoopback)) << i;
    host.head_read(*host.places[0]);  // the oldest has asked: it stays
    // The plain call knows no probation and refuses as soon as the total is reached.
    EXPECT_EQ(admit_connection(host.limits, kLoopback, MonoTime{}), ConnectionRefusal::Full);

    auto silent = host.admit(kLoopback);
    auto asking = host.admit(kLoopback);
    ASSERT_TRUE(silent && asking);
    EXPECT_EQ(host.limits.standing(*silent), PlaceStanding::Probation);
    EXPECT_EQ(host.limits.probation_count(), 2u);
    EXPECT_TRUE(host.gave_way.empty());  // arriving alone closes nobody

    // silent arrived earlier, but it is the head that earns a counted slot, so asking moves ahead
    // of it.
    host.head_read(*asking);
    EXPECT_EQ(host.gave_way, std::vector<std::string>{"1"});  // the oldest without a head
    EXPECT_EQ(host.limits.standing(*host.places[1]), PlaceStanding::Displaced);
    EXPECT_EQ(host.limits.standing(*asking), PlaceStanding::Counted);
    EXPECT_EQ(host.limits.open_total(), 64u);
    EXPECT_EQ(host.limits.probation_count(), 1u);

    // The displaced one has given its counts away already.
    release_connection_place(host.limits, *host.places[1]);
    EXPECT_EQ(host.limits.open_total(), 64u);
    EXPECT_EQ(host.limits.entry(kLoopback)->open, 65u);  // 64 counted and the silent probationer
    EXPECT_EQ(host.limits.standing(*silent), PlaceStanding::Probation);
}

TEST(PeerLimits, AFreedSlotGoesToTheOldestProbationerAndProbationEmptiesAsTheLoadEases) {
    FullHost host;
    // Four LAN addresses with sixteen each.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(host.admit(IpAddress::v4(10, 0, static_cast<std::uint8_t>(i / 16), 1)));
    auto first = host.admit(kLoopback);
    auto second = host.admit(kLoopback);
    // The freed slot is filled again at once, so the total drops below 64 only when nobody is left
    // on probation.
    release_connection_place(host.limits, *host.places[5]);
    EXPECT_EQ(host.limits.standing(*first), PlaceStanding::Counted);
    EXPECT_EQ(host.limits.standing(*second), PlaceStanding::Probation);
    EXPECT_EQ(host.limits.open_total(), 64u);
    // A head of a counted connection changes nothing.
    host.head_read(*first);
    EXPECT_TRUE(host.gave_way.empty());
    release_connection_place(host.limits, *host.places[6]);
    EXPECT_EQ(host.limits.standing(*second), PlaceStanding::Counted);
    EXPECT_EQ(host.limits.probation_count(), 0u);
    release_connection_place(host.limits, *host.places[7]);
    EXPECT_EQ(host.limits.open_total(), 63u);
}

TEST(PeerLimits, AProbationerIsServedOverTheTotalWhenEveryConnectionHasAsked) {
    FullHost host;
    for (int i = 0; i < 64; ++i) host.head_read(*host.admit(kLoopback));
    auto newcomer = host.admit(kLoopback);
    // There is no headless connection to displace, so the head closes nobody and the newcomer
    // keeps its place beyond the total.
    host.head_read(*newcomer);
    EXPECT_TRUE(host.gave_way.empty());
    EXPECT_EQ(host.limits.standing(*newcomer), PlaceStanding::Probation);
    EXPECT_EQ(host.limits.open_total(), 64u);
    // A probationer was never part of the total, so its release lowers only the probation count
    // and the count of its address.
    release_connection_place(host.limits, *newcomer);
    EXPECT_EQ(host.limits.probation_count(), 0u);
    EXPECT_EQ(host.limits.open_total(), 64u);
    EXPECT_EQ(host.limits.entry(kLoopback)->open, 64u);
}

TEST(PeerLimits, ProbationHasItsOwnBoundAndAFullRefusalTakesNoToken) {
    FullHost host;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(host.admit(kLoopback));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(host.admit(kLoopback)) << i;
    const double tokens = host.limits.entry(kLoopback)->tokens;
    EXPECT_EQ(admit_connection_place(host.limits, kLoopback, MonoTime{}).error(), ConnectionRefusal::Full);
    // This address has no connection yet, so only the bound on probation can refuse it.
    EXPECT_EQ(admit_connection_place(host.limits, kLan, MonoTime{}).error(), ConnectionRefusal::Full);
    // The values can be compared exactly because each call uses the same time and nothing is
    // refilled in between.
    EXPECT_EQ(host.limits.entry(kLoopback)->tokens, tokens);
    EXPECT_EQ(host.limits.probation_count(), 16u);
}

TEST(PeerLimits, OnProbationALanAddressKeepsItsSixteenAndTheBucketAndBlockStillHold) {
    FullHost host;
    for (int i = 0; i < 48; ++i) ASSERT_TRUE(host.admit(kLoopback));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(host.admit(kLan)) << i;
    // Probation is still empty here, so it is the address's own cap that refuses.
    EXPECT_EQ(admit_connection_place(host.limits, kLan, MonoTime{}).error(), ConnectionRefusal::PerIp);

    const IpAddress other = IpAddress::v4(10, 0, 0, 7);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(host.admit(other)) << i;  // all on probation
    // This address has reached its own sixteen as well as the bound on probation. The answer is
    // Full, so room on the host is checked before the cap per address.
    EXPECT_EQ(admit_connection_place(host.limits, other, MonoTime{}).error(), ConnectionRefusal::Full);

    // 64 of loopback's 200 tokens are gone; newcomers that end at once take the rest.
    FullHost rate;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(rate.admit(kLoopback));
    for (int i = 0; i < 136; ++i) {
        // Each one is released before the next arrives, so probation never fills and only the
        // bucket runs out: 64 + 136 = 200.
        auto place = admit_connection_place(rate.limits, kLoopback, MonoTime{});
        ASSERT_TRUE(place) << i;
        release_connection_place(rate.limits, **place);
    }
    EXPECT_EQ(admit_connection_place(rate.limits, kLoopback, MonoTime{}).error(), ConnectionRefusal::Rate);

    // This host is full, probation included, yet the answer is Blocked: a block is checked before
    // room.
    for (int i = 0; i < 10; ++i) check_refusal_limit(host.limits, IpAddress::v4(10, 0, 0, 8), MonoTime{});
    EXPECT_EQ(admit_connection_place(host.limits, IpAddress::v4(10, 0, 0, 8), MonoTime{}).error(),
              ConnectionRefusal::Blocked);
}

}  // namespace
}  // namespace telvoro
