#!/usr/bin/env bash
# Start-up cost of the built program: `telvoro-agent version` beside a trivial
# C program (built here, linked as the system does by default), each started
# in turn, idle and then with every processor kept busy. Prints the median
# wall time of a start, the ratio, and what the loader reports about the
# program (LD_DEBUG=statistics).
#
#   bench/startup.sh [starts] [path to telvoro-agent]
#
#   LOAD=0   skip the loaded row
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
starts=${1:-300}
agent=${2:-"$root/build/telvoro-agent"}
case "$starts" in '' | *[!0-9]* | 0) echo "starts is a whole number above 0, not '$starts'" >&2; exit 2 ;; esac
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-startup-XXXXXX")
busy=()
stop_busy() {
  local p
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null || true; done
  busy=()
}
trap 'stop_busy; rm -rf "$work"' EXIT

printf '#include <stdio.h>\nint main(void) { puts("trivial 1.0"); return 0; }\n' >"$work/trivial.c"
cc -O2 -o "$work/trivial" "$work/trivial.c"

# Median seconds a start of each program, the two started in turn.
measure() {
  /usr/bin/python3 - "$starts" "$agent" "$work/trivial" <<'PY'
import statistics, subprocess, sys, time
starts, agent, trivial = int(sys.argv[1]), sys.argv[2], sys.argv[3]
times = {agent: [], trivial: []}
for _ in range(starts):
    for program, args in ((agent, [agent, "version"]), (trivial, [trivial])):
        begin = time.perf_counter()
        subprocess.run(args, stdout=subprocess.DEVNULL, check=True)
        times[program].append(time.perf_counter() - begin)
a, t = statistics.median(times[agent]), statistics.median(times[trivial])
print(f"{a * 1000:9.2f} ms {t * 1000:9.2f} ms {a / t:7.2f}")
PY
}

echo "$(nproc) processors; $starts starts each, medians of the wall time"
printf '%-10s %12s %12s %7s\n' "" "version" "trivial C" "ratio"
printf '%-10s %s\n' "idle" "$(measure)"
if [ "${LOAD:-1}" != 0 ]; then
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    busy+=($!)
  done
  printf '%-10s %s\n' "loaded" "$(measure)"
  stop_busy
fi
echo
echo "the loader, for one start of version:"
LD_DEBUG=statistics "$agent" version 2>&1 >/dev/null | sed -n 's/^ *[0-9]*:[[:space:]]*/  /p' | grep -E 'startup time|relocation|load objects' || true
echo "  libraries: $(ldd "$agent" | wc -l) ($(ldd "$agent" | awk '{print $1}' | tr '\n' ' '))"
echo "  size: $(stat -c %s "$agent") bytes"
