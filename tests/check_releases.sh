#!/usr/bin/env bash
# Two releases and two Pythons side by side, each of which a consumer's build
# once took for the other and then crashed the interpreter: another release
# stands for every other, a copy of this project with version 99.0.0 and one
# more field before the record's storage fields.
#   - An extension built against this release, run beside the other release's
#     module: refused with a TypeError naming both releases, no crash.
#   - Two Pythons sharing one user base (PYTHONUSERBASE, its bin/ on PATH),
#     one release each: plain CMake finds, for each Python, its own; after
#     uninstalling from one, the other still finds its own, and the one
#     without a package fails with the candidates and why each was refused.
#   - Virtual environments on CMAKE_PREFIX_PATH, the first of another Python,
#     or of the same Python with another release: CMake moves on to the one
#     that fits, which builds and runs.
#   - Every version in full: the version's normal form and release tag, as
#     CMake derives them, against the packaging library's for many spellings;
#     a pre-release and its final release (0.2.0rc1, 0.2.0), and a local
#     version and its public one (0.2.0+local), refuse each other's
#     extensions, naming both versions.
#   - The version file: single versions and ranges, each end included or
#     excluded, against a final release, a pre-release and a local version.
# Needs Python 3.10 and 3.11 (pyenv, or python3.10 and python3.11 on PATH).
set -Eeuo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A step that fails says which, before set -e ends the script.
trap 'echo "check_releases.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
unset PYTHONUSERBASE PYTHONPATH
without_venv=/usr/bin:/bin # the system's tools only: no environment's bin folder

python_of() { PYENV_VERSION=$1 pyenv which python 2>/dev/null || command -v "python$1"; }
py310=$(python_of 3.10)
py311=$(python_of 3.11)

# The build tools for plain CMake, in an environment of their own.
"$py310" -m venv "$work/tools"
"$work/tools/bin/python" -m pip install -q 'pybind11>=3.1,<3.2' cmake ninja packaging
pybind11_dir=$("$work/tools/bin/python" -m pybind11 --cmakedir)
cmake=$work/tools/bin/cmake

# This release's version, in its normal form as the wheel names it.
this=$("$work/tools/bin/python" - "$root/pyproject.toml" <<'PY'
import re
import sys

from packaging.version import Version

text = open(sys.argv[1], encoding="utf-8").read()
print(Version(re.search(r'^version = "([^"]+)"', text, re.M).group(1)))
PY
)

# The normal form and the tag CMake derives from a version, against the
# packaging library's normal form: equal for every spelling, and two versions
# share a tag exactly when they are one version.
cat >"$work/normal.cmake" <<EOF
include("$root/cmake/release_version.cmake")
foreach(raw IN LISTS VERSIONS)
    marrowgale_release_version("\${raw}")
    message("\${raw}|\${MARROWGALE_VERSION}|\${MARROWGALE_RELEASE_NAMESPACE}")
endforeach()
EOF
spellings="0.1.0;0.2.0rc1;0.2.0-RC.1;0.2.0c1;0.2.0.pre1;0.2.0;0.2;v0.2.0;0.2.0+local;0.2.0+LOCAL;\
0.2.0.dev0;0.2.0dev;0.2.0.post1;0.2.0-1;0.2.0_rev1;0.2.0.post1.dev2;0.2.0a1;0.2.0alpha1;0.2.0b1;\
0.2.0beta.1;1!0.2.0;0!0.2.0;1!0.2.0rc1.post2.dev3+ubuntu-01.x;0.2.0+ubuntu.1.x;0.2.0+ubuntu_01_x;\
2026.01.05;2026.1.5;0.2.0rc1+local;0.2.0.dev0+local;1.0.0.0.0;0.2.0rc0;0.2.0rc"
"$cmake" -DVERSIONS="$spellings" -P "$work/normal.cmake" 2>"$work/normal.out"
"$work/tools/bin/python" - "$work/normal.out" <<'PY'
import re
import sys

from packaging.version import Version

rows = [line.split("|") for line in open(sys.argv[1], encoding="utf-8").read().splitlines()]
tags = {}
for raw, normal, tag in rows:
    assert normal == str(Version(raw)), (raw, normal, str(Version(raw)))
    assert re.fullmatch(r"release_[a-z0-9_EL]+", tag), tag
    tags.setdefault(tag, set()).add(normal)
