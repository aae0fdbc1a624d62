"""The C++ side of marrowgale_cpps for extensions of other projects: the
record's headers (include/) and the CMake package marrowgale_cpps
(share/cmake/marrowgale_cpps/), kept in this folder beside the module so that
they move with it into any environment layout.

scikit-build-core finds them through this package's `cmake.prefix` entry
point; plain CMake through `python -m marrowgale_cpps_cmake`, which prints the
folder to pass as `marrowgale_cpps_DIR`. A package of its own, so that the
module's Python surface stays the class Tensor alone.
"""

import pathlib

CMAKE_DIR = pathlib.Path(__file__).parent / "share" / "cmake" / "marrowgale_cpps"
