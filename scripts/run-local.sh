#!/usr/bin/env bash
# Builds the agent and runs it in the foreground with etc/cfg.example.json (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target agent
mkdir -p run
cd run
exec ../build/bin/agent -c ../etc/cfg.example.json
