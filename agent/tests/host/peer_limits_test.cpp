#include "host/peer_limits.h"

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

}  // namespace
}  // namespace telvoro
