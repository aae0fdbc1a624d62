#!/usr/bin/env bash
# Builds the native core test through CMake (the same build description as the
# module) with warnings as errors, and runs it with ctest:
#   run.sh native                       against the module's own POSIX layer
#   run.sh thread-sanitizer [--install-toolchain]
#                                       the same, built by clang 14 under
#                                       ThreadSanitizer: a race in the layer's
#                                       process-wide state, which its thread
#                                       rows drive from many threads at once,
#                                       fails the run
#   run.sh windows [--install-toolchain]
#                                       built under Wine by Windows' CMake and
#                                       Ninja with MSVC from the package index
#                                       (the wheels' compiler, tests/windows/
#                                       msvc_wine.sh), run under Wine against
#                                       kernel32: in the C.UTF-8 locale, and
#                                       under the ANSI code pages 1252 and 932
#                                       (en_US.UTF-8, ja_JP.UTF-8, generated
#                                       here when missing: root)
# --install-toolchain installs Wine and the locale sources, or clang 14 and
# its ThreadSanitizer runtime, from Debian's packages when they are missing
# (root; tests/lib/debian.sh). Without it, a missing toolchain is an error.
# MSVC is kept in ~/.cache/marrowgale_cpps (or $MARROWGALE_CACHE).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/lib/debian.sh
. "$root/tests/lib/debian.sh"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

target=${1:-native}
install=${2:-}
configure=(-S "$root" -B "$build" -DMARROWGALE_MODULE=OFF -DBUILD_TESTING=ON
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

# The Debian packages of PROBE=PACKAGE pairs: installed when missing with
# --install-toolchain; without it, a missing one stops the run, named.
install_or_stop() {
    if [ "$install" = "--install-toolchain" ]; then
        ensure_debian_packages "native $target" "$@" || exit
    elif ! check_debian_packages "native $target" "$@"; then
        echo "(or run again with --install-toolchain)" >&2
        exit 2
    fi
}

case "$target" in
native)
    cmake "${configure[@]}" >/dev/null
    cmake --build "$build" --parallel >/dev/null
    ctest --test-dir "$build" --verbose --timeout 600
    ;;
thread-sanitizer)
    install_or_stop clang++-14=clang-14 "$clang14_tsan_runtime=libclang-rt-14-dev"
    check_tsan_links clang++-14 || exit
    flags="-fsanitize=thread -g -O1"
    CXX=clang++-14 CXXFLAGS="$flags" LDFLAGS="$flags" cmake "${configure[@]}" >/dev/null
    cmake --build "$build" --parallel >/dev/null
    TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --test-dir "$build" --verbose --timeout 600
    ;;
windows)
    # shellcheck source=tests/windows/msvc_wine.sh
    . "$root/tests/windows/msvc_wine.sh"
    install_or_stop "${wine_packages[@]}"
    # The locales that set Wine's ANSI code pages 1252 and 932.
    for locale in en_US ja_JP; do
        if ! locale -a | grep -qix "$locale.utf-\?8"; then
            install_or_stop "/usr/share/i18n/locales/$locale=locales" \
                /usr/share/i18n/charmaps/UTF-8.gz=locales localedef=libc-bin
            localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
        fi
    done
    cache=${MARROWGALE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marrowgale_cpps}
    work="$build/work"
    mkdir -p "$work"
    host_python=$(command -v python3 || command -v python)
    trap 'stop_wine "$work/prefix"; rm -rf "$build"' EXIT
    start_wine "$work/prefix" "$work/wineboot.log"
    unpack_msvc
    # Windows' CMake and Ninja, at the versions of constraints.txt.
    PIP_CONSTRAINT="$root/constraints.txt" "$host_python" -m pip download -q \
        --disable-pip-version-check --platform win_amd64 --only-binary=:all: \
        -d "$work/wheels" cmake ninja
    for wheel in "$work"/wheels/*.whl; do
        "$host_python" -m zipfile -e "$wheel" "$work/tools"
    done
    msvc_environment "$(printf "Z:%s;" "$work"/tools/cmake/data/bin "$work"/tools/ninja-*.data/scripts)"
    if ! wait "$wine_boot_pid"; then
        cat "$work/wineboot.log" >&2
        exit 1
    fi
    # A static C++ runtime: the test needs nothing from Wine's prefix but kernel32.
    windows_build="Z:$build/windows"
    run_wine 600 "${msvc_env[@]}" -- cmake.exe -S "Z:$root" -B "$windows_build" \
        -DMARROWGALE_MODULE=OFF -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_MSVC_RUNTIME_LIBRARY=MultiThreaded \
        >"$work/configure.log" || { cat "$work/configure.log" && exit 1; }
    grep "The CXX compiler identification" "$work/configure.log"
    run_wine 600 "${msvc_env[@]}" -- cmake.exe --build "$windows_build" --parallel 2 \
        >"$work/build.log" || { cat "$work/build.log" && exit 1; }
    if grep -Eiq "warning [A-Z]+[0-9]+:" "$work/build.log"; then
        cat "$work/build.log"
        echo "native: MSVC warned" >&2
        exit 1
    fi
    stop_wine "$work/prefix"
    # Wine takes the ANSI code page from the locale; a path must name the same
    # file under each. Each run has a Wine prefix of its own.
    for locale_and_code_page in C.UTF-8: en_US.UTF-8:1252 ja_JP.UTF-8:932; do
        locale=${locale_and_code_page%:*} code_page=${locale_and_code_page#*:}
        echo "native: core_test under Wine, locale $locale"
        env MARROWGALE_WINE_LOCALE="$locale" ${code_page:+MARROWGALE_ANSI_CODE_PAGE=$code_page} \
            timeout 600 "$root/tests/native/under-wine.sh" "$build/windows/core_test.exe"
    done
    ;;
*)
    echo "usage: $0 native | thread-sanitizer [--install-toolchain] | windows [--install-toolchain]" >&2
    exit 2
    ;;
esac
