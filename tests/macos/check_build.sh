#!/usr/bin/env bash
# The macOS module and the native core test, built on Linux for arm64 and
# x86_64 through the project's own CMake (cmake/zig-macos.cmake) with warnings
# as errors: every source, against the headers of each CPython series that
# pyenv has here. Each module must be a Mach-O bundle of its architecture for
# the wheel's oldest macOS, bound to libSystem alone, and the export test's
# Mach-O branch (tests/test_exports.py, with LLVM's nm) must pass on it.
#   bash tests/macos/check_build.sh [--install-toolchain] [series ...]
# --install-toolchain installs clang-14, lld-14 and llvm-14 from Debian's
# packages when they are missing (root; tests/lib/debian.sh). zig comes from the package index,
# pinned by its hash, and is kept in ~/.cache/marrowgale_cpps (or
# $MARROWGALE_CACHE) with its cache of built objects (its libc++ takes most of
# a first run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/lib/debian.sh
. "$root/tests/lib/debian.sh"
cache=${MARROWGALE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marrowgale_cpps}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
step() { echo "macos: [$((SECONDS - started)) s] $*"; }

# The commands the builds and checks run (LLVM's own for a Mach-O file).
toolchain=(clang-14=clang-14 ld64.lld-14=lld-14)
for tool in llvm-nm-14 llvm-ar-14 llvm-ranlib-14 llvm-strip-14 llvm-objdump-14 llvm-otool-14; do
    toolchain+=("$tool=llvm-14")
done
if [ "${1:-}" = "--install-toolchain" ]; then
    shift
    ensure_debian_packages macos "${toolchain[@]}"
elif ! check_debian_packages macos "${toolchain[@]}"; then
    echo "(or run again with --install-toolchain)" >&2
    exit 2
fi
series=("$@")
if [ ${#series[@]} -eq 0 ]; then
    series=(3.10 3.11 3.12 3.13)
fi

# Build tools for this machine, at the versions of constraints.txt.
export PIP_CONSTRAINT="$root/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1
step "build environment"
python -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q pybind11 cmake ninja pytest

# zig 0.17.0 from the package index; the wheel's every byte is fixed by its hash.
step "zig"
zig_wheel=ziglang-0.17.0-py3-none-manylinux_2_12_x86_64.manylinux2010_x86_64.musllinux_1_1_x86_64.whl
zig_sha256=97079827064a7492cce5541ceb438ae8003ce1e54e399676da2d62fb7a5dc08b
zig_home="$cache/ziglang-0.17.0"
if [ ! -x "$zig_home/ziglang/zig" ]; then
    mkdir -p "$cache"
    if ! echo "$zig_sha256  $cache/$zig_wheel" | sha256sum --check --status 2>/dev/null; then
        echo "ziglang==0.17.0 --hash=sha256:$zig_sha256" >"$work/zig.txt"
        PIP_CONSTRAINT="" "$work/venv/bin/python" -m pip download -q --no-deps \
            --only-binary=:all: --platform manylinux_2_12_x86_64 --require-hashes \
            -r "$work/zig.txt" -d "$cache"
    fi
    rm -rf "$zig_home.partial"
    "$work/venv/bin/python" -m zipfile -e "$cache/$zig_wheel" "$zig_home.partial"
    chmod +x "$zig_home.partial/ziglang/zig"
    mv "$zig_home.partial" "$zig_home"
fi
export ZIG_GLOBAL_CACHE_DIR="$cache/zig-cache"
# The export test reads a Mach-O file's symbols with the system's nm: here LLVM's.
mkdir "$work/bin"
ln -s "$(command -v llvm-nm-14)" "$work/bin/nm"
export PATH="$work/bin:$work/venv/bin:$zig_home/ziglang:$PATH"
pybind11_dir=$(pybind11-config --cmakedir)

# Checks one module: a bundle for its architecture and oldest macOS that binds
# to libSystem alone, exporting its entry point alone.
check_module() {
    local module=$1 arch=$2 minos=$3 header dylibs
    header=$(llvm-objdump-14 --macho --private-header "$module" | tail -1)
    if [[ ! "$header" =~ ^MH_MAGIC_64\ +${arch^^}\ +ALL\ +0x00\ +BUNDLE\  ]]; then
        echo "macos: $module is not an $arch bundle: $header" >&2
        exit 1
    fi
    if ! llvm-otool-14 -l "$module" | grep -qx " *minos $minos"; then
        echo "macos: $module is not for macOS $minos on:" >&2
        llvm-otool-14 -l "$module" | grep -A4 LC_BUILD_VERSION >&2
        exit 1
    fi
    dylibs=$(llvm-objdump-14 --macho --dylibs-used "$module" | tail -n +2 | awk '{print $1}')
    if [ "$dylibs" != /usr/lib/libSystem.B.dylib ]; then
        echo "macos: $module binds to $dylibs, not to libSystem alone" >&2
        exit 1
    fi
    # The project's export test, its Mach-O branch: the module named by the
    # path of an imported module, as on a Mac.
    (cd "$root/tests" && python - "$module" <<'EOF'
import sys, types
sys.modules["marrowgale_cpps"] = types.SimpleNamespace(__file__=sys.argv[1])
import test_exports
sys.platform = "darwin"
test_exports.test_the_entry_point_is_the_only_export()
EOF
    )
    echo "macos: $(basename "$module"): $arch bundle, macOS $minos, libSystem only," \
        "exports only _PyInit_marrowgale_cpps"
}

# One architecture's builds, each series in turn.
build_arch() {
    local arch=$1 minos testing version python include suffix build header
    minos=$([ "$arch" = arm64 ] && echo 11.0 || echo 10.15)
    # The native core test with the first series; the module with every one.
    testing=ON
    for version in "${series[@]}"; do
        python=$(PYENV_VERSION=$version pyenv which python 2>/dev/null ||
            command -v "python$version")
        include=$("$python" -c 'import sysconfig; print(sysconfig.get_path("include"))')
        suffix=".cpython-${version/./}-darwin.so"
        build="$work/build-$arch-$version"
        step "$arch, CPython $version's headers"
        cmake -S "$root" -B "$build" -G Ninja --toolchain "$root/cmake/zig-macos.cmake" \
            -DCMAKE_OSX_ARCHITECTURES="$arch" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_TESTING=$testing \
            -DPython_EXECUTABLE="$python" -DPython_INCLUDE_DIR="$include" \
            -Dpybind11_DIR="$pybind11_dir" -DPYTHON_MODULE_EXTENSION="$suffix" >"$build.log"
        # Every compile and link, shown only when one fails; a warning fails it.
        if ! cmake --build "$build" -v >>"$build.log" 2>&1; then
            cat "$build.log" >&2
            exit 1
        fi
        check_module "$build/marrowgale_cpps$suffix" "$arch" "$minos"
        if [ $testing = ON ]; then
            header=$(llvm-objdump-14 --macho --private-header "$build/core_test" | tail -1)
            echo "macos: core_test: $header" | awk '{$1=$1}1'
        fi
        testing=OFF
    done
}

# Both architectures at once: most of a first run is zig building each one's
# libc++, on one core.
build_arch arm64 >"$work/arm64.out" 2>&1 &
arm64_pid=$!
build_arch x86_64 >"$work/x86_64.out" 2>&1 &
x86_64_pid=$!
failed=0
wait $arm64_pid || failed=1
cat "$work/arm64.out"
wait $x86_64_pid || failed=1
cat "$work/x86_64.out"
[ $failed = 0 ] || exit 1
step "passed"
