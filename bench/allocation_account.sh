#!/usr/bin/env bash
# What charging a job's allocations to its caller costs (bench/allocation_account.cpp):
# allocations per second of small blocks outside any account and in a caller's
# job, on 1 to 4 threads (the jobs of one caller on as many pool threads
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
"$work/allocation_account" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_filter='.*' 2>/dev/null | grep -E '^(Benchmark|-|.*_median)'
