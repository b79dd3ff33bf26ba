#!/usr/bin/env bash
# Builds the release packages into build/packages: quorvel_VERSION_amd64.deb (the Linux programs,
# the client library for C and C++, manual pages and a systemd user unit) and
# quorvel-VERSION-win64.zip (the Windows programs, the DLL, its import library, the headers, the
# CMake package and the README), VERSION being the project's version in CMakeLists.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

out=$root/build/packages
mkdir -p "$out"
flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WERROR=ON -DQUORVEL_TESTS=OFF)

# package BUILD_DIR [CMAKE ARGUMENTS...]: builds the tree, lets CPack make its package there and
# moves it to $out.
package() {
    local build=$1
    shift
    cmake -S "$root" -B "$build" "${flags[@]}" "$@" >/dev/null
    local built
    built=$(ninja -C "$build" 2>&1) || { echo "$built" >&2; return 1; }
    rm -f "$build"/*.deb "$build"/*.zip
    (cd "$build" && cpack >/dev/null)
    local made
    made=$(find "$build" -maxdepth 1 \( -name '*.deb' -o -name '*.zip' \))
    [ -n "$made" ] || { echo "package: CPack made no package in $build" >&2; return 1; }
    mv -f "$made" "$out/"
}
package "$root/build/package-linux" -DCMAKE_INSTALL_PREFIX=/usr
package "$root/build/package-windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
ls -1 "$out"
