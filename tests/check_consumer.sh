#!/usr/bin/env bash
# The example consumer (examples/consumer) built from the installed package
# only, with the README's commands in a fresh virtual environment; then its
# tests; the README's and the consumer page's commands as written, with the
# page's example extension as written there, from a clone of another folder
# name; then the
# package found, with no variable set, wherever marrowgale_cpps is installed: a
# virtual environment that is not activated (with and without build
# isolation), a `pip install --prefix`, and a Windows-layout environment; plain
# CMake through `python -m marrowgale_cpps_cmake` and through an activated
# environment's PATH; a pybind11 of another series refused at configure time;
# libstdc++'s debug mode refused; built by clang, and by g++ and clang with
# the other std::string layout or without RTTI refused; environments made by
# virtualenv and uv.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/lib/debian.sh
. "$root/tests/lib/debian.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=$(command -v python)
dist=$work/dist
without_venv=/usr/bin:/bin # the system's tools only: no environment's bin folder

"$python" -m venv "$work/venv"
# shellcheck disable=SC1091
. "$work/venv/bin/activate"
cd "$root"

# The README's commands (with the wheel folder in $work instead of dist/).
python -m pip wheel -q --no-deps -w "$dist" .
python -m pip install -q --find-links "$dist" marrowgale_cpps ./examples/consumer
(cd "$work" && python "$root/examples/consumer/demo.py")
python -m pip install -q pytest pytest-timeout # the suite's configuration uses both
python -m pytest -p no:cacheprovider -q tests/test_consumer.py

deactivate

# The documents word for word: the README's C++ commands and the consumer
# page's shell blocks as written, in one shell as in a reader's terminal, in a
# copy of the clone (its files, not those it ignores) whose folder is not named
# marrowgale_cpps, and a fresh folder elsewhere holding the page's example
# extension as written there. The consumer example first (its own virtual
# environment, the wheel into the clone's dist/), then mysum: built by pip, by
# plain CMake and by a compiler with pkg-config; after each build its script
# prints what its comments say. (clang, for the builds by a second compiler
# further down.)
ensure_debian_packages consumer pkg-config=pkg-config clang++=clang
clone=$work/a-clone-of-any-name
mysum=$work/elsewhere/mysum
mkdir -p "$clone"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$clone"
python tests/readme_snippets.py "$mysum" >/dev/null
block() { python tests/readme_snippets.py --commands "$@"; }
{
    echo "set -euo pipefail"
    echo "cd '$clone'"
    block README.md 2         # the consumer example
    block docs/consumers.md 0 # the wheel, as the mysum part builds it
    echo "cd '$mysum'"
    block docs/consumers.md 1 # pip
    block docs/consumers.md 2 # plain CMake
    block docs/consumers.md 3 # pkg-config
} >"$work/readme.sh"
if ! bash "$work/readme.sh" >"$work/readme.out" 2>&1; then
    cat "$work/readme.out" >&2
    echo "the documents' commands failed as written ($work/readme.sh)" >&2
    exit 1
fi
grep -q "^checksum: 75$" "$work/readme.out"
PYTHONPATH=tests python - "$work/readme.out" <<'PY'
import sys

from readme_snippets import consumer_files, expected_output

printed = open(sys.argv[1], encoding="utf-8").read()
expected = expected_output(consumer_files()["try_mysum.py"])
if printed.count(expected) != 3:  # built by pip, by plain CMake, by pkg-config and a compiler
    sys.exit(f"{expected!r} is not printed after each of the three builds:\n{printed}")
PY
echo "consumer: the documents' commands run as written; mysum, built three ways, prints what it says"

# The consumer, built by `$1 -m pip install $2... ./examples/consumer` with
# only the system's tools on PATH, imports and fills a tensor. The remaining
# arguments are the environment's (VAR=value) for both steps.
builds_and_runs() {
    local py=$1 pip_args=$2 layout=$3
    shift 3
    # shellcheck disable=SC2086 # the options, one word each, split on purpose
    env PATH="$without_venv" "$@" "$py" -m pip install -q --find-links "$dist" $pip_args \
        "$root/examples/consumer"
    (cd "$work" && env PATH="$without_venv" "$@" "$py" "$root/examples/consumer/demo.py") |
        grep "checksum: 75" >/dev/null # reads to the end: the script writes on after it
    echo "consumer: built and run, $layout"
}
build_tools() {
    "$1" -m pip install -q 'scikit-build-core>=1.0,<2' 'pybind11>=3.1,<3.2' cmake ninja
}

# A virtual environment used through its interpreter, never activated (CI,
# Docker, tox): with pip's build isolation, then without it.
"$python" -m venv "$work/plain"
plain=$work/plain/bin/python
builds_and_runs "$plain" "" "non-activated venv, build isolation"
build_tools "$plain"
"$plain" -m pip uninstall -q -y marrowgale_consumer
builds_and_runs "$plain" "--no-build-isolation --no-deps" "non-activated venv, no build isolation"

