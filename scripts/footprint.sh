#!/usr/bin/env bash
# Reports the agent's resident memory after it has run for a while with the default intervals
# and no plugins, against its local stack (a throwaway ZooKeeper and the upstream simulator).
# The simulator serves three kernel-log rules, and the agent follows a scratch system log (its
# host root is a tree of links to /proc, /sys and /etc) to which a kernel line is appended
# every second.
# Prints once a minute and at the end: the resident set (VmRSS) split into file-backed pages
# (RssFile: the agent's text and shared libraries) and anonymous memory (RssAnon: heap, thread
# stacks), its peak (VmHWM), the CPU the agent used per minute (user + system, from
# /proc/<pid>/stat), the CPU of the children it reaped (cutime + cstime of the same file: 0
# without plugins, as no collector starts a program) and its thread count. Figures are printed, never asserted (targets: at most
# 10 MB resident after ten minutes; idle CPU as low as possible).
#
# Usage: scripts/footprint.sh [minutes]   (default 10)
# Environment: BUILD_DIR (default: build), SAMPLE_SECONDS (default: 60), PLUGINS (default: 0;
# N > 0 hands out N trivial plugins, run every 10 s, served over a loopback HTTP server),
# PLUGINS_INSTALLED (default: 0; 1: the plugin files are in the plugin directory already, so the
# agent runs them without downloading them: for an agent under valgrind, which cannot start the
# download helper),
# KLOG_EVERY (default: 1; seconds between two appended system-log lines, 0: none, an idle host),
# AGENT_BIN (default: $BUILD_DIR/bin/agent; another agent binary, e.g. another link of it),
# TLS (default: 0; 1: the simulator serves TLS and requires client certificates, the agent's
# tls section uses throwaway files made by scripts/tls-certs.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
minutes=${1:-10}
step=${SAMPLE_SECONDS:-60}
build=${BUILD_DIR:-build}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target agent upstream-sim >/dev/null
build=$(cd "$build" && pwd)
agent_bin=$(realpath "${AGENT_BIN:-$build/bin/agent}")
run=$(mktemp -d /tmp/agent-footprint.XXXXXX)

agent_pid="" sim_pid="" zk_dir="" writer_pid=""
cleanup() {
  trap - INT TERM EXIT
  [ -z "$writer_pid" ] || { kill "$writer_pid" 2>/dev/null; wait "$writer_pid" 2>/dev/null; } || true
  [ -z "$agent_pid" ] || { kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null; } || true
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; } || true
  [ -z "$zk_dir" ] || "$root/scripts/zk-local.sh" stop "$zk_dir" >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup INT TERM EXIT

read -r zk_port zk_dir < <(scripts/zk-local.sh start "$run/zk")
zk="127.0.0.1:$zk_port"
http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
# The example configuration as shipped (default intervals), with the local stack and scratch
# paths; the control-group limits stay off so that the host's cgroup tree is left alone.
tls=${TLS:-0}
sim_tls=()
if [ "$tls" = 1 ]; then
  scripts/tls-certs.sh "$run/tls" upstream.local
  sim_tls=(--tls-cert "$run/tls/server.pem" --tls-key "$run/tls/server.key" --tls-client-ca "$run/tls/ca.pem")
fi
python3 - "$root/etc/cfg.example.json" "$run/cfg.json" "$zk" "$run" "$http_port" "$tls" <<'PY'
import json, sys
src, dst, zk, run, port, tls = sys.argv[1:]
c = json.load(open(src))
c["zk"] = zk
c["log"]["logdir"] = run + "/log"
c["plugin"]["dir"] = run + "/plugin/"
c["resend"]["datadir"] = run + "/data/resend"
c["resend"]["datadirgray"] = run + "/data/resend_gray"
c["http"]["listen_port"] = int(port)
c["limit"]["cpu_disable"] = True
c["limit"]["memory_disable"] = True
if tls == "1":
    d = run + "/tls/"
    c["tls"] = {"enabled": True, "ca_file": d + "ca.pem", "cert_file": d + "client.pem",
                "key_file": d + "client.key", "server_name": "upstream.local"}
json.dump(c, open(dst, "w"), indent=2)
PY
nodes=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["transfer"]["ns"]+","+c["heartbeat"]["ns"])' "$run/cfg.json")

plugins=${PLUGINS:-0}
sim_items=()
if [ "$plugins" -gt 0 ]; then
  # N trivial plugins served by a throwaway HTTP server; the simulator hands them out.
  mkdir -p "$run/scripts"
  script_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  python3 - "$run" "$plugins" "$script_port" <<'PY'
import hashlib, json, sys
run, n, port = sys.argv[1], int(sys.argv[2]), sys.argv[3]
items = []
for i in range(n):
    body = "#!/bin/sh\necho '[{\"Value\": %d, \"Tags\": \"n=%d\"}]'\n" % (i, i)
    open("%s/scripts/p%d.sh" % (run, i), "w").write(body)
    items.append({"Frequency": 10, "ScriptName": "p%d.sh" % i,
                  "ScriptMD5": hashlib.md5(body.encode()).hexdigest(),
                  "MetricName": "footprint.plugin%d" % i, "ReportType": 0, "ScriptTimeout": 5,
                  "DownloadDomainName": "http://127.0.0.1:%s/" % port})
