#!/usr/bin/env bash
# The agent's memory and the owner's slowest GET /agent/cli/detect while 16
# read-only members ask it at once, for shapes of the home (or of the agent's
# own PATH) that make the tool search folders large, each in a fresh agent:
#
#   versions  100 000 Node version folders under ~/.nvm/versions/node, each
#             name 200 bytes long; `claude` in the highest two and in ~/.local/bin
#   path      the agent's PATH about 120 KiB long: 6 000 folders of junk
#             after the usual ones
#   localbin  ~/.local/bin holding 100 000 files beside its `claude`
#   choice    a cli-choice.json of 8 MB in the agent's state folder
#
#   bench/detect_home.sh [path to telvoro-agent] [shape ...]
#
#   ROUNDS=10  detects each member asks, one after another
#
# Prints a line per shape: the agent's resident memory once started (before
# any member asks), its peak (VmHWM), the owner's slowest detect meanwhile,
# and how many of the members' answers were not the expected one. As root it
# runs in a network namespace of its own (see agent_stand_in.sh); otherwise
# port 1177 must be free. Everything it makes is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(versions path localbin choice)
rounds=${ROUNDS:-10}
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$agent" "${shapes[@]}"

base=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-detect-XXXXXX")
chmod 755 "$base"
pids=()
trap 'stop_started; rm -rf "$base"' EXIT
url="http://127.0.0.1:1177/agent/cli/detect"
readers=()
for n in $(seq 1 16); do readers+=("tvdt_reader$n"); done

put_tool() {
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\necho 1.0.0\n' >"$1"
  chmod 755 "$1"
}

# Plants the shape in $work/home before the agent starts; prints the paths of
# `claude` a right answer lists, one a line.
plant() {
  local home=$work/home
  mkdir -p "$home/.local/bin"
  put_tool "$home/.local/bin/claude"
  echo "$home/.local/bin/claude"
  case "$1" in
    versions)
      /usr/bin/python3 - "$home/.nvm/versions/node" <<'PY'
import os, sys
for n in range(1, 100001):
    os.makedirs(os.path.join(sys.argv[1], "v%06d." % n + "0" * 192))
PY
      for n in 100000 099999; do
        put_tool "$home/.nvm/versions/node/v$n.$(printf '0%.0s' $(seq 1 192))/bin/claude"
        echo "$home/.nvm/versions/node/v$n.$(printf '0%.0s' $(seq 1 192))/bin/claude"
      done
      ;;
    localbin)
      /usr/bin/python3 - "$home/.local/bin" <<'PY'
import os, sys
for n in range(100000):
    open(os.path.join(sys.argv[1], "tool-%06d" % n), "w").close()
PY
      ;;
    choice)
      mkdir -p "$work/state"
      /usr/bin/python3 - "$work/state/cli-choice.json" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    json.dump({"k%07d" % n: "" for n in range(8 * 1024 * 1024 // 16)}, f)
PY
      ;;
  esac
}

# The paths of claude in a detect answer, one a line, or "status N".
claude_paths() {
  /usr/bin/python3 -c 'import json, sys
try:
    body = json.load(open(sys.argv[1]))
    print("\n".join(body["executables"]["claude"]))
except Exception:
    print("unreadable")' "$1"
}

run_shape() {
  local shape=$1 extra_path=""
  work="$base/$shape"
  mkdir -p "$work"
  plant "$shape" >"$work/expected"
  if [ "$shape" = path ]; then
    extra_path=$(/usr/bin/python3 -c 'print(":".join("/nonexistent/j%05d" % n for n in range(6000)))')
  fi
  PATH="$PATH${extra_path:+:$extra_path}" start_connected_agent "$agent"
  admit_by_token tvdt_owner "${readers[@]}"
  # Each caller's gate answer is cached first, so what is counted is detect alone.
  local token tries
  for token in tvdt_owner "${readers[@]}"; do
    for tries in $(seq 1 50); do
      [ "$(curl -s -H "x-telvoro-account: $token" -o /dev/null -w '%{http_code}' "$url")" = 200 ] && break
      sleep 0.1
    done
  done
  sleep 1
  local before
  before=$(status_value "$agent_pid" VmRSS)

  local n curls=()
  for n in $(seq 1 16); do
    (
      for r in $(seq 1 "$rounds"); do
        code=$(curl -s --max-time 60 -H "x-telvoro-account: ${readers[$((n - 1))]}" -o "$work/answer.$n.$r" \
          -w '%{http_code}' "$url" || true)
        if [ "$code" = 200 ] && [ "$(claude_paths "$work/answer.$n.$r")" = "$(cat "$work/expected")" ]; then
          echo right
        else
          echo "wrong $code"
        fi
        rm -f "$work/answer.$n.$r"
      done >"$work/verdict.$n"
    ) &
    curls+=($!)
  done
  local slowest=0 t
  while kill -0 "${curls[@]}" 2>/dev/null; do
    t=$(curl -s --max-time 60 -H "x-telvoro-account: tvdt_owner" -o /dev/null -w '%{time_total}' "$url" || echo 60)
    slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
    sleep 0.2
  done
  wait "${curls[@]}" || true
  local wrong codes
  wrong=$(cat "$work"/verdict.* | grep -c '^wrong' || true)
  codes=$(cat "$work"/verdict.* | sed -n 's/^wrong //p' | sort | uniq -c | awk '{ printf " %s x%s", $2, $1 }')
  printf '%-9s resident at start %6s MB, peak %6s MB, owner slowest %5.2f s, wrong answers %d of %d%s\n' "$shape" \
    "$(mb "$before")" "$(mb "$(status_value "$agent_pid" VmHWM)")" "$slowest" "$wrong" $((16 * rounds)) \
    "${codes:+ (status:$codes)}"
  stop_started
  pids=()
  rm -rf "$work"
}

for shape in "${shapes[@]}"; do
  case "$shape" in
    versions | path | localbin | choice) run_shape "$shape" ;;
    *) echo "unknown shape $shape (versions, path, localbin, choice)" >&2; exit 2 ;;
  esac
done
