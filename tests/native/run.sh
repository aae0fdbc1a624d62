#!/usr/bin/env bash
# Builds the core test (the Tensor record and its mapped storage, without Python)
# and runs it:
#   run.sh native    against the module's own POSIX file-mapping layer
#   run.sh windows   cross-built with mingw-w64, under Wine, against kernel32
# The toolchain for "windows" comes from Debian's packages and is installed
# when missing (as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

sources=("$here/core_test.cpp" "$root/tensor/tensor.cpp" "$root/tensor/mapped_storage.cpp")
flags=(-std=c++17 -O2 -Wall -Wextra -Werror -pthread -I"$root")

case "${1:-native}" in
native)
    "${CXX:-g++}" "${flags[@]}" "${sources[@]}" "$root/platform/posix_file_mapping.cpp" -o "$out/core_test"
    "$out/core_test"
    ;;
windows)
    if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            g++-mingw-w64-x86-64 wine64 wine >/dev/null
    fi
    # Static runtime: the executable needs nothing from the prefix but kernel32.
    x86_64-w64-mingw32-g++-posix "${flags[@]}" -static "${sources[@]}" -o "$out/core_test.exe"
    export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
    unset DISPLAY
    mkdir -p "$WINEPREFIX"
    # A primed session keeps the run headless and stops it waiting on Wine's helpers.
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1
    status=0
    wine "$out/core_test.exe" </dev/null || status=$?
    wineserver -k || true
    exit "$status"
    ;;
*)
    echo "usage: $0 [native|windows]" >&2
    exit 2
    ;;
esac
