#!/usr/bin/env bash
# Builds the Debian packages (scripts/package into BUILD_DIR): "ostrelo", the client, and "ostrelo-service",
# the local service. Unpacks them into throw-away roots and checks what a user's system would get: valid
# desktop entry and metainfo, dependencies from the linked libraries (and the service's hard one on the
# mosquitto broker), each package's files and only its own, the program's files where it looks for them,
# the version answer, and the service started with its plugin.
#   tests/package/check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -f "$build"/ostrelo_*.deb "$build"/ostrelo-service_*.deb
"$src/scripts/package" "$build"
deb=$(ls "$build"/ostrelo_*.deb)
service_deb=$(ls "$build"/ostrelo-service_*.deb)
root=$(mktemp -d)
service_root=$(mktemp -d)
service_pid=
cleanup() {
    if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
    rm -rf "$root" "$service_root"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$service_deb" "$service_root"

[ "$(dpkg-deb -f "$deb" Package)" = ostrelo ] || fail "the client package is called $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$service_deb" Package)" = ostrelo-service ] || fail "the service package is misnamed"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6core6 libqt6widgets6 libmosquitto1 libsecret-1-0 libwayland-client0 qt6-qpa-plugins qt6-wayland; do
    [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
# The client talks to a broker but runs none.
[[ "$depends, $(dpkg-deb -f "$deb" Recommends)" != *"mosquitto,"* ]] || fail "the client package asks for the broker"
service_depends=$(dpkg-deb -f "$service_deb" Depends)
for needed in mosquitto libsqlite3-0 libssl3; do
    [[ ", $service_depends," == *", $needed"[\ ,]* ]] || fail "the service's Depends lacks $needed: $service_depends"
done
[ ! -e "$root/usr/bin/ostrelo-service" ] || fail "the client package holds the service"
[ ! -e "$service_root/usr/bin/ostrelo" ] || fail "the service package holds the client"
[ -z "$(find "$service_root/usr/share" -type f 2>/dev/null)" ] || fail "the service package holds the client's files"

app_id=app.ostrelo.Ostrelo
desktop=$root/usr/share/applications/$app_id.desktop
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
desktop-file-validate "$desktop"
appstreamcli validate --no-net "$metainfo"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ "$icon" = "$app_id" ] || fail "desktop Icon=$icon, expected $app_id"
grep -q "<icon type=\"stock\">$app_id</icon>" "$metainfo" || fail "metainfo names another icon"
for f in scalable/apps/$app_id.svg 48x48/apps/$app_id.png 256x256/apps/$app_id.png; do
    [ -f "$root/usr/share/icons/hicolor/$f" ] || fail "missing theme icon $f"
done

# The program finds its images in ../share/ostrelo/icons beside itself, and the sound in ../sounds from there.
bin=$root/usr/bin
for f in icons/ostrelo.png icons/connect.png icons/linux.png sounds/notification-sound.mp3; do
    [ -f "$bin/../share/ostrelo/$f" ] || fail "missing $f beside the installed program"
done

version=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/ostrelo" --version)
[ "$version" = "Ostrelo 2.0" ] || fail "ostrelo --version printed '$version'"

# The installed service starts with its broker plugin from <libdir>/ostrelo, without --broker-plugin.
data=$service_root/service-data
"$service_root/usr/bin/ostrelo-service" --data "$data" --port 0 --mqtt-port 0 >"$service_root/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 600); do
    [ -f "$data/service.json" ] && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$service_root/service.log" >&2; fail "the installed service stopped"; }
    sleep 0.1
done
[ -f "$data/service.json" ] || { cat "$service_root/service.log" >&2; fail "the installed service did not get ready"; }
echo "package check passed: $(basename "$deb") $(basename "$service_deb")"
