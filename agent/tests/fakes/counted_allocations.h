#pragma once
// Counts every allocation of a test program built with counted_allocations.cpp
// (it replaces the global operator new and delete: the build gives it to the
// programs of the "*_memory_test.cpp" files), so a test can tell how far the
// live bytes rose while it ran.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace telvoro::testing::counted {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};
inline std::atomic<std::size_t> g_count{0};
inline constexpr std::size_t kHeader = alignof(std::max_align_t);
// Told of each allocation's size on the thread that makes it, when set; it
// must not allocate.
inline std::atomic<void (*)(std::size_t)> g_on_allocation{nullptr};

inline void* counted(std::size_t n) {
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = n;
    g_count.fetch_add(1);
    if (auto* told = g_on_allocation.load()) told(n);
    const std::size_t now = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + kHeader;
}

inline void released(void* p) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - kHeader;
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}

// How far the live bytes rose above where they stood when it began.
class PeakRise {
public:
    PeakRise() : start_(g_live.load()) { g_peak.store(start_); }
    [[nodiscard]] std::size_t bytes() const { return g_peak.load() - start_; }

private:
    std::size_t start_;
};

}  // namespace telvoro::testing::counted
