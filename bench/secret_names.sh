#!/usr/bin/env bash
# What judging a file by its device and inode costs the file routes
# (bench/secret_names.cpp): the judgement alone and a whole "hash" of a small
# file, for a file with one name and for one with two names that is no
# secret, against a user install's secret places. Google Benchmark (Debian's
# libbenchmark-dev) against the library of the build.
#
#   bench/secret_names.sh [build folder]
#
#   REPS=5   repetitions; the table shows their median
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
reps=${REPS:-5}
case "$reps" in '' | *[!0-9]* | 0) echo "REPS is a whole number above 0, not '$reps'" >&2; exit 2 ;; esac
[ -f "$build/libtelvoro_core.a" ] || { echo "no library in $build (build it first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-secret-names-XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++23 -I"$root/agent/src" -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_SEPARATE_COMPILATION \
  -DBOOST_BEAST_SEPARATE_COMPILATION -o "$work/secret_names" "$root/bench/secret_names.cpp" \
  "$build/libtelvoro_core.a" -lbenchmark -lssl -lcrypto -lfmt -lutil -ldl -lpthread
"$work/secret_names" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_filter='.*' 2>/dev/null | grep -E '^(Benchmark|-|.*_median)'
