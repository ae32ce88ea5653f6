#!/usr/bin/env bash
# Where the build stands: times a clean build of this tree and the rebuild
# after one source file changes, on a given number of cores (2 unless told
# otherwise, pinned with taskset), so changes to the build can be compared.
#
#   bench/build_time.sh [cores] [--cached]
#
# The clean build runs with ccache switched off, so it shows what a machine
# with an empty cache pays. With --cached it also fills a private cache with
# one more build, cleans that build folder and times building it again: what
# a rebuild on the same machine pays. The one-file rebuild touches TELVORO_BENCH_FILE
# (agent/src/host/routes/router_files.cpp unless set). TELVORO_BENCH_FIRST_CORE moves
# the pinned cores up (0 unless set), so two trees can be timed side by side
# under the same load. Everything it makes is
# removed at the end; the project's own build/ is left alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=2
cached=0
for arg in "$@"; do
  case "$arg" in
    --cached) cached=1 ;;
    '' | *[!0-9]*) echo "usage: bench/build_time.sh [cores] [--cached]" >&2; exit 2 ;;
    *) cores=$arg ;;
  esac
done
first=${TELVORO_BENCH_FIRST_CORE:-0}
case "$first" in
  '' | *[!0-9]*) echo "TELVORO_BENCH_FIRST_CORE must be a core number, not '$first'" >&2; exit 2 ;;
esac
available=$(nproc --all)
if [ "$cores" -lt 1 ] || [ $((first + cores)) -gt "$available" ]; then
  echo "cores $first to $((first + cores - 1)) are not all on this machine ($available cores)" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing: apt-get install time" >&2
  exit 2
fi
touched=${TELVORO_BENCH_FILE:-agent/src/host/routes/router_files.cpp}
if [ ! -f "$root/$touched" ]; then
  echo "no file $root/$touched to touch for the one-file rebuild" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-build-time-XXXXXX")
trap 'rm -rf "$work"' EXIT
last=$((first + cores - 1))
pin=(taskset -c "$first-$last")

# Prints the seconds a command took, to one decimal, and the processor
# seconds it and its children used (user and system): on a busy machine the
# wall time grows with the other load, the processor time hardly at all, so
# processor time divided by the cores is what idle cores would take. Its
# output goes to a log that is shown only when it fails.
timed() {
  local log=$work/last.log times=$work/last.times
  if ! /usr/bin/time -f '%e %U %S' -o "$times" "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "failed: $*" >&2
    exit 1
  fi
  awk -v cores="$cores" '{ cpu = $2 + $3; printf "%.1f s  (processor %.1f s, / %d cores = %.1f s)", $1, cpu, cores, cpu / cores }' "$times"
}

configure() {
  cmake -S "$root" -B "$1" -G Ninja >/dev/null
}

build=("${pin[@]}" cmake --build)

echo "cores: $cores (taskset -c $first-$last), tree: $root"

export CCACHE_DISABLE=1
configure "$work/clean"
clean=$(timed "${build[@]}" "$work/clean" -j "$cores")
echo "clean build, no cache:      ${clean}"

touch "$root/$touched"
one=$(timed "${build[@]}" "$work/clean" -j "$cores")
echo "one-file rebuild:           ${one}  ($touched)"
unset CCACHE_DISABLE
rm -rf "$work/clean"

if [ "$cached" -eq 1 ]; then
  export CCACHE_DIR=$work/ccache
  configure "$work/cached"
  fill=$(timed "${build[@]}" "$work/cached" -j "$cores")
  echo "clean build, filling cache: ${fill}"
  cmake --build "$work/cached" --target clean >/dev/null
  ccache --zero-stats >/dev/null
  warm=$(timed "${build[@]}" "$work/cached" -j "$cores")
  echo "clean build, warm cache:    ${warm}"
  ccache --print-stats 2>/dev/null | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses = $2 }
    END { printf "cache hits / misses:        %d / %d\n", hits, misses }'
fi
