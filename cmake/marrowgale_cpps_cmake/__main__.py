"""Prints the folder of the CMake package marrowgale_cpps:
cmake -Dmarrowgale_cpps_DIR="$(python -m marrowgale_cpps_cmake)" ..."""

import sys

from marrowgale_cpps_cmake import CMAKE_DIR

if len(sys.argv) > 1:
    sys.exit(f"usage: python -m marrowgale_cpps_cmake\n{__doc__}")
print(CMAKE_DIR)
