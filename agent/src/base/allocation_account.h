#pragma once
// What a job allocates, charged as it allocates. The program's global
// operator new and delete (all their forms, in allocation_account.cpp) charge
// every block made on a thread to the account current there, and credit
// what is freed while the same account is current, so a path that counted
// nothing before it built still ends at its caller's limit. Outside any
// account the hook costs one thread-local load.
//
// An account that only over-counts is safe; this one credits only what was
// charged to it (its figure never goes below zero), so it under-counts at
// most by what the job freed of what it was handed, which was counted
// before it was handed over.

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <stop_token>
#include <vector>

namespace telvoro {

class AllocationAccount {
public:
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

    // An account of at most `limit` bytes whose charges count in each of
    // `within` too (whose limits hold as well) while it lives: a job's,
    // current on one thread at a time, within its caller's and all callers',
    // which many jobs share (and which count in none). `work`: the work this
    // account is charged for; once it was ended, the account is past its
    // limit too, and passing ends it (see end_work_if_passed).
    explicit AllocationAccount(std::size_t limit = kNoLimit, std::vector<std::shared_ptr<AllocationAccount>> within = {},
                               std::stop_source work = std::stop_source(std::nostopstate));
    AllocationAccount(const AllocationAccount&) = delete;
    AllocationAccount& operator=(const AllocationAccount&) = delete;
    // What it still holds leaves `within`.
    ~AllocationAccount();

    void charge(std::size_t bytes) noexcept;
    void credit(std::size_t bytes) noexcept;

    [[nodiscard]] std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
    // It, or an account it counts in, went past its limit, or its work was ended.
    [[nodiscard]] bool passed() const noexcept;
    // Ends the work when the account passed: true then. Not from inside an
    // allocation: the work's stop callbacks run here.
    bool end_work_if_passed() noexcept;

    // Makes `account` (none: no account) current on this thread while it
    // lives; scopes nest.
    class Scope {
    public:
        explicit Scope(AllocationAccount* account) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        AllocationAccount* outer_;
    };

private:
    // What a job's account takes from the ones it counts in at a time: they
    // over-count each job by up to twice this.
    static constexpr std::size_t kChunk = 16 * 1024;
    [[nodiscard]] bool over_limit() const noexcept;

    const std::size_t limit_;
    const std::vector<std::shared_ptr<AllocationAccount>> within_;
    std::stop_source work_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> passed_{false};
    std::size_t reserved_ = 0;  // taken from each of `within_`
};

// The account current on this thread; none outside any Scope.
[[nodiscard]] AllocationAccount* current_allocation_account() noexcept;

// At a job's edge: whether the account current on this thread passed, its
// work then ended (see end_work_if_passed).
bool end_work_past_allocation_limit() noexcept;

// While it lives, an allocation on this thread whose account is past its
// limit throws std::bad_alloc (the nothrow forms give null), instead of only
// being charged: for work whose edge catches and answers that. Never while an
// exception unwinds, nor where the throw would meet a noexcept function or a
// destructor before its handler (see bad_alloc_would_be_caught), nor inside
// an AllocationNeverThrows. Scopes nest.
class AllocationLimitScope {
public:
    AllocationLimitScope() noexcept;
    ~AllocationLimitScope();
    AllocationLimitScope(const AllocationLimitScope&) = delete;
    AllocationLimitScope& operator=(const AllocationLimitScope&) = delete;

private:
    bool outer_;
};

// While it lives, no allocation on this thread throws for its account, which
// is still charged: for an edge or a release that must not fail.
class AllocationNeverThrows {
public:
    AllocationNeverThrows() noexcept;
    ~AllocationNeverThrows();
    AllocationNeverThrows(const AllocationNeverThrows&) = delete;
    AllocationNeverThrows& operator=(const AllocationNeverThrows&) = delete;

private:
    bool outer_;
};

// A count of every allocation of the process, kept only in a program that
// asks for it from its first allocation on (a test program that defines
// `telvoro_tally_allocations` true): then each block carries its size in a
// header, so the figures are the sizes asked for.
struct AllocationTally {
    std::atomic<std::size_t> live{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<std::size_t> count{0};
    // Told of each allocation's size on the thread that makes it, when set;
    // it must not allocate.
    std::atomic<void (*)(std::size_t)> on_allocation{nullptr};
};
[[nodiscard]] AllocationTally& allocation_tally() noexcept;
[[nodiscard]] bool allocations_tallied() noexcept;

}  // namespace telvoro
