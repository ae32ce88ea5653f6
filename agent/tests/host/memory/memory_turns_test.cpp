#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/memory/memory_turns.h"

namespace telvoro {
namespace {

const WorkLane kAnnAsks = WorkLane::caller("ann");
const WorkLane kBobAsks = WorkLane::caller("bob");

// Requests that note when their turn comes and keep what they were given.
struct Asks {
    std::shared_ptr<MemoryTurns> turns = std::make_shared<MemoryTurns>(100);
    std::vector<std::string> granted;
    std::vector<std::shared_ptr<MemoryHold>> holds;

    void ask(const WorkLane& lane, std::size_t bytes, std::string name) {
        turns->take(lane, bytes, [this, name](std::shared_ptr<MemoryHold> hold) {
            granted.push_back(name);
            holds.push_back(std::move(hold));
        });
    }
    // Gives back the hold of the request granted `index`-th.
    void give_back(std::size_t index) { holds.at(index).reset(); }
};

TEST(MemoryTurns, OthersWaitForTheBudgetWhileTheOwnerNeverDoes) {
    Asks a;
    a.ask(kAnnAsks, 60, "ann1");
    a.ask(kBobAsks, 60, "bob1");  // would pass the budget: waits
    a.ask(WorkLane::owner(), 1000, "owner");
    a.ask(WorkLane::agent(), 1000, "agent");
    EXPECT_EQ(a.granted, (std::vector<std::string>{"ann1", "owner", "agent"}));
    EXPECT_EQ(a.turns->held(), 60u);
    EXPECT_EQ(a.turns->waiting(), 1u);
    a.give_back(0);
    EXPECT_EQ(a.granted.back(), "bob1");
    EXPECT_EQ(a.turns->held(), 60u);
    a.holds.clear();
    EXPECT_EQ(a.turns->held(), 0u);
}

TEST(MemoryTurns, CallersTakeTurnsAndASmallRequestDoesNotPassALargeOne) {
    Asks a;
    a.ask(kAnnAsks, 100, "ann1");  // the whole budget
    for (const char* name : {"ann2", "ann3", "ann4"}) a.ask(kAnnAsks, 30, name);
    a.ask(kBobAsks, 80, "bob1");
    a.ask(kBobAsks, 10, "bob2");
    EXPECT_EQ(a.granted, (std::vector<std::string>{"ann1"}));
    a.give_back(0);
    // ann2 (30), then bob1's 80 does not fit: ann3 and bob2 wait behind it.
    EXPECT_EQ(a.granted, (std::vector<std::string>{"ann1", "ann2"}));
    a.give_back(1);
    EXPECT_EQ(a.granted, (std::vector<std::string>{"ann1", "ann2", "bob1"}));
    a.give_back(2);
    EXPECT_EQ(a.granted, (std::vector<std::string>{"ann1", "ann2", "bob1", "ann3", "bob2", "ann4"}));
    EXPECT_EQ(a.turns->waiting(), 0u);
}

TEST(MemoryTurns, ARequestLargerThanTheBudgetTakesTheWholeBudget) {
    Asks a;
    a.ask(kAnnAsks, 5000, "ann1");
    a.ask(kBobAsks, 1, "bob1");
    EXPECT_EQ(a.granted, (std::vector<std::string>{"ann1"}));
    EXPECT_EQ(a.turns->held(), 100u);
    a.give_back(0);
    EXPECT_EQ(a.granted.back(), "bob1");
}

TEST(MemoryTurns, WaitingRequestsAreDroppedWhenTheHostStops) {
    Asks a;
    a.ask(kAnnAsks, 100, "ann1");
    auto kept = std::make_shared<int>(0);
    a.turns->take(kBobAsks, 10, [kept](std::shared_ptr<MemoryHold>) { *kept = 1; });
    const std::weak_ptr<int> watch = kept;
    kept.reset();
    a.turns->drop_waiting();
    EXPECT_TRUE(watch.expired());  // what the waiting request held is gone
    a.holds.clear();
    EXPECT_EQ(a.turns->held(), 0u);
    EXPECT_EQ(a.turns->waiting(), 0u);
}

// The largest holds are ended first, until they cover what is asked (one at
// least); a hold granted after waiting carries its caller's cancel too, and
// the owner's work is never ended.
TEST(MemoryTurns, TheLargestHoldsAreEndedUntilTheyCoverWhatIsAsked) {
    Asks a;
    const WorkLane ann = WorkLane::caller("ann");
    const WorkLane bob = WorkLane::caller("bob");
    const WorkLane carl = WorkLane::caller("carl");
    a.ask(bob, 30, "bob");
    a.ask(carl, 10, "carl");
    a.ask(WorkLane::owner(), 1000, "owner");
    a.ask(ann, 70, "ann");  // waits for its turn
    a.give_back(0);         // bob's goes
    ASSERT_EQ(a.granted, (std::vector<std::string>{"bob", "carl", "owner", "ann"}));
    a.ask(bob, 20, "bob2");

    EXPECT_EQ(a.turns->end_largest(5), 70u);
    EXPECT_TRUE(ann.work_ended());
    EXPECT_TRUE(a.holds[3]->ended());
    EXPECT_FALSE(bob.work_ended());

    // Already ended holds are passed over; 20 alone does not cover 25.
    EXPECT_EQ(a.turns->end_largest(25), 30u);
    EXPECT_TRUE(bob.work_ended());
    EXPECT_TRUE(carl.work_ended());
    EXPECT_EQ(a.turns->end_largest(1), 0u) << "nothing left to end";
    EXPECT_FALSE(a.holds[2]->ended()) << "the owner's";
}

}  // namespace
}  // namespace telvoro
