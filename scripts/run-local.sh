#!/usr/bin/env bash
# Runs the agent with its local stack: a throwaway ZooKeeper, the upstream simulator (transfer
# and heartbeat services) registered under the configured node paths, and the agent with a
# configuration of short intervals generated from etc/cfg.example.json. Everything lives in one
# run directory; Ctrl-C stops all three.
#
# Usage: scripts/run-local.sh
# Environment:
#   BUILD_DIR  build directory (default: build)
#   RUN_DIR    run directory (default: run/local-<date>-<time>)
#   INTERVAL   seconds between collections of every group (default: 10)
#   LIMITS     1 keeps the agent's control-group limits on (default: off, so that a local run
#              leaves the host's cgroup tree alone)
#   TLS        1: the simulator serves TLS and requires client certificates; a throwaway CA,
#              server and client certificates are made with openssl in <run>/tls
#              (scripts/tls-certs.sh) and the agent's tls section points at them
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
interval=${INTERVAL:-10}
run=${RUN_DIR:-run/local-$(date +%Y%m%d-%H%M%S)}
limits=${LIMITS:-0}
tls=${TLS:-0}

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target agent upstream-sim
mkdir -p "$run"
run=$(cd "$run" && pwd)
build=$(cd "$build" && pwd)

agent_pid="" sim_pid="" zk_dir=""
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "run-local: stopping"
  if [ -n "$agent_pid" ]; then
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  [ -z "$zk_dir" ] || "$root/scripts/zk-local.sh" stop "$zk_dir" >/dev/null 2>&1 || true
  echo "run-local: stopped; everything is kept in $run"
}
trap cleanup INT TERM EXIT

# ZooKeeper.
read -r zk_port zk_dir < <(scripts/zk-local.sh start "$run/zk")
zk="127.0.0.1:$zk_port"
echo "run-local: ZooKeeper on $zk (log: $zk_dir/zk.log)"

# The configuration: the example with the local stack, short intervals and paths in the run dir.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
http_port=$(free_port)
sim_tls=()
if [ "$tls" = 1 ]; then
  scripts/tls-certs.sh "$run/tls" upstream.local
  sim_tls=(--tls-cert "$run/tls/server.pem" --tls-key "$run/tls/server.key" --tls-client-ca "$run/tls/ca.pem")
  echo "run-local: TLS with client certificates (files in $run/tls)"
fi
python3 - "$root/etc/cfg.example.json" "$run/cfg.json" "$zk" "$interval" "$run" "$http_port" \
  "$limits" "$tls" <<'PY'
import json, sys
src, dst, zk, interval, run, port, limits, tls = sys.argv[1:]
interval = int(interval)
c = json.load(open(src))
c["zk"] = zk
c["transfer"]["interval"] = interval
for k in c["interval"]:
    c["interval"][k] = interval
c["package"]["frequency"] = min(c["package"].get("frequency", 10), 5)
c["log"]["logdir"] = run + "/log"
c["plugin"]["dir"] = run + "/plugin/"
c["resend"]["datadir"] = run + "/data/resend"
c["resend"]["datadirgray"] = run + "/data/resend_gray"
c["http"]["listen_port"] = int(port)
# No bare-metal listener: its address (192.168.101.1) exists on mini-host gateways only.
c["http"]["baremetal_ip"] = ""
if limits != "1":
    c["limit"]["cpu_disable"] = True
    c["limit"]["memory_disable"] = True
if tls == "1":
    d = run + "/tls/"
    c["tls"] = {"enabled": True, "ca_file": d + "ca.pem", "cert_file": d + "client.pem",
                "key_file": d + "client.key", "server_name": "upstream.local"}
json.dump(c, open(dst, "w"), indent=2)
PY
nodes=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["transfer"]["ns"]+","+c["heartbeat"]["ns"])' "$run/cfg.json")

# The upstream simulator, registered under the transfer and heartbeat node paths.
"$build/bin/upstream-sim" --port 0 --record "$run/received.jsonl" --zk "$zk" --register "$nodes" \
  "${sim_tls[@]}" >"$run/upstream-sim.out" 2>&1 &
sim_pid=$!
"$root/scripts/upstream-sim-wait.sh" "$run/upstream-sim.out" "$sim_pid"
echo "run-local: upstream simulator $(sed -n 's/^listening on //p' "$run/upstream-sim.out"), registered under $nodes"

# The agent.
(cd "$run" && exec "$build/bin/agent" -c "$run/cfg.json") &
agent_pid=$!
cat <<EOF
run-local: agent started (pid $agent_pid), every group collects every ${interval}s
  configuration:     $run/cfg.json
  received samples:  tail -f $run/received.jsonl     (one JSON line per call to the upstream)
  agent log:         $run/log/
  local HTTP API:    http://127.0.0.1:$http_port/
Press Ctrl-C to stop everything.
EOF
wait "$agent_pid" || true
agent_pid=""
