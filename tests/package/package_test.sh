#!/usr/bin/env bash
# Builds the Debian package from a built tree, checks its layout, unpacks it into a temporary
# root (never installed on this host) and runs the packaged agent's configuration check.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/out/*.deb)
echo "package: $(basename "$deb")"

listing=$(dpkg-deb -c "$deb")
for want in ./opt/agent/bin/agent ./opt/agent/etc/cfg.json ./opt/agent/plugin/ \
            ./opt/agent/lib/systemd/system/talvex-agent.service ./opt/agent/share/alerts/agent_alerts.yml; do
  if ! grep -q " $want\$" <<<"$listing"; then
    echo "missing from the package: $want"; echo "$listing"; exit 1
  fi
done
grep -q '^ *Depends:.*libc6' <(dpkg-deb -I "$deb") || { echo "no shared-library dependencies"; dpkg-deb -I "$deb"; exit 1; }
dpkg-deb -I "$deb" conffiles | grep -qx /opt/agent/etc/cfg.json || { echo "cfg.json is not a conffile"; exit 1; }

dpkg -x "$deb" "$tmp/root"
cd "$tmp/root/opt/agent"
out=$(./bin/agent -t -c etc/cfg.json)
[ "$out" = "configuration ok" ] || { echo "check said: $out"; exit 1; }
[ ! -e log ] && [ ! -e data ] || { echo "the check created files"; exit 1; }
echo "ok"
