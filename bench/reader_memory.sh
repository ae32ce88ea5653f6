#!/usr/bin/env bash
# The agent's peak memory while 16 read-only connections at once ask about
# files planted in the home, one shape at a time, each in a fresh agent:
#
#   gemini     a 16 MiB gemini chat whose "lastUpdated" is a list of millions
#              of "" (GET .../discovered)
#   signin     the three tools' sign-in files shaped the same way (the key an
#              array of millions of "", the account after it), with stand-in
#              tools that answer at once (GET /agent/automation/status?refresh=1)
#   transcript a claude session whose one assistant line is 4 MiB of
#              {"type":"text","text":"x"} items (GET .../discovered/<id>/entries?since=0)
#   many       60 000 small claude sessions: 16 listings, then 16 transcripts
#
#   bench/reader_memory.sh [path to telvoro-agent] [shape ...]
#
# Prints a line per shape: the agent's resident memory before, its peak (VmHWM)
# and whether every answer came whole. As root it runs in a network namespace
# of its own (see agent_stand_in.sh); otherwise port 1177 must be free.
# Everything it makes is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(gemini signin transcript many)
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$agent" "${shapes[@]}"

base=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-readmem-XXXXXX")
pids=()
trap 'stop_started; rm -rf "$base"' EXIT
connections=16
credential=(-H "x-telvoro-account: tvdt_reader")
local_url="http://127.0.0.1:1177/agent/devices/local"

# `connections` requests of `url` at once; each answer into $work/answer.N.
all_at_once() {
  local url=$1 n
  local -a curls=()
  for n in $(seq 1 "$connections"); do
    curl -s --max-time 600 "${credential[@]}" -o "$work/answer.$n" -w '%{http_code}\n' "$url" >"$work/code.$n" &
    curls+=($!)
  done
  wait "${curls[@]}" || true
}

# Whether every answer was a 200 holding `needle`.
all_hold() {
  local n
  for n in $(seq 1 "$connections"); do
    [ "$(cat "$work/code.$n")" = 200 ] && grep -q -- "$1" "$work/answer.$n" || return 1
  done
}

plant_gemini() {
  mkdir -p "$home/.gemini/tmp/p/chats"
  echo /w >"$home/.gemini/tmp/p/.project_root"
  /usr/bin/python3 - "$home/.gemini/tmp/p/chats/c.json" <<'PY'
import sys
size = 16 * 1024 * 1024 - 64
head = '{"sessionId":"crafted","lastUpdated":['
items = '"",' * ((size - len(head) - 8) // 3) + '""'
open(sys.argv[1], "w").write(head + items + "]}")
PY
}

plant_signin() {
  /usr/bin/python3 - "$home" <<'PY'
import base64, json, os, sys
home = sys.argv[1]
size = 16 * 1024 * 1024 - 256
def crafted(key, tail):
    head = '{"%s":[' % key
    return head + '"",' * ((size - len(head) - len(tail)) // 3) + '""]' + tail
payload = base64.urlsafe_b64encode(json.dumps({"email": "t@b"}).encode()).decode().rstrip("=")
os.makedirs(f"{home}/.codex", exist_ok=True)
os.makedirs(f"{home}/.gemini", exist_ok=True)
open(f"{home}/.claude.json", "w").write(crafted("primaryApiKey", ',"oauthAccount":{"emailAddress":"a@b"}}'))
open(f"{home}/.codex/auth.json", "w").write(crafted("OPENAI_API_KEY", ',"tokens":{"id_token":"h.%s.s"}}' % payload))
open(f"{home}/.gemini/google_accounts.json", "w").write(crafted("active", ',"active":"g@b"}'))
PY
  mkdir -p "$home/.local/bin"
  local tool
  for tool in claude codex gemini; do
    cat >"$home/.local/bin/$tool" <<'SH'
#!/bin/sh
case "$1" in
  --version) echo "1.0.0" ;;
  -p) [ "$3" = --output-format ] && echo '{"type":"result","is_error":false,"result":"OK"}' || echo OK ;;
  *) echo OK ;;
esac
SH
    chmod 755 "$home/.local/bin/$tool"
  done
}

plant_transcript() {
  mkdir -p "$home/.claude/projects/p"
  /usr/bin/python3 - "$home/.claude/projects/p/big.jsonl" <<'PY'
import sys
item = '{"type":"text","text":"x"},'
head = '{"type":"assistant","timestamp":"2025-03-01T10:00:00Z","message":{"id":"m","content":['
n = (4 * 1024 * 1024 - len(head) - 64) // len(item)
open(sys.argv[1], "w").write(head + item * n + '{"type":"text","text":"end"}]}}\n')
PY
}

plant_many() {
  plant_small_sessions "$home/.claude/projects"
}

run_shape() {
  local shape=$1 whole=yes
  work="$base/$shape"
  mkdir -p "$work"
  start_connected_agent "$agent"
  "plant_$shape"
  as_reader
  curl -sf "${credential[@]}" -o /dev/null "$local_url/sessions" || true
  local before
  before=$(status_value "$agent_pid" VmRSS)
  local started=$SECONDS
  case "$shape" in
    gemini)
      all_at_once "$local_url/discovered"
      all_hold '"gemini:crafted"' || whole=no ;;
    signin)
      all_at_once "http://127.0.0.1:1177/agent/automation/status?refresh=1"
      all_hold '"g@b"' || whole=no ;;
    transcript)
      all_at_once "$local_url/discovered/big/entries?since=0"
      all_hold '"text":"end"' || whole=no ;;
    many)
      all_at_once "$local_url/discovered"
      all_hold '"sessionId":"s' || whole=no
      all_at_once "$local_url/discovered/s7-7/entries"
      all_hold '"text":"hello"' || whole=no ;;
  esac
  printf '%-10s resident before %6s MB, peak %6s MB, %3d s, every answer whole: %s\n' "$shape" \
    "$(mb "$before")" "$(mb "$(status_value "$agent_pid" VmHWM)")" $((SECONDS - started)) "$whole"
  stop_started
  pids=()
  rm -rf "$work"
}

for shape in "${shapes[@]}"; do
  case "$shape" in
    gemini | signin | transcript | many) run_shape "$shape" ;;
    *) echo "unknown shape $shape (gemini, signin, transcript, many)" >&2; exit 2 ;;
  esac
done
