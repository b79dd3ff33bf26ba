#!/usr/bin/env bash
# Installs what serving needs, builds the Linux server and its programs (no tests, no Windows
# build) into build/serve and starts the server in this terminal (q stops it). The programs are
# in build/serve/bin: quorvel, quorvel-net, quorvel-pty, quorvel-mqtt, quorvel-sim.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/serve

echo "== [1/3] Packages the server needs"
"$root/scripts/install-deps.sh" serve
echo "== [2/3] Building the server and its programs into build/serve"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF >/dev/null
# ninja shows its progress ([done/total]) on each line it prints.
ninja -C "$build"
echo "== [3/3] Starting the server (q stops it; the programs are in build/serve/bin)"
exec "$build/bin/quorvel-server" "$@"
