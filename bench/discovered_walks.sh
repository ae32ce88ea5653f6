#!/usr/bin/env bash
# The agent's peak memory while read-only members list the AI tools'
# sessions (GET /agent/devices/local/discovered) over a home whose tool
# folders hold 100 000 empty folders, one shape at a time, each in a fresh
# agent; and how long a stop takes during such lists:
#
#   claude  100 000 empty folders in ~/.claude/projects beside one session
#   gemini  100 000 empty folders in ~/.gemini/tmp beside one chat
#   stop    6 lists of the claude shape, then SIGTERM: the time to exit
#
#   bench/discovered_walks.sh [path to telvoro-agent] [shape ...]
#
# Prints a line per shape: the agent's resident memory before, its peak
# (VmHWM), the seconds taken and whether every answer came whole with the one
# session (for stop: the time from the signal to the agent's exit, and the
# log's lines of pool jobs left running). As root it runs in a network
# namespace of its own (see agent_stand_in.sh); otherwise port 1177 must be
# free. Everything it makes is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(claude gemini stop)
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$agent" "${shapes[@]}"

base=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-discovered-XXXXXX")
pids=()
trap 'stop_started; rm -rf "$base"' EXIT
credential=(-H "x-telvoro-account: tvdt_reader")
url="http://127.0.0.1:1177/agent/devices/local/discovered"

# 100 000 empty folders where the tool keeps its project folders, and one
# session of the tool beside them.
plant_empty_folders() {
  /usr/bin/python3 - "$home" "$1" <<'PY'
import json, os, sys
home, tool = sys.argv[1], sys.argv[2]
folder = os.path.join(home, ".claude/projects" if tool == "claude" else ".gemini/tmp")
os.makedirs(folder, exist_ok=True)
for n in range(100000):
    os.mkdir(os.path.join(folder, "e%d" % n))
if tool == "claude":
    os.makedirs(os.path.join(folder, "-w"))
    with open(os.path.join(folder, "-w", "bench-session.jsonl"), "w") as f:
        f.write(json.dumps({"type": "user", "cwd": "/w", "message": {"role": "user", "content": "hello"}}) + "\n")
else:
    os.makedirs(os.path.join(folder, "real", "chats"))
    with open(os.path.join(folder, "real", ".project_root"), "w") as f:
        f.write("/w")
    with open(os.path.join(folder, "real", "chats", "bench.json"), "w") as f:
        json.dump({"sessionId": "bench-session"}, f)
PY
}

run_shape() {
  local shape=$1
  work="$base/$shape"
  mkdir -p "$work"
  start_connected_agent "$agent"
  case "$shape" in
    claude | stop) plant_empty_folders claude ;;
    gemini) plant_empty_folders gemini ;;
  esac
  as_reader
  measure_lists "$shape" bench-session 6 2 8
  stop_started
  pids=()
  rm -rf "$work"
}

for shape in "${shapes[@]}"; do
  case "$shape" in
    claude | gemini | stop) run_shape "$shape" ;;
    *) echo "unknown shape $shape (claude, gemini, stop)" >&2; exit 2 ;;
  esac
done
