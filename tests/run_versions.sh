#!/usr/bin/env bash
# The README's set-up commands, taken from it as written, on every CPython
# series that pyenv has here (3.10, 3.11, 3.12 and 3.13, or those named on the
# command line), each in a fresh virtual environment, without the Python
# variables of this machine's shell. A series that pyenv lacks (or where there
# is no pyenv, as in tests/unstable/run_suite.sh's chroot) is the system's
# python3.X.
set -euo pipefail
cd "$(dirname "$0")/.."
unset PYTHONUNBUFFERED PYTHONDONTWRITEBYTECODE

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)
# The block after the one that makes the README's own environment.
setup=$(python3 tests/readme_snippets.py --commands README.md 1)
environments=$(mktemp -d)
trap 'rm -rf "$environments"' EXIT

for version in "${versions[@]}"; do
    python=$(PYENV_VERSION=$version pyenv which python 2>/dev/null || command -v "python$version") ||
        { echo "no CPython $version here" >&2; exit 1; }
    echo "=== Python $version ($python)"
    start=$SECONDS
    "$python" -m venv "$environments/$version"
    (
        # shellcheck source=/dev/null # a virtual environment made just above
        . "$environments/$version/bin/activate"
        python --version
        eval "$setup" # the install with the test tools, the quick start, the suite
    )
    echo "=== Python $version: passed in $((SECONDS - start)) s"
done
