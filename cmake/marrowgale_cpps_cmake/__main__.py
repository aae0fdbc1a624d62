"""Prints where the C++ side of marrowgale_cpps is, for builds outside
scikit-build-core. With no option, the CMake package's folder:
cmake -Dmarrowgale_cpps_DIR="$(python -m marrowgale_cpps_cmake)" ...
Several options print their folders one to a line, in the order given."""

import argparse

import marrowgale_cpps_cmake as package

parser = argparse.ArgumentParser(prog="python -m marrowgale_cpps_cmake", description=__doc__)
parser.add_argument("--version", action="version", version=package.__version__)
for option, folder, purpose in [
    ("--cmakedir", package.CMAKE_DIR, "the CMake package's folder, for -Dmarrowgale_cpps_DIR"),
    ("--includedir", package.INCLUDE_DIR, "the folder for the include path, without CMake"),
    ("--pkgconfigdir", package.PKGCONFIG_DIR, "the folder of marrowgale_cpps.pc"),
]:
    parser.add_argument(option, action="append_const", dest="folders", const=folder, help=purpose)
for folder in parser.parse_args().folders or [package.CMAKE_DIR]:
    print(folder)
