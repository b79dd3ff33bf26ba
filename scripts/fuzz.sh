#!/usr/bin/env bash
# Fuzzes the call dispatch for the given number of seconds (default 600) under AddressSanitizer
# and UndefinedBehaviorSanitizer. Builds the target first when needed.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ -x "$root/build/fuzz/bin/dispatch_fuzz" ] || "$root/scripts/build.sh" fuzz >/dev/null
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$root/build/fuzz/bin/dispatch_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus"
