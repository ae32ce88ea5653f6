// The program's global operator new and delete, every form, and the accounts
// they charge. A replacement in an object of the static library is linked
// wherever anything refers to operator new before the C++ library is
// searched, which every program of ours does; base tests check that theirs is
// this one.

#include "base/allocation_account.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>

#include "base/allocation_catch.h"

// Defined true by a program whose every allocation is to be tallied; a weak
// reference, so without it the address is null. Fixed before the first
// allocation, so a block is freed as it was made.
extern "C" const bool telvoro_tally_allocations __attribute__((weak));

namespace telvoro {

// Named, not anonymous: this file may share a unity build with others.
namespace allocation_hook {

// Read on every allocation: one load, no lazy initialisation.
constinit thread_local AllocationAccount* t_account [[gnu::tls_model("initial-exec")]] = nullptr;
constinit thread_local bool t_limit_throws [[gnu::tls_model("initial-exec")]] = false;
constinit thread_local bool t_never_throws [[gnu::tls_model("initial-exec")]] = false;

constinit AllocationTally g_tally;

constexpr std::size_t kHeader = alignof(std::max_align_t);

bool tallied() noexcept {
    return &telvoro_tally_allocations != nullptr && telvoro_tally_allocations;
}

void note_tallied(std::size_t n) noexcept {
    g_tally.count.fetch_add(1, std::memory_order_relaxed);
    if (auto* told = g_tally.on_allocation.load(std::memory_order_relaxed)) told(n);
    const std::size_t now = g_tally.live.fetch_add(n) + n;
    std::size_t peak = g_tally.peak.load();
    while (now > peak && !g_tally.peak.compare_exchange_weak(peak, now)) {
    }
}

// A block of at least `n` bytes, or null; its size as charged is block_size.
void* raw_allocate(std::size_t n, std::size_t align) noexcept {
    if (align > alignof(std::max_align_t)) {
        void* block = nullptr;
        return ::posix_memalign(&block, align, n == 0 ? 1 : n) == 0 ? block : nullptr;
    }
    if (!tallied()) return std::malloc(n == 0 ? 1 : n);
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) return nullptr;
    *static_cast<std::size_t*>(block) = n;
    note_tallied(n);
    return static_cast<char*>(block) + kHeader;
}

// Over-aligned blocks are never tallied (they carry no header).
std::size_t block_size(void* p, std::size_t align) noexcept {
    if (align <= alignof(std::max_align_t) && tallied()) {
        return *reinterpret_cast<const std::size_t*>(static_cast<char*>(p) - kHeader);
    }
    return ::malloc_usable_size(p);
}

void raw_free(void* p, std::size_t align) noexcept {
    if (align <= alignof(std::max_align_t) && tallied()) {
        char* block = static_cast<char*>(p) - kHeader;
        g_tally.live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
        return std::free(block);
    }
    std::free(p);
}

// Charges the account current, if any: false when the block is refused (its
// account is past its limit where that throws, and the throw would be
// caught), which gives it back. Not noexcept, as allocate is not: neither
// frame may end the walk for a handler.
bool charged(void* p, std::size_t align) {
    AllocationAccount* account = t_account;
    if (account == nullptr) [[likely]] return true;
    const std::size_t size = block_size(p, align);
    account->charge(size);
    if (!t_limit_throws || t_never_throws || !account->passed()) return true;
    // A throw while another unwinds, or one that meets a noexcept function
    // or a destructor before a handler, would end the process.
    if (std::uncaught_exceptions() > 0 || !bad_alloc_would_be_caught()) return true;
    account->credit(size);
    raw_free(p, align);
    return false;
}

void* allocate(std::size_t n, std::size_t align) {
    while (true) {
        if (void* p = raw_allocate(n, align)) {
            if (!charged(p, align)) throw std::bad_alloc();
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate_nothrow(std::size_t n, std::size_t align) noexcept {
    try {
        return allocate(n, align);
    } catch (...) {
        return nullptr;
    }
}

void release(void* p, std::size_t align) noexcept {
    if (p == nullptr) return;
    if (AllocationAccount* account = t_account) [[unlikely]] account->credit(block_size(p, align));
    raw_free(p, align);
}

}  // namespace allocation_hook

AllocationAccount::AllocationAccount(std::size_t limit, std::vector<std::shared_ptr<AllocationAccount>> within,
                                     std::stop_source work)
    : limit_(limit), within_(std::move(within)), work_(std::move(work)) {}

AllocationAccount::~AllocationAccount() {
    for (const auto& outer : within_) outer->credit(reserved_);
}

bool AllocationAccount::over_limit() const noexcept {
    if (held() > limit_) return true;
    for (const auto& outer : within_) {
        if (outer->over_limit()) return true;
    }
    return false;
}

void AllocationAccount::charge(std::size_t bytes) noexcept {
    if (within_.empty()) {
        if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit_) {
            passed_.store(true, std::memory_order_relaxed);
        }
        return;
    }
    // A job's, current on one thread at a time: what it holds is taken from
    // the accounts it counts in a chunk ahead, so the jobs of callers on
    // several threads seldom write the same figure.
    const std::size_t now = held() + bytes;
    held_.store(now, std::memory_order_relaxed);
    if (now > reserved_) {
        const std::size_t more = now - reserved_ + kChunk;
        for (const auto& outer : within_) outer->charge(more);
        reserved_ += more;
    }
    if (over_limit()) passed_.store(true, std::memory_order_relaxed);
}

void AllocationAccount::credit(std::size_t bytes) noexcept {
    if (within_.empty()) {
        std::size_t held = held_.load(std::memory_order_relaxed);
        while (!held_.compare_exchange_weak(held, held - std::min(bytes, held), std::memory_order_relaxed)) {
        }
        return;
    }
    const std::size_t now = held() - std::min(bytes, held());
    held_.store(now, std::memory_order_relaxed);
    if (reserved_ > now + 2 * kChunk) {
        const std::size_t back = reserved_ - now - kChunk;
        for (const auto& outer : within_) outer->credit(back);
        reserved_ -= back;
    }
}

bool AllocationAccount::passed() const noexcept {
    return passed_.load(std::memory_order_relaxed) || work_.stop_requested();
}

bool AllocationAccount::end_work_if_passed() noexcept {
    if (!passed()) return false;
    const AllocationNeverThrows quiet;  // the stop's callbacks may allocate
    work_.request_stop();
    return true;
}

AllocationAccount::Scope::Scope(AllocationAccount* account) noexcept : outer_(allocation_hook::t_account) {
    allocation_hook::t_account = account;
}

AllocationAccount::Scope::~Scope() {
    allocation_hook::t_account = outer_;
}

AllocationAccount* current_allocation_account() noexcept {
    return allocation_hook::t_account;
}

bool end_work_past_allocation_limit() noexcept {
    AllocationAccount* account = allocation_hook::t_account;
    return account != nullptr && account->end_work_if_passed();
}

AllocationLimitScope::AllocationLimitScope() noexcept : outer_(allocation_hook::t_limit_throws) {
    allocation_hook::t_limit_throws = true;
}

AllocationLimitScope::~AllocationLimitScope() {
    allocation_hook::t_limit_throws = outer_;
}

AllocationNeverThrows::AllocationNeverThrows() noexcept : outer_(allocation_hook::t_never_throws) {
    allocation_hook::t_never_throws = true;
}

AllocationNeverThrows::~AllocationNeverThrows() {
    allocation_hook::t_never_throws = outer_;
}

AllocationTally& allocation_tally() noexcept {
    return allocation_hook::g_tally;
}

bool allocations_tallied() noexcept {
    return allocation_hook::tallied();
}

namespace allocation_hook {

constexpr std::size_t kPlainAlign = alignof(std::max_align_t);

inline std::size_t align_of(std::align_val_t align) {
    return static_cast<std::size_t>(align);
}

}  // namespace allocation_hook
}  // namespace telvoro

namespace telvoro_hook = telvoro::allocation_hook;

void* operator new(std::size_t n) { return telvoro_hook::allocate(n, telvoro_hook::kPlainAlign); }
void* operator new[](std::size_t n) { return telvoro_hook::allocate(n, telvoro_hook::kPlainAlign); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return telvoro_hook::allocate_nothrow(n, telvoro_hook::kPlainAlign); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return telvoro_hook::allocate_nothrow(n, telvoro_hook::kPlainAlign); }
void* operator new(std::size_t n, std::align_val_t a) { return telvoro_hook::allocate(n, telvoro_hook::align_of(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return telvoro_hook::allocate(n, telvoro_hook::align_of(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return telvoro_hook::allocate_nothrow(n, telvoro_hook::align_of(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return telvoro_hook::allocate_nothrow(n, telvoro_hook::align_of(a));
}

void operator delete(void* p) noexcept { telvoro_hook::release(p, telvoro_hook::kPlainAlign); }
void operator delete[](void* p) noexcept { telvoro_hook::release(p, telvoro_hook::kPlainAlign); }
void operator delete(void* p, std::size_t) noexcept { telvoro_hook::release(p, telvoro_hook::kPlainAlign); }
void operator delete[](void* p, std::size_t) noexcept { telvoro_hook::release(p, telvoro_hook::kPlainAlign); }
void operator delete(void* p, const std::nothrow_t&) noexcept { telvoro_hook::release(p, telvoro_hook::kPlainAlign); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { telvoro_hook::release(p, telvoro_hook::kPlainAlign); }
void operator delete(void* p, std::align_val_t a) noexcept { telvoro_hook::release(p, telvoro_hook::align_of(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { telvoro_hook::release(p, telvoro_hook::align_of(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { telvoro_hook::release(p, telvoro_hook::align_of(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { telvoro_hook::release(p, telvoro_hook::align_of(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { telvoro_hook::release(p, telvoro_hook::align_of(a)); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
    telvoro_hook::release(p, telvoro_hook::align_of(a));
}
