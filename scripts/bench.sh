#!/usr/bin/env bash
# Builds the benchmarks and runs them: natively, and the Windows build under Wine (unless
# --no-wine). Prints one report of markdown tables; every row gives our figure, the floor or peer
# measured in the same run, their ratio and the target.
#
#   scripts/bench.sh [--no-wine] [quorvel-bench options]
#   scripts/bench.sh --quick --markdown bench.md     # a short run, report also in bench.md
#   scripts/bench.sh --help                          # the options of quorvel-bench
#
# Run it on its own. The benchmarks start the real server, whose name is fixed, so only one
# server can run per user: beside the test suite (scripts/test.sh, ctest) a measurement waits for
# the other server to go and gives up after a minute. The Wine part runs in a private Wine prefix
# of its own and meets no other server. The machine's other load shows in the figures; the
# ratios compare figures of the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

wine=yes
args=()
for arg in "$@"; do
    case $arg in
        --no-wine) wine=no ;;
        --help | -h) wine=no; args+=("$arg") ;;
        *) args+=("$arg") ;;
    esac
done

"$root/scripts/install-deps.sh"

linux_dir=$root/build-bench
win_dir=$root/build-bench-win
cmake -S "$root" -B "$linux_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
    -DQUORVEL_WERROR=ON -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$linux_dir" quorvel-bench quorvel-sim quorvel-client quorvel-net >/dev/null

# The Python package's benchmarks (bench/python_bench.py) and quorvel-net against ser2net
# (bench/net_bench.py), after the native ones; their tables go to the markdown report too.
python_bench() {
    local py_args=() markdown="" arg next=""
    for arg in ${args[@]+"${args[@]}"}; do
        if [ -n "$next" ]; then markdown=$arg; next=""; continue; fi
        case $arg in
            --quick) py_args+=(--quick) ;;
            --markdown) next=yes ;;
            --markdown=*) markdown=${arg#--markdown=} ;;
            --help | -h) return 0 ;;
        esac
    done
    local python=/usr/bin/python3
    [ -x "$python" ] || python=python3
    local script status=0
    for script in python_bench net_bench; do
        if [ -n "$markdown" ]; then
            "$python" "$root/bench/$script.py" --bin "$linux_dir/bin" ${py_args[@]+"${py_args[@]}"} \
                | tee -a "$markdown"
            [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
        else
            "$python" "$root/bench/$script.py" --bin "$linux_dir/bin" ${py_args[@]+"${py_args[@]}"} ||
                status=1
        fi
    done
    return $status
}

if [ "$wine" = no ]; then
    status=0
    "$linux_dir/bin/quorvel-bench" ${args[@]+"${args[@]}"} || status=$?
    python_bench || status=$?
    exit $status
fi

cmake -S "$root" -B "$win_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
    -DQUORVEL_WERROR=ON -DQUORVEL_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    >/dev/null
ninja -C "$win_dir" quorvel-server quorvel-bench-client quorvel-bench-events >/dev/null

# A private prefix, booted once; its Wine server runs in the foreground of a background job, so
# that its process id is known (quorvel-bench pins it with the Wine processes) and it stays up
# between the programs.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
wineserver=/usr/lib/wine/wineserver  # not on the PATH without wine64's recommends
wineserver_pid=""
cleanup() {
    "$wineserver" -k >/dev/null 2>&1 || true
    if [ -n "$wineserver_pid" ]; then wait "$wineserver_pid" 2>/dev/null || true; fi
    rm -rf -- "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

"$wineserver" -f -p </dev/null >/dev/null 2>&1 &
wineserver_pid=$!
echo "bench: booting a Wine prefix" >&2
# Without .NET and the HTML engine: nothing here needs them, and looking for them slows the boot.
# Wine's own services stay with the prefix's server: they must not hold this script's output.
if ! WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot -i </dev/null \
    >"$WINEPREFIX/wineboot.log" 2>&1; then
    echo "bench: wineboot failed:" >&2
    cat "$WINEPREFIX/wineboot.log" >&2
    exit 1
fi

status=0
"$linux_dir/bin/quorvel-bench" --wine-bin "$win_dir/bin" --wineserver-pid "$wineserver_pid" \
    ${args[@]+"${args[@]}"} || status=$?
python_bench || status=$?
exit $status
