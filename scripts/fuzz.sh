#!/usr/bin/env bash
# Fuzzes for the given number of seconds (default 600) under AddressSanitizer and
# UndefinedBehaviorSanitizer: the call dispatch (dispatch, the default) or quorvel-net's Telnet
# session (telnet). Builds the targets first when needed.
# Usage: scripts/fuzz.sh [SECONDS] [dispatch|telnet]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
target=${2:-dispatch}
case "$target" in
dispatch | telnet) ;;
*) echo "usage: $0 [SECONDS] [dispatch|telnet]" >&2; exit 2 ;;
esac
[ -x "$root/build/fuzz/bin/${target}_fuzz" ] || "$root/scripts/build.sh" fuzz >/dev/null
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$root/build/fuzz/bin/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus"
