#!/usr/bin/env bash
# The README's set-up and the whole suite on a free-threaded CPython (3.13t,
# without the interpreter lock), built here from Debian's source package:
#   bash tests/freethreaded/run_suite.sh [--install-toolchain] [pytest arguments]
# --install-toolchain installs CPython's build dependencies from Debian's
# packages when they are missing (root). The series is $MARROWGALE_FT_SERIES
# (3.13 unless set): any series whose Debian source cpython.sh pins. The
# interpreter is built once into ~/.cache/marrowgale_cpps (or
# $MARROWGALE_CACHE) and reused while it is there. Importing the module must
# leave the lock off, with no warning. Cost on 2 cores: about 390 s with an
# empty cache (the interpreter's build about 330 s), about 60 s warm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=tests/freethreaded/cpython.sh
. "$here/cpython.sh"
series=${MARROWGALE_FT_SERIES:-3.13}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
step() { echo "free-threaded: [$((SECONDS - started)) s] $*"; }

# Users' shells set neither; PYTHON_GIL would override what the module declares.
unset PYTHONUNBUFFERED PYTHONDONTWRITEBYTECODE PYTHON_GIL

if [ "${1:-}" = "--install-toolchain" ]; then
    shift
    # shellcheck disable=SC2119 # no packages beyond what CPython needs
    install_build_dependencies
fi

step "CPython ${series}t"
prefix=$(free_threaded_python "$series" "")
python="$prefix/bin/python${series}t"
"$python" -c 'import sys, sysconfig
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1, "not a free-threaded build"
assert not sys._is_gil_enabled(), "the lock is on before anything is imported"
print("free-threaded:", sys.version)'

# The README's set-up, in a fresh virtual environment, with warnings as errors
# and constraints.txt's tools.
export SKBUILD_CMAKE_DEFINE="CMAKE_COMPILE_WARNING_AS_ERROR=ON"
export PIP_CONSTRAINT="$root/constraints.txt" PIP_DISABLE_PIP_VERSION_CHECK=1
"$python" -m venv "$work/venv"
# shellcheck disable=SC1091
. "$work/venv/bin/activate"
cd "$root"
step "pip install . && python examples/quickstart.py"
python -m pip install -q . && python examples/quickstart.py

# The lock stays off once the module is loaded, and its import warns of nothing.
python - <<'EOF'
import sys
import warnings

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import marrowgale_cpps  # noqa: F401
assert not caught, [str(w.message) for w in caught]
assert not sys._is_gil_enabled(), "importing marrowgale_cpps turned the interpreter lock on"
print("free-threaded: the lock stays off after import, with no warning")
EOF

step "the test tools"
install_test_tools python
step "the whole suite"
python -m pytest "$@"
# The example consumer reads through its guard with the lock off: its tests,
# the guarded read against maps of the same tensor from another thread
# included, run here too (the main suite skips them without it).
if [ $# -eq 0 ]; then
    step "examples/consumer and its tests"
    python -m pip install -q scikit-build-core cmake ninja
    python -m pip install -q --no-build-isolation ./examples/consumer
    python -m pytest -p no:cacheprovider -q tests/test_consumer.py
fi
step "passed"
