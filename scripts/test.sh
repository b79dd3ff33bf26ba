#!/usr/bin/env bash
# Installs what is missing, builds both platforms and runs every test: the Linux suite natively,
# then the Windows build under Wine, the Python package, a short fuzzing run, and the packages of scripts/package.sh
# as installed. Fails when any test fails or any suite cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" all
"$root/scripts/build.sh" fuzz

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
suites=()
# suite NAME COMMAND...: runs one suite, its output also kept for the closing line.
suite() {
    local name=$1
    shift
    suites+=("$name")
    { "$@" 2>&1 || touch "$logs/$name.failed"; } | tee "$logs/$name"
}

echo "== Linux tests"
# The server's name is fixed and named objects are per user, so a server running elsewhere on
# this machine would meet the tests' servers. As root the tests get a /dev/shm of their own.
private_shm=()
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    private_shm=(unshare -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh)
fi
suite linux "${private_shm[@]}" ctest --test-dir "$root/build/linux" --output-on-failure -j2
echo "== Windows tests under Wine"
suite wine "$root/tests/wine/run-tests.sh" "$root/build/windows" "$root/build/linux"
echo "== Python tests"
suite python "$root/scripts/test-python.sh"
echo "== Fuzzing the call dispatch and the Telnet session (AddressSanitizer, UndefinedBehaviorSanitizer)"
fuzz() {
    local target=$1
    if "$root/scripts/fuzz.sh" "${QUORVEL_FUZZ_SECONDS:-60}" "$target" >"$logs/fuzz-$target" 2>&1; then
        tail -n 1 "$logs/fuzz-$target"
        echo "100% tests passed, 0 tests failed out of 1"
    else
        cat "$logs/fuzz-$target"
        echo "0% tests passed, 1 tests failed out of 1"
        return 1
    fi
}
suite fuzz fuzz dispatch
suite fuzz-telnet fuzz telnet
echo "== Clang build (thread-safety analysis of the locking, warnings as errors)"
clang_build() {
    if "$root/scripts/build.sh" clang >"$logs/clang-build" 2>&1; then
        echo "100% tests passed, 0 tests failed out of 1"
    else
        grep -E 'error|warning' "$logs/clang-build" | head -n 40
        echo "0% tests passed, 1 tests failed out of 1"
        return 1
    fi
}
suite clang clang_build
echo "== Packages: the .deb and the zip as installed (scripts/package.sh, tests/package)"
packages() {
    "$root/scripts/package.sh" &&
        "${private_shm[@]}" "$root/tests/package/run-tests.sh" "$root/build/packages"
}
suite packages packages

# One closing line over every suite (ctest prints "N tests failed out of M" for each). A suite
# that could not run, or failed without saying which test, counts as one failed test.
status=0 passed=0 failed=0 broken=""
for name in "${suites[@]}"; do
    line=$(grep -E 'tests? failed out of [0-9]+' "$logs/$name" | tail -n 1 || true)
    n_failed=0 n_total=0
    if [ -n "$line" ]; then
        n_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        n_total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    fi
    if { [ -z "$line" ] || [ -f "$logs/$name.failed" ]; } && [ "$n_failed" -eq 0 ]; then
        n_failed=1 n_total=$((n_total + 1)) broken="$broken $name"
    fi
    passed=$((passed + n_total - n_failed)) failed=$((failed + n_failed))
done
[ "$failed" -eq 0 ] || status=1
echo "tests: $passed passed, $failed failed${broken:+ (did not run to the end:$broken)}"
exit $status