shared = [normals for normals in tags.values() if len(normals) > 1]
assert not shared, shared
versions = {str(Version(raw)) for raw, _, _ in rows}
assert (len(rows), len(tags)) == (32, len(versions)), (len(rows), len(tags), len(versions))
print(f"releases: CMake's normal form of {len(rows)} spellings is the packaging library's;"
      f" {len(versions)} versions, {len(tags)} tags")
PY

# The other release: the clone's files (not those it ignores) with another version and layout.
mkdir "$work/other"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/other")
sed -i 's/^version = "[^"]*"/version = "99.0.0"/' "$work/other/pyproject.toml"
sed -i 's/^\(    std::atomic<PinnedView\*> current{nullptr};\)$/    std::uint64_t another_release = 0;\n\1/' \
    "$work/other/tensor/tensor.h"
grep -q "another_release = 0" "$work/other/tensor/tensor.h" # the layout did change

# Wheels of both releases for both Pythons.
for py in "$py310" "$py311"; do
    "$py" -m pip wheel -q --no-deps -w "$work/this" "$root"
    "$py" -m pip wheel -q --no-deps -w "$work/that" "$work/other"
done
wheel() { ls "$work/$1"/marrowgale_cpps-*-cp"$2"-*.whl; }

# A final release, its pre-release and a local version of it, for Python 3.10:
# each a copy of the clone with that version, its example consumer pinned to it.
for version in 0.2.0 0.2.0rc1 0.2.0+local; do
    mkdir "$work/$version"
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$work/$version")
    sed -i "s/^version = \"[^\"]*\"/version = \"$version\"/" "$work/$version/pyproject.toml"
    sed -i "s/marrowgale_cpps==[^\"]*/marrowgale_cpps==$version/" \
        "$work/$version/examples/consumer/pyproject.toml"
    "$py310" -m pip wheel -q --no-deps -w "$work/wheels-$version" "$work/$version"
done

# The example consumer, configured by plain CMake for the interpreter $1 with
# the search path $2 and the other arguments; prints CMake's output.
configure() {
    local py=$1 search_path=$2
    shift 2
    rm -rf "$work/build"
    PATH="$search_path" "$cmake" -S "$root/examples/consumer" -B "$work/build" \
        -G Ninja -DCMAKE_MAKE_PROGRAM="$work/tools/bin/ninja" -DPython_EXECUTABLE="$py" \
        -Dpybind11_DIR="$pybind11_dir" "$@" 2>&1
}
# Configures as above, then checks what was found ($3: the release and the
# folder it was found in), builds the consumer and runs it with that
# interpreter ($4...: the environment's VAR=value).
finds_builds_and_runs() {
    local py=$1 search_path=$2 found=$3
    shift 3
    local out
    if ! out=$(configure "$py" "$search_path" "${cmake_args[@]}"); then
        printf '%s\n' "$out" >&2
        echo "CMake's configure of the example consumer failed (its output above)" >&2
        exit 1
    fi
    if ! grep -q "Found marrowgale_cpps $found" <<<"$out"; then
        printf '%s\n' "$out" >&2
        echo "expected: Found marrowgale_cpps $found" >&2
        exit 1
    fi
    if ! out=$("$cmake" --build "$work/build" 2>&1); then
        printf '%s\n' "$out" >&2
        echo "the build of the example consumer failed (its output above)" >&2
        exit 1
    fi
    (cd "$work" && env "$@" PYTHONPATH="$work/build" "$py" "$root/examples/consumer/demo.py") |
        grep "checksum: 75" >/dev/null
    echo "releases: found $found, built and run"
}
# Configures as above and expects a failure whose message holds each line of stdin.
refused() {
    local out
    if out=$(configure "$@"); then
        echo "CMake found a package where none fits" >&2
        exit 1
    fi
    while read -r reason; do
        grep -qF "$reason" <<<"$out" || { printf '%s\n' "$out" >&2; echo "no: $reason" >&2; exit 1; }
    done
}

