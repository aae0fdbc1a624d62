#!/usr/bin/env bash
# The package as users get it: an sdist that builds on its own, and a wheel
# (built from that sdist) holding the module and its type stub, installed and
# imported in a fresh virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python -m pip install -q build
python -m build --outdir "$work/dist" .

python - "$work"/dist/*.whl <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
cmake = "marrowgale_cpps_cmake/"
wanted = ["marrowgale_cpps.pyi", "marrowgale_cpps-stubs/__init__.pyi"] + [
    cmake + "__init__.py",
    cmake + "__main__.py",
    cmake + "include/marrowgale_cpps/tensor.h",
    cmake + "include/marrowgale_cpps/pybind11.h",
    cmake + "share/cmake/marrowgale_cpps/marrowgale_cppsConfig.cmake",
    cmake + "share/cmake/marrowgale_cpps/marrowgale_cppsConfigVersion.cmake",
]
missing = [n for n in wanted if n not in names]
modules = [n for n in names if n.startswith("marrowgale_cpps.cpython-310") and n.endswith(".so")]
if missing or len(modules) != 1:
    sys.exit(f"wheel lacks {missing or 'the compiled module'}: {names}")
PY

python -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$work"/dist/*.whl
cd "$work"
out=$("$work/venv/bin/python" -c "from marrowgale_cpps import Tensor; Tensor([2, 5], 'weights').print()")
[ "$out" = "--- 🏆 THE KING'S MEMORY: weights ---" ] || { echo "unexpected output: $out" >&2; exit 1; }
echo "package: sdist and wheel build; the wheel installs and imports in a fresh environment"