# Built by clang instead of the system's c++: the same record, read alike.
"$plain" -m pip uninstall -q -y marrowgale_consumer
builds_and_runs "$plain" "--no-build-isolation --no-deps" "non-activated venv, clang" \
    CXX=clang++ SKBUILD_BUILD_DIR="$work/build-clang"
grep -q 'CMAKE_CXX_COMPILER_ID "Clang"' "$work"/build-clang/CMakeFiles/*/CMakeCXXCompiler.cmake

# Environments made by virtualenv and by uv (which seeds no pip: uv installs),
# each used through its interpreter, with build isolation.
"$plain" -m pip install -q virtualenv uv
"$work/plain/bin/virtualenv" -q -p "$python" "$work/virtualenv"
builds_and_runs "$work/virtualenv/bin/python" "" "virtualenv, build isolation"
"$work/plain/bin/uv" venv -q -p "$python" "$work/uv"
(cd "$root" && env PATH="$without_venv" "$work/plain/bin/uv" pip install -q --python "$work/uv/bin/python" \
    --find-links "$dist" --constraint constraints.txt --build-constraint constraints.txt \
    marrowgale_cpps ./examples/consumer)
(cd "$work" && env PATH="$without_venv" "$work/uv/bin/python" "$root/examples/consumer/demo.py") |
    grep "checksum: 75" >/dev/null
echo "consumer: built and run, uv venv, build isolation"

# An environment with the build tools but not marrowgale_cpps, which is then
# installed elsewhere and reached through PYTHONPATH.
"$python" -m venv "$work/bare"
bare=$work/bare/bin/python
build_tools "$bare"
no_isolation="--no-build-isolation --no-deps --target"

# `pip install --prefix`: not found without its site-packages on the path
# (so the find below is the prefix's), found with it.
"$bare" -m pip install -q --find-links "$dist" --prefix "$work/prefix" marrowgale_cpps
series=$("$bare" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
prefix_site=$work/prefix/lib/python$series/site-packages
# shellcheck disable=SC2086 # the options, one word each, split on purpose
if PATH=$without_venv "$bare" -m pip install -q $no_isolation "$work/nowhere" \
    "$root/examples/consumer" >/dev/null 2>&1; then
    echo "the consumer built without marrowgale_cpps on the path: the checks prove nothing" >&2
    exit 1
fi
builds_and_runs "$bare" "$no_isolation $work/prefix-consumer" "pip install --prefix" \
    PYTHONPATH="$work/prefix-consumer:$prefix_site"

# A Windows virtual environment's layout (Lib/site-packages, Scripts/, data at
# the root), made on this machine by installing the wheel with `installer`
# into CPython's own "nt" install scheme, Scripts/ on PATH as an activated
# Windows venv has it. CMake derives no prefix from a PATH folder named
# Scripts, so its own search does not find the package there; the entry point
# and the command do. (A simulation: the Windows interpreter and CMake are not run.)
"$bare" -m pip install -q installer
windows=$work/winvenv
"$bare" - "$windows" "$dist"/marrowgale_cpps-*.whl <<'PY'
import sys
import sysconfig

from installer import install
from installer.destinations import SchemeDictionaryDestination
from installer.sources import WheelFile

base, wheel = sys.argv[1:]
paths = sysconfig.get_paths("nt", vars={"base": base, "platbase": base, "installed_base": base})
scheme = {key: paths[key] for key in ("purelib", "platlib", "scripts", "data")}
scheme["headers"] = paths["include"]
destination = SchemeDictionaryDestination(scheme, sys.executable, "posix")
with WheelFile.open(wheel) as source:
    install(source, destination, {})
PY
[ -f "$windows/Lib/site-packages/marrowgale_cpps_cmake/share/cmake/marrowgale_cpps/marrowgale_cppsConfig.cmake" ]
builds_and_runs "$bare" "$no_isolation $work/windows-consumer" "Windows-layout venv" \
    PYTHONPATH="$work/windows-consumer:$windows/Lib/site-packages" PATH="$windows/Scripts:$without_venv"

# Plain CMake, outside pip: the folder that `python -m marrowgale_cpps_cmake`
# prints, an activated environment, and nothing found without either.
pybind11_dir=$("$bare" -m pybind11 --cmakedir)
configure() {
    PATH="${search_path:-$windows/Scripts:$without_venv}" "$work/bare/bin/cmake" -S examples/consumer \
        -B "$work/build-$1" -G Ninja -DCMAKE_MAKE_PROGRAM="$work/bare/bin/ninja" \
        -DPython_EXECUTABLE="$bare" -Dpybind11_DIR="$pybind11_dir" "${@:2}"
}
package_dir=$(PYTHONPATH="$windows/Lib/site-packages" "$bare" -m marrowgale_cpps_cmake)
configure command -Dmarrowgale_cpps_DIR="$package_dir" | grep "Found marrowgale_cpps"
# An activated environment: CMake turns its bin/ folder on PATH into a prefix,
# where the package's hand-over (share/cmake/marrowgale_cpps-pythonX.Y) leads to the
# package in that environment's site-packages.
search_path="$work/venv/bin:$without_venv" configure activated | grep "Found marrowgale_cpps"
if configure nowhere >/dev/null 2>&1; then
    echo "CMake found the package with no hint: the checks above prove nothing" >&2
    exit 1
fi

# A pybind11 of another series is refused at configure time, with the reason.
PIP_CONSTRAINT='' "$bare" -m pip install -q --target "$work/other-pybind11" 'pybind11<3.1'
other_dir=$(PYTHONPATH="$work/other-pybind11" "$bare" -m pybind11 --cmakedir)
if out=$(configure other -Dmarrowgale_cpps_DIR="$package_dir" -Dpybind11_DIR="$other_dir" 2>&1); then
    echo "a pybind11 of another series was not refused" >&2
    exit 1
fi
grep -A1 "was built with pybind11 3" <<<"$out"

# libstdc++'s debug mode is refused: by the CMake package when the flag is set
# by the time of find_package (in the flags, in the build type's flags, or
# given to the folder by add_compile_definitions or add_compile_options, which
# CMAKE_PROJECT_INCLUDE runs right after project()), and by the headers
# themselves at compile time (compiled here without CMake), with the reason;
# the same compile without it passes, and so does one with libstdc++'s
# assertions.
refused_in_debug_mode() {
    local case=$1 out
    if out=$(configure "debug-$case" -Dmarrowgale_cpps_DIR="$package_dir" "${@:2}" 2>&1); then
        echo "the CMake package took a debug-mode build: $case" >&2
        exit 1
    fi
    if ! grep -A1 "cannot be used in libstdc++'s debug mode" <<<"$out"; then
        echo "$out" >&2
        echo "the CMake package refused a debug-mode build without the reason: $case" >&2
        exit 1
    fi
}
refused_in_debug_mode flags -DCMAKE_CXX_FLAGS=-D_GLIBCXX_DEBUG
refused_in_debug_mode build-type-flags -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -D_GLIBCXX_DEBUG"
for command in "add_compile_definitions(_GLIBCXX_DEBUG)" "add_compile_options(-D_GLIBCXX_DEBUG)"; do
    echo "$command" >"$work/folder-flags.cmake"
    refused_in_debug_mode "${command%%(*}" -DCMAKE_PROJECT_INCLUDE="$work/folder-flags.cmake"
done
# Another build type's flags are not this build's.
if ! configure other-build-type -Dmarrowgale_cpps_DIR="$package_dir" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -D_GLIBCXX_DEBUG" | grep "Found marrowgale_cpps"; then
    echo "the CMake package refused a Release build for the Debug build type's flags" >&2
    exit 1
fi
compile_consumer() {
    # shellcheck disable=SC2046
    "${compiler:-c++}" -std=c++17 -fsyntax-only -I"$package_dir/../../../include" \
        $("$bare" -m pybind11 --includes) "$@" examples/consumer/consumer.cpp
}
compile_consumer
compile_consumer -D_GLIBCXX_ASSERTIONS # checks only: the layout is the ordinary one
if out=$(compile_consumer -D_GLIBCXX_DEBUG 2>&1); then
    echo "the headers took a debug-mode build" >&2
    exit 1
fi
grep "#error.*marrowgale_cpps cannot be used in libstdc++'s debug mode" <<<"$out"

# By g++ and by clang: libstdc++'s other std::string layout than the module's
# (the record's name would be misread) and a build without run-time type
# information (pybind11 needs it) are refused by the headers, each with its
# reason as the first error; the module's own layout, asked for by name, is
# taken.
refused_by_the_headers() {
    local reason=$1 out
    shift
    if out=$(compile_consumer "$@" 2>&1); then
        echo "the headers took a build by ${compiler:-c++} with $*" >&2
        exit 1
    fi
    if ! grep -m1 "error" <<<"$out" | grep -F "$reason"; then
        echo "$out" >&2
        echo "a build by ${compiler:-c++} with $* was refused without the reason first" >&2
        exit 1
    fi
}
for compiler in c++ clang++; do
    compile_consumer -D_GLIBCXX_USE_CXX11_ABI=1
    refused_by_the_headers "this build uses the old one (_GLIBCXX_USE_CXX11_ABI=0)" \
        -D_GLIBCXX_USE_CXX11_ABI=0
    refused_by_the_headers "marrowgale_cpps needs run-time type information" -fno-rtti
done
unset compiler
echo "consumer: found in every layout, by plain CMake through python -m marrowgale_cpps_cmake and PATH," \
    "another pybind11 series and libstdc++'s debug mode refused"
