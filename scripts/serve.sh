#!/usr/bin/env bash
# Installs what is missing, builds the Linux server and starts it in this terminal.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" linux >/dev/null
exec "$root/build/linux/bin/quorvel-server"
