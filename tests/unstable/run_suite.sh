#!/usr/bin/env bash
# The README's set-up and the whole suite on Debian unstable's CPython 3.14 and
# 3.15, which need that suite's C library: inside a minimal unstable chroot
# made by debootstrap, tests/run_versions.sh runs the set-up's two commands on
# each series in a fresh virtual environment, with CI's pins and warnings as
# errors, as root (as .ci/run runs). Both series in one chroot let the tests
# that pair two series pair these two.
#   bash tests/unstable/run_suite.sh [--install-toolchain]
# --install-toolchain installs debootstrap from Debian's packages when missing.
# debootstrap downloads from the Debian archive that this machine's apt uses,
# or from $MARROWGALE_DEBIAN_MIRROR (see tests/lib/debian.sh).
# Cost on 2 cores: about 270 s cold (debootstrap about 35 s, the packages about
# 30 s), about 180 s warm; the rest is the set-up and the suite, about 90 s for
# each series.
#
# The chroot is kept in ~/.cache/marrowgale_cpps/unstable-root (or
# $MARROWGALE_CACHE), pip's cache inside it, and made again when it is missing,
# broken (an interpreter, its venv and headers, or the compiler do not work),
# made of other packages than those below, or a week old (unstable moves on).
# It is made in unstable-root.new and renamed when complete. Each run copies
# the project's files (tracked and new, as the working tree has them) into a
# folder of its own beside the chroot (unstable-run.*), so that the builds and
# the tests' caches leave the tree as it was. Every mount (debootstrap's proc
# and sys, then proc, sys, dev and that folder) is made in a private mount
# namespace whose processes are this script's children: when the script ends,
# fails or is killed (SIGKILL to its process group included), the namespace
# goes with them and nothing stays mounted on the machine; no removal of the
# chroot can reach through a mount into the machine's /dev. A run killed
# half-way leaves unstable-root.new and its folder; the next run, holding the
# lock, removes them (first unmounting anything an older version of this
# script left mounted there on the machine, and refusing only if that fails)
# and starts again. tests/unstable/kill_test.sh checks that by killing it.
# pip in the chroot reaches the package index with this machine's resolver, CA
# certificates and pip configuration, copied in on every run; apt there follows
# this machine's setting on the archive's validity dates and its proxy.
set -euo pipefail

# Inside the private mount namespace: mount what a system has, and the run's
# folder when there is one, then run the command in the chroot with a clean
# environment, as a login would have it.
if [ "${1:-}" = --enter ]; then
    chroot_root=$2 work=$3
    shift 3
    mount -t proc proc "$chroot_root/proc"
    mount -t sysfs sysfs "$chroot_root/sys"
    mount --rbind /dev "$chroot_root/dev"
    if [ -n "$work" ]; then
        mkdir -p "$chroot_root/root/marrowgale_cpps"
        mount --bind "$work/project" "$chroot_root/root/marrowgale_cpps"
        mount --bind "$work/tmp" "$chroot_root/tmp"
    fi
    exec chroot "$chroot_root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
fi

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/lib/debian.sh
. "$root/tests/lib/debian.sh"
# shellcheck source=tests/unstable/leftovers.sh
. "$root/tests/unstable/leftovers.sh"
cache=${MARROWGALE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marrowgale_cpps}
series=(3.14 3.15)
# The compiler, each series with its headers and venv, the system's python3 for
# the project's scripts that run it, and mkfs.ext4 for the test that needs an
# ext4 image.
packages=(g++ python3 e2fsprogs)
for version in "${series[@]}"; do
    packages+=("python$version" "python$version-dev" "python$version-venv")
done
started=$SECONDS
step() { echo "unstable: [$((SECONDS - started)) s] $*"; }

if [ "${1:-}" = "--install-toolchain" ]; then
    shift
    ensure_debian_packages unstable debootstrap=debootstrap
elif ! check_debian_packages unstable debootstrap=debootstrap; then
    echo "(or run again with --install-toolchain)" >&2
    exit 2
fi
if [ "$(id -u)" != 0 ]; then
    echo "debootstrap, chroot and mount need root" >&2
    exit 2
fi

# /proc/self/mounts names folders as the kernel sees them, without symbolic
# links.
mkdir -p "$cache"
cache=$(cd "$cache" && pwd -P)
chroot_root="$cache/unstable-root"

# A private mount namespace for a command: its mounts, unseen by the machine,
# vanish with its last process however that ends. The lock's descriptor stays
# out, so that a straggler cannot keep the next run waiting.
in_namespace() {
    unshare --mount --propagation private -- "$@" 9>&-
}

