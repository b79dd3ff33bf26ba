#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, when any is missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config googletest      # Linux build and tests
    libtomlplusplus-dev                               # the configuration file (header-only)
    libmosquitto-dev mosquitto mosquitto-clients      # quorvel-mqtt, and the broker of its tests
    python3-paho-mqtt openssl                         # its tests' subscriber, their TLS certificates
    socat                                             # a raw TCP peer of quorvel-net in the tests
    g++-mingw-w64-x86-64 wine64                       # Windows build, run under Wine
    clang libclang-rt-14-dev                          # fuzzing with libFuzzer and sanitizers
    procps mount                                      # ps for the tests, mount for test.sh
    jq                                                # quorvel status --json in the tests (and tmux below: quorvel top)
    dpkg-dev file lintian unzip systemd               # packages (scripts/package.sh), their tests
    python3-serial python3-pytest tmux                # the Python package's tests
    picocom                                           # a real terminal program holding a device
    python3-venv python3-setuptools python3-wheel     # pip install ./python, offline
    ser2net                                           # the benchmarks' peer (scripts/bench.sh)
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
