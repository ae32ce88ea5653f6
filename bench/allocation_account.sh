#!/usr/bin/env bash
# What charging a job's allocations to its caller costs (bench/allocation_account.cpp):
# allocations per second of small blocks outside any account and in a caller's
# job, on 1 to 4 threads, beside the C library's malloc and the C++ library's
# own operator new (the jobs of one caller on as many pool threads
# share its account). Google Benchmark (Debian's libbenchmark-dev) against
# the library of the build.
#
#   bench/allocation_account.sh [build folder]
#
#   REPS=5   repetitions; the table shows their median
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
reps=${REPS:-5}
case "$reps" in '' | *[!0-9]* | 0) echo "REPS is a whole number above 0, not '$reps'" >&2; exit 2 ;; esac
[ -f "$build/libtelvoro_core.a" ] || { echo "no library in $build (build it first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-allocation-account-XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++23 -I"$root/agent/src" -o "$work/allocation_account" "$root/bench/allocation_account.cpp" \
  "$build/libtelvoro_core.a" -lbenchmark -lssl -lcrypto -lfmt -lutil -ldl -lpthread
g++ -O2 -std=c++23 -DTELVORO_BENCH_STANDARD_NEW -o "$work/standard_new" "$root/bench/allocation_account.cpp" \
  -lbenchmark -lpthread
for program in standard_new allocation_account; do
  [ "$program" = standard_new ] && echo "the C++ library's operator new:" || echo "the program's operator new:"
  "$work/$program" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_filter='.*' 2>/dev/null | grep -E '_median'
done