in_chroot() { # folder run-folder-or-empty command...
    in_namespace bash "$self" --enter "$@"
}

# This machine's way to the package index, fresh on every run.
copy_network_settings() {
    local into=$1
    cp -L --remove-destination /etc/resolv.conf "$into/etc/resolv.conf"
    mkdir -p "$into/etc/ssl/certs"
    cp -L /etc/ssl/certs/ca-certificates.crt "$into/etc/ssl/certs/ca-certificates.crt"
    rm -rf "$into/etc/pip.conf" "$into/etc/xdg/pip"
    if [ -e /etc/pip.conf ]; then cp -L /etc/pip.conf "$into/etc/pip.conf"; fi
    if [ -d /etc/xdg/pip ]; then
        mkdir -p "$into/etc/xdg"
        cp -rL /etc/xdg/pip "$into/etc/xdg/pip"
    fi
}

works() {
    [ -n "$(find "$chroot_root/.made" -mtime -7 2>/dev/null)" ] || return 1
    [ "$(head -1 "$chroot_root/.made")" = "${packages[*]}" ] || return 1
    local version
    for version in "${series[@]}"; do
        chroot "$chroot_root" "/usr/bin/python$version" -c '
import ensurepip, os, sysconfig, venv
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' \
            >/dev/null 2>&1 || return 1
    done
    chroot "$chroot_root" python3 -c '' >/dev/null 2>&1 &&
        chroot "$chroot_root" g++ --version >/dev/null 2>&1
}

exec 9>"$cache/unstable-root.lock"
flock 9 # one run at a time makes or uses the chroot

# What a killed run left: its half-made chroot and its own folder. No other
# run is using them while this one holds the lock.
remove_what_stopped_runs_left "$cache"
work=$(mktemp -d "$cache/unstable-run.XXXXXX")
trap 'remove_tree "$work"' EXIT

if works; then
    step "the chroot of $(tail -1 "$chroot_root/.made") is kept"
else
    mirror=$(debian_mirror) || exit 1
    step "a minimal Debian unstable chroot, by debootstrap from $mirror"
    new="$chroot_root.new"
    export_apt_proxy
    if ! in_namespace debootstrap --variant=minbase unstable "$new" "$mirror" \
        >"$work/debootstrap.log" 2>&1; then
        tail -30 "$work/debootstrap.log" >&2
        exit 1
    fi
    copy_network_settings "$new"
    step "${packages[*]}"
    apt_options=()
    for option in Acquire::Check-Valid-Until Acquire::Check-Date \
        Acquire::http::Proxy Acquire::https::Proxy; do
        eval "$(apt-config shell value "$option")"
        if [ -n "${value:-}" ]; then apt_options+=(-o "$option=$value"); fi
        unset value
    done
    in_chroot "$new" "" apt-get "${apt_options[@]}" update -qq
    # Without a terminal of its own dpkg stays in the script's process group,
    # so that killing the group kills it too.
    in_chroot "$new" "" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get \
        "${apt_options[@]}" -o Dpkg::Use-Pty=false install -y -qq --no-install-recommends \
        "${packages[@]}" >/dev/null
    in_chroot "$new" "" apt-get clean
    rm -rf "$new/var/lib/apt/lists/"*
    made=$(
        for version in "${series[@]}"; do chroot "$new" "python$version" --version; done
        echo "python3 of $(chroot "$new" python3 --version)"
        chroot "$new" g++ --version | head -1
    )
    printf '%s\n' "${packages[*]}" "${made//$'\n'/, }" >"$new/.made"
    remove_tree "$chroot_root"
    mv "$new" "$chroot_root"
    works || { echo "the chroot made does not work" >&2; exit 1; }
    step "made: $(tail -1 "$chroot_root/.made")"
fi
copy_network_settings "$chroot_root"

# The project as the working tree has it, without anything it ignores.
mkdir "$work/project" "$work/tmp"
chmod 1777 "$work/tmp"
git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --files-from=- --ignore-failed-read -cf - |
    tar -C "$work/project" -xf -

step "the set-up and the whole suite on ${series[*]}"
in_chroot "$chroot_root" "$work" /usr/bin/env \
    PIP_CONSTRAINT=/root/marrowgale_cpps/constraints.txt PIP_DISABLE_PIP_VERSION_CHECK=1 \
    SKBUILD_CMAKE_DEFINE=CMAKE_COMPILE_WARNING_AS_ERROR=ON \
    bash /root/marrowgale_cpps/tests/run_versions.sh "${series[@]}"
step "passed"
