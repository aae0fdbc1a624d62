"""The C++ side that the package installs for extensions of other projects, as
their builds find it: `python -m marrowgale_cpps_cmake` and its folders, the
headers naming this release, the CMake version file and the pkg-config file.
tests/check_consumer.sh and tests/check_releases.sh build extensions with them."""

import importlib.metadata
import pathlib
import subprocess
import sys

import pytest
from packaging.version import Version

import marrowgale_cpps_cmake

# The installed release's version in its normal form, whatever its spelling in pyproject.toml.
VERSION = str(Version(importlib.metadata.version("marrowgale_cpps")))
PYTHON = "{}.{}".format(*sys.version_info[:2])


def command(*args):
    return subprocess.run(
        [sys.executable, "-m", "marrowgale_cpps_cmake", *args],
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.parametrize(
    "args, holds",
    [
        ((), "marrowgale_cppsConfig.cmake"),
        (("--cmakedir",), "marrowgale_cppsConfig.cmake"),
        (("--includedir",), "marrowgale_cpps/pybind11.h"),
        (("--pkgconfigdir",), "marrowgale_cpps.pc"),
    ],
)
def test_each_folder_it_prints_holds_its_files(args, holds):
    result = command(*args)
    assert result.returncode == 0, result.stderr
    assert (pathlib.Path(result.stdout.rstrip("\n")) / holds).is_file()


@pytest.mark.parametrize(
    "options",
    [
        ("--includedir", "--pkgconfigdir"),
        ("--pkgconfigdir", "--cmakedir", "--includedir"),
    ],
)
def test_several_options_print_each_folder_on_its_own_line_in_their_order(options):
    folders = {
        "--cmakedir": marrowgale_cpps_cmake.CMAKE_DIR,
        "--includedir": marrowgale_cpps_cmake.INCLUDE_DIR,
        "--pkgconfigdir": marrowgale_cpps_cmake.PKGCONFIG_DIR,
    }
    result = command(*options)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "".join(f"{folders[option]}\n" for option in options)


def test_help_and_version_exit_0():
    help_text = command("--help")
    assert help_text.returncode == 0 and "--includedir" in help_text.stdout, help_text
    version = command("--version")
    assert (version.returncode, version.stdout) == (0, VERSION + "\n"), version


def test_an_unknown_option_is_an_error():
    result = command("--includes")
    assert result.returncode == 2 and "unrecognized arguments" in result.stderr, result


def test_the_include_folder_from_python_holds_the_headers():
    folder = pathlib.Path(marrowgale_cpps_cmake.get_include())
    assert folder == marrowgale_cpps_cmake.INCLUDE_DIR
    headers = sorted(p.name for p in (folder / "marrowgale_cpps").iterdir())
    assert headers == ["pybind11.h", "release.h", "tensor.h"]


def test_the_headers_tag_the_record_with_this_release():
    release = (marrowgale_cpps_cmake.INCLUDE_DIR / "marrowgale_cpps" / "release.h").read_text()
    spelled = VERSION.replace("!", "_E").replace("+", "_L").replace(".", "_")
    namespace = "release_" + spelled
    assert f"#define MARROWGALE_CPPS_RELEASE_NAMESPACE {namespace}\n" in release
    assert f'constexpr const char release[] = "{VERSION}";' in release
    assert marrowgale_cpps_cmake.__version__ == VERSION


def test_the_cmake_version_file_names_this_release_and_python():
    text = (marrowgale_cpps_cmake.CMAKE_DIR / "marrowgale_cppsConfigVersion.cmake").read_text()
    numbers = ".".join(map(str, Version(VERSION).release))
    assert f'set(PACKAGE_VERSION "{numbers}")' in text
    assert f'set(_marrowgale_version "{VERSION}")' in text
    assert f'set(_marrowgale_python "{PYTHON}")' in text


def test_the_pkg_config_file_names_this_release_and_pybind11_series():
    text = (marrowgale_cpps_cmake.PKGCONFIG_DIR / "marrowgale_cpps.pc").read_text()
    assert f"\nVersion: {VERSION}\n" in text
    assert "\nRequires: pybind11 >= 3.1, pybind11 < 3.2\n" in text
    assert "\nCflags: -I${includedir}\n" in text
