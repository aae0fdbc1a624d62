#!/usr/bin/env bash
# The example consumer (examples/consumer) built from the installed package
# only, in a fresh virtual environment, with the README's commands; then its
# tests, and CMake's ordinary search for the package: an activated
# environment, its prefix on CMAKE_PREFIX_PATH, and a pybind11 of another
# series refused at configure time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=$(command -v python)

"$python" -m venv "$work/venv"
# shellcheck disable=SC1091
. "$work/venv/bin/activate"
cd "$root"

# The README's commands (with the wheel folder in $work instead of dist/).
python -m pip wheel -q --no-deps -w "$work/dist" .
python -m pip install -q --find-links "$work/dist" marrowgale_cpps ./examples/consumer
(cd "$work" && python "$root/examples/consumer/demo.py")
python -m pip install -q pytest
python -m pytest -p no:cacheprovider -q tests/test_consumer.py

# CMake's ordinary search, outside pip's build: found through the activated
# environment's bin folder on PATH, or its prefix on CMAKE_PREFIX_PATH, and not
# found with neither.
python -m pip install -q 'pybind11>=3.1,<3.2' cmake ninja
venv=$work/venv
pybind11_dir=$(python -m pybind11 --cmakedir)
configure() {
    "$venv/bin/cmake" -S examples/consumer -B "$work/build-$1" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" -DPython_EXECUTABLE="$venv/bin/python" \
        -Dpybind11_DIR="$pybind11_dir" "${@:2}"
}
configure path | grep "Found marrowgale_cpps"
without_venv=/usr/bin:/bin  # the system's tools only: no environment's bin folder
PATH=$without_venv configure prefix -DCMAKE_PREFIX_PATH="$venv" | grep "Found marrowgale_cpps"
if PATH=$without_venv configure nowhere >/dev/null 2>&1; then
    echo "found without the environment on PATH or CMAKE_PREFIX_PATH: the checks above prove nothing" >&2
    exit 1
fi

# A pybind11 of another series is refused at configure time, with the reason.
PIP_CONSTRAINT= python -m pip install -q --target "$work/other-pybind11" 'pybind11<3.1'
other_dir=$(PYTHONPATH="$work/other-pybind11" python -m pybind11 --cmakedir)
if out=$(configure other -Dpybind11_DIR="$other_dir" 2>&1); then
    echo "a pybind11 of another series was not refused" >&2
    exit 1
fi
grep -A1 "was built with pybind11 3" <<<"$out"
echo "consumer: built from the installed package, found by PATH and by CMAKE_PREFIX_PATH," \
    "another pybind11 series refused"
