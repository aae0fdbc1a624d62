# shellcheck shell=bash
# Sourced by run_suite.sh and run_tsan.sh: a free-threaded CPython built from
# Debian's source package of one series, checked by hash, and kept in the
# cache (~/.cache/marrowgale_cpps, or $MARROWGALE_CACHE) until it is missing.
# The functions that print a result run in command substitutions, where bash
# drops `set -e`: each step's failure is returned explicitly.

# Each series' Debian source package: its version, and the sha256 of its .dsc,
# pinned here so that the .dsc's own sha256 of the upstream tarball can be
# trusted. Another series is built the same way once its .dsc is added here.
declare -A debian_source_version=([3.13]=3.13.15-1)
declare -A debian_source_dsc_sha256=(
    [3.13]=4078ff651ea7096e6933f794b854054cda195d600e02ac83306cee524da31b87
)
# shellcheck source=tests/lib/debian.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/debian.sh"

ft_cache=${MARROWGALE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marrowgale_cpps}

# What CPython's build needs for the modules that pip, venv and the suite use
# (ssl, zlib, lzma, bz2, ctypes, sqlite3, uuid, readline), and the arguments'
# further PROBE=PACKAGE pairs; those missing are installed from Debian's
# packages (root).
install_build_dependencies() {
    ensure_debian_packages "CPython's build" gcc=gcc make=make pkg-config=pkg-config \
        xz=xz-utils curl=curl /usr/include/openssl/ssl.h=libssl-dev /usr/include/zlib.h=zlib1g-dev \
        /usr/include/lzma.h=liblzma-dev /usr/include/bzlib.h=libbz2-dev \
        '/usr/include/*-linux-gnu/ffi.h=libffi-dev' /usr/include/sqlite3.h=libsqlite3-dev \
        /usr/include/uuid/uuid.h=uuid-dev /usr/include/readline/readline.h=libreadline-dev \
        /usr/include/ncursesw/curses.h=libncurses-dev "$@"
}

# Fetches $1 into $2 unless it is already there; a download that stalls fails.
fetch() {
    local url=$1 file=$2
    [ -s "$file" ] && return 0
    curl -fsSL --retry 3 --connect-timeout 30 --max-time 900 -o "$file.part" "$url" || return 1
    mv "$file.part" "$file"
}

# Checks that file $1 has sha256 $2; a mismatch removes it, so that the next
# run fetches it again instead of trusting it.
check_sha256() {
    local file=$1 expected=$2 actual
    actual=$(sha256sum "$file" | cut -d' ' -f1)
    if [ "$actual" != "$expected" ]; then
        echo "$file: sha256 $actual, expected $expected" >&2
        rm -f "$file"
        return 1
    fi
}

