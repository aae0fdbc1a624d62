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
# Needs Python 3.10 and 3.11 (pyenv, or python3.10 and python3.11 on PATH).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PYTHONUSERBASE PYTHONPATH
without_venv=/usr/bin:/bin # the system's tools only: no environment's bin folder

python_of() { PYENV_VERSION=$1 pyenv which python 2>/dev/null || command -v "python$1"; }
py310=$(python_of 3.10)
py311=$(python_of 3.11)

# The build tools for plain CMake, in an environment of their own.
"$py310" -m venv "$work/tools"
"$work/tools/bin/python" -m pip install -q 'pybind11>=3.1,<3.2' cmake ninja
pybind11_dir=$("$work/tools/bin/python" -m pybind11 --cmakedir)

# The other release: the clone's files (not those it ignores) with another version and layout.
mkdir "$work/other"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/other")
sed -i 's/^version = "[^"]*"/version = "99.0.0"/' "$work/other/pyproject.toml"
sed -i 's/^\(    void\* data = nullptr;\)$/    std::uint64_t another_release = 0;\n\1/' \
    "$work/other/tensor/tensor.h"
grep -q "another_release = 0" "$work/other/tensor/tensor.h" # the layout did change

# Wheels of both releases for both Pythons.
for py in "$py310" "$py311"; do
    "$py" -m pip wheel -q --no-deps -w "$work/this" "$root"
    "$py" -m pip wheel -q --no-deps -w "$work/that" "$work/other"
done
wheel() { ls "$work/$1"/marrowgale_cpps-*-cp"$2"-*.whl; }

# The example consumer, configured by plain CMake for the interpreter $1 with
# the search path $2 and the other arguments; prints CMake's output.
configure() {
    local py=$1 search_path=$2
    shift 2
    rm -rf "$work/build"
    PATH="$search_path" "$work/tools/bin/cmake" -S "$root/examples/consumer" -B "$work/build" \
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
    out=$(configure "$py" "$search_path" "${cmake_args[@]}")
    if ! grep -q "Found marrowgale_cpps $found" <<<"$out"; then
        printf '%s\n' "$out" >&2
        echo "expected: Found marrowgale_cpps $found" >&2
        exit 1
    fi
    "$work/tools/bin/cmake" --build "$work/build" >/dev/null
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

# An extension built against this release, beside the other release's module.
"$py310" -m venv "$work/mixed"
mixed=$work/mixed/bin/python
PATH=$without_venv "$mixed" -m pip install -q --find-links "$work/this" "$root/examples/consumer"
"$mixed" -m pip install -q --no-deps --force-reinstall "$(wheel that 310)" 2>/dev/null
(cd "$work" && "$mixed" - "$work/mixed.bin" <<'PY') >"$work/mixed.out"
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
expected="this extension was built against marrowgale_cpps 0.1.0, but marrowgale_cpps 99.0.0 is\
 installed, whose Tensor record has another layout: rebuild the extension against marrowgale_cpps 99.0.0"
grep -cxF "$expected" "$work/mixed.out" | grep -qx 2 || { cat "$work/mixed.out" >&2; exit 1; }
echo "releases: an extension of 0.1.0 beside the module of 99.0.0 is refused, naming both"

cmake_args=()
# Two Pythons sharing one user base, each with its own release.
userbase=$work/userbase
mkdir -p "$userbase/bin"
PYTHONUSERBASE=$userbase "$py310" -m pip install -q --user --no-deps "$(wheel this 310)"
PYTHONUSERBASE=$userbase "$py311" -m pip install -q --user --no-deps "$(wheel that 311)"
finds_builds_and_runs "$py310" "$userbase/bin:$without_venv" \
    "0.1.0 (pybind11 3.1): $userbase/lib/python3.10/site-packages" PYTHONUSERBASE="$userbase"
finds_builds_and_runs "$py311" "$userbase/bin:$without_venv" \
    "99.0.0 (pybind11 3.1): $userbase/lib/python3.11/site-packages" PYTHONUSERBASE="$userbase"
# Uninstalling from one Python leaves the other's package found.
PYTHONUSERBASE=$userbase "$py311" -m pip uninstall -q -y marrowgale_cpps
finds_builds_and_runs "$py310" "$userbase/bin:$without_venv" \
    "0.1.0 (pybind11 3.1): $userbase/lib/python3.10/site-packages" PYTHONUSERBASE="$userbase"
refused "$py311" "$userbase/bin:$without_venv" <<EOF
$userbase/share/cmake/marrowgale_cpps-python3.10/marrowgale_cppsConfig.cmake, version: 0.1.0 for Python 3.10, refused: this project's Python is 3.11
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
    "0.1.0 (pybind11 3.1): $work/v310/lib/python3.10/site-packages"
cmake_args=(-DCMAKE_PREFIX_PATH="$work/v310-that;$work/v310")
finds_builds_and_runs "$work/v310/bin/python" "$without_venv" \
    "0.1.0 (pybind11 3.1): $work/v310/lib/python3.10/site-packages"
refused "$work/v310/bin/python" "$without_venv" -DCMAKE_PREFIX_PATH="$work/v311;$work/v310-that" <<EOF
$work/v311/share/cmake/marrowgale_cpps-python3.11/marrowgale_cppsConfig.cmake, version: 99.0.0 for Python 3.11, refused: this project's Python is 3.10
$work/v310-that/share/cmake/marrowgale_cpps-python3.10/marrowgale_cppsConfig.cmake, version: 99.0.0 for Python 3.10, refused: $work/v310/bin/python imports marrowgale_cpps 0.1.0
EOF
# A project that asks for a release by version is refused every other.
mkdir "$work/asks"
printf '%s\n' "cmake_minimum_required(VERSION 3.15)" "project(asks NONE)" \
    "find_package(marrowgale_cpps 99.0.0 CONFIG REQUIRED)" >"$work/asks/CMakeLists.txt"
if out=$(PATH=$without_venv "$work/tools/bin/cmake" -S "$work/asks" -B "$work/asks/build" \
    -DCMAKE_PREFIX_PATH="$work/v310" 2>&1); then
    echo "a project asking for 99.0.0 took 0.1.0" >&2
    exit 1
fi
grep -qF "version: 0.1.0 for Python 3.10, refused: 99.0.0 was asked for" <<<"$out" ||
    { printf '%s\n' "$out" >&2; exit 1; }
echo "releases: on CMAKE_PREFIX_PATH, another Python's or another release's package is passed over"
