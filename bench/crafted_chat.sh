#!/usr/bin/env bash
# The agent's memory while callers list the discovered sessions
# (GET /agent/devices/local/discovered) over crafted gemini chats of 16 MiB:
# one of a million empty objects ([{},{},...]) and one whose few members sit
# beside such a list. Four listings run at once, then four more.
#
#   bench/crafted_chat.sh [path to telvoro-agent]
#
# Prints the agent's resident memory before, its peak during and what it
# keeps after, in MB. As root it runs in a network namespace of its own (see
# agent_stand_in.sh); otherwise port 1177 must be free. Everything it makes is
# removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-chat-XXXXXX")
pids=()
trap 'stop_started; rm -rf "$work"' EXIT
start_connected_agent "$agent"

project="$home/.gemini/tmp/p"
mkdir -p "$project/chats"
echo "$work" >"$project/.project_root"
/usr/bin/python3 - "$project/chats" <<'PY'
import sys
size = 16 * 1024 * 1024 - 64
items = "{}," * ((size - 80) // 3) + "{}"
open(f"{sys.argv[1]}/a.json", "w").write("[" + items + "]")
open(f"{sys.argv[1]}/b.json", "w").write('{"sessionId":"crafted","messages":[' + items + '],"lastUpdated":"2025-03-01T10:00:00Z"}')
PY

credential=(-H "x-telvoro-account: tvdt_bench")
url="http://127.0.0.1:1177/agent/devices/local/discovered"
curl -sf "${credential[@]}" -o /dev/null "http://127.0.0.1:1177/agent/devices/local/sessions"
before=$(status_value "$agent_pid" VmRSS)
for round in 1 2; do
  curls=()
  for n in 1 2 3 4; do
    curl -sf "${credential[@]}" -o "$work/list.$round.$n.json" "$url" &
    curls+=($!)
  done
  wait "${curls[@]}"
done
grep -q '"gemini:crafted"' "$work/list.2.4.json" || { echo "the crafted chat was not listed" >&2; exit 1; }
echo "resident before: $(mb "$before") MB, peak: $(mb "$(status_value "$agent_pid" VmHWM)") MB, after: $(mb "$(status_value "$agent_pid" VmRSS)") MB"
