#!/usr/bin/env bash
# The agent's peak memory while 16 read-only connections at once list the
# v1 projects (GET /agent/automation/v1), one shape at a time, each in a fresh
# agent; and how long a stop takes during 4 such lists:
#
#   messages  one project whose messages/process holds 200 000 small files
#   folders   100 000 empty project_<n> folders
#   stop      4 lists of the 100 000 folders, then SIGTERM: the time to exit
#
#   bench/v1_lists.sh [path to telvoro-agent] [shape ...]
#
# Prints a line per shape: the agent's resident memory before, its peak
# (VmHWM), the seconds taken and whether every answer came whole (for stop:
# the time from the signal to the agent's exit). As root it runs in a network
# namespace of its own (see agent_stand_in.sh); otherwise port 1177 must be
# free. Everything it makes is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-"$root/build/telvoro-agent"}
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(messages folders stop)
[ -x "$agent" ] || { echo "no agent at $agent (build it first)" >&2; exit 2; }

# shellcheck source=bench/agent_stand_in.sh
. "$root/bench/agent_stand_in.sh"
enter_private_network "$agent" "${shapes[@]}"

base=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-v1lists-XXXXXX")
pids=()
trap 'stop_started; rm -rf "$base"' EXIT
credential=(-H "x-telvoro-account: tvdt_reader")
url="http://127.0.0.1:1177/agent/automation/v1"

# `count` lists at once, in the background; each answer into $work/answer.N.
lists() {
  local count=$1 n
  curls=()
  for n in $(seq 1 "$count"); do
    curl -s --max-time 1800 "${credential[@]}" -o "$work/answer.$n" -w '%{http_code}\n' "$url" >"$work/code.$n" &
    curls+=($!)
  done
}

all_hold() {
  local count=$1 n
  for n in $(seq 1 "$count"); do
    [ "$(cat "$work/code.$n")" = 200 ] && grep -q -- "$2" "$work/answer.$n" || return 1
  done
}

run_shape() {
  local shape=$1 whole=yes
  work="$base/$shape"
  mkdir -p "$work"
  start_connected_agent "$agent"
  case "$shape" in
    messages) plant_v1_messages ;;
    folders | stop) plant_v1_folders ;;
  esac
  as_reader
  local before started=$SECONDS
  before=$(status_value "$agent_pid" VmRSS)
  if [ "$shape" = stop ]; then
    lists 4
    # Under way: the lists have been at it a while.
    sleep 3
    local took
    took=$(seconds_to_exit)
    wait "${curls[@]}" 2>/dev/null || true
    printf '%-10s a stop during 4 lists took %s s; the log: %s\n' "$shape" \
      "$took" \
      "$(grep -c 'did not end within' "$work/agent.log" || true) line(s) of jobs left running"
  else
    lists 16
    wait "${curls[@]}" || true
    case "$shape" in
      messages) all_hold 16 '"pendingMessages":200000' || whole=no ;;
      folders) all_hold 16 '"id":"project_100000"' || whole=no ;;
    esac
    printf '%-10s resident before %6s MB, peak %6s MB, %4d s, every answer whole: %s\n' "$shape" \
      "$(mb "$before")" "$(mb "$(status_value "$agent_pid" VmHWM)")" $((SECONDS - started)) "$whole"
  fi
  stop_started
  pids=()
  rm -rf "$work"
}

for shape in "${shapes[@]}"; do
  case "$shape" in
    messages | folders | stop) run_shape "$shape" ;;
    *) echo "unknown shape $shape (messages, folders, stop)" >&2; exit 2 ;;
  esac
done
