#!/usr/bin/env bash
# The agent's peak memory while callers without Owner access ask for the
# answers that can be large, each shape on a fresh agent:
#   v1          200 v1 projects, each with sparse 262 144-byte description
#               and messaging files; one read-only GET /agent/automation/v1
#   transcript  a claude session whose one assistant line is 4 MiB of
#               {"type":"text","text":"x"} items; 16 read-only
#               entries?since=0 at once, twice
#   discovered  20 000 small claude sessions; 16 read-only listings of the
#               discovered sessions at once, twice
#   accounts    the transcript of "transcript" asked by 3 read-only accounts
#               with 16 connections each at once, twice; the owner asks for
#               the same transcript
#   many        60 000 small claude sessions; 3 read-only accounts with 16
#               connections each ask for the transcripts of 48 of them at
#               once, twice; the owner asks for the transcript of another
#   listing     a folder of 100 000 names; 16 read-only listings of it at
#               once, twice
#   output      a held session that printed 16 MB of terminal output rich in
#               escapes (its record keeps the last 8 MiB); 3 read-only
#               accounts with 16 connections each ask for its whole output
#               (since=0) at once and read every answer whole, twice
#   unread      the same 48 requests, from callers that never read: held
#               for UNREAD_SECONDS (30) while the owner asks
# Meanwhile the owner asks GET /agent/cli/detect (or the transcript) every second.
#
#   [ROUNDS=n] bench/large_answers.sh [path to telvoro-agent] [shape...]
#
# Prints per shape the resident memory before, the peak, the answer's size,
# the time the callers took, and the owner's slowest answer. An agent that
# passes 1 GB is ended and reported so. As root it runs in a network
# namespace of its own (see agent_stand_in.sh). Everything it makes is removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(v1 transcript discovered)

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$agent" "${shapes[@]}"

now() { date +%s.%N; }

# Gives the read-only members' credentials and the owner's their answers
# (the gate keeps each for an hour).
admit_callers() {
  local user_id member
  user_id=$(sed -n 's/.*"user_id":"\([^"]*\)".*/\1/p' "$work/scenario.json")
  cp "$work/scenario.json" "$work/owner.json"
  for account in 0 1 2; do
    member=$(cat /proc/sys/kernel/random/uuid)
    echo "{\"gate\":{\"status\":200,\"json\":{\"allowed\":true,\"agentic\":\"readonly\",\"user_id\":\"$member\",\"ttl\":3600}}}" \
      >"$work/scenario.json.tmp"
    mv "$work/scenario.json.tmp" "$work/scenario.json"
    for n in $(seq $((account * 16 + 1)) $((account * 16 + 16))); do
      curl -sf -H "x-telvoro-account: tvdt_member$n" -o /dev/null "http://127.0.0.1:1177/agent/devices/local/sessions"
    done
  done
  sed "s/\"user_id\":\"$user_id\"/\"user_id\":\"$user_id\",\"ttl\":3600/" "$work/owner.json" >"$work/scenario.json.tmp"
  mv "$work/scenario.json.tmp" "$work/scenario.json"
  curl -sf -H "x-telvoro-account: tvdt_owner" -o /dev/null "http://127.0.0.1:1177/agent/cli/detect"
}

# The owner's detect every second until $work/stop exists; its slowest answer in seconds.
owner_asks() {
  local slowest=0 took asked=0 late=0
  while [ ! -e "$work/stop" ]; do
    took=$(curl -s -m 30 -o /dev/null -w '%{time_total}' -H "x-telvoro-account: tvdt_owner" \
      "http://127.0.0.1:1177${owner_url:-/agent/cli/detect}" || echo 30)
    slowest=$(awk -v a="$slowest" -v b="$took" 'BEGIN { print (b > a) ? b : a }')
    asked=$((asked + 1))
    late=$((late + $(awk -v b="$took" 'BEGIN { print (b > 5) ? 1 : 0 }')))
    echo "$slowest" >"$work/owner.slowest"
    echo "$late of $asked" >"$work/owner.late"
    sleep 1
  done
}

# Ends the agent past 1 GB; notes it in $work/guarded.
guard() {
  while [ ! -e "$work/stop" ] && kill -0 "$agent_pid" 2>/dev/null; do
    local rss
    rss=$(status_value "$agent_pid" VmRSS || echo 0)
    echo "$rss" >"$work/last.rss"
    if [ "${rss:-0}" -gt 1048576 ]; then
      echo "past 1 GB" >"$work/guarded"
      kill -9 "$agent_pid"
      return
    fi
    sleep 0.1
  done
}

make_v1() {
  local projects="$home/telvoro/apps/conf/vezivozarodudodid/projects"
  for n in $(seq 1 200); do
    mkdir -p "$projects/project_$n"
    echo "Project $n" >"$projects/project_$n/projectname.txt"
    truncate -s 262144 "$projects/project_$n/projectdescription.txt" "$projects/project_$n/messaging.txt"
  done
  urls=("/agent/automation/v1")
}

