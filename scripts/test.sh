#!/usr/bin/env bash
# Installs what is missing, builds both platforms and runs every test: the Linux suite natively,
# then the Windows build under Wine. Fails when any test fails or the Wine suite cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" all
"$root/scripts/build.sh" fuzz

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
set +e
echo "== Linux tests"
# The server's name is fixed and named objects are per user, so a server running elsewhere on
# this machine would meet the tests' servers. As root the tests get a /dev/shm of their own.
linux_tests=(ctest --test-dir "$root/build/linux" --output-on-failure -j2)
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    linux_tests=(unshare -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh
                 "${linux_tests[@]}")
fi
"${linux_tests[@]}" 2>&1 | tee "$logs/linux"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
echo "== Windows tests under Wine"
"$root/tests/wine/run-tests.sh" "$root/build/windows" "$root/build/linux" 2>&1 | tee "$logs/wine"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
echo "== Python tests"
"$root/scripts/test-python.sh" 2>&1 | tee "$logs/python"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
echo "== Fuzzing the call dispatch (AddressSanitizer, UndefinedBehaviorSanitizer)"
if "$root/scripts/fuzz.sh" "${QUORVEL_FUZZ_SECONDS:-60}" >"$logs/fuzz" 2>&1; then
    tail -n 1 "$logs/fuzz"
    echo "100% tests passed, 0 tests failed out of 1" >"$logs/fuzz-summary"
else
    cat "$logs/fuzz"
    echo "0% tests passed, 1 tests failed out of 1" >"$logs/fuzz-summary"
    status=1
fi
set -e

# One closing line over both suites (ctest prints "N tests failed out of M" for each).
passed=0 failed=0
for f in "$logs/linux" "$logs/wine" "$logs/python" "$logs/fuzz-summary"; do
    line=$(grep -E 'tests? failed out of [0-9]+' "$f" | tail -n 1 || true)
    if [ -z "$line" ]; then status=1; continue; fi
    n_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    n_total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + n_total - n_failed)); failed=$((failed + n_failed))
done
[ "$failed" -eq 0 ] || status=1
echo "tests: $passed passed, $failed failed"
exit $status
