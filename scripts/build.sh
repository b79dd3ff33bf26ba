#!/usr/bin/env bash
# Builds the Linux programs into build/linux and the Windows programs into build/windows.
# Usage: scripts/build.sh [linux|windows|all|fuzz|clang]   (default: all; fuzz: the fuzz target,
# with clang and the sanitizers, into build/fuzz; clang: every library and program built with
# clang into build/clang, which checks the thread-safety annotations)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
# Our own builds treat warnings as errors.
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON)

if [ "$what" = linux ] || [ "$what" = all ]; then
    cmake -S "$root" -B "$root/build/linux" "${flags[@]}" >/dev/null
    ninja -C "$root/build/linux"
fi
if [ "$what" = windows ] || [ "$what" = all ]; then
    cmake -S "$root" -B "$root/build/windows" "${flags[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
    ninja -C "$root/build/windows"
fi
if [ "$what" = fuzz ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" "${flags[@]}" \
        -DQUORVEL_TESTS=OFF -DQUORVEL_FUZZ=ON >/dev/null
    ninja -C "$root/build/fuzz" dispatch_fuzz telnet_fuzz
fi
if [ "$what" = clang ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/clang" "${flags[@]}" \
        -DQUORVEL_TESTS=OFF >/dev/null
    ninja -C "$root/build/clang"
fi
