#!/usr/bin/env bash
# The port-1177 floods of the end-to-end test, each held for as long as asked
# (TELVORO_FLOOD_SECONDS, 120 by default), printing for each flood how many of
# the owner's requests were answered within 5 s and the slowest answer.
# Needs a built tree (scripts/build) and root for the network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TELVORO_FLOOD_SECONDS=${TELVORO_FLOOD_SECONDS:-120}
export TELVORO_AGENT_BIN=$root/build/telvoro-agent
export TELVORO_FAKES_DIR=$root/agent/tests/fakes
export TELVORO_FAKE_PROGRAMS_DIR=$root/build/fakes
export PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$root/agent/tests/e2e/agent_harness.py" "$root/agent/tests/e2e/test_port_flood.py" "$@"
