#!/usr/bin/env bash
# Runs the Python package's tests (python/tests) against the Linux build in build/linux (or the
# folder in QUORVEL_BUILD): a real server, quorvel-sim and pseudo-terminals. As root they get a
# /dev/shm of their own, so that no other server on this machine meets theirs. Ends with a line
# "N tests failed out of M", as ctest does. Arguments go to pytest (-k NAME for some tests).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Debian's interpreter, which has python3-serial and python3-pytest.
python=${QUORVEL_PYTHON:-/usr/bin/python3}
[ -x "$python" ] || python=python3
export QUORVEL_BUILD=${QUORVEL_BUILD:-$root/build/linux}

tests=("$python" -m pytest -q -p no:cacheprovider "$root/python/tests" "$@")
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    tests=(unshare -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh
           "${tests[@]}")
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${tests[@]}" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# pytest's last line: "3 passed, 1 failed, 2 errors in 4.56s" (any of the parts).
summary=$(grep -E '^=*.* in [0-9.]+s' "$log" | tail -n 1)
count() { grep -oE "[0-9]+ $1" <<<"$summary" | grep -oE '^[0-9]+' || echo 0; }
passed=$(count passed)
failed=$(($(count failed) + $(count errors?)))
total=$((passed + failed))
if [ "$total" -gt 0 ]; then
    [ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1 total=$((total + 1))
    echo "$((100 * passed / total))% tests passed, $failed tests failed out of $total"
fi
exit "$status"
