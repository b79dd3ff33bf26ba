#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, for building and testing everything, or with
# "serve" only those that building the Linux server and its programs needs (scripts/serve.sh).
# Usage: scripts/install-deps.sh [serve]
set -euo pipefail

# Building the Linux server, the client library and the programs.
serve_packages=(
    cmake ninja-build g++ pkg-config                  # the build
    libtomlplusplus-dev                               # the configuration file (header-only)
    libmosquitto-dev                                  # quorvel-mqtt
)
# Everything else that building and testing need.
test_packages=(
    googletest                                        # the Linux tests
    g++-mingw-w64-x86-64 wine64                       # Windows build, run under Wine
    clang libclang-rt-14-dev                          # fuzzing with libFuzzer and sanitizers
    procps mount                                      # ps for the tests, mount for test.sh
    jq                                                # quorvel status --json in the tests (and tmux below: quorvel top)
    dpkg-dev file lintian unzip systemd               # packages (scripts/package.sh), their tests
    python3-serial python3-pytest tmux                # the Python package's tests
    picocom                                           # a real terminal program holding a device
    python3-venv python3-setuptools python3-wheel     # pip install ./python, offline
    ser2net                                           # the benchmarks' peer (scripts/bench.sh)
    mosquitto mosquitto-clients                       # the broker of quorvel-mqtt's tests
    python3-paho-mqtt openssl                         # its tests' subscriber, their TLS certificates
    socat                                             # a raw TCP peer of quorvel-net in the tests
)

packages=("${serve_packages[@]}")
[ "${1:-}" = serve ] || packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing ${#missing[@]} packages: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