make_transcript() {
  local project="$home/.claude/projects/-bench"
  mkdir -p "$project"
  /usr/bin/python3 - "$project/0b1c2d3e-4f50-4a61-8b72-9c83d4e5f601.jsonl" <<'PY'
import sys
item = '{"type":"text","text":"x"}'
count = (4 * 1024 * 1024 - 200) // (len(item) + 1)
line = ('{"type":"assistant","timestamp":"2026-01-02T03:04:05Z","message":{"id":"msg_1","content":['
        + ",".join([item] * count) + "]}}\n")
open(sys.argv[1], "w").write(line)
PY
  urls=()
  for _ in $(seq 1 16); do urls+=("/agent/devices/local/discovered/0b1c2d3e-4f50-4a61-8b72-9c83d4e5f601/entries?since=0"); done
}

make_accounts() {
  make_transcript
  urls=("${urls[@]}" "${urls[@]}" "${urls[@]}")
  owner_url=${urls[0]}
}

make_many() {
  plant_small_sessions "$home/.claude/projects"
  urls=()
  for n in $(seq 1 48); do urls+=("/agent/devices/local/discovered/s$((n % 60))-$((n * 17))/entries"); done
  owner_url=/agent/devices/local/discovered/s59-999/entries
}

make_listing() {
  /usr/bin/python3 - "$home/many" <<'PY'
import os, sys
os.makedirs(sys.argv[1])
for n in range(100000):
    os.close(os.open(f"{sys.argv[1]}/e{n:06d}", os.O_CREAT | os.O_WRONLY, 0o644))
PY
  urls=()
  for _ in $(seq 1 16); do urls+=("/files/v1/list?path=$home/many"); done
}

make_discovered() {
  /usr/bin/python3 - "$home/.claude/projects" <<'PY'
import os, sys, uuid
base = sys.argv[1]
for p in range(100):
    folder = os.path.join(base, f"-bench-{p}")
    os.makedirs(folder, exist_ok=True)
    for _ in range(200):
        sid = str(uuid.uuid4())
        with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
            f.write('{"type":"user","cwd":"/tmp/b","timestamp":"2026-01-02T03:04:05Z","message":{"role":"user","content":"hello there"}}\n')
PY
  urls=()
  for _ in $(seq 1 16); do urls+=("/agent/devices/local/discovered"); done
}

# The owner's held session whose record holds 8 MiB of escape-rich output.
make_output() {
  hold_escape_session "$agent" tvdt_owner
  urls=()
  for _ in $(seq 1 48); do urls+=("/agent/devices/local/sessions/$session_id/output?since=0"); done
}

make_unread() { make_output; }

# The shape's requests from callers that send them and never read, held open
# for UNREAD_SECONDS.
ask_unread() {
  /usr/bin/python3 - "${UNREAD_SECONDS:-30}" "${urls[@]}" <<'PY'
import socket, sys, time
seconds, urls = float(sys.argv[1]), sys.argv[2:]
held = []
for n, url in enumerate(urls, 1):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", 1177))
    s.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-telvoro-account: tvdt_member{n}\r\n\r\n".encode())
    held.append(s)
time.sleep(seconds)
for s in held:
    s.close()
PY
}

run_shape() {
  local shape=$1 rounds=1
  owner_url=""
  work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-answers-XXXXXX")
  pids=()
  start_connected_agent "$agent"
  admit_callers
  "make_$shape"
  [ "$shape" = v1 ] || rounds=${ROUNDS:-2}
  local before start took bytes=0 n
  before=$(status_value "$agent_pid" VmRSS)
  owner_asks & pids+=($!)
  guard & pids+=($!)
  start=$(now)
  for _ in $(seq 1 "$rounds"); do
    if [ "$shape" = unread ]; then
      ask_unread
      break
    fi
    local curls=()
    n=0
    for url in "${urls[@]}"; do
      n=$((n + 1))
      curl -s -m 600 -H "x-telvoro-account: tvdt_member$n" -o "$work/answer.$n" "http://127.0.0.1:1177$url" &
      curls+=($!)
    done
    wait "${curls[@]}" || true
  done
  took=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  bytes=$(stat -c %s "$work/answer.1" 2>/dev/null || echo 0)
  local peak
  if [ -e "$work/guarded" ]; then
    peak="past 1 GB (ended)"
  else
    peak="$(mb "$(status_value "$agent_pid" VmHWM)") MB"
    [ "$shape" = unread ] || /usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$work/answer.1" ||
      echo "$shape: the answer is not JSON" >&2
  fi
  touch "$work/stop"
  sleep 1.2
  echo "$shape: resident before $(mb "$before") MB, peak $peak, answer $((bytes / 1024)) KiB," \
    "callers took ${took} s, owner's slowest $(cat "$work/owner.slowest" 2>/dev/null || echo '?') s" \
    "($(cat "$work/owner.late" 2>/dev/null || echo '?') past 5 s), load $(cut -d' ' -f1 /proc/loadavg)"
  end_held_tool
  sock=""
  stop_started
  rm -rf "$work"
}

trap 'stop_started 2>/dev/null; [ -z "${work:-}" ] || rm -rf "$work"' EXIT
for shape in "${shapes[@]}"; do run_shape "$shape"; done
