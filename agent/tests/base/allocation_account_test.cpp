// The program's operator new charges the account current on its thread: every
// form of it, in this test program too.

#include "base/allocation_account.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace telvoro {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

struct alignas(256) Aligned {
    char bytes[kBlock];
};

struct Form {
    const char* name;
    std::function<void*()> make;
    std::function<void(void*)> free;
};

TEST(AllocationAccount, EveryFormOfNewIsChargedAndEveryDeleteCredited) {
    const std::vector<Form> forms = {
        {"new", [] { return static_cast<void*>(new char[kBlock]); }, [](void* p) { delete[] static_cast<char*>(p); }},
        {"object", [] { return static_cast<void*>(new std::array<char, kBlock>); },
         [](void* p) { delete static_cast<std::array<char, kBlock>*>(p); }},
        {"nothrow", [] { return static_cast<void*>(new (std::nothrow) char[kBlock]); },
         [](void* p) { delete[] static_cast<char*>(p); }},
        {"sized", [] { return ::operator new(kBlock); }, [](void* p) { ::operator delete(p, kBlock); }},
        {"aligned", [] { return static_cast<void*>(new Aligned); }, [](void* p) { delete static_cast<Aligned*>(p); }},
        {"aligned array", [] { return static_cast<void*>(new Aligned[2]); },
         [](void* p) { delete[] static_cast<Aligned*>(p); }},
        {"aligned nothrow", [] { return ::operator new(kBlock, std::align_val_t{4096}, std::nothrow); },
         [](void* p) { ::operator delete(p, std::align_val_t{4096}, std::nothrow); }},
    };
    for (const Form& form : forms) {
        AllocationAccount account;
        const AllocationAccount::Scope scope(&account);
        void* block = form.make();
        ASSERT_NE(block, nullptr) << form.name;
        EXPECT_GE(account.held(), kBlock) << form.name;
        EXPECT_LT(account.held(), 3 * kBlock + 4096) << form.name;
        form.free(block);
        EXPECT_EQ(account.held(), 0u) << form.name;
    }
}

TEST(AllocationAccount, OutsideAnyAccountNothingIsCharged) {
    AllocationAccount account;
    {
        const AllocationAccount::Scope scope(&account);
        const AllocationAccount::Scope none(nullptr);
        EXPECT_EQ(current_allocation_account(), nullptr);
        auto block = std::make_unique<char[]>(kBlock);
    }
    EXPECT_EQ(account.held(), 0u);
    // What a job frees of what it was handed is no credit against what it
    // makes next.
    auto handed = std::make_unique<char[]>(kBlock);
    const AllocationAccount::Scope scope(&account);
    handed.reset();
    EXPECT_EQ(account.held(), 0u);
    auto made = std::make_unique<char[]>(kBlock / 2);
    EXPECT_GE(account.held(), kBlock / 2);
}

TEST(AllocationAccount, PastItsLimitAnAllocationThrowsOnlyWhereThatIsAnswered) {
    AllocationAccount account(4 * kBlock);
    const AllocationAccount::Scope scope(&account);
    std::vector<std::unique_ptr<char[]>> kept;
    for (int i = 0; i < 8; ++i) kept.push_back(std::make_unique<char[]>(kBlock));
    // Outside a limit scope, charged only: the edge ends the work.
    EXPECT_TRUE(account.passed());
    const std::size_t charged = account.held();
    EXPECT_GE(charged, 8 * kBlock);
    {
        const AllocationLimitScope limited;
        EXPECT_THROW(kept.push_back(std::make_unique<char[]>(kBlock)), std::bad_alloc);
        EXPECT_EQ(new (std::nothrow) char[kBlock], nullptr);
        // The refused blocks are not held.
        EXPECT_EQ(account.held(), charged);
        {
            const AllocationNeverThrows quiet;
            EXPECT_NO_THROW(kept.push_back(std::make_unique<char[]>(kBlock)));
        }
        // A release that allocates while an exception unwinds does not end the process.
        struct AllocatesWhenGone {
            ~AllocatesWhenGone() { std::string("released " + std::string(kBlock, 'x')).swap(left); }
            std::string left;
        };
        EXPECT_THROW(
            {
                AllocatesWhenGone gone;
                throw std::bad_alloc();
            },
            std::bad_alloc);
        // Nor one that allocates in a destructor or a noexcept function,
        // where a throw would end it too.
        EXPECT_NO_THROW({ AllocatesWhenGone gone; });
        const auto must_not_throw = []() noexcept { return std::string(kBlock, 'n').size(); };
        EXPECT_EQ(must_not_throw(), kBlock);
        // A handler of std::exception, through frames that only clean up.
        const auto nested = [] {
            const std::string held(16, 'h');
            return std::vector<char>(kBlock).size() + held.size();
        };
        bool caught = false;
        try {
            (void)nested();
        } catch (const std::exception&) {
            caught = true;
        }
        EXPECT_TRUE(caught);
    }
    kept.clear();
    EXPECT_LE(account.held(), 1024u);
    EXPECT_TRUE(account.passed());  // a job that passed stays ended
}

