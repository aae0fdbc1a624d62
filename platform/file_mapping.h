// The file-mapping operations the tensor core calls, under their kernel32
// names, in the namespace marrowgale::platform, and the process's fork
// generation. On Windows they are kernel32 itself, but for the open,
// CreateFileUtf8: CreateFileA's arguments with the name read as UTF-8
// (windows_create_file.cpp). Elsewhere platform/posix/ supplies them with the
// same contract (file_mapping.cpp, the calls; the handle table, file space and
// descriptors beside it), so the core is written once. Nothing here is
// declared in the global namespace but what windows.h itself declares.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

namespace marrowgale::platform {
using ::BOOL;
using ::DWORD;
using ::HANDLE;
using ::LARGE_INTEGER;
using ::LPCSTR;
using ::LPCVOID;
using ::LPSECURITY_ATTRIBUTES;
using ::LPVOID;
using ::SIZE_T;

using ::CloseHandle;
using ::CreateFileMappingA;
using ::GetFileSizeEx;
using ::MapViewOfFile;
using ::UnmapViewOfFile;

// CreateFileA, but the name's bytes are UTF-8 and name the file whose name is
// that text, whatever the ANSI code page. Bytes that are not UTF-8 (lone
// surrogates aside, which name the lone unit) name no file: the open fails.
HANDLE CreateFileUtf8(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                      LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                      DWORD flags_and_attributes, HANDLE template_file);

// Whether `file_name` (UTF-8) names the file that `file` has open.
BOOL IsSameFile(HANDLE file, LPCSTR file_name);

// Windows has no fork(): every process is generation 0.
inline const std::uint32_t* fork_generation() noexcept {
    static const std::uint32_t never_forked = 0;
    return &never_forked;
}
inline void count_forks_from_now() {}
}  // namespace marrowgale::platform

#else

#include <cstddef>
#include <cstdint>

namespace marrowgale::platform {

// Handles stay pointer-sized, and the two "no resource" values keep their
// meaning: null, and all bits set.
using HANDLE = void*;
using BOOL = int;
using DWORD = std::uint32_t;
using SIZE_T = std::size_t;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
struct SECURITY_ATTRIBUTES;  // never dereferenced: only null is accepted
struct LARGE_INTEGER {       // only the member the core reads
    std::int64_t QuadPart;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;

// Opens (or creates) a file for reading and writing, never truncating it. With
// share mode 0 the file is held exclusively: every other open through this
// layer, in any process, fails while the handle lives. Returns
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// POSIX names files by bytes, so the UTF-8 name passes as it is.
inline HANDLE CreateFileUtf8(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                             LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                             DWORD flags_and_attributes, HANDLE template_file) {
    return CreateFileA(file_name, desired_access, share_mode, security, creation_disposition,
                       flags_and_attributes, template_file);
}

// Makes a read-write mapping object of an open file, lengthening the file (with
// its disk space reserved) to the maximum size when it is shorter. Size 0
// means the file's current length. Returns null on failure.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCSTR name);

// Maps a shared read-write view from the start of a mapping; 0 bytes means the
// whole mapping. Returns null on failure.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD file_offset_high,
                     DWORD file_offset_low, SIZE_T bytes_to_map);

BOOL UnmapViewOfFile(LPCVOID base_address);

// The length of an open file, while its handle still has a descriptor (on
// Linux, until a view of it is made). Returns FALSE on failure.
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

// Closes a file or a mapping handle. Views made from a mapping stay valid.
BOOL CloseHandle(HANDLE handle);

// Whether `file_name` names the file that `file`, a handle of CreateFileA's
// whose mapping was made, has open; FALSE when either cannot be told.
BOOL IsSameFile(HANDLE file, LPCSTR file_name);

// The number of forks between the first process and this one: fork() advances
// it in the child before fork() returns there. A value remembered when a view
// was made tells whether this process is the one that holds it.
const std::uint32_t* fork_generation() noexcept;

// Sets up what fork() advances, so that a child forked at any moment after
// it (before a first map too) sees every hold stamped earlier as free. The
// module calls it as it loads. Throws std::bad_alloc, its only failure.
void count_forks_from_now();

}  // namespace marrowgale::platform

#endif
