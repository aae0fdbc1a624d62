#!/usr/bin/env bash
# The package as users get it: an sdist that builds on its own, and a wheel
# (built from that sdist) holding the module, its type stub and the consumer
# package, installed and imported in a fresh virtual environment; twine's and
# check-wheel-contents' checks; the sdist as the tracked files; the suite run
# from the unpacked sdist as a downstream packager runs it; and a plain CMake
# configure of the project.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python -m pip install -q build
python -m build --outdir "$work/dist" .

# The version as the metadata tells it; the wheel's files, its CMake package
# saying the same version.
version=$(python - "$work"/dist/*.whl <<'PY'
import email, sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
names = wheel.namelist()
metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
version = email.message_from_bytes(wheel.read(metadata))["Version"]
cmake = "marrowgale_cpps_cmake/"
wanted = ["marrowgale_cpps.pyi", "marrowgale_cpps-stubs/__init__.pyi"] + [
    cmake + "__init__.py",
    cmake + "__main__.py",
    cmake + "include/marrowgale_cpps/tensor.h",
    cmake + "include/marrowgale_cpps/pybind11.h",
    cmake + "include/marrowgale_cpps/release.h",
    cmake + "share/pkgconfig/marrowgale_cpps.pc",
    cmake + "share/cmake/marrowgale_cpps/marrowgale_cppsConfig.cmake",
    cmake + "share/cmake/marrowgale_cpps/marrowgale_cppsConfigVersion.cmake",
]
missing = [n for n in wanted if n not in names]
tag = sys.implementation.cache_tag  # the series that built the wheel, as in the module's name
modules = [n for n in names if n.startswith(f"marrowgale_cpps.{tag}") and n.endswith(".so")]
if missing or len(modules) != 1:
    sys.exit(f"wheel lacks {missing or 'the compiled module'}: {names}")
config_version = wheel.read(wanted[-1]).decode()
if f'set(_marrowgale_version "{version}")' not in config_version:
    sys.exit(f"the CMake package does not say version {version}")
print(version)
PY
)
[ -f "$work/dist/marrowgale_cpps-$version.tar.gz" ] || { echo "no sdist of $version" >&2; exit 1; }

# The checks of a release: metadata that package indexes render, a wheel
# whose layout check-wheel-contents accepts (pyproject.toml says which of its
# checks this layout must skip, and why), and an sdist of exactly the tracked
# files that it lists (a stray file in a clone fails here).
python -m pip install -q twine check-wheel-contents
python -m twine check --strict "$work"/dist/*
check-wheel-contents "$work"/dist/*.whl
tar -tzf "$work/dist/marrowgale_cpps-$version.tar.gz" | sed 's|^[^/]*/||' | grep -v -e '/$' -e '^$' |
    grep -vx PKG-INFO | sort >"$work/sdist-files"
git ls-files | grep -v -e '^\.github/' -e '^\.ci/' -e '^\.pre-commit-config\.yaml$' | sort |
    diff - "$work/sdist-files" || { echo "the sdist is not the tracked files (< tracked, > sdist)" >&2; exit 1; }

# The suite from the unpacked sdist, the package installed from that sdist
# with its test extra into a fresh environment: a test that needs a file the
# sdist leaves out skips, saying so.
mkdir "$work/unpacked"
tar -xzf "$work/dist/marrowgale_cpps-$version.tar.gz" -C "$work/unpacked"
sdist_tree=$work/unpacked/marrowgale_cpps-$version
python -m venv "$work/sdist-venv"
"$work/sdist-venv/bin/python" -m pip install -q "$work/dist/marrowgale_cpps-$version.tar.gz[test]"
(cd "$sdist_tree" && "$work/sdist-venv/bin/python" -m pytest -q -p no:cacheprovider)

python -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$work"/dist/*.whl

# A plain CMake configure of the project (as an IDE or clang-tidy runs it),
# without scikit-build-core's variables, takes the version from pyproject.toml.
"$work/venv/bin/python" -m pip install -q 'pybind11>=3.1,<3.2' cmake ninja
PATH=/usr/bin:/bin "$work/venv/bin/cmake" -S . -B "$work/plain" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$work/venv/bin/ninja" -DPython_EXECUTABLE="$work/venv/bin/python" >/dev/null
grep -q "set(_marrowgale_version \"$version\")" "$work/plain/marrowgale_cppsConfigVersion.cmake"
cd "$work"
out=$("$work/venv/bin/python" -c "from marrowgale_cpps import Tensor; Tensor([2, 5], 'weights').print()")
[ "$out" = "--- 🏆 THE KING'S MEMORY: weights ---" ] || { echo "unexpected output: $out" >&2; exit 1; }
echo "package: sdist and wheel of $version build; the suite passes from the sdist; the wheel installs and imports in a fresh environment; a plain CMake configure works"
