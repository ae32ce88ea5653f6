#pragma once
// Counts every allocation of a test program built with counted_allocations.cpp
// (it has the program's operator new tally them: the build gives it to the
// programs of the "*_memory_test.cpp" files), so a test can tell how far the
// live bytes rose while it ran.

#include <atomic>
#include <cstddef>

#include "base/allocation_account.h"

namespace telvoro::testing::counted {

inline std::atomic<std::size_t>& g_live = allocation_tally().live;
inline std::atomic<std::size_t>& g_peak = allocation_tally().peak;
inline std::atomic<std::size_t>& g_count = allocation_tally().count;
// Told of each allocation's size on the thread that makes it, when set; it
// must not allocate.
inline std::atomic<void (*)(std::size_t)>& g_on_allocation = allocation_tally().on_allocation;

// How far the live bytes rose above where they stood when it began.
class PeakRise {
public:
    PeakRise() : start_(g_live.load()) { g_peak.store(start_); }
    [[nodiscard]] std::size_t bytes() const { return g_peak.load() - start_; }

private:
    std::size_t start_;
};

}  // namespace telvoro::testing::counted
