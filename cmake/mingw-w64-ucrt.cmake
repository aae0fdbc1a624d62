# Cross-builds the extension module for Windows CPython with Debian's mingw-w64:
# the toolchain of mingw-w64.cmake, linked against the Universal CRT that
# python.exe itself uses. With mingw-w64's default msvcrt.dll the module would
# write its reports through a C runtime of its own, beside Python's streams.
#   cmake -S . -B build/win --toolchain cmake/mingw-w64-ucrt.cmake \
#         -DMARROWGALE_WINDOWS_PYTHON=<folder of python.exe, include/, libs/>
# tests/windows/run_suite.sh builds the wheel this way through scikit-build-core.
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake")

# Debian's GCC 12 has no -mcrtdll: the driver's own link rules (-dumpspecs),
# with the Universal CRT's import library where the default names msvcrt's.
execute_process(
    COMMAND "${CMAKE_CXX_COMPILER}" -dumpspecs
    OUTPUT_VARIABLE _marrowgale_link_rules
    COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "-lmsvcrt" "-lucrt" _marrowgale_link_rules "${_marrowgale_link_rules}")
if(NOT _marrowgale_link_rules MATCHES "-lucrt")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER}'s link rules name no C runtime library to replace")
endif()
set(_marrowgale_rules_file "${CMAKE_BINARY_DIR}/ucrt-link.rules")
file(CONFIGURE OUTPUT "${_marrowgale_rules_file}" CONTENT "${_marrowgale_link_rules}")

# _UCRT: the C headers declare the Universal CRT's functions. MS_WIN64: Windows'
# pyconfig.h sets it only for MSVC, and without it Py_ssize_t is 32 bits.
set(CMAKE_CXX_FLAGS_INIT "-D_UCRT -DMS_WIN64")
# A static C++ runtime, so that the module imports only the Universal CRT,
# kernel32 and python310.dll. Debian's static winpthreads was built for msvcrt
# and calls its _setjmp, which the Universal CRT exports as __intrinsic_setjmp.
set(_marrowgale_link "-static -specs=${_marrowgale_rules_file} -Wl,--defsym,_setjmp=__intrinsic_setjmp")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_marrowgale_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_marrowgale_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_marrowgale_link}")

# The Windows CPython to build against: its headers and its import library
# (GNU ld reads MSVC's), found inside the cross build's search root. They
# replace the host's, which a build frontend such as scikit-build-core presets.
if(MARROWGALE_WINDOWS_PYTHON)
    list(APPEND CMAKE_FIND_ROOT_PATH "${MARROWGALE_WINDOWS_PYTHON}")
    set(Python_INCLUDE_DIR "${MARROWGALE_WINDOWS_PYTHON}/include" CACHE PATH "" FORCE)
    file(GLOB _marrowgale_python_lib "${MARROWGALE_WINDOWS_PYTHON}/libs/python3[0-9]*.lib")
    set(Python_LIBRARY "${_marrowgale_python_lib}" CACHE FILEPATH "" FORCE)
    # pybind11 must not ask the host's interpreter about the target's.
    set(PYBIND11_USE_CROSSCOMPILING ON CACHE BOOL "")
endif()