# Prints the folder of the upstream tarball of series $1, fetched and checked,
# from the Debian archive that this machine's apt uses.
fetch_source() {
    local series=$1 version dsc tarball upstream expected mirror debian_pool
    version=${debian_source_version[$series]:-}
    if [ -z "$version" ]; then
        echo "no Debian source of CPython $series is pinned in ${BASH_SOURCE[0]}" >&2
        return 2
    fi
    upstream=${version%-*}
    mirror=$(debian_mirror) || return 1
    debian_pool=$mirror/pool/main/p
    export_apt_proxy
    local downloads="$ft_cache/cpython-sources"
    mkdir -p "$downloads" || return 1
    dsc="$downloads/python${series}_${version}.dsc"
    tarball="$downloads/python${series}_${upstream}.orig.tar.xz"
    fetch "$debian_pool/python$series/$(basename "$dsc")" "$dsc" || return 1
    check_sha256 "$dsc" "${debian_source_dsc_sha256[$series]}" || return 1
    # The .dsc's Checksums-Sha256 line for the tarball: "<sha256> <size> <name>".
    expected=$(awk -v name="$(basename "$tarball")" \
        '/^Checksums-Sha256:/ {in_list = 1; next} /^[^ ]/ {in_list = 0}
         in_list && $3 == name {print $1}' "$dsc")
    if [ -z "$expected" ]; then
        echo "$dsc names no sha256 for $(basename "$tarball")" >&2
        return 1
    fi
    fetch "$debian_pool/python$series/$(basename "$tarball")" "$tarball" || return 1
    check_sha256 "$tarball" "$expected" || return 1
    echo "$tarball"
}

# Builds free-threaded CPython $1 (configured with the further arguments, and
# CC/CXX from the environment) into the cache once, and prints its prefix. A
# prefix is reused only if its stamp, written last, names the same source,
# compiler and configuration; anything else is built again from scratch.
free_threaded_python() {
    local series=$1 variant=$2
    shift 2
    local configure=(--disable-gil --with-ensurepip=install "$@")
    local prefix="$ft_cache/cpython-${series}t${variant:+-$variant}"
    local stamp compiler
    compiler=$("${CC:-gcc}" --version | head -1) || return 1
    stamp="${debian_source_version[$series]:-?} | $compiler | ${configure[*]}"
    if [ -f "$prefix/.built" ] && [ "$(cat "$prefix/.built")" = "$stamp" ]; then
        echo "$prefix"
        return 0
    fi
    local tarball build
    tarball=$(fetch_source "$series") || return 1
    # The build's folder lies beside the prefix, so that a build cut short
    # leaves nothing elsewhere and the next one starts it afresh.
    build="$prefix.build"
    rm -rf "$build" "$prefix"
    mkdir -p "$build" || return 1
    echo "free-threaded: building CPython ${series}t${variant:+ ($variant)} into $prefix" >&2
    tar -xJf "$tarball" -C "$build" --strip-components=1 || { rm -rf "$build" && return 1; }
    (
        cd "$build" || exit 1
        # Generous bounds, so that a hung build fails the step instead of CI.
        timeout 900 ./configure -q --prefix="$prefix" "${configure[@]}" >"$build/configure.log" 2>&1 ||
            { tail -n 40 "$build/configure.log" config.log >&2 && exit 1; }
        timeout 3600 make -j"$(nproc)" >"$build/make.log" 2>&1 || { tail -n 60 "$build/make.log" >&2 && exit 1; }
        # The standard library's bytecode is left to be written when first
        # imported: compiling all of it (CPython's own tests included) three
        # times over at install is slow, and the suite imports little of it.
        timeout 1800 make install COMPILEALL_OPTS="-j0 -l" >"$build/install.log" 2>&1 ||
            { tail -n 60 "$build/install.log" >&2 && exit 1; }
    ) || { rm -rf "$build" "$prefix" && return 1; }
    rm -rf "$build"
    echo "$stamp" >"$prefix/.built"
    echo "$prefix"
}

# The `test` extra's tools into interpreter $1, as `pip install '.[test]'`
# would install them, except that hypothesis or mypy is left out where it has
# no wheel for this build rather than built from source: on 3.13t neither has
# one, and their source builds need Rust crates from crates.io. The tests
# that need them skip there, naming the tool (tests/helpers.py). The further
# arguments, if any, are the pip command to install with instead of $1's.
install_test_tools() {
    local python=$1 requirements requirement log from_wheels=() others=()
    shift
    local pip=("$@")
    [ ${#pip[@]} -gt 0 ] || pip=("$python" -m pip install -q)
    requirements=$("$python" -c '
import importlib.metadata, re
for requirement in importlib.metadata.requires("marrowgale_cpps"):
    wanted, _, marker = requirement.partition(";")
    if re.fullmatch(r"\s*extra\s*==\s*.test.\s*", marker):
        print(wanted.strip())')
    while read -r requirement; do
        case $requirement in
        hypothesis* | mypy*) from_wheels+=("$requirement") ;;
        *) others+=("$requirement") ;;
        esac
    done <<<"$requirements"
    "${pip[@]}" "${others[@]}"
    log=$(mktemp)
    for requirement in "${from_wheels[@]}"; do
        if ! "${pip[@]}" --only-binary=:all: "$requirement" >"$log" 2>&1; then
            # Only a missing wheel is forgiven (pip, held to the pinned
            # version, reports it as a conflict); any other failure is one.
            if ! grep -Eq "No matching distribution found|ResolutionImpossible" "$log"; then
                cat "$log" >&2
                rm -f "$log"
                return 1
            fi
            echo "free-threaded: $requirement left out: no wheel for this build"
        fi
    done
    rm -f "$log"
}
