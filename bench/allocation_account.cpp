// What the program's operator new costs an allocation: outside any account
// (every allocation of the owner's work and of the agent's own), and inside a
// caller's job, whose account counts in its caller's. Small blocks, made and
// freed at once, as a tree or a list is built. Built and run by
// bench/allocation_account.sh, once more without the library
// (TELVORO_BENCH_STANDARD_NEW): the C++ library's own operator new, for
// reference.

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#ifndef TELVORO_BENCH_STANDARD_NEW
#include "base/allocation_account.h"

using namespace telvoro;
#endif

namespace {

void made_and_freed(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        char* block = new char[bytes];
        benchmark::DoNotOptimize(block);
        delete[] block;
    }
    state.SetItemsProcessed(state.iterations());
}

// The C library's allocator alone, for reference.
void MallocAlone(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* block = std::malloc(bytes);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

void OutsideAnyAccount(benchmark::State& state) {
    made_and_freed(state);
}

#ifndef TELVORO_BENCH_STANDARD_NEW
// Each thread a job of the same caller, within the callers' together.
void InACallersJob(benchmark::State& state) {
    static const auto caller = std::make_shared<AllocationAccount>(std::size_t{96} << 20);
    static const auto others = std::make_shared<AllocationAccount>(std::size_t{96} << 20);
    AllocationAccount job(AllocationAccount::kNoLimit, {caller, others});
    const AllocationAccount::Scope scope(&job);
    const AllocationLimitScope limited;
    made_and_freed(state);
}
#endif

}  // namespace

BENCHMARK(MallocAlone)->Arg(32)->Arg(1024)->ThreadRange(1, 4);
BENCHMARK(OutsideAnyAccount)->Arg(32)->Arg(1024)->ThreadRange(1, 4);
#ifndef TELVORO_BENCH_STANDARD_NEW
BENCHMARK(InACallersJob)->Arg(32)->Arg(1024)->ThreadRange(1, 4);
#endif
BENCHMARK_MAIN();
