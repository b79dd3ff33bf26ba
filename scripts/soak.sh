#!/usr/bin/env bash
# Soak test: the server under steady load for SECONDS (default 600, ten minutes). Four simulated
# devices send frames as fast as the server takes them and eight client processes, two on each
# port, read, write, write blocks and probe. Fails when an always-delivered frame or a write is
# lost, the server's resident memory grows, or it answers slowly or not at all at the end.
#
#   scripts/soak.sh [SECONDS]               # the Linux build (build/linux)
#   scripts/soak.sh --asan [SECONDS]        # everything built with AddressSanitizer (build/asan)
#   scripts/soak.sh --valgrind [SECONDS]    # the server under Valgrind memcheck (build/linux)
#
# Further arguments go to quorvel-soak (build/linux/bin/quorvel-soak --help); --build-dir DIR
# builds and runs in DIR instead. The sanitizer runs skip the memory check (both tools keep
# freed memory on purpose) and make the server much slower: give them a few minutes at most.
#
# The run starts the real server, whose name is fixed: run it on its own, not beside the test
# suite or the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mode=plain
build=""
seconds=600
args=()
while [ $# -gt 0 ]; do
    case $1 in
        --asan) mode=asan ;;
        --valgrind) mode=valgrind ;;
        --build-dir) build=$2; shift ;;
        --seconds) seconds=$2; shift ;;
        --server | --server-prefix | --log | --report | --call-limit) args+=("$1" "$2"); shift ;;
        [0-9]*) seconds=$1 ;;
        *) args+=("$1") ;;
    esac
    shift
done

"$root/scripts/install-deps.sh"
if [ "$mode" = asan ]; then
    build=${build:-$root/build/asan}
    flags="-fsanitize=address -fno-omit-frame-pointer"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address \
        -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address >/dev/null
    args+=(--no-memory-check)
    # A leak or a memory error makes the server end with a non-zero status, which fails the run.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
else
    build=${build:-$root/build/linux}
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
        >/dev/null
fi
if [ "$mode" = valgrind ]; then
    command -v valgrind >/dev/null || { echo "soak: valgrind is not installed" >&2; exit 2; }
    # An error or a leak makes the server end with status 99, which fails the run. Everything
    # runs many times slower under memcheck: the call at the end may take up to 10 s.
    log=$build/soak-valgrind.log
    args+=(--log "$log" --call-limit 10 --server-prefix "valgrind --error-exitcode=99 \
--leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect")
fi
if ! built=$(ninja -C "$build" quorvel-server quorvel-soak 2>&1); then
    echo "$built" >&2
    exit 1
fi

if [ "$mode" = valgrind ]; then
    status=0
    "$build/bin/quorvel-soak" --seconds "$seconds" --report 30 "${args[@]}" || status=$?
    echo "memcheck of the server ($log):"
    grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|in use at exit" "$log" ||
        echo "  no summary: the server did not end normally"
    exit $status
fi
exec "$build/bin/quorvel-soak" --seconds "$seconds" --report 30 ${args[@]+"${args[@]}"}
