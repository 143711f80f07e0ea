#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it without touching this host: its
# layout and unit, the packaged configuration refused by the packaged agent's check until the
# operator sets it, the maintainer scripts run by dpkg in throwaway roots (install, upgrade,
# remove, reinstall, purge; with a running systemd stood in for, without one, and without
# systemctl at all), and the unit verified by systemd-analyze where it is installed.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unit=talvex-agent.service

fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/out/*.deb)
echo "package: $(basename "$deb")"

# Layout: the unit is the package's own regular file where systemd looks before /opt is mounted.
listing=$(dpkg-deb -c "$deb")
for want in ./opt/agent/bin/agent ./opt/agent/etc/cfg.json ./opt/agent/plugin/ \
            ./lib/systemd/system/$unit ./opt/agent/share/alerts/agent_alerts.yml \
            ./opt/agent/share/doc/README.md; do
  grep -q " $want\$" <<<"$listing" || { echo "$listing"; fail "missing from the package: $want"; }
done
grep -q "^-.* ./lib/systemd/system/$unit\$" <<<"$listing" || fail "the unit is not a regular file"
! grep -q " ./opt/agent/lib/" <<<"$listing" || fail "a unit copy under /opt/agent"
grep -q '^ *Depends:.*libc6' <(dpkg-deb -I "$deb") || { dpkg-deb -I "$deb"; fail "no shared-library dependencies"; }
dpkg-deb -I "$deb" conffiles | grep -qx /opt/agent/etc/cfg.json || fail "cfg.json is not a conffile"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done

# The unit: its Documentation= file is in the package; supervision and delegation as the agent
# expects them.
dpkg -x "$deb" "$tmp/x"
unitfile="$tmp/x/lib/systemd/system/$unit"
doc=$(sed -n 's|^Documentation=file://||p' "$unitfile")
[ -f "$tmp/x$doc" ] || fail "Documentation= names $doc, not in the package"
for want in Type=notify NotifyAccess=main Delegate=yes KillMode=mixed RequiresMountsFor=/opt/agent; do
  grep -qx "$want" "$unitfile" || fail "unit lacks $want"
done
grep -q '^WatchdogSec=[1-9]' "$unitfile" || fail "unit has no watchdog period"

# The packaged configuration: refused by -t, each key to set named, until the operator sets them.
cd "$tmp/x/opt/agent"
set +e
./bin/agent -t -c etc/cfg.json >"$tmp/out.txt" 2>"$tmp/err.txt"
rc=$?
set -e
[ "$rc" = 1 ] || { cat "$tmp/out.txt" "$tmp/err.txt"; fail "-t accepted the packaged configuration (status $rc)"; }
for key in zk transfer.token; do
  grep -q "^$key: " "$tmp/err.txt" || { cat "$tmp/err.txt"; fail "-t does not name $key"; }
done
python3 - etc/cfg.json <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
assert c["ip"] == "", "packaged ip must be resolved at start"
c["zk"] = "10.0.0.1:2181"
c["transfer"]["token"] = "0123456789"
json.dump(c, open(sys.argv[1], "w"))
PY
out=$(./bin/agent -t -c etc/cfg.json)
[ "$out" = "configuration ok" ] || fail "check of the completed configuration said: $out"
[ ! -e log ] && [ ! -e data ] || fail "the check created files"
cd "$tmp"

# Maintainer scripts, run by dpkg in a throwaway root (DPKG_ROOT: the scripts touch nothing
# outside it). A running systemd is stood in for by <root>/run/systemd/system and a systemctl
# that records its calls (those with --root it passes on to the real one, which edits the
# root's links only).
real_systemctl=$(command -v systemctl || true)
mkdir -p "$tmp/fake"
cat >"$tmp/fake/systemctl" <<EOF
#!/bin/sh
echo "\$*" | sed "s|--root=[^ ]*|--root|" >>"$tmp/calls"
case "\$1" in --root=*) [ -n "$real_systemctl" ] && exec "$real_systemctl" "\$@" ;; esac
exit 0
EOF
chmod +x "$tmp/fake/systemctl"
# A PATH with everything but systemctl.
mkdir -p "$tmp/nosystemctl"
find /bin /sbin /usr/bin /usr/sbin -maxdepth 1 ! -type d ! -name systemctl \
  -exec ln -sf -t "$tmp/nosystemctl" {} + 2>/dev/null || true
# The same package with a stub for the 50 MB agent binary, so that the many installs below stay
# quick; everything the scripts see is unchanged.
dpkg-deb -R "$deb" "$tmp/slim"
echo '#!/bin/sh' >"$tmp/slim/opt/agent/bin/agent"
dpkg-deb -Zgzip -z1 -b "$tmp/slim" "$tmp/slim.deb" >/dev/null

new_root() {
  rm -rf "$tmp/root" "$tmp/calls"
  mkdir -p "$tmp/root/var/lib/dpkg/info" "$tmp/root/var/lib/dpkg/updates" "$tmp/root/var/lib/dpkg/triggers"
  : >"$tmp/root/var/lib/dpkg/status"
  : >"$tmp/calls"
}
pkg() {  # pkg <PATH> <dpkg action...>
  local path=$1
  shift
  PATH="$path" dpkg --root="$tmp/root" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null "$@" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg $*"; }
}
wants="$tmp/root/etc/systemd/system/multi-user.target.wants/$unit"
enabled() { [ "$(readlink "$wants" 2>/dev/null)" = "/lib/systemd/system/$unit" ]; }
agent_wrote() {  # what the agent writes under /opt/agent with the packaged configuration
  local top="$tmp/root/opt/agent"
  mkdir -p "$top/log" "$top/data/resend" "$top/data/resend_gray"
  echo x >"$top/log/agent202612161.log"
  echo x >"$top/data/resend/wal.1"
  echo x >"$top/plugin/600_check.sh"
  echo token >"$top/etc/auth_token"
}
calls() { tr '\n' ';' <"$tmp/calls"; : >"$tmp/calls"; }
expect_calls() {  # expect_calls <step> <calls joined by ;>
  local got
  got=$(calls)
  [ "$got" = "$2" ] || fail "$1: systemctl calls '$got', want '$2'"
}

for mode in running offline nosystemctl; do
  echo "maintainer scripts: $mode"
  case $mode in
    running) path="$tmp/fake:$PATH" ;;
    offline) path=$PATH ;;
    nosystemctl) path="$tmp/nosystemctl" ;;
  esac
  [ "$mode" = nosystemctl ] || [ -n "$real_systemctl" ] || { echo "  (no systemctl here: skipped)"; continue; }
  new_root
  [ "$mode" != running ] || mkdir -p "$tmp/root/run/systemd/system"

  # First install: enabled, never started.
  pkg "$path" -i "$tmp/slim.deb"
  [ -f "$tmp/root/lib/systemd/system/$unit" ] && [ ! -L "$tmp/root/lib/systemd/system/$unit" ] ||
    fail "$mode install: no unit file"
  enabled || fail "$mode install: unit not enabled"
  [ "$mode" != running ] || expect_calls "install" "daemon-reload;--root --quiet enable $unit;"
  agent_wrote

  # Upgrade: a running agent is restarted, the enabling kept.
  pkg "$path" -i "$tmp/slim.deb"
  enabled || fail "$mode upgrade: unit no longer enabled"
  [ "$mode" != running ] || expect_calls "upgrade" "daemon-reload;try-restart $unit;"

  # Remove: stopped and disabled, no link left; configuration and data kept.
  pkg "$path" -r talvex-agent
  [ ! -e "$tmp/root/lib/systemd/system/$unit" ] || fail "$mode remove: unit file kept"
  [ ! -L "$wants" ] || fail "$mode remove: wants link left"
  [ -f "$tmp/root/opt/agent/etc/cfg.json" ] && [ -f "$tmp/root/opt/agent/log/agent202612161.log" ] ||
    fail "$mode remove: configuration or logs gone"
  [ "$mode" != running ] ||
    expect_calls "remove" "stop $unit;--root --quiet disable $unit;daemon-reload;"

  # Installed again after the removal: enabled as before.
  pkg "$path" -i "$tmp/slim.deb"
  enabled || fail "$mode reinstall: unit not enabled"
  [ "$mode" != running ] || expect_calls "reinstall" "daemon-reload;--root --quiet enable $unit;"

  # Purge: nothing of the package or of what the agent wrote stays.
  pkg "$path" -P talvex-agent
  [ ! -e "$tmp/root/opt/agent" ] || { find "$tmp/root/opt"; fail "$mode purge: /opt/agent left"; }
  [ ! -L "$wants" ] && [ ! -e "$tmp/root/lib/systemd/system/$unit" ] || fail "$mode purge: unit left"
  [ "$mode" != running ] ||
    expect_calls "purge" "stop $unit;--root --quiet disable $unit;daemon-reload;daemon-reload;"

  # An operator's disabling survives upgrades and a removal with reinstall.
  if [ "$mode" != running ]; then
    pkg "$path" -i "$tmp/slim.deb"
    rm -f "$wants"
    pkg "$path" -i "$tmp/slim.deb"
    ! enabled || fail "$mode: an upgrade enabled a disabled unit"
    pkg "$path" -r talvex-agent
    pkg "$path" -i "$tmp/slim.deb"
    ! enabled || fail "$mode: a reinstall enabled a disabled unit"
  fi
done

# The unit as systemd reads it, in a root holding the package and the targets it names.
if command -v systemd-analyze >/dev/null && [ -f /lib/systemd/system/multi-user.target ]; then
  new_root
  pkg "$PATH" -i "$tmp/slim.deb"
  cp /lib/systemd/system/*.target "$tmp/root/lib/systemd/system/"
  mkdir -p "$tmp/root/bin"
  cp "$(type -P kill)" "$tmp/root/bin/kill"
  systemd-analyze verify --root="$tmp/root" "$unit" >"$tmp/verify.txt" 2>&1 ||
    { cat "$tmp/verify.txt"; fail "systemd-analyze verify"; }
  [ ! -s "$tmp/verify.txt" ] || { cat "$tmp/verify.txt"; fail "systemd-analyze verify warned"; }
  echo "systemd-analyze verify: ok"
else
  echo "systemd-analyze not installed: unit not verified"
fi
echo "ok"
