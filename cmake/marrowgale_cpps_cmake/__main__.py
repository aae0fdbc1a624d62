"""Prints where the C++ side of marrowgale_cpps is, for builds outside
scikit-build-core. With no option, the CMake package's folder:
cmake -Dmarrowgale_cpps_DIR="$(python -m marrowgale_cpps_cmake)" ..."""

import argparse

import marrowgale_cpps_cmake as package

parser = argparse.ArgumentParser(prog="python -m marrowgale_cpps_cmake", description=__doc__)
parser.add_argument("--version", action="version", version=package.__version__)
folders = parser.add_mutually_exclusive_group()
folders.add_argument(
    "--cmakedir",
    action="store_const",
    dest="folder",
    const=package.CMAKE_DIR,
    help="the CMake package's folder, for -Dmarrowgale_cpps_DIR (the default)",
)
folders.add_argument(
    "--includedir",
    action="store_const",
    dest="folder",
    const=package.INCLUDE_DIR,
    help="the folder to put on the include path (-I), for builds without CMake",
)
folders.add_argument(
    "--pkgconfigdir",
    action="store_const",
    dest="folder",
    const=package.PKGCONFIG_DIR,
    help="the folder of marrowgale_cpps.pc, for PKG_CONFIG_PATH",
)
print(parser.parse_args().folder or package.CMAKE_DIR)
