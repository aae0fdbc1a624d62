# Cross-builds for 64-bit Windows with Debian's mingw-w64 (POSIX threads), and
# runs the built programs under Wine, so that ctest exercises kernel32 itself:
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64.cmake \
#         -DMARROWGALE_MODULE=OFF -DBUILD_TESTING=ON
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# A static runtime: the programs need nothing from the Wine prefix but kernel32.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/native/under-wine.sh")
