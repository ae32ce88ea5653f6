/*
 * Exercises replacing an executable with the binary staged beside it, using small text files as
 * the binaries. The staged file takes the executable's name and the old executable moves to the
 * .prev name. The tests cover one try, repeated tries up to a deadline, and recovery when an
 * earlier try stopped halfway.
 */
#include "update/update_swap.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "update/update_state.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put;
using testing::slurp;
using testing::TempDir;

TEST(UpdateSwap, SwapsTheStagedBinaryInKeepingTheOldOne) {
    TempDir dir("update-swap");
    const fs::path exe = dir / "agent";
    put(exe, "old");
    put(prev_path(exe), "older");
    put(new_path(exe), "new");
    // A limit of 0ms still allows one try. The .prev file already there must give way, so it ends
    // as "old" and not "older".
    ASSERT_TRUE(swap_with_retries(exe, 0ms, 1ms));
    EXPECT_EQ(slurp(exe), "new");
    EXPECT_EQ(slurp(prev_path(exe)), "old");
    EXPECT_FALSE(fs::exists(new_path(exe)));
}

TEST(UpdateSwap, WithoutAStagedBinaryTheExecutableStaysAndItFailsAtTheDeadline) {
    TempDir dir("update-swap");
    const fs::path exe = dir / "agent";
    put(exe, "old");
    const auto started = std::chrono::steady_clock::now();
    const auto swapped = swap_with_retries(exe, 100ms, 20ms);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, "swap: entity not found");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(slurp(exe), "old");
}

TEST(UpdateSwap, NeverLosesTheLastCopy) {
    // An earlier try moved the binary to .prev and could not put it back.
    TempDir dir("update-swap");
    const fs::path exe = dir / "agent";
    put(prev_path(exe), "old");
    // Nothing is staged, so the try fails, yet it still moves .prev back to the executable's name.
    EXPECT_FALSE(swap_once(exe));
    EXPECT_EQ(slurp(exe), "old");  // restored before anything else
    EXPECT_FALSE(swap_once(exe));
    EXPECT_EQ(slurp(exe), "old");  // and a second try does not remove it

    put(new_path(exe), "new");
    // Recreates the halfway state with a staged binary present: the old one is put back first and
    // then swapped out, so .prev ends as "old".
    fs::rename(exe, prev_path(exe));
    ASSERT_TRUE(swap_once(exe));
    EXPECT_EQ(slurp(exe), "new");
    EXPECT_EQ(slurp(prev_path(exe)), "old");
}

}  // namespace
}  // namespace telvoro
