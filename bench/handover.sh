#!/usr/bin/env bash
# What handing an older root agent's files to a home's owner costs at start
# (bench/handover.cpp): one folder of ENTRIES root-made files walked and
# handed over, its time and the peak memory before and after; then the same
# walk with nothing left to hand over; then an older agent's owner-only
# sessions folder of ENTRIES records only root may read, at the start and the
# next. Runs as root, against the library of the build.
#
#   bench/handover.sh [build folder]
#
#   ENTRIES=100000   files in the folder
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
entries=${ENTRIES:-100000}
case "$entries" in '' | *[!0-9]* | 0) echo "ENTRIES is a whole number above 0, not '$entries'" >&2; exit 2 ;; esac
[ -f "$build/libtelvoro_core.a" ] || { echo "no library in $build (build it first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-handover-XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++23 -I"$root/agent/src" -o "$work/handover" "$root/bench/handover.cpp" \
  "$build/libtelvoro_core.a" -lssl -lcrypto -lfmt -lutil -ldl -lpthread
"$work/handover" "$entries" "$work/tree"
