#!/usr/bin/env bash
# Builds the benchmarks and runs them: natively, and the Windows build under Wine (unless
# --no-wine). Prints one report of markdown tables; every row gives our figure, the floor or peer
# measured in the same run, their ratio and the target.
#
#   scripts/bench.sh [--no-wine] [--no-python] [--markdown [FILE]] [quorvel-bench options]
#   scripts/bench.sh --markdown                      # also rewrite docs/BENCHMARKS.md from the run
#   scripts/bench.sh --quick --markdown /tmp/b.md    # a short run, its document in /tmp/b.md
#   scripts/bench.sh --help                          # the options of quorvel-bench
#   scripts/bench.sh --no-python --only wine,stops   # some sections of quorvel-bench alone
#
# --markdown writes the whole benchmark document (bench/benchmarks_doc.py): the prose of
# bench/BENCHMARKS.head.md, the tables of this run, and the rows whose target this run missed.
#
# Run it on its own. The benchmarks start the real server, whose name is fixed, so only one
# server can run per user: beside the test suite (scripts/test.sh, ctest) a measurement waits for
# the other server to go and gives up after a minute. The Wine part runs in a private Wine prefix
# of its own and meets no other server. The machine's other load shows in the figures; the
# ratios compare figures of the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

wine=yes
python_part=yes
args=()
markdown=""  # the document to write, when asked for
help=no
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; i++)); do
    arg=${arguments[i]}
    case $arg in
        --no-wine) wine=no ;;
        --no-python) python_part=no ;;
        --help | -h) wine=no; help=yes; args+=("$arg") ;;
        --markdown=*) markdown=${arg#--markdown=} ;;
        --markdown)
            # FILE is optional: without one (the next argument is an option, or there is none)
            # the document is docs/BENCHMARKS.md.
            next=${arguments[i + 1]:-}
            if [ -n "$next" ] && [ "${next#--}" = "$next" ]; then
                markdown=$next
                i=$((i + 1))
            else
                markdown=$root/docs/BENCHMARKS.md
            fi
            ;;
        *) args+=("$arg") ;;
    esac
done
[ -z "$markdown" ] || [ "$help" = no ] || markdown=""

"$root/scripts/install-deps.sh"

linux_dir=$root/build-bench
win_dir=$root/build-bench-win
cmake -S "$root" -B "$linux_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
    -DQUORVEL_WERROR=ON -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$linux_dir" quorvel-bench quorvel-sim quorvel-client quorvel-net >/dev/null

python=/usr/bin/python3
[ -x "$python" ] || python=python3

# With --markdown, each part's report goes to a file of its own here, and the document is made of
# them at the end.
reports=""
if [ -n "$markdown" ]; then
    reports=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-reports.XXXXXX")
    args+=(--markdown "$reports/1-native.md")
    trap 'rm -rf -- "$reports"' EXIT
fi

# The Python package's benchmarks (bench/python_bench.py) and quorvel-net against ser2net
# (bench/net_bench.py), after the native ones; their tables go to the document too.
python_bench() {
    [ "$python_part" = yes ] || return 0
    local py_args=() arg
    for arg in ${args[@]+"${args[@]}"}; do
        case $arg in
            --quick) py_args+=(--quick) ;;
            --help | -h) return 0 ;;
        esac
    done
    local script status=0 n=2
    for script in python_bench net_bench; do
        if [ -n "$reports" ]; then
            "$python" "$root/bench/$script.py" --bin "$linux_dir/bin" ${py_args[@]+"${py_args[@]}"} \
                | tee "$reports/$n-$script.md"
            [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
        else
            "$python" "$root/bench/$script.py" --bin "$linux_dir/bin" ${py_args[@]+"${py_args[@]}"} ||
                status=1
        fi
        n=$((n + 1))
    done
    return $status
}

# The benchmark document from the reports of this run (none: nothing was asked for).
write_document() {
    [ -n "$reports" ] || return 0
    local status=0 parts=("$reports"/*.md)
    if [ -e "${parts[0]}" ]; then
        "$python" "$root/bench/benchmarks_doc.py" --head "$root/bench/BENCHMARKS.head.md" \
            --out "$markdown" "${parts[@]}" || status=1
    else
        echo "bench: no report to write $markdown from" >&2
        status=1
    fi
    rm -rf -- "$reports"
    return $status
}

if [ "$help" = yes ]; then
    echo "scripts/bench.sh [--no-wine] [--markdown [FILE]] [options below]"
    echo "  --no-wine          only the native benchmarks (and the Python ones)"
    echo "  --no-python        without the Python package's and quorvel-net's benchmarks"
    echo "  --markdown [FILE]  write the benchmark document from this run (default"
    echo "                     docs/BENCHMARKS.md): bench/BENCHMARKS.head.md, the tables, the"
    echo "                     rows whose target was missed"
    echo
fi
if [ "$wine" = no ]; then
    status=0
    "$linux_dir/bin/quorvel-bench" ${args[@]+"${args[@]}"} || status=$?
    python_bench || status=$?
    write_document || status=1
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
    [ -z "$reports" ] || rm -rf -- "$reports"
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
write_document || status=1
exit $status
