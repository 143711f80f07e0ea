#!/usr/bin/env bash
# Writes src/main/hot_text.list: the code sections that run while the agent runs the footprint
# setup (scripts/footprint.sh: the example configuration, five plugins, three kernel-log rules,
# HTTP, process watches). The agent's link places them together (src/main/hot_text.ld.in): the
# kernel maps the agent's file pages around every page fault, often far more than the page
# (64 KB windows, whole large folios), so one stray call into code placed among cold code makes
# that cold code resident. Run it again after larger code changes and measure with
# scripts/footprint.sh; a stale list costs memory, never correctness.
#
# Two steps. First the agent runs under valgrind's callgrind: every function that ran is
# listed. Then, ROUNDS times, the agent linked with the list runs natively under perf, and the
# sections in which the agent process took a page fault outside the list are added (what could
# not run under valgrind: the plugin download helper is the agent binary started again, which
# valgrind cannot do, so the callgrind run finds its plugins installed already).
#
# Usage: scripts/hot-text.sh [minutes]   (default 4; each perf round runs 2 minutes)
# Environment: BUILD_DIR (default: build), ROUNDS (default: 4), CALLGRIND (default: 1; 0 keeps
# the current list and runs only the perf rounds). Needs valgrind, perf, python3.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-4}
rounds=${ROUNDS:-4}
build=${BUILD_DIR:-build}
for tool in valgrind perf python3; do
  command -v "$tool" >/dev/null || { echo "hot-text: $tool is needed" >&2; exit 1; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build=$(cd "$build" && pwd)
work=$(mktemp -d /tmp/agent-hot-text.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Builds the agent with the current list and keeps a copy of it and of its map in $work/$1.
snapshot() {
  cmake --build "$build" --target agent >/dev/null
  mkdir -p "$work/$1"
  cp "$build/bin/agent" "$work/$1/agent"
  cp "$build/src/main/agent.map" "$work/$1/agent.map"
}

if [ "${CALLGRIND:-1}" != 0 ]; then
  snapshot cg
  cat >"$work/cg/run" <<WRAP
#!/bin/sh
exec valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg/callgrind.out.%p" "$work/cg/agent" "\$@"
WRAP
  chmod +x "$work/cg/run"
  AGENT_BIN="$work/cg/run" PLUGINS=5 PLUGINS_INSTALLED=1 SAMPLE_SECONDS=60 scripts/footprint.sh "$minutes"
  python3 scripts/hot_text.py callgrind "$work/cg/agent" "$work/cg/agent.map" "$work"/cg/callgrind.out.* \
    >src/main/hot_text.list
fi

for r in $(seq 1 "$rounds"); do
  snapshot "r$r"
  cat >"$work/r$r/run" <<WRAP
#!/bin/sh
exec perf record -q -e page-faults -c 1 -d -o "$work/r$r/faults.data" "$work/r$r/agent" "\$@"
WRAP
  chmod +x "$work/r$r/run"
  AGENT_BIN="$work/r$r/run" PLUGINS=5 SAMPLE_SECONDS=60 scripts/footprint.sh 2 >/dev/null
  perf script -i "$work/r$r/faults.data" --show-mmap-events -F pid,addr >"$work/r$r/faults.txt" 2>/dev/null
  python3 scripts/hot_text.py faults "$work/r$r/agent" "$work/r$r/agent.map" "$work/r$r/faults.txt" \
    src/main/hot_text.list >"$work/list"
  mv "$work/list" src/main/hot_text.list
done
cmake --build "$build" --target agent >/dev/null
sed -n 2p src/main/hot_text.list