# An extension built against release $1 (its consumer example $2, the wheels
# in $3), run beside the module of release $4 (the wheel $5): each call is
# refused with a TypeError naming both releases, and nothing crashes.
refused_beside() {
    local built=$1 consumer=$2 wheels=$3 installed=$4 installed_wheel=$5
    local venv=$work/mixed-$built-$installed
    "$py310" -m venv "$venv"
    PATH=$without_venv "$venv/bin/python" -m pip install -q --find-links "$wheels" "$consumer"
    "$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$installed_wheel" 2>/dev/null
    (cd "$work" && "$venv/bin/python" - "$venv/mixed.bin" <<'PY') >"$venv/mixed.out"
import sys

import marrowgale_consumer
from marrowgale_cpps import Tensor

t = Tensor([2, 3], "mixed")
t.memory_tensor(sys.argv[1])
for call in (marrowgale_consumer.fill, marrowgale_consumer.checksum):
    try:
        call(t, 1) if call is marrowgale_consumer.fill else call(t)
    except TypeError as error:
        print(error, flush=True)
PY
    local expected="this extension was built against marrowgale_cpps $built, but marrowgale_cpps\
 $installed is installed, whose Tensor record has another layout: rebuild the extension against\
 marrowgale_cpps $installed"
    grep -cxF "$expected" "$venv/mixed.out" | grep -qx 2 ||
        { cat "$venv/mixed.out" >&2; echo "expected twice: $expected" >&2; exit 1; }
    echo "releases: an extension of $built beside the module of $installed is refused, naming both"
}
refused_beside "$this" "$root/examples/consumer" "$work/this" 99.0.0 "$(wheel that 310)"
# A pre-release never passes for its final release, nor a local version for its public one.
for pair in 0.2.0rc1:0.2.0 0.2.0:0.2.0rc1 0.2.0:0.2.0+local 0.2.0+local:0.2.0; do
    IFS=: read -r built installed <<<"$pair"
    refused_beside "$built" "$work/$built/examples/consumer" "$work/wheels-$built" \
        "$installed" "$(ls "$work/wheels-$installed"/marrowgale_cpps-*.whl)"
done

cmake_args=()
# Two Pythons sharing one user base, each with its own release.
userbase=$work/userbase
mkdir -p "$userbase/bin"
PYTHONUSERBASE=$userbase "$py310" -m pip install -q --user --no-deps "$(wheel this 310)"
PYTHONUSERBASE=$userbase "$py311" -m pip install -q --user --no-deps "$(wheel that 311)"
finds_builds_and_runs "$py310" "$userbase/bin:$without_venv" \
    "$this (pybind11 3.1): $userbase/lib/python3.10/site-packages" PYTHONUSERBASE="$userbase"
finds_builds_and_runs "$py311" "$userbase/bin:$without_venv" \
    "99.0.0 (pybind11 3.1): $userbase/lib/python3.11/site-packages" PYTHONUSERBASE="$userbase"
# Uninstalling from one Python leaves the other's package found.
PYTHONUSERBASE=$userbase "$py311" -m pip uninstall -q -y marrowgale_cpps
finds_builds_and_runs "$py310" "$userbase/bin:$without_venv" \
    "$this (pybind11 3.1): $userbase/lib/python3.10/site-packages" PYTHONUSERBASE="$userbase"
refused "$py311" "$userbase/bin:$without_venv" <<EOF
$userbase/share/cmake/marrowgale_cpps-python3.10/marrowgale_cppsConfig.cmake, version: $this for Python 3.10, refused: this project's Python is 3.11
EOF
echo "releases: two Pythons share a user base, each finds its own; uninstalling from one keeps the other's"

# Virtual environments on CMAKE_PREFIX_PATH: the first holds another Python's
# package, or this Python's with another release than the interpreter imports.
for environment in v310:310:this v311:311:that v310-that:310:that; do
    IFS=: read -r name tag release <<<"$environment"
    [ "$tag" = 310 ] && py=$py310 || py=$py311
    "$py" -m venv "$work/$name"
    "$work/$name/bin/python" -m pip install -q --no-deps "$(wheel "$release" "$tag")"
done
cmake_args=(-DCMAKE_PREFIX_PATH="$work/v311;$work/v310")
finds_builds_and_runs "$work/v310/bin/python" "$without_venv" \
    "$this (pybind11 3.1): $work/v310/lib/python3.10/site-packages"
