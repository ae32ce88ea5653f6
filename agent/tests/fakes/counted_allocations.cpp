// The global operator new and delete of a memory test program, counted.

#include "fakes/counted_allocations.h"

#include <new>

void* operator new(std::size_t n) { return telvoro::testing::counted::counted(n); }
void* operator new[](std::size_t n) { return telvoro::testing::counted::counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return telvoro::testing::counted::counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { telvoro::testing::counted::released(p); }
void operator delete[](void* p) noexcept { telvoro::testing::counted::released(p); }
void operator delete(void* p, std::size_t) noexcept { telvoro::testing::counted::released(p); }
void operator delete[](void* p, std::size_t) noexcept { telvoro::testing::counted::released(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { telvoro::testing::counted::released(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { telvoro::testing::counted::released(p); }
