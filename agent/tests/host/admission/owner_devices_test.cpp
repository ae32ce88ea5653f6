/*
 * Checks a bounded memory of addresses that forgets each one a fixed time after it was last noted.
 * Every call is handed its time as an offset from one fixed instant, so the results do not depend
 * on the real clock.
 */
#include "host/admission/owner_devices.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

using namespace std::chrono_literals;

const MonoTime kStart{std::chrono::hours(1000)};

TEST(OwnerDevices, AnAddressIsKnownUntilItIsForgotten) {
    OwnerDevices devices({.max_addresses = 4, .forget_after = 24h});
    const auto phone = IpAddress::v4(192, 168, 1, 20);
    EXPECT_FALSE(devices.known(phone, kStart));
    devices.note(phone, kStart);
    EXPECT_TRUE(devices.known(phone, kStart + 23h));
    // The limit is exclusive: at exactly 24 h the address is already forgotten.
    EXPECT_FALSE(devices.known(phone, kStart + 24h));
    // Seen again: remembered from then on.
    devices.note(phone, kStart + 20h);
    // 43 h is 23 h after the second note but 43 h after the first, so this holds only if noting
    // again renews the time.
    EXPECT_TRUE(devices.known(phone, kStart + 43h));
    EXPECT_FALSE(devices.known(IpAddress::v4(192, 168, 1, 21), kStart));
}

TEST(OwnerDevices, AFullMemoryLetsGoOfTheAddressSeenLongestAgo) {
    OwnerDevices devices({.max_addresses = 3, .forget_after = 24h});
    for (std::uint8_t i = 1; i <= 3; ++i) devices.note(IpAddress::v4(10, 0, 0, i), kStart + std::chrono::minutes(i));
    devices.note(IpAddress::v4(10, 0, 0, 1), kStart + 10min);  // the first is seen again
    devices.note(IpAddress::v4(10, 0, 0, 9), kStart + 11min);
    EXPECT_EQ(devices.size(), 3U);
    EXPECT_TRUE(devices.known(IpAddress::v4(10, 0, 0, 1), kStart + 12min));
    EXPECT_FALSE(devices.known(IpAddress::v4(10, 0, 0, 2), kStart + 12min));
    EXPECT_TRUE(devices.known(IpAddress::v4(10, 0, 0, 3), kStart + 12min));
    EXPECT_TRUE(devices.known(IpAddress::v4(10, 0, 0, 9), kStart + 12min));
}

TEST(OwnerDevices, ForgottenAddressesMakeRoomBeforeAnyRememberedOneGoes) {
    OwnerDevices devices({.max_addresses = 2, .forget_after = 1h});
    devices.note(IpAddress::v4(10, 0, 0, 1), kStart);
    devices.note(IpAddress::v4(10, 0, 0, 2), kStart + 50min);
    // By now the first address is 70 minutes old, past the hour, while the second is only 20, so
    // the full memory has room without losing the second.
    devices.note(IpAddress::v4(10, 0, 0, 3), kStart + 70min);
    EXPECT_TRUE(devices.known(IpAddress::v4(10, 0, 0, 2), kStart + 70min));
    EXPECT_TRUE(devices.known(IpAddress::v4(10, 0, 0, 3), kStart + 70min));
}

}  // namespace
}  // namespace telvoro
