// Members' share of a holder's places: never more than the share, and a
// place let go is free again.

#include "sessions/holder_places.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace telvoro {
namespace {

TEST(MemberPlaces, PlacesAreTakenUpToTheShareAndComeBackWhenLetGo) {
    auto places = std::make_shared<MemberPlaces>();
    std::vector<MemberPlace> taken;
    for (std::size_t n = 0; n < kMemberHolderPlaces; ++n) {
        taken.push_back(MemberPlace::take(places));
        ASSERT_TRUE(taken.back()) << n;
    }
    EXPECT_FALSE(MemberPlace::take(places));
    EXPECT_EQ(places->taken(), kMemberHolderPlaces);

    // Let go, dropped, or replaced by another: each gives its place back once.
    taken.front().let_go();
    taken.front().let_go();
    EXPECT_EQ(places->taken(), kMemberHolderPlaces - 1);
    taken.pop_back();
    EXPECT_EQ(places->taken(), kMemberHolderPlaces - 2);
    taken[1] = MemberPlace::take(places);
    EXPECT_TRUE(taken[1]);
    EXPECT_EQ(places->taken(), kMemberHolderPlaces - 2);
    MemberPlace moved = std::move(taken[1]);
    EXPECT_FALSE(taken[1]);
    taken.clear();
    EXPECT_EQ(places->taken(), 1u);
    moved.let_go();
    EXPECT_EQ(places->taken(), 0u);
}

TEST(MemberPlaces, TakersAtOnceNeverHoldMoreThanTheShare) {
    auto places = std::make_shared<MemberPlaces>();
    constexpr int kTakers = 8;
    constexpr int kTries = 2000;
    std::atomic<std::size_t> most{0};
    {
        std::vector<std::jthread> takers;
        for (int n = 0; n < kTakers; ++n) {
            takers.emplace_back([&] {
                for (int i = 0; i < kTries; ++i) {
                    MemberPlace first = MemberPlace::take(places);
                    MemberPlace second = MemberPlace::take(places);
                    std::size_t seen = places->taken();
                    std::size_t known = most.load();
                    while (seen > known && !most.compare_exchange_weak(known, seen)) {
                    }
                }
            });
        }
    }
    EXPECT_LE(most.load(), kMemberHolderPlaces);
    EXPECT_EQ(places->taken(), 0u);
}

}  // namespace
}  // namespace telvoro
