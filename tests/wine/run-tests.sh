#!/bin/bash
# Runs the Windows test suite under Wine.
#
#   tests/wine/run-tests.sh BUILD_WIN_DIR BUILD_LINUX_DIR [ctest arguments...]
#
# BUILD_WIN_DIR is the mingw-w64 build (its tests run through tests/wine/wine-exec, the
# cross-compiling emulator); BUILD_LINUX_DIR is a native build that holds bin/pty_relay.
#
# One private Wine prefix for the whole run: it is made and booted once, its server is kept
# alive with `wineserver -p` (so every test program starts in a fraction of a second), and it
# is removed at the end. Test serial ports are pairs of COM ports joined by pty_relay:
# COM2..COM9 for the server under test, COM12..COM19 for the test's own side, passed to the
# tests in QUORVEL_TEST_PORTS. The device of COMn can be pulled out and plugged in again through
# the relay's control FIFO relay-comn.ctl in the prefix, whose Windows folder is passed in
# QUORVEL_TEST_RELAY_DIR. Exits non-zero when Wine cannot be set up or any test fails.

set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_WIN_DIR BUILD_LINUX_DIR [ctest arguments...]" >&2
    exit 2
fi
win_dir=$(realpath -- "$1") || exit 2
linux_dir=$(realpath -- "$2") || exit 2
shift 2

wine=/usr/lib/wine/wine64
# Not on the PATH when wine64 is installed without its recommends.
wineserver=/usr/lib/wine/wineserver
relay=$linux_dir/bin/pty_relay
fail() {
    echo "run-tests: $*" >&2
    exit 1
}
[ -x "$wine" ] || fail "$wine not found"
[ -x "$wineserver" ] || fail "$wineserver not found"
[ -x "$relay" ] || fail "$relay not found: build the pty_relay target of the Linux tree"
[ -f "$win_dir/CTestTestfile.cmake" ] || fail "$win_dir has no tests: build the Windows tree"

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-wine.XXXXXX") || fail "cannot make a prefix"
export WINEPREFIX
export WINEDEBUG=-all
# No window system: keeps Wine from looking for a display.
unset DISPLAY WAYLAND_DISPLAY

relay_pids=()
ctest_pid=""
cleanup() {
    local pid
    [ -n "$ctest_pid" ] && kill "$ctest_pid" 2>/dev/null
    for pid in "${relay_pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${relay_pids[@]}"; do wait "$pid" 2>/dev/null; done
    # Ends the prefix's server and every Wine process still running in it.
    "$wineserver" -k >/dev/null 2>&1
    timeout 30 "$wineserver" -w >/dev/null 2>&1
    rm -rf -- "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

started=$(date +%s.%N)

# Wine's own services start with the first program of a prefix and stay with its server; they
# must not inherit this script's output (a pipe held open by them never ends), so everything
# that may start them runs with its output elsewhere.
"$wineserver" -p </dev/null >/dev/null 2>&1 || fail "wineserver -p failed"
# Without .NET and the HTML engine: nothing here needs them, and looking for them slows the boot.
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i </dev/null >"$WINEPREFIX/wineboot.log" 2>&1 ||
    fail "wineboot -i failed: $(cat "$WINEPREFIX/wineboot.log")"
[ -d "$WINEPREFIX/dosdevices" ] || fail "wineboot made no dosdevices folder"

booted=$(date +%s.%N)

ports=""
for n in 2 3 4 5 6 7 8 9; do
    m=$((n + 10))
    log="$WINEPREFIX/relay-com$n.log"
    "$relay" "$WINEPREFIX/dosdevices/com$n" "$WINEPREFIX/dosdevices/com$m" \
        "$WINEPREFIX/relay-com$n.ctl" </dev/null >"$log" 2>&1 &
    relay_pids+=($!)
    ports="${ports:+$ports,}COM$n:COM$m"
done
# Each relay prints "ready" once its links are in place.
for n in 2 3 4 5 6 7 8 9; do
    log="$WINEPREFIX/relay-com$n.log"
    for _ in $(seq 100); do
        grep -q ready "$log" 2>/dev/null && break
        sleep 0.05
    done
    grep -q ready "$log" 2>/dev/null || fail "pty_relay for COM$n did not start: $(cat "$log")"
done
export QUORVEL_TEST_PORTS=$ports
# The prefix as Wine's drive Z: (the root of the file system) shows it.
QUORVEL_TEST_RELAY_DIR="Z:${WINEPREFIX//\//\\}"
export QUORVEL_TEST_RELAY_DIR

# In the background, so that a signal to this script ends the run at once (bash runs a trap
# only after the foreground command has finished, but interrupts `wait`).
ctest --test-dir "$win_dir" --output-on-failure --no-tests=error "$@" &
ctest_pid=$!
wait "$ctest_pid"
status=$?
ctest_pid=""

finished=$(date +%s.%N)
awk -v s="$started" -v b="$booted" -v f="$finished" \
    'BEGIN { printf "run-tests: Wine set-up %.1f s, tests %.1f s\n", b - s, f - b }' </dev/null
exit $status
