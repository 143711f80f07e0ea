#!/usr/bin/env bash
# Waits until an upstream simulator started in the background prints its "listening on" line.
# Usage: scripts/upstream-sim-wait.sh OUTPUT_FILE PID
# Exits 0 once the line is in OUTPUT_FILE; 1 (with the simulator's output on standard error) when
# the process PID has ended first, or after 30 s.
set -euo pipefail
out=$1
pid=$2
for _ in $(seq 300); do
  grep -q '^listening on' "$out" 2>/dev/null && exit 0
  kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; exit 1; }
  sleep 0.1
done
echo "upstream-sim-wait: no \"listening on\" line in $out after 30 s" >&2
exit 1
