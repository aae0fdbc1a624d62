#!/usr/bin/env bash
# The thread storm under ThreadSanitizer: a free-threaded CPython built from
# Debian's source with clang 14 and --with-thread-sanitizer, the module built
# with -fsanitize=thread by `pip install .`, and the tests run
# there (tests/test_threads.py unless others are named):
#   bash tests/freethreaded/run_tsan.sh [--install-toolchain] [pytest arguments]
# --install-toolchain installs CPython's build dependencies, clang-14 and
# libclang-rt-14-dev (the sanitizer's runtime) from Debian's packages when
# they are missing (root; tests/lib/debian.sh), and a trivial program is
# built with -fsanitize=thread first, naming a missing runtime at once. The interpreter is built once into
# ~/.cache/marrowgale_cpps (or $MARROWGALE_CACHE) and reused while it is there.
# Any race report ends the process it happens in with a failure, which fails
# the step; tsan_suppressions.txt names the only reports let through. pip runs
# on run_suite.sh's plain build, built too if missing. Cost on 2 cores: about
# 430 s with an empty cache (the interpreter's build about 350 s, and the
# plain one's if missing), about 70 s warm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=tests/freethreaded/cpython.sh
. "$here/cpython.sh"
series=${MARROWGALE_FT_SERIES:-3.13}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
step() { echo "tsan: [$((SECONDS - started)) s] $*"; }

unset PYTHONUNBUFFERED PYTHONDONTWRITEBYTECODE PYTHON_GIL

if [ "${1:-}" = "--install-toolchain" ]; then
    shift
    install_build_dependencies clang-14=clang-14 "$clang14_tsan_runtime=libclang-rt-14-dev"
fi
check_tsan_links clang-14
[ $# -gt 0 ] || set -- tests/test_threads.py

# pip runs on the plain free-threaded build of the same source (run_suite.sh's,
# built into the cache if missing): the instrumented interpreter takes minutes
# to install pip into a virtual environment, and the two share one ABI.
plain="$(free_threaded_python "$series" "")/bin/python${series}t"

export CC=clang-14 CXX=clang++-14
# The interpreter's own reports while it builds itself are not what this step
# is about: they are not printed until the tests run. CPython's test modules,
# which the storm does not use, are left out of this slower build.
step "CPython ${series}t with ThreadSanitizer"
prefix=$(TSAN_OPTIONS=report_bugs=0 free_threaded_python "$series" tsan \
    --with-thread-sanitizer --disable-test-modules)
python="$prefix/bin/python${series}t"
"$python" -c 'import sys; assert not sys._is_gil_enabled(); print("tsan:", sys.version)'

# The module built as the set-up builds it, with the sanitizer's
# instrumentation (its runtime is the interpreter's own), and the test tools,
# into a virtual environment of the instrumented interpreter.
export PIP_CONSTRAINT="$root/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1
"$python" -m venv --without-pip "$work/venv"
pip=("$plain" -m pip install -q --root-user-action=ignore --prefix "$work/venv")
flags="-fsanitize=thread -fno-omit-frame-pointer"
step "pip install . with -fsanitize=thread"
(cd "$root" && "${pip[@]}" \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir="$work/build" \
    --config-settings="cmake.define.CMAKE_CXX_FLAGS=$flags" \
    --config-settings="cmake.define.CMAKE_MODULE_LINKER_FLAGS=$flags" \
    --config-settings=cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON \
    .)
step "the test tools"
install_test_tools "$work/venv/bin/python" "${pip[@]}"

# In the tests, the first race reported ends the process it happens in with
# exit code 66 (a failure, in pytest's own process or in a child's status),
# unless tsan_suppressions.txt names it. The reports go to files, since pytest
# holds the tests' stderr, and are shown; a report from any process, a child
# whose status no test looked at included, fails the step.
step "pytest $*"
reports="$work/tsan-reports"
mkdir "$reports"
status=0
(cd "$root" && TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 \
print_suppressions=1 suppressions=$here/tsan_suppressions.txt log_path=$reports/report" \
    "$work/venv/bin/python" -m pytest -p no:cacheprovider "$@") || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.* >&2
    if grep -q "WARNING: ThreadSanitizer" "$reports"/report.*; then
        echo "tsan: ThreadSanitizer reported the above" >&2
        [ "$status" -ne 0 ] || status=66
    fi
fi
[ "$status" -eq 0 ] || exit "$status"
step "passed"
