#!/usr/bin/env bash
# Load run of the local API: wrk POSTs one sample to /api/update, each forwarded upstream to the
# simulator (2 threads, 16 connections, DURATION s). Prints requests/s, p99, error answers and
# the agent's resident memory after the run. Figures are printed, never asserted.
# Usage: scripts/http-load.sh [build-dir]   (DURATION=20 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin="$build/bin"
duration=${DURATION:-20}
command -v wrk >/dev/null || { echo "http-load: wrk is missing (scripts/install-deps.sh)"; exit 1; }

run=$(mktemp -d /tmp/agent-http-load-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

"$bin/upstream-sim" --port 0 >"$run/sim.out" 2>"$run/sim.err" &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$run/sim.out" && break; sleep 0.1; done
sim=$(sed -n 's/^listening on //p' "$run/sim.out")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$run/cfg.json" <<JSON
{"ip":"127.0.0.1","log":{"logdir":"$run/log","logprefix":"agent","logsize":50,"loglevel":"WARN"},
 "transfer":{"enabled":false,"addr":"$sim","timeout":5,"token":"bench"},
 "limit":{"cpu_disable":true,"memory_disable":true},"http":{"enabled":true,"listen_port":$port},
 "package":{"size":100,"frequency":10,"queuelen":1000}}
JSON
(cd "$run" && exec "$OLDPWD/$bin/agent" -c cfg.json >agent.out 2>agent.err) &
agent=$!
pids+=($agent)
for _ in $(seq 200); do grep -q "start agent success" "$run/agent.out" 2>/dev/null && break; sleep 0.1; done
agent_pid=$(pgrep -P "$agent" -x agent || echo "$agent")

cat >"$run/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '[{"Metric":"bench.push.count","Endpoint":"h1","Tags":"a=b","Value":1,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60}]'
LUA
rss_before=$(awk '/VmRSS/{print $2}' /proc/"$agent_pid"/status)
wrk -t2 -c16 -d"${duration}s" --latency -s "$run/post.lua" "http://127.0.0.1:$port/api/update" >"$run/wrk.txt"
rss_after=$(awk '/VmRSS/{print $2}' /proc/"$agent_pid"/status)
rps=$(awk '/Requests\/sec/{print $2}' "$run/wrk.txt")
p99=$(awk '$1=="99%"{print $2}' "$run/wrk.txt")
errors=$(awk '/Non-2xx/{print $NF}' "$run/wrk.txt")
sockerr=$(grep -o "Socket errors:.*" "$run/wrk.txt" || true)
echo "POST /api/update (1 sample, forwarded upstream), wrk 2 threads 16 connections ${duration} s:"
echo "  requests/s: $rps   p99: $p99   error answers: ${errors:-0}   ${sockerr}"
echo "  reference: Pushgateway 1,500-1,800 pushes/s, p99 15 ms (goal: >= 5x the rate, lower p99)"
echo "  agent RSS: before ${rss_before} kB, after ${rss_after} kB"