TEST(AllocationAccount, AJobsChargesCountInItsCallersWhileTheJobLives) {
    auto caller = std::make_shared<AllocationAccount>(3 * kBlock);
    std::stop_source work;
    auto first = std::make_unique<AllocationAccount>(AllocationAccount::kNoLimit, std::vector{caller}, work);
    auto second = std::make_unique<AllocationAccount>(AllocationAccount::kNoLimit, std::vector{caller});
    std::unique_ptr<char[]> kept;
    {
        const AllocationAccount::Scope scope(first.get());
        kept = std::make_unique<char[]>(2 * kBlock);
    }
    EXPECT_FALSE(first->passed());
    {
        const AllocationAccount::Scope scope(second.get());
        auto more = std::make_unique<char[]>(2 * kBlock);
    }
    // Together past the caller's limit: the job that passed it is ended.
    EXPECT_TRUE(second->passed());
    EXPECT_FALSE(first->passed());
    EXPECT_GE(caller->held(), 2 * kBlock);
    // A job's end takes what it held off its caller, wherever it was freed.
    // (A job takes from its caller a little ahead.)
    first.reset();
    EXPECT_LT(caller->held(), kBlock / 2);
    second.reset();
    EXPECT_EQ(caller->held(), 0u);
    kept.reset();
    // Each caller within its limit, together past theirs.
    auto others = std::make_shared<AllocationAccount>(3 * kBlock);
    auto other_caller = std::make_shared<AllocationAccount>(3 * kBlock);
    AllocationAccount ann(AllocationAccount::kNoLimit, {caller, others});
    AllocationAccount bob(AllocationAccount::kNoLimit, {other_caller, others});
    std::unique_ptr<char[]> anns;
    {
        const AllocationAccount::Scope scope(&ann);
        anns = std::make_unique<char[]>(2 * kBlock);
    }
    {
        const AllocationAccount::Scope scope(&bob);
        auto bobs = std::make_unique<char[]>(2 * kBlock);
    }
    EXPECT_FALSE(ann.passed());
    EXPECT_TRUE(bob.passed());
    EXPECT_LT(other_caller->held(), 3 * kBlock);
    {
        const AllocationAccount::Scope scope(&ann);
        anns.reset();
    }
    // Work ended from outside (the backstop) passes the account too.
    AllocationAccount third(AllocationAccount::kNoLimit, {caller}, work);
    EXPECT_FALSE(third.passed());
    work.request_stop();
    EXPECT_TRUE(third.passed());
}

TEST(AllocationAccount, TheEdgeEndsTheWorkOfAnAccountThatPassed) {
    std::stop_source work;
    AllocationAccount account(kBlock, {}, work);
    const AllocationAccount::Scope scope(&account);
    EXPECT_FALSE(end_work_past_allocation_limit());
    { auto block = std::make_unique<char[]>(2 * kBlock); }
    EXPECT_FALSE(work.stop_requested());
    EXPECT_TRUE(end_work_past_allocation_limit());
    EXPECT_TRUE(work.stop_requested());
}

}  // namespace
}  // namespace telvoro