cmake_args=(-DCMAKE_PREFIX_PATH="$work/v310-that;$work/v310")
finds_builds_and_runs "$work/v310/bin/python" "$without_venv" \
    "$this (pybind11 3.1): $work/v310/lib/python3.10/site-packages"
refused "$work/v310/bin/python" "$without_venv" -DCMAKE_PREFIX_PATH="$work/v311;$work/v310-that" <<EOF
$work/v311/share/cmake/marrowgale_cpps-python3.11/marrowgale_cppsConfig.cmake, version: 99.0.0 for Python 3.11, refused: this project's Python is 3.10
$work/v310-that/share/cmake/marrowgale_cpps-python3.10/marrowgale_cppsConfig.cmake, version: 99.0.0 for Python 3.10, refused: $work/v310/bin/python imports marrowgale_cpps $this
EOF
echo "releases: on CMAKE_PREFIX_PATH, another Python's or another release's package is passed over"

# find_package(marrowgale_cpps $2) with the package of the environment $1:
# $3 is found, or refused because another version was asked for.
asks() {
    local environment=$1 asked=$2 expected=$3 out outcome=found version
    rm -rf "$work/asks"
    mkdir "$work/asks"
    printf '%s\n' "cmake_minimum_required(VERSION 3.19)" "project(asks NONE)" \
        "find_package(marrowgale_cpps $asked CONFIG REQUIRED)" >"$work/asks/CMakeLists.txt"
    out=$(PATH=$without_venv "$cmake" -S "$work/asks" -B "$work/asks/build" \
        -DCMAKE_PREFIX_PATH="$environment" -Dpybind11_DIR="$pybind11_dir" 2>&1) || outcome=refused
    version=$("$environment/bin/python" -c 'import marrowgale_cpps_cmake as m; print(m.__version__)')
    if [ "$outcome" = found ]; then
        grep -qF "Found marrowgale_cpps $version " <<<"$out" || outcome="found, but not $version"
    else
        grep -qF "version: $version for Python 3.10, refused: ${asked% EXACT} was asked for" <<<"$out" ||
            outcome="refused, but not for the version asked"
    fi
    if [ "$outcome" != "$expected" ]; then
        printf '%s\n' "$out" >&2
        echo "find_package(marrowgale_cpps $asked) with $version: $outcome, expected $expected" >&2
        exit 1
    fi
}
# A project that asks for a release by version is refused every other, an
# older one too; a range takes the releases between its ends.
asks "$work/v310" 99.0.0 refused
# This release's numbers: this release when they are its whole version.
numbers=${this%%[!0-9.]*}
numbers=${numbers%.}
if [ "$numbers" = "$this" ]; then
    asks "$work/v310" "$numbers" found
else
    asks "$work/v310" "$numbers" refused
fi
for version in 0.2.0 0.2.0rc1 0.2.0+local; do
    "$py310" -m venv "$work/v-$version"
    "$work/v-$version/bin/python" -m pip install -q --no-deps "$work/wheels-$version"/*.whl
done
while read -r version asked expected; do
    asks "$work/v-$version" "${asked//_/ }" "$expected"
done <<'EOF'
0.2.0       0.2.0                 found
0.2.0       0.2                   found
0.2.0       0.2.0_EXACT           found
0.2.0       0.1.0                 refused
0.2.0       0.0.1                 refused
0.2.0       0.3                   refused
0.2.0       0.0.1...<1.0          found
0.2.0       0.2.0...<1.0          found
0.2.0       0.0.1...0.2.0         found
0.2.0       0.0.1...<0.2.0        refused
0.2.0       0.2.1...<1.0          refused
0.2.0       0.0.1...<0.1.9        refused
0.2.0rc1    0.2.0                 refused
0.2.0rc1    0.2.0_EXACT           refused
0.2.0rc1    0.1...<0.2.0          found
0.2.0rc1    0.1...0.2             found
0.2.0rc1    0.2.0...<1.0          refused
0.2.0+local 0.2.0                 refused
0.2.0+local 0.1...0.2.0           refused
0.2.0+local 0.1...<0.2.0          refused
0.2.0+local 0.2.0...<0.2.1        found
EOF
echo "releases: single versions and ranges, each end included or excluded, find only what they hold"
