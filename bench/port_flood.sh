#!/usr/bin/env bash
# The port-1177 floods of the end-to-end tests, each held for as long as asked
# (TELVORO_FLOOD_SECONDS, 120 by default), printing for each flood how many of
# the owner's requests were answered within 5 s, the slowest answer, and for
# the floods of many connections how many a second the agent took and ended
# while full. TELVORO_FLOOD_CONNECTIONS and TELVORO_FLOOD_ADDRESSES size the
# idle flood of many addresses (2000 from 40 by default);
# TELVORO_OWNER_HEAD_DELAY (seconds) makes the owner wait between connecting
# and sending its request.
# Needs a built tree (scripts/build) and root for the network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TELVORO_FLOOD_SECONDS=${TELVORO_FLOOD_SECONDS:-120}
export TELVORO_AGENT_BIN=$root/build/telvoro-agent
export TELVORO_FAKES_DIR=$root/agent/tests/fakes
export TELVORO_FAKE_PROGRAMS_DIR=$root/build/fakes
export PYTHONDONTWRITEBYTECODE=1
status=0
for test in test_port_flood.py test_port_flood_many.py; do
    /usr/bin/python3 "$root/agent/tests/e2e/agent_harness.py" "$root/agent/tests/e2e/$test" "$@" || status=1
done
exit $status
