# Cross-builds for macOS on Linux, so that CMake's and pybind11's Apple
# branches run here: zig's clang compiles against the macOS libc and libc++
# headers that zig ships, and links; LLVM's ld64.lld links the module
# (tests/macos/c++ says how). zig and clang-14 must be on PATH.
#   cmake -S . -B build/macos-arm64 --toolchain cmake/zig-macos.cmake \
#         -DCMAKE_OSX_ARCHITECTURES=arm64
# CMAKE_OSX_ARCHITECTURES is arm64 or x86_64, one of them; the oldest macOS
# is the one each wheel declares: 11.0 for arm64, 10.15 for x86_64.
# tests/macos/check_build.sh builds every source this way.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT CMAKE_OSX_ARCHITECTURES MATCHES "^(arm64|x86_64)$")
    message(FATAL_ERROR "set CMAKE_OSX_ARCHITECTURES to arm64 or x86_64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_OSX_ARCHITECTURES})
if(CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
    set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)
else()
    set(CMAKE_OSX_DEPLOYMENT_TARGET 10.15)
endif()
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/../tests/macos/c++")
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_OSX_ARCHITECTURES}-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
# No macOS SDK here: the headers are zig's, and nothing is looked up in a sysroot.
set(CMAKE_OSX_SYSROOT "")
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_STRIP llvm-strip-14)  # pybind11 strips the module's local symbols
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
