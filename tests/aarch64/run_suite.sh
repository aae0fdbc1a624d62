#!/usr/bin/env bash
# The module on Linux aarch64, built and tested on this x86-64 machine: Debian's
# own aarch64 CPython 3.11 runs under qemu-user, the module is cross-built for
# it with Debian's aarch64 g++ through the set-up's `pip install '.[test]'`, and
# the whole suite runs there, the tests' child processes under qemu too:
#   bash tests/aarch64/run_suite.sh [--install-toolchain] [pytest arguments]
# --install-toolchain installs qemu-user-static, binfmt-support and
# g++-aarch64-linux-gnu from Debian's packages when they are missing (root;
# tests/lib/debian.sh).
# The aarch64 interpreter is not installed on the machine: apt, with a state of
# its own that knows no installed package, downloads it and its libraries from
# Debian's archive (apt checks them against the archive's signed lists), and
# they are unpacked into a folder of their own, which QEMU_LD_PREFIX names.
# Nothing of the machine's own packages is upgraded or replaced. The debs and
# apt's lists are kept in ~/.cache/marrowgale_cpps (or $MARROWGALE_CACHE).
# Running aarch64 programs needs binfmt_misc, which the script mounts (root)
# when it is not, with qemu-aarch64 enabled in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/lib/debian.sh
. "$root/tests/lib/debian.sh"
cache=${MARROWGALE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marrowgale_cpps}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
step() { echo "aarch64: [$((SECONDS - started)) s] $*"; }

toolchain=("qemu-aarch64-static=qemu-user-static" "update-binfmts=binfmt-support"
    "aarch64-linux-gnu-g++=g++-aarch64-linux-gnu"
    "aarch64-linux-gnu-strip=binutils-aarch64-linux-gnu"
    "aarch64-linux-gnu-readelf=binutils-aarch64-linux-gnu")
if [ "${1:-}" = "--install-toolchain" ]; then
    shift
    ensure_debian_packages aarch64 "${toolchain[@]}"
elif ! check_debian_packages aarch64 "${toolchain[@]}"; then
    echo "(or run again with --install-toolchain)" >&2
    exit 2
fi

# The kernel hands aarch64 programs to qemu, so that every process the tests
# start runs under it as well.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ "$(head -1 "$binfmt/qemu-aarch64" 2>/dev/null)" != enabled ]; then
    update-binfmts --enable qemu-aarch64
fi

# Debian's aarch64 CPython 3.11 and what it needs, from the archive that this
# machine's apt sources name, into the folder that QEMU_LD_PREFIX names.
step "Debian's aarch64 CPython"
state="$cache/aarch64-apt"
mkdir -p "$state/lists/partial" "$state/archives/partial"
: >"$state/status" # no package is installed there, so every dependency is fetched
apt_private=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64
    -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
    -o Dir::Cache="$state" -o Dir::Cache::archives="$state/archives"
    -o APT::Sandbox::User=root)
# (Another run sharing this state waits for its locks.)
debian_apt_get "${apt_private[@]}" update
packages=(python3.11-minimal libpython3.11-stdlib libpython3.11-dev libstdc++6)
debian_apt_get "${apt_private[@]}" install -y --download-only --no-install-recommends \
    "${packages[@]}"
# Exactly the debs of this download are unpacked, whatever older ones are kept.
sysroot="$work/aarch64-root"
mkdir "$sysroot"
apt-get "${apt_private[@]}" install -qq -s --no-install-recommends "${packages[@]}" |
    awk '$1 == "Inst" {sub(/^\(/, "", $3); gsub(/:/, "%3a", $3); print $2 "_" $3}' >"$work/debs"
while read -r deb; do
    dpkg -x "$(echo "$state/archives/${deb}"_*.deb)" "$sysroot"
done <"$work/debs"
echo "aarch64: $(wc -l <"$work/debs") debs unpacked"
export QEMU_LD_PREFIX="$sysroot"
"$sysroot/usr/bin/python3.11" -c 'import platform, sys; print("aarch64:", platform.machine(), sys.version)'

# Build tools for this machine: CMake and Ninja run natively, and g++ for
# aarch64, with the interpreter's headers after its own. The wrapper keeps the
# cross compiler's name, from which CMake picks the matching strip.
export PIP_CONSTRAINT="$root/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1
step "build tools"
python -m venv "$work/tools"
"$work/tools/bin/python" -m pip install -q cmake ninja
mkdir "$work/bin"
ln -s "$work/tools/bin/cmake" "$work/tools/bin/ninja" "$work/bin/"
cat >"$work/bin/aarch64-linux-gnu-g++" <<EOF
#!/bin/sh
exec $(command -v aarch64-linux-gnu-g++) -idirafter "$sysroot/usr/include" "\$@"
EOF
chmod +x "$work/bin/aarch64-linux-gnu-g++"
export PATH="$work/bin:$PATH" CXX=aarch64-linux-gnu-g++

# A virtual environment of the aarch64 interpreter, with pip from its wheel
# (Debian leaves ensurepip out), whose every byte is fixed by its hash.
step "virtual environment"
"$sysroot/usr/bin/python3.11" -m venv --without-pip "$work/venv"
echo "pip==26.3 --hash=sha256:f3b60b20ffaadd4415ed7957212a38ac63fa4c5fa375bd0f4a797777940fad13" \
    >"$work/pip.txt"
PIP_CONSTRAINT="" "$work/tools/bin/python" -m pip download -q --no-deps --require-hashes \
    -r "$work/pip.txt" -d "$work/pip"
# Its files are compiled to bytecode when first imported, not all at once under
# emulation.
"$work/venv/bin/python" "$work/pip/pip-26.3-py3-none-any.whl/pip" install -q --no-index \
    --no-compile "$work/pip/pip-26.3-py3-none-any.whl"

# The set-up's second command, with warnings as errors.
step "pip install '.[test]'"
CMAKE_BUILD_PARALLEL_LEVEL=4 SKBUILD_BUILD_DIR="$work/build" \
    SKBUILD_CMAKE_DEFINE="CMAKE_COMPILE_WARNING_AS_ERROR=ON" \
    "$work/venv/bin/python" -m pip install -q "${root}[test]"
module=$(echo "$work/venv/lib/python3.11/site-packages/"marrowgale_cpps*.so)
machine=$(aarch64-linux-gnu-readelf -h "$module" | sed -n 's/^ *Machine: *//p')
echo "aarch64: $(basename "$module"), for $machine"
[ "$machine" = AArch64 ]

step "the whole suite under qemu-user"
(cd "$root" && "$work/venv/bin/python" -m pytest "$@")
step "passed"
