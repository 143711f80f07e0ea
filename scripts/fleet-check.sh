#!/usr/bin/env bash
# Six agents started within one second against one throwaway ZooKeeper and one upstream
# simulator, through an outage of the simulator's services, at the example configuration's
# timing rules (collection every 10 s so that a short run has samples to spool; spool files
# closed after 60 s so that the outage's file is ready for replay at recovery).
# Prints, from the simulator's record of every call:
# - alive and plugin-sync calls: how many pairs of agents called within the same second,
#   against what chance gives for calls placed at random in the run;
# - replay calls (a transfer call whose oldest sample is more than 60 s old) answered while the
#   services were down: should be 0;
# - each agent's first replay call after the recovery, and the spread of the six;
# - samples delivered twice, and collection ticks missing from an agent's series.
# Figures are printed, never asserted.
#
# Usage: scripts/fleet-check.sh [minutes before] [outage minutes] [minutes after]
#        (default 1 3 7; the replay waits up to resend.replay_spread = 300 s after recovery)
# Environment: BUILD_DIR (default: build), AGENTS (default: 6), RUN_DIR (default: a new
# directory under run/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
before=${1:-1}
outage=${2:-3}
after=${3:-7}
agents=${AGENTS:-6}
build=${BUILD_DIR:-build}
run=${RUN_DIR:-run/fleet-$(date +%Y%m%d-%H%M%S)}

cmake --build "$build" --target agent upstream-sim >/dev/null
mkdir -p "$run"
run=$(cd "$run" && pwd)
build=$(cd "$build" && pwd)

pids=() sim_pid="" zk_dir=""
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  [ -z "$zk_dir" ] || "$root/scripts/zk-local.sh" stop "$zk_dir" >/dev/null 2>&1 || true
}
trap cleanup INT TERM EXIT

read -r zk_port zk_dir < <(scripts/zk-local.sh start "$run/zk")
zk="127.0.0.1:$zk_port"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

for i in $(seq 1 "$agents"); do
  mkdir -p "$run/a$i"
  python3 - "$root/etc/cfg.example.json" "$run/a$i/cfg.json" "$zk" "$run/a$i" "$(free_port)" "$i" <<'PY'
import json, sys
src, dst, zk, dir, port, i = sys.argv[1:]
c = json.load(open(src))
c["zk"] = zk
c["ip"] = "127.0.0.%d" % (10 + int(i))
for k in c["interval"]:
    c["interval"][k] = 10
c["log"]["logdir"] = dir + "/log"
c["plugin"]["dir"] = dir + "/plugin/"
c["resend"]["datadir"] = dir + "/data/resend"
c["resend"]["datadirgray"] = dir + "/data/resend_gray"
c["resend"]["splittime"] = 60
c["http"]["listen_port"] = int(port)
c["http"]["baremetal_ip"] = ""
c["limit"]["cpu_disable"] = True
c["limit"]["memory_disable"] = True
json.dump(c, open(dst, "w"), indent=2)
PY
done
nodes=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["transfer"]["ns"]+","+c["heartbeat"]["ns"])' "$run/a1/cfg.json")

"$build/bin/upstream-sim" --port 0 --record "$run/received.jsonl" --fail-file "$run/down" \
  --zk "$zk" --register "$nodes" >"$run/upstream-sim.out" 2>&1 &
sim_pid=$!
"$root/scripts/upstream-sim-wait.sh" "$run/upstream-sim.out" "$sim_pid"

start_ms=$(date +%s%3N)
for i in $(seq 1 "$agents"); do
  (cd "$run/a$i" && exec "$build/bin/agent" -c "$run/a$i/cfg.json" >/dev/null 2>&1) &
  pids+=($!)
done
echo "fleet-check: $agents agents started; run kept in $run"
sleep $((before * 60))
down_ms=$(date +%s%3N)
touch "$run/down"
echo "fleet-check: services down for $outage min"
sleep $((outage * 60))
rm -f "$run/down"
up_ms=$(date +%s%3N)
echo "fleet-check: services back; watching $after min"
sleep $((after * 60))
end_ms=$(date +%s%3N)
cleanup

python3 - "$run/received.jsonl" "$start_ms" "$down_ms" "$up_ms" "$end_ms" <<'PY'
import collections, itertools, json, sys
path, start, down, up, end = sys.argv[1], *map(int, sys.argv[2:])
calls = [json.loads(l) for l in open(path) if l.strip()]

def same_second_pairs(method, lo, hi):
    by = collections.defaultdict(list)
    for c in calls:
        if c["method"] == method and lo <= c["RecvTimeMs"] < hi:
            by[c.get("Ip", "")].append(c["RecvTimeMs"] // 1000)
    pairs = sum(1 for a, b in itertools.combinations(sorted(by), 2)
                for x in by[a] for y in by[b] if x == y)
    n = [len(v) for v in by.values()]
    secs = max(1, (hi - lo) // 1000)
    chance = sum(x * y for x, y in itertools.combinations(n, 2)) / secs
    return pairs, chance, sum(n)

for m in ("HeartbeatAlive", "MonitorItems"):
    pairs, chance, n = same_second_pairs(m, start, down)
    p2, c2, n2 = same_second_pairs(m, up, end)
    print(f"{m}: {n} calls before the outage, pairs in the same second {pairs} (chance {chance:.1f}); "
          f"after it {n2} calls, {p2} pairs (chance {c2:.1f})")

def oldest(c):
    ts = [m.get("Timestamp", 0) for m in c.get("MetricValues", [])]
    return min(ts) if ts else None

replays_down, first = 0, {}
for c in calls:
    if c["method"] != "Update":
        continue
    o = oldest(c)
    if o is None or c["RecvTimeMs"] // 1000 - o <= 60:
        continue
    t = c["RecvTimeMs"]
    if down <= t < up:
        replays_down += 1
    elif t >= up and not c.get("Failed"):
        first.setdefault(c.get("Ip", ""), t)
print(f"replay calls while the services were down: {replays_down}")
offs = sorted((t - up) / 1000 for t in first.values())
print("first replay call after the recovery, s: " + ", ".join(f"{o:.0f}" for o in offs))
if offs:
    print(f"spread of the first replay calls: {offs[-1] - offs[0]:.0f} s over {len(offs)} agents")

seen = collections.Counter()
for c in calls:
    if c["method"] == "Update" and not c.get("Failed"):
        for m in c.get("MetricValues", []):
            seen[(c.get("Ip"), m.get("Metric"), m.get("Tags", ""), m.get("Timestamp"))] += 1
print(f"samples delivered: {len(seen)}, delivered more than once: {sum(1 for v in seen.values() if v > 1)}")
ticks = collections.defaultdict(set)
for (ip, metric, tags, ts) in seen:
    if metric == "sys.host.loadavg1min":
        ticks[ip].add(ts)
for ip in sorted(ticks):
    t = sorted(ticks[ip])
    gaps = sum(max(0, round((b - a) / 10) - 1) for a, b in zip(t, t[1:]))
    print(f"  {ip}: loadavg samples {len(t)} from {t[0] - start // 1000} s to {t[-1] - start // 1000} s, ticks missing {gaps}")
PY
