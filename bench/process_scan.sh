#!/usr/bin/env bash
# The agent's peak memory, and the owner's slowest GET /agent/cli/detect,
# while one read-only member asks the discovered sessions list once, with
# processes of another local account (uid 65534) in the process table, one
# shape at a time, each in a fresh agent:
#
#   empty<N>     N processes named `claude` whose command line is 600 000
#                empty words (about 600 KB)
#   ordinary<N>  N processes named `claude` with an ordinary line: a prompt
#                of 4 KB and `--resume <id>` (the list must mark that session)
#
#   bench/process_scan.sh [path to telvoro-agent] [shape ...]
#
#   GUARD_MB=1024  the agent is ended once its resident memory passes this
#
# Prints a line per shape: the agent's resident memory before, its peak
# (VmHWM), how long the list took and what it told (livenessKnown, whether
# the resumed session showed running), and the owner's slowest detect
# meanwhile. Needs root (the other account's processes); runs in a network
# namespace of its own (see agent_stand_in.sh). Everything it makes is
# removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(ordinary12 empty12 empty30)
guard_mb=${GUARD_MB:-1024}
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root: the processes are another account's" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$agent" "${shapes[@]}"

base=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-procscan-XXXXXX")
chmod 755 "$base"
pids=()
others=()
end_others() {
  local p
  for p in "${others[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${others[@]}"; do wait "$p" 2>/dev/null || true; done
  others=()
}
trap 'end_others; stop_started; rm -rf "$base"' EXIT
url="http://127.0.0.1:1177/agent/devices/local/discovered"
detect="http://127.0.0.1:1177/agent/cli/detect"
resumed=5b2c7e1a-0000-4000-8000-000000000001

# A program that only waits, so what it was given stays in its command line.
printf '#include <unistd.h>\nint main(void) { for (;;) pause(); }\n' >"$base/wait.c"
cc -O2 -o "$base/wait" "$base/wait.c"
chmod 755 "$base/wait"

# `count` processes of uid 65534 whose first word is `claude`; $1 is the shape.
start_others() {
  local kind=$1 count=$2
  for _ in $(seq 1 "$count"); do
    # 600 000 pointers need more than the usual stack's quarter for arguments.
    (
      ulimit -s unlimited
      exec setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 -c '
import os, sys
kind, program, resumed = sys.argv[1:4]
if kind == "empty":
    words = [""] * 600000
else:
    words = ["-p", "p" * 4096, "--resume", resumed]
os.chdir("/")
os.execv(program, ["claude"] + words)' "$kind" "$base/wait" "$resumed"
    ) &
    others+=($!)
  done
  # Each has its line once its first word reads `claude`.
  local p
  for p in "${others[@]}"; do
    for _ in $(seq 1 200); do
      [ "$(head -c 6 "/proc/$p/cmdline" 2>/dev/null)" = claude ] && break
      sleep 0.05
    done
  done
}

# Ends the agent once it passes the guard; writes $work/guarded when it did.
guard() {
  while kill -0 "$agent_pid" 2>/dev/null; do
    local rss
    rss=$(status_value "$agent_pid" VmRSS 2>/dev/null || echo 0)
    if [ "${rss:-0}" -gt $((guard_mb * 1024)) ]; then
      status_value "$agent_pid" VmHWM >"$work/guarded" 2>/dev/null || echo 0 >"$work/guarded"
      kill -KILL "$agent_pid"
      return
    fi
    sleep 0.02
  done
}

run_shape() {
  local shape=$1 kind count
  kind=${shape%%[0-9]*}
  count=${shape#"$kind"}
  work="$base/$shape"
  mkdir -p "$work"
  start_connected_agent "$agent"
  # The session the ordinary processes resume, in a folder of the home.
  mkdir -p "$home/.claude/projects/-w"
  printf '{"type":"user","cwd":"/w","sessionId":"%s","message":{"role":"user","content":"hello"}}\n' "$resumed" \
    >"$home/.claude/projects/-w/$resumed.jsonl"
  admit_by_token tvdt_owner tvdt_reader
  local token
  for token in tvdt_owner tvdt_reader; do
    for _ in $(seq 1 50); do
      [ "$(curl -s -H "x-telvoro-account: $token" -o /dev/null -w '%{http_code}' "$detect")" = 200 ] && break
      sleep 0.1
    done
  done
  start_others "$kind" "$count"
  local line_bytes
  line_bytes=$(wc -c <"/proc/${others[0]}/cmdline")
  local before
  before=$(status_value "$agent_pid" VmRSS)
  guard &
  local guard_pid=$!

  local list_pid
  curl -s --max-time 120 -H "x-telvoro-account: tvdt_reader" -o "$work/list" \
    -w '%{http_code} %{time_total}\n' "$url" >"$work/list.code" 2>/dev/null &
  list_pid=$!
  # The owner asks throughout the list, and ten times at least.
  local slowest=0 t asked=0
  while kill -0 "$list_pid" 2>/dev/null || [ "$asked" -lt 10 ]; do
    t=$(curl -s --max-time 30 -H "x-telvoro-account: tvdt_owner" -o /dev/null -w '%{time_total}' "$detect" || echo 30)
    slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
    asked=$((asked + 1))
    sleep 0.1
  done
  wait "$list_pid" || true
  local peak told
  if [ -e "$work/guarded" ]; then
    peak="$(mb "$(cat "$work/guarded")") MB (ended by the guard)"
  else
    peak="$(mb "$(status_value "$agent_pid" VmHWM)") MB"
  fi
  kill "$guard_pid" 2>/dev/null || true
  wait "$guard_pid" 2>/dev/null || true
  told=$(/usr/bin/python3 -c 'import json, sys
try:
    body = json.load(open(sys.argv[1]))
    runs = [s.get("running") for s in body["sessions"] if s.get("sessionId") == sys.argv[2]]
    print("livenessKnown %s, resumed running %s" % (body["livenessKnown"], runs[0] if runs else "(not listed)"))
except Exception:
    print("no list")' "$work/list" "$resumed")
  printf '%-11s lines of %7d bytes, resident before %5s MB, peak %s, list %s s (%s), %s, owner slowest detect %.3f s (%d asked)\n' \
    "$shape" "$line_bytes" "$(mb "$before")" "$peak" "$(cut -d' ' -f2 "$work/list.code")" \
    "$(cut -d' ' -f1 "$work/list.code")" "$told" "$slowest" "$asked"
  end_others
  stop_started
  pids=()
  rm -rf "$work"
}

for shape in "${shapes[@]}"; do
  case "$shape" in
    empty[0-9]* | ordinary[0-9]*) run_shape "$shape" ;;
    *) echo "unknown shape $shape (empty<N>, ordinary<N>)" >&2; exit 2 ;;
  esac
done
