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

run_shape() {
  local shape=$1
  work="$base/$shape"
  mkdir -p "$work"
  start_connected_agent "$agent"
  case "$shape" in
    messages) plant_v1_messages ;;
    folders | stop) plant_v1_folders ;;
  esac
  as_reader
  local text
  case "$shape" in
    messages) text='"pendingMessages":200000' ;;
    *) text='"id":"project_100000"' ;;
  esac
  measure_lists "$shape" "$text" 4 3 10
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
