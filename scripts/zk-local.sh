#!/usr/bin/env bash
# Starts or stops a throwaway ZooKeeper server for development and tests.
#
# Usage:
#   scripts/zk-local.sh start [DIR] [PORT]   start a standalone server listening on 127.0.0.1 only;
#                                            DIR (default: a new mktemp directory) holds zoo.cfg,
#                                            data/, zk.log and zk.pid; PORT 0 or absent picks a free
#                                            port. Prints "PORT DIR" on standard output once the
#                                            server answers the four-letter command "srvr".
#   scripts/zk-local.sh stop DIR            kills the server started with DIR (pid file DIR/zk.pid)
#                                            and waits for it to exit; the directory is kept.
#   scripts/zk-local.sh status DIR          prints the server's "srvr" answer; status 1 if none.
#
# The server comes from the Debian package (zookeeper, libslf4j-java, a Java runtime). Without
# slf4j-simple on the class path a start failure (port in use) would be silent; its output goes
# to DIR/zk.log. Nothing is installed or changed outside DIR. ZK_4LW lists the four-letter
# commands the server answers (default: srvr,ruok).
set -euo pipefail

ZK_CP=${ZK_CP:-/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar}
START_TIMEOUT=${ZK_START_TIMEOUT:-60}

die() { echo "zk-local: $*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

# Sends a four-letter command; prints the answer.
four() {
  local port=$1 cmd=$2
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s' "$cmd" >&3
  timeout 5 cat <&3 || true
  exec 3<&- 3>&-
}

cmd=${1:-}
case "$cmd" in
  start)
    dir=${2:-}
    port=${3:-0}
    [ -n "$dir" ] || dir=$(mktemp -d /tmp/zk-local.XXXXXX)
    mkdir -p "$dir/data"
    [ "$port" != 0 ] || port=$(free_port)
    cat >"$dir/zoo.cfg" <<CFG
tickTime=2000
initLimit=5
syncLimit=2
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=${ZK_4LW:-srvr,ruok}
maxClientCnxns=0
CFG
    java -Xmx128m -Dzookeeper.log.dir="$dir" -cp "$ZK_CP" \
      org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/zoo.cfg" >"$dir/zk.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/zk.pid"
    for _ in $(seq $((START_TIMEOUT * 10))); do
      if ! kill -0 "$pid" 2>/dev/null; then
        tail -n 20 "$dir/zk.log" >&2
        die "server exited during start-up (see $dir/zk.log)"
      fi
      if four "$port" srvr 2>/dev/null | grep -q '^Mode:'; then
        echo "$port $dir"
        exit 0
      fi
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    die "server did not answer within ${START_TIMEOUT}s (see $dir/zk.log)"
    ;;
  stop)
    dir=${2:?usage: zk-local.sh stop DIR}
    [ -f "$dir/zk.pid" ] || die "no pid file in $dir"
    pid=$(cat "$dir/zk.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || { rm -f "$dir/zk.pid"; exit 0; }
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/zk.pid"
    ;;
  status)
    dir=${2:?usage: zk-local.sh status DIR}
    port=$(sed -n 's/^clientPort=//p' "$dir/zoo.cfg")
    out=$(four "$port" srvr 2>/dev/null) || exit 1
    echo "$out" | grep -q '^Mode:' || exit 1
    echo "$out"
    ;;
  *)
    sed -n '2,14p' "$0" >&2
    exit 2
    ;;
esac
