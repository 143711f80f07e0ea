#!/usr/bin/env bash
# The agent killed with SIGKILL at random moments, 7 times for each of three transfer services
# (up, down, failing every other call; 21 kills), against the simulator program and a throwaway
# ZooKeeper: prints per scenario the CPU passes logged, arrived and lost, and the duplicates.
# The test suite runs the same test with 2 kills per scenario.
# Usage: scripts/kill-test.sh [build-dir] [kills per scenario]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-7}
cmake --build "$build" -j 2 --target cache_kill_test agent upstream-sim
AGENT_KILL_ROUNDS=$rounds "$build/bin/cache_kill_test" 2>&1 | grep -E '^\[kill\]|OK \]|FAILED|Failure'
