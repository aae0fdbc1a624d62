#!/usr/bin/env bash
# Builds the native core test through CMake (the same build description as the
# module) with warnings as errors, and runs it with ctest:
#   run.sh native                       against the module's own POSIX layer
#   run.sh windows [--install-toolchain]
#                                       cross-built with mingw-w64, run under
#                                       Wine against kernel32: in the C.UTF-8
#                                       locale, and under the ANSI code pages
#                                       1252 and 932 (en_US.UTF-8, ja_JP.UTF-8,
#                                       generated here when missing: root)
# --install-toolchain installs mingw-w64, Wine and the locale sources from
# Debian's packages when they are missing (root; about 1.4 GB). Without it, a
# missing toolchain is an error.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

target=${1:-native}
install=${2:-}
configure=(-S "$root" -B "$build" -DMARROWGALE_MODULE=OFF -DBUILD_TESTING=ON
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

# Installs Debian packages with --install-toolchain; without it, stops and names them.
install_or_stop() {
    local missing=$1
    shift
    if [ "$install" != "--install-toolchain" ]; then
        echo "$missing is missing: install $*, or run again with --install-toolchain" >&2
        exit 2
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

case "$target" in
native) ;;
windows)
    if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
        install_or_stop "mingw-w64 or Wine" g++-mingw-w64-x86-64 wine64 wine
    fi
    # The locales that set Wine's ANSI code pages 1252 and 932.
    for locale in en_US ja_JP; do
        if ! locale -a | grep -qix "$locale.utf-\?8"; then
            if [ ! -e "/usr/share/i18n/locales/$locale" ]; then
                install_or_stop "the locale sources" locales
            fi
            localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
        fi
    done
    configure+=(--toolchain "$root/cmake/mingw-w64.cmake")
    ;;
*)
    echo "usage: $0 native | windows [--install-toolchain]" >&2
    exit 2
    ;;
esac

cmake "${configure[@]}" >/dev/null
cmake --build "$build" --parallel >/dev/null
ctest --test-dir "$build" --verbose --timeout 600