json.dump({"MonitorItems": items}, open(run + "/items.json", "w"))
c = json.load(open(run + "/cfg.json"))
c["heartbeat"]["interval"] = 10
json.dump(c, open(run + "/cfg.json", "w"), indent=2)
PY
  (cd "$run/scripts" && exec python3 -m http.server --bind 127.0.0.1 "$script_port" >/dev/null 2>&1) &
  http_pid=$!
  trap 'kill "$http_pid" 2>/dev/null || true; cleanup' INT TERM EXIT
  sim_items=(--items "$run/items.json")
  if [ "${PLUGINS_INSTALLED:-0}" = 1 ]; then
    mkdir -p "$run/plugin"
    cp "$run"/scripts/*.sh "$run/plugin/"
    chmod 0755 "$run"/plugin/*.sh
  fi
fi


# Three kernel-log rules and a scratch system log under a host root of links to the real host.
cat >"$run/klog.json" <<'JSON'
{"KlogConfs": [{"Id": 1, "Name": "Out of memory: Killed process \\d+", "ShortName": "oom"},
               {"Id": 2, "Name": "EXT4-fs error \\(device (?P<dev>\\w+)\\)", "ShortName": "ext4"},
               {"Id": 3, "Name": "(?i)i/o error, dev sd[a-z]", "ShortName": "io"}]}
JSON
mkdir -p "$run/host/var/log"
ln -s /proc "$run/host/proc"
ln -s /sys "$run/host/sys"
ln -s /etc "$run/host/etc"
: >"$run/host/var/log/messages"
klog_every=${KLOG_EVERY:-1}
(
  [ "$klog_every" -gt 0 ] || exec sleep infinity
  i=0
  while sleep "$klog_every"; do
    i=$((i + 1))
    case $((i % 3)) in
      0) msg="Out of memory: Killed process $i (stress)" ;;
      1) msg="EXT4-fs error (device sda$((i % 4)))" ;;
      *) msg="usb 1-1: new high-speed USB device number $i" ;;
    esac
    echo "$(LC_ALL=C date '+%b %e %H:%M:%S') footprint kernel: [$i.000001] $msg" >>"$run/host/var/log/messages"
  done
) &
writer_pid=$!


"$build/bin/upstream-sim" --port 0 --zk "$zk" --register "$nodes" --klog "$run/klog.json" "${sim_items[@]}" "${sim_tls[@]}" >"$run/upstream-sim.out" 2>&1 &
sim_pid=$!
"$root/scripts/upstream-sim-wait.sh" "$run/upstream-sim.out" "$sim_pid"

(cd "$run" && AGENT_HOST_ROOT="$run/host" exec "$agent_bin" -c "$run/cfg.json" >"$run/agent.out" 2>&1) &
agent_pid=$!

mb() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$agent_pid/status" 2>/dev/null; }
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$agent_pid/stat" 2>/dev/null; }
child_ticks() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$agent_pid/stat" 2>/dev/null; }
last_ticks=0 last_elapsed=0
report() {
  local rss hwm file anon threads ticks per_min
  rss=$(kib VmRSS) hwm=$(kib VmHWM) file=$(kib RssFile) anon=$(kib RssAnon) threads=$(kib Threads)
  [ -n "$rss" ] || { echo "footprint: the agent is not running (see $run/agent.out)"; cat "$run/agent.out"; exit 1; }
  ticks=$(cpu_ticks)
  per_min=$(awk -v t="$((ticks - last_ticks))" -v hz="$hz" -v s="$(($1 - last_elapsed))" \
    'BEGIN { if (s > 0) printf "%.0f", t * 1000 / hz * 60 / s; else print 0 }')
  last_ticks=$ticks last_elapsed=$1
  printf 'footprint: %5ds  RSS %s MB (file %s, anon %s)  peak %s MB  CPU %s ms/min  children CPU %s ticks  threads %s\n' \
    "$1" "$(mb "$rss")" "$(mb "$file")" "$(mb "$anon")" "$(mb "$hwm")" "$per_min" "$(child_ticks)" "$threads"
}

echo "footprint: agent pid $agent_pid, TLS=$tls, default intervals, $plugins plugins, three kernel-log rules, a system-log line every ${klog_every}s (0: none), $minutes min"
elapsed=0
total=$((minutes * 60))
while [ "$elapsed" -lt "$total" ]; do
  s=$step
  [ $((elapsed + s)) -le "$total" ] || s=$((total - elapsed))
  sleep "$s"
  elapsed=$((elapsed + s))
  report "$elapsed"
done
rss=$(kib VmRSS)
ticks=$(cpu_ticks)
printf 'footprint: resident memory after %d min: %s MB (target <= 10 MB); CPU %s ms per minute over the run\n' \
  "$minutes" "$(mb "$rss")" "$(awk -v t="$ticks" -v hz="$hz" -v m="$minutes" 'BEGIN { printf "%.0f", t * 1000 / hz / m }')"
printf 'footprint: children CPU (cutime + cstime) after %d min: %s ticks\n' "$minutes" "$(child_ticks)"
