#!/usr/bin/env bash
# Tests the packages that scripts/package.sh made, as installed, not in the build tree.
#
#   tests/package/run-tests.sh PACKAGES_DIR
#
# Linux: the .deb passes lintian and is unpacked into a throw-away root; its server starts from
# the PATH with no console (standard input at end of file); a C program built with pkg-config
# and a C++ program built through the CMake package (consumer.c, consumer.cpp; as C++17, as
# C++20 and with the compiler's default standard), and the Python package, connect to a
# simulated device through it, write, read a frame and disconnect; the systemd user units (the
# server's and its services') and the machine-wide server's system unit pass `systemd-analyze
# verify`; the example configuration file is installed and the installed server finds it good
# (--check-config); SIGTERM stops the server with exit status 0.
# Windows, under Wine: the zip is unpacked into an empty folder; its quorvel-server.exe and
# quorvel.exe run from there, and the C++ program, cross-built against the zip through its CMake
# package (as C++17, as C++20 and with the compiler's default), talks to that server.
#
# The servers use the fixed server name: run this in a /dev/shm of its own (scripts/test.sh does
# as root). Prints a line per test and a closing "N tests failed out of M" line.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 PACKAGES_DIR" >&2; exit 2; }
packages=$(realpath -- "$1") || exit 2
# The packages are named after the project's version, written down in CMakeLists.txt alone.
version=$(sed -nE 's/^project\(quorvel VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in $root/CMakeLists.txt" >&2; exit 2; }
deb=$packages/quorvel_${version}_amd64.deb
zip=$packages/quorvel-$version-win64.zip
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver  # not on the PATH without wine64's recommends

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package.XXXXXX") || exit 2
export WINEPREFIX=$work/wine WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
sim_pid="" server_pid="" win_server_pid="" win_monitor_pid="" net_pid="" pty_pid=""
mqtt_pid="" mosquitto_pid=""
cleanup() {
    local pid
    for pid in $net_pid $pty_pid $mqtt_pid $mosquitto_pid $server_pid $sim_pid; do
        kill "$pid" 2>/dev/null
    done
    if [ -d "$WINEPREFIX" ]; then
        "$wineserver" -k >/dev/null 2>&1
        timeout 30 "$wineserver" -w >/dev/null 2>&1
    fi
    for pid in $net_pid $pty_pid $mqtt_pid $mosquitto_pid $server_pid $sim_pid $win_monitor_pid \
        $win_server_pid; do
        wait "$pid" 2>/dev/null
    done
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

passed=0 failed=0
# check TEST: runs the function TEST; its output is shown when it fails.
check() {
    local name=$1
    if "$name" >"$work/$name.log" 2>&1; then
        echo "  passed  $name"
        passed=$((passed + 1))
    else
        echo "  FAILED  $name"
        sed 's/^/    /' "$work/$name.log"
        failed=$((failed + 1))
    fi
}

# wait_for FILE TEXT: up to 30 s for TEXT to appear in FILE.
wait_for() {
    local _
    for _ in $(seq 300); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "no \"$2\" in $1:"
    cat "$1"
    return 1
}

# --- Linux: the .deb ----------------------------------------------------------------------------
inst=$work/root
dev=$work/dev

deb_lintian() { lintian --fail-on error "$deb"; }

deb_unpack() {
    dpkg-deb -x "$deb" "$inst" || return 1
    local depends
    depends=$(dpkg-deb -f "$deb" Depends) || return 1
    echo "Depends: $depends"
    grep -q libc6 <<<"$depends" || return 1
    libdir=$(dirname "$(find "$inst" -name quorvel-client.pc)")
    libdir=${libdir%/pkgconfig}
    [ -e "$libdir/libquorvel-client.so.1" ] || { echo "no libquorvel-client.so.1"; return 1; }
}

server_from_path() {
    local found
    found=$(PATH=$inst/usr/bin:$PATH command -v quorvel-server)
    [ "$found" = "$inst/usr/bin/quorvel-server" ] || { echo "found: $found"; return 1; }
    # No console: standard input at end of file from the start.
    PATH=$inst/usr/bin:$PATH quorvel-server </dev/null >"$work/server.out" 2>&1 &
    server_pid=$!
    wait_for "$work/server.out" "Server is running" || return 1
    "$inst/usr/bin/quorvel-sim" --link "$dev" --rate 20 --type 0D </dev/null \
        >"$work/sim.out" 2>&1 &
    sim_pid=$!
    wait_for "$work/sim.out" "/" || return 1
    PATH=$inst/usr/bin:$PATH quorvel status
}

# ran_on_device CONSUMER...: runs a consumer against the device; the device must have received
# its bytes, and it a frame of type 0D.
ran_on_device() {
    local before output
    before=$(grep -c "^rx 02 10 20" "$work/sim.out")
    output=$(LD_LIBRARY_PATH=$libdir "$@" "$dev") || return 1
    received "$before" "$output"
}

# received COUNT OUTPUT: the consumer printed a frame of type 0D and the device received more
# than COUNT writes of 02 10 20.
received() {
    echo "$2"
    grep -q "type 0D" <<<"$2" || return 1
    [ "$(grep -c "^rx 02 10 20" "$work/sim.out")" -gt "$1" ] || {
        echo "the device received no 02 10 20:"
        cat "$work/sim.out"
        return 1
    }
}

c_consumer_pkg_config() {
    local flags
    flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs quorvel-client) || return 1
    echo "pkg-config: $flags"
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror "$here/consumer.c" $flags -o "$work/c-consumer" || return 1
    ran_on_device "$work/c-consumer"
}

# cxx_consumer_cmake [STANDARD]: the C++ program as C++STANDARD (none: the compiler's default,
# C++17 with GCC 12), warnings as errors.
cxx_consumer_cmake() {
    local build=$work/cxx${1:-}
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$inst/usr" \
        ${1:+-DCMAKE_CXX_STANDARD="$1"} -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" ||
        return 1
    cmake --build "$build" || return 1
    ran_on_device "$build/consumer"
}
cxx17_consumer_cmake() { cxx_consumer_cmake 17; }
cxx20_consumer_cmake() { cxx_consumer_cmake 20; }

# The Python package as the .deb installs it, through the library of the throw-away root.
python_package() {
    local before output
    before=$(grep -c "^rx 02 10 20" "$work/sim.out")
    output=$(PYTHONPATH=$inst/usr/lib/python3/dist-packages \
        QUORVEL_CLIENT_LIBRARY=$libdir/libquorvel-client.so.1 /usr/bin/python3 - "$dev" <<'PY'
import sys
import quorvel

with quorvel.Client() as client, client.connect(sys.argv[1], 9600) as port:
    port.write(bytes([0x02, 0x10, 0x20]))
    frame = port.read(5.0)
    print("frame type %02X" % frame.type if frame else "no frame")
PY
    ) || return 1
    received "$before" "$output"
}

user_unit_verify() {
    # The units as installed, their programs taken from the throw-away root: the server's and
    # those of the services beside it, which it wants and reloads.
    mkdir -p "$work/unit" "$work/run" && chmod 700 "$work/run"
    local unit program units=()
    for unit in quorvel quorvel-net quorvel-pty quorvel-mqtt; do
        [ -f "$inst/usr/lib/systemd/user/$unit.service" ] || { echo "no $unit.service"; return 1; }
        program=$unit
        [ "$unit" = quorvel ] && program=quorvel-server
        [ -x "$inst/usr/bin/$program" ] || { echo "no $program for $unit.service"; return 1; }
        sed "s#^ExecStart=#ExecStart=$inst#" "$inst/usr/lib/systemd/user/$unit.service" \
            >"$work/unit/$unit.service"
        units+=("$work/unit/$unit.service")
    done
    XDG_RUNTIME_DIR=$work/run systemd-analyze --user --man=no verify "${units[@]}" || return 1
    grep -qx 'ExecReload=/bin/kill -USR1 $MAINPID' "$work/unit/quorvel.service" &&
        grep -qx 'PropagatesReloadTo=quorvel-net.service quorvel-pty.service quorvel-mqtt.service' \
            "$work/unit/quorvel.service"
}

installed_example_is_good() {
    local example=$inst/usr/share/doc/quorvel/examples/quorvel.toml
    "$inst/usr/bin/quorvel-server" --check-config --config "$example" | tee "$work/check.out" &&
        grep -qF "$example: good (" "$work/check.out" &&
        [ -f "$inst/usr/share/man/man5/quorvel.toml.5.gz" ]
}

system_unit_verify() {
    # The machine-wide server's unit, likewise, and its user and group as systemd-sysusers would
    # make them (without writing them).
    mkdir -p "$work/unit"
    sed "s#^ExecStart=#ExecStart=$inst#" "$inst/usr/lib/systemd/system/quorvel-shared.service" \
        >"$work/unit/quorvel-shared.service"
    systemd-analyze --man=no verify "$work/unit/quorvel-shared.service" || return 1
    systemd-sysusers --dry-run "$inst/usr/lib/sysusers.d/quorvel.conf"
}

sigterm_stops_server() {
    local status=0
    kill -TERM "$server_pid"
    wait "$server_pid" || status=$?
    server_pid=""
    cat "$work/server.out"
    [ "$status" -eq 0 ] || { echo "exit status $status"; return 1; }
    ! "$inst/usr/bin/quorvel" status
}

echo "== Packages: the .deb, unpacked into a throw-away root"
# The network gateway from the PATH, with its manual page: pyserial's RFC 2217 client reads a
# frame of the simulated device through it; SIGTERM stops it with exit status 0.
net_from_path() {
    [ -f "$inst/usr/share/man/man1/quorvel-net.1.gz" ] || { echo "no manual page"; return 1; }
    local port=$((20000 + RANDOM % 20000))
    PATH=$inst/usr/bin:$PATH quorvel-net "$dev=$port" </dev/null >"$work/net.out" 2>&1 &
    net_pid=$!
    wait_for "$work/net.out" "Press q" || return 1
    /usr/bin/python3 -c "
import serial, sys
port = serial.serial_for_url('rfc2217://127.0.0.1:$port', timeout=5)
frame = port.read(3)
print(frame.hex())
sys.exit(0 if len(frame) == 3 and frame[:2] == bytes([3, 0x0D]) else 1)" || return 1
    kill -TERM "$net_pid" && wait "$net_pid"
    local status=$?
    net_pid=""
    cat "$work/net.out"
    [ "$status" -eq 0 ]
}

# The pseudo-terminal links from the PATH, with their manual page: pyserial opens the link as a
# serial device and reads a frame of the simulated device; SIGTERM stops quorvel-pty with exit
# status 0 and removes the link.
pty_from_path() {
    [ -f "$inst/usr/share/man/man1/quorvel-pty.1.gz" ] || { echo "no manual page"; return 1; }
    PATH=$inst/usr/bin:$PATH quorvel-pty "$dev" --link "$work/pty" </dev/null >"$work/pty.out" 2>&1 &
    pty_pid=$!
    wait_for "$work/pty.out" "Press q" || return 1
    /usr/bin/python3 -c "
import serial, sys
port = serial.Serial('$work/pty', 9600, timeout=5)
frame = port.read(3)
print(frame.hex())
sys.exit(0 if len(frame) == 3 and frame[:2] == bytes([3, 0x0D]) else 1)" || return 1
    kill -TERM "$pty_pid" && wait "$pty_pid"
    local status=$?
    pty_pid=""
    cat "$work/pty.out"
    [ "$status" -eq 0 ] && [ ! -e "$work/pty" ]
}

# The MQTT bridge from the PATH, with its manual page: a frame of the simulated device reaches a
# subscriber of a mosquitto of the test's own; SIGTERM stops it with exit status 0.
mqtt_from_path() {
    [ -f "$inst/usr/share/man/man1/quorvel-mqtt.1.gz" ] || { echo "no manual page"; return 1; }
    local port=$((20000 + RANDOM % 20000)) frame status=0
    printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser %s\nlog_dest stderr\n' "$port" \
        "$(id -un)" >"$work/mosquitto.conf"
    /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.out" 2>&1 &
    mosquitto_pid=$!
    wait_for "$work/mosquitto.out" " running" || { cat "$work/mosquitto.out"; return 1; }
    PATH=$inst/usr/bin:$PATH quorvel-mqtt --broker "mqtt://127.0.0.1:$port" --prefix pkg \
        "$dev=dev" </dev/null >"$work/mqtt.out" 2>&1 &
    mqtt_pid=$!
    frame=$(mosquitto_sub -h 127.0.0.1 -p "$port" -t pkg/dev/rx -C 1 -W 20 -F %x) || status=1
    kill -TERM "$mqtt_pid" && wait "$mqtt_pid" || status=1
    kill -TERM "$mosquitto_pid"
    wait "$mosquitto_pid"
    mqtt_pid="" mosquitto_pid=""
    cat "$work/mqtt.out"
    echo "frame: $frame"
    [ "$status" -eq 0 ] && [ "${frame:0:4}" = 030d ]
}

check deb_lintian
check deb_unpack
check server_from_path
check c_consumer_pkg_config
check cxx17_consumer_cmake
check cxx20_consumer_cmake
check cxx_consumer_cmake
check python_package
check net_from_path
check pty_from_path
check mqtt_from_path
check user_unit_verify
check system_unit_verify
check installed_example_is_good
check sigterm_stops_server

# --- Windows, under Wine: the zip ---------------------------------------------------------------
unpacked=""
zip_unpack() {
    mkdir "$work/win" && unzip -q "$zip" -d "$work/win" || return 1
    unpacked=$work/win/quorvel-$version-win64
    local f
    for f in bin/quorvel-server.exe bin/quorvel.exe bin/quorvel-net.exe bin/quorvel-client.dll \
        lib/libquorvel-client.dll.a include/quorvel.h include/quorvel.hpp \
        include/quorvel_client_export.h lib/cmake/quorvel/quorvelConfig.cmake README.md \
        python/pyproject.toml python/quorvel/__init__.py python/quorvel/quorvel-client.dll; do
        [ -f "$unpacked/$f" ] || { echo "missing: $f"; return 1; }
    done
}

win_server_from_zip() {
    mkdir "$WINEPREFIX"
    "$wineserver" -p </dev/null >/dev/null 2>&1 || return 1
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i </dev/null >"$work/wineboot.log" 2>&1 ||
        { cat "$work/wineboot.log"; return 1; }
    # COM5 is the simulated device.
    ln -sfn "$dev" "$WINEPREFIX/dosdevices/com5"
    mkfifo "$work/keys"
    (cd "$unpacked/bin" && exec "$wine" quorvel-server.exe <"$work/keys") \
        >"$work/win-server.out" 2>&1 &
    win_server_pid=$!
    exec 3>"$work/keys"
    wait_for "$work/win-server.out" "Server is running" || return 1
    (cd "$unpacked/bin" && "$wine" quorvel.exe status) || return 1
    # A monitor keeps COM5 open while the consumers come and go, so that each joins the port's
    # stream of frames where the server has cut it: a port opened anew under Wine while the
    # device streams may begin its reading inside a frame.
    mkfifo "$work/monitor-keys"
    (cd "$unpacked/bin" && exec "$wine" quorvel.exe monitor COM5 <"$work/monitor-keys") \
        >"$work/win-monitor.out" 2>&1 &
    win_monitor_pid=$!
    exec 4>"$work/monitor-keys"
    wait_for "$work/win-monitor.out" "Monitoring COM5"
}

# win_consumer_cmake [STANDARD]: as cxx_consumer_cmake, cross-built against the zip.
win_consumer_cmake() {
    local build=$work/win-cxx${1:-}
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$unpacked" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" ${1:+-DCMAKE_CXX_STANDARD="$1"} \
        -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" || return 1
    cmake --build "$build" || return 1
    local before output
    before=$(grep -c "^rx 02 10 20" "$work/sim.out")
    # The DLL comes from the unpacked zip.
    output=$(WINEPATH="$(winepath_of "$unpacked/bin")" "$wine" "$build/consumer.exe" COM5) ||
        return 1
    received "$before" "$output"
}
win_cxx17_consumer_cmake() { win_consumer_cmake 17; }
win_cxx20_consumer_cmake() { win_consumer_cmake 20; }

win_q_stops_server() {
    local status=0
    echo q >&4
    exec 4>&-
    wait "$win_monitor_pid" || status=$?
    win_monitor_pid=""
    [ "$status" -eq 0 ] || { echo "monitor: exit status $status"; cat "$work/win-monitor.out"; }
    echo q >&3
    exec 3>&-
    wait "$win_server_pid" || status=$?
    win_server_pid=""
    cat "$work/win-server.out"
    [ "$status" -eq 0 ]
}

# The Windows name of a Unix path, through Wine's drive Z: (the root of the file system).
winepath_of() { echo "Z:${1//\//\\}"; }

echo "== Packages: the zip, unpacked into an empty folder, under Wine"
check zip_unpack
check win_server_from_zip
check win_cxx17_consumer_cmake
check win_cxx20_consumer_cmake
check win_consumer_cmake
check win_q_stops_server

total=$((passed + failed))
echo "$((total > 0 ? passed * 100 / total : 0))% tests passed, $failed tests failed out of $total"
[ "$failed" -eq 0 ]
