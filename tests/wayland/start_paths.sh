#!/usr/bin/env bash
# The program's start on Wayland sessions, on a real headless sway: which clipboard path it names, and that
# a session it cannot show a window on ends with a clear message and status 1, never an abort.
#   tests/wayland/start_paths.sh PATH_TO_OSTRELO
# Runs as root (sway and the program run as "nobody"); hides Qt's Wayland platform plugin in a mount
# namespace of its own for the case without it. Exit 77 (skipped) when not root.
set -euo pipefail
app=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (mount namespace, setpriv)"; exit 77; }

work=$(mktemp -d -t ostrelo-start-paths.XXXXXX)
sway_pid=
cleanup() {
    if [ -n "$sway_pid" ]; then kill "$sway_pid" 2>/dev/null || true; wait "$sway_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/run" "$work/home" "$work/tmp"
printf 'output HEADLESS-1 resolution 1280x800\nxwayland disable\n' >"$work/sway.config"
chown -R nobody:nogroup "$work"
# Run directly, so that $! is the program itself. Reading and passing any folder stays allowed, so a build
# tree under a closed folder (/root) is reachable.
user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=+dac_read_search
    --ambient-caps=+dac_read_search)
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM

"${user[@]}" env XDG_RUNTIME_DIR="$work/run" HOME="$work/home" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_RENDERER=pixman sway -c "$work/sway.config" >"$work/sway.log" 2>&1 &
sway_pid=$!
for _ in $(seq 100); do
    socket=$(cd "$work/run" && ls wayland-* 2>/dev/null | grep -v '\.lock$' | head -n1 || true)
    [ -n "$socket" ] && break
    kill -0 "$sway_pid" 2>/dev/null || { cat "$work/sway.log" >&2; fail "sway ended"; }
    sleep 0.1
done
[ -n "$socket" ] || fail "sway made no socket"

# Runs the program as the user with WAYLAND_DISPLAY set to $1 and any further VAR=VALUE; output to $work/out.
# It is stopped after its first line on standard output or 20 s; the status is in $status (143: stopped by us).
run_app() {
    local display=$1
    shift
    status=0
    rm -f "$work/out" "$work/err"
    "${user[@]}" env XDG_RUNTIME_DIR="$work/run" HOME="$work/home" TMPDIR="$work/tmp" WAYLAND_DISPLAY="$display" "$@" \
        timeout -k 5 20 "$app" >"$work/out" 2>"$work/err" &
    local pid=$!
    for _ in $(seq 200); do
        [ -s "$work/out" ] || ! kill -0 "$pid" 2>/dev/null || { sleep 0.1; continue; }
        break
    done
    sleep 0.3 # a line written just before an abort would still be followed by it
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || status=$?
}

# Data-control: Qt on Wayland, clipboard through the compositor.
run_app "$socket"
grep -qx '\[Clipboard\] Wayland session: clipboard through zwlr_data_control_manager_v1, synced in the background' \
    "$work/out" || fail "data-control path not named: $(cat "$work/out" "$work/err")"

# A platform named by the user is kept.
run_app "$socket" QT_QPA_PLATFORM=offscreen
grep -qx '\[Clipboard\] Platform offscreen named by the user: .*' "$work/out" \
    || fail "user's platform not kept (status $status): $(cat "$work/out" "$work/err")"

# A stale WAYLAND_DISPLAY without X11: a message and status 1.
run_app wayland-stale
[ "$status" -eq 1 ] || fail "stale display: status $status: $(cat "$work/err")"
grep -q '^Ostrelo cannot open its window: no Wayland compositor answers' "$work/err" || fail "stale display: $(cat "$work/err")"

# Qt's Wayland plugin missing on a Wayland-only session: a message naming the package and status 1.
plugins=$(dirname "$(find /usr/lib -path '*qt6/plugins/platforms/libqxcb.so' | head -n1)")
mkdir "$work/platforms"
find "$plugins" -maxdepth 1 -name '*.so' ! -name 'libqwayland*' -exec cp {} "$work/platforms/" \;
status=0
unshare -m bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' _ "$work/platforms" "$plugins" \
    "${user[@]}" env XDG_RUNTIME_DIR="$work/run" HOME="$work/home" TMPDIR="$work/tmp" WAYLAND_DISPLAY="$socket" \
    timeout 20 "$app" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "no Wayland plugin: status $status: $(cat "$work/err")"
grep -q 'Install the package qt6-wayland' "$work/err" || fail "no Wayland plugin: $(cat "$work/err")"
echo "start paths passed"
