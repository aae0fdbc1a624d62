#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into a
# virtual environment of its own, then runs the whole test suite against that
# build. Any sanitizer report aborts the process it happens in, which fails the test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python -m venv "$work/venv"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
"$work/venv/bin/python" -m pip install -q \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir=build/sanitized \
    --config-settings="cmake.define.CMAKE_CXX_FLAGS=$flags" \
    --config-settings="cmake.define.CMAKE_MODULE_LINKER_FLAGS=$flags" \
    --config-settings=cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON \
    '.[test]'

# The interpreter itself is not instrumented: the runtimes are preloaded into
# it, and leak detection is left to the module's own leak tests (the
# interpreter keeps memory until exit by design).
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$work/venv/bin/python" -m pytest -p no:cacheprovider "$@"
