"""The C++ side of marrowgale_cpps for extensions of other projects: the
record's headers (include/), the CMake package marrowgale_cpps
(share/cmake/marrowgale_cpps/) and a pkg-config file (share/pkgconfig/), kept
in this folder beside the module so that they move with it into any
environment layout.

scikit-build-core finds them through this package's `cmake.prefix` entry
point; plain CMake through `python -m marrowgale_cpps_cmake`, which prints the
folder to pass as `marrowgale_cpps_DIR` (`--help` lists the other folders). A
package of its own, so that the module's Python surface stays the class Tensor
alone.
"""

import pathlib

__version__ = "@MARROWGALE_VERSION@"  # the release whose record layout the headers declare

_HERE = pathlib.Path(__file__).parent
CMAKE_DIR = _HERE / "share" / "cmake" / "marrowgale_cpps"
INCLUDE_DIR = _HERE / "include"  # holds marrowgale_cpps/tensor.h and marrowgale_cpps/pybind11.h
PKGCONFIG_DIR = _HERE / "share" / "pkgconfig"


def get_include() -> str:
    """The folder to put on the include path, as numpy's and pybind11's get_include()."""
    return str(INCLUDE_DIR)
