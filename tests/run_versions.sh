#!/usr/bin/env bash
# The README's set-up and test commands on every CPython series that pyenv
# has here (3.10, 3.11, 3.12 and 3.13, or those named on the command line),
# each in a fresh virtual environment, without the Python variables of this
# machine's shell.
set -euo pipefail
cd "$(dirname "$0")/.."
unset PYTHONUNBUFFERED PYTHONDONTWRITEBYTECODE

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)
environments=$(mktemp -d)
trap 'rm -rf "$environments"' EXIT

for version in "${versions[@]}"; do
    python=$(PYENV_VERSION=$version pyenv which python)
    echo "=== Python $version ($python)"
    start=$SECONDS
    "$python" -m venv "$environments/$version"
    (
        # shellcheck disable=SC1091
        . "$environments/$version/bin/activate"
        python --version
        python -m pip install . && python examples/quickstart.py
        python -m pip install '.[test]' && python -m pytest
    )
    echo "=== Python $version: passed in $((SECONDS - start)) s"
done
