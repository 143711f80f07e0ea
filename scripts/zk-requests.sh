#!/usr/bin/env bash
# The agent's load on ZooKeeper: one agent at the example configuration's intervals against a
# throwaway ZooKeeper and the upstream simulator, measured with the server's own counters for
# DURATION seconds after start-up. Prints the requests per minute the agent sent (all of them:
# pings, reads, watches), the session time-out the server granted and the session id at the
# start and at the end.
#
# Usage: scripts/zk-requests.sh
# Environment:
#   BUILD_DIR  build directory holding bin/agent and bin/upstream-sim (default: build)
#   DURATION   seconds measured (default: 300)
#   RUN_DIR    run directory (default: a new mktemp directory, removed at the end)
#
# Counters: the four-letter command "cons" gives each connection's received requests, its
# session id and its granted time-out; "srvr" the server's total. The simulator holds a session
# of its own (its registration nodes are ephemeral): the agent's figure is its own connection's
# count, checked against the total minus the simulator's connection and the commands this
# script sent.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${BUILD_DIR:-build}" && pwd)
duration=${DURATION:-300}
own_run=0
if [ -z "${RUN_DIR:-}" ]; then
  run=$(mktemp -d /tmp/zk-requests.XXXXXX)
  own_run=1
else
  mkdir -p "$RUN_DIR"
  run=$(cd "$RUN_DIR" && pwd)
fi
for b in agent upstream-sim; do
  [ -x "$build/bin/$b" ] || { echo "zk-requests: $build/bin/$b is missing (build it first)" >&2; exit 1; }
done

agent_pid="" sim_pid="" zk_dir=""
cleanup() {
  trap - INT TERM EXIT
  for p in $agent_pid $sim_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [ -z "$zk_dir" ] || "$root/scripts/zk-local.sh" stop "$zk_dir" >/dev/null 2>&1 || true
  [ "$own_run" = 0 ] || rm -rf "$run"
}
trap cleanup INT TERM EXIT

four() {
  exec 3<>"/dev/tcp/127.0.0.1/$zk_port" || return 1
  printf '%s' "$1" >&3
  timeout 5 cat <&3 || true
  exec 3<&- 3>&-
}
# "sid recved to est" of each client connection (4lw connections have no sid). Session ids
# are compared as strings: awk would read them as (rounded) hexadecimal numbers.
connections() {
  four cons | python3 -c '
import re, sys
for line in sys.stdin:
    m = dict(re.findall(r"(\w+)=([^,)]*)", line))
    if "sid" in m:
        print(m["sid"], m["recved"], m["to"], m.get("est", "-"))'
}
total_received() { four srvr | sed -n 's/^Received: //p'; }

read -r zk_port zk_dir < <(ZK_4LW=srvr,ruok,cons scripts/zk-local.sh start "$run/zk")
zk="127.0.0.1:$zk_port"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
python3 - "$root/etc/cfg.example.json" "$run/cfg.json" "$zk" "$run" "$(free_port)" <<'PY'
import json, sys
src, dst, zk, run, port = sys.argv[1:]
c = json.load(open(src))
c["zk"] = zk
c["log"]["logdir"] = run + "/log"
c["plugin"]["dir"] = run + "/plugin/"
c["resend"]["datadir"] = run + "/data/resend"
c["resend"]["datadirgray"] = run + "/data/resend_gray"
c["http"]["listen_port"] = int(port)
c["limit"]["cpu_disable"] = True
c["limit"]["memory_disable"] = True
json.dump(c, open(dst, "w"), indent=2)
PY
nodes=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["transfer"]["ns"]+","+c["heartbeat"]["ns"])' "$run/cfg.json")

"$build/bin/upstream-sim" --port 0 --zk "$zk" --register "$nodes" >"$run/upstream-sim.out" 2>&1 &
sim_pid=$!
"$root/scripts/upstream-sim-wait.sh" "$run/upstream-sim.out" "$sim_pid"
sim_sid=$(connections | awk 'NR==1 {print $1}')
[ -n "$sim_sid" ] || { echo "zk-requests: the simulator holds no session" >&2; exit 1; }

(cd "$run" && exec "$build/bin/agent" -c "$run/cfg.json" >"$run/agent.out" 2>&1) &
agent_pid=$!
for _ in $(seq 1800); do
  grep -q 'start agent success' "$run/agent.out" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { tail -n 20 "$run/agent.out" >&2; exit 1; }
  sleep 0.1
done
agent_conn() { connections | awk -v sim="$sim_sid" '$1 "" != sim ""' | head -n 1; }

read -r sid0 a0 granted est0 < <(agent_conn)
s0=$(connections | awk -v sim="$sim_sid" '$1 "" == sim "" {print $2}')
r0=$(total_received)
echo "zk-requests: agent session $sid0, granted time-out ${granted} ms; measuring ${duration} s ..."
sleep "$duration"
r1=$(total_received)
s1=$(connections | awk -v sim="$sim_sid" '$1 "" == sim "" {print $2}')
read -r sid1 a1 _ est1 < <(agent_conn)

# Between the two totals this script sent one command (the second srvr), which counts too.
python3 - "$duration" "$a0" "$a1" "$r0" "$r1" "$s0" "$s1" "$est0" "$est1" <<'PY'
import sys
d, a0, a1, r0, r1, s0, s1 = (int(x) for x in sys.argv[1:8])
est0, est1 = sys.argv[8:10]
own = (a1 - a0) * 60 / d if est0 == est1 else float("nan")
rest = (r1 - r0 - (s1 - s0) - 1) * 60 / d
print(f"agent requests per minute: {own:.2f} (its connection's count)")
print(f"agent requests per minute: {rest:.2f} (server total minus the simulator's session)")
PY
echo "zk-requests: session id at the end: $sid1 ($([ "$sid0" = "$sid1" ] && echo same || echo CHANGED))"
