// The open of a tensor's file on Windows, and which file a handle holds.
#include <string>

#include "platform/file_mapping.h"
#include "platform/utf8_path.h"

namespace marrowgale::platform {

// The path arrives as UTF-8: a str's encoding, and the one Python's own os
// functions give a bytes path on Windows. CreateFileA would read those bytes
// in the ANSI code page and open a file other than the one the mapping report
// names, so the path goes to CreateFileW as UTF-16 instead.
HANDLE CreateFileUtf8(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                      LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                      DWORD flags_and_attributes, HANDLE template_file) {
    auto units = utf16_from_utf8(file_name);
    if (!units) {
        // No file can have this name: fail as the open of a bad name does.
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring wide(units->begin(), units->end());
    HANDLE file = CreateFileW(wide.c_str(), desired_access, share_mode, security,
                              creation_disposition, flags_and_attributes, template_file);
    // A device name (NUL, COM1, CONOUT$, a pipe) opens too, but no tensor's
    // storage can live there: its handle is closed at once and the open
    // fails, as any failed open does, instead of being held until the tensor dies.
    if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// The volume and file index of each: a file held without sharing still opens
// for its attributes alone (no access asked), and a path's other spellings
// (a link, another case, a short name) name the same index.
BOOL IsSameFile(HANDLE file, LPCSTR file_name) {
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    if (!GetFileInformationByHandle(file, &held)) return FALSE;
    auto units = utf16_from_utf8(file_name);
    if (!units) return FALSE;
    std::wstring wide(units->begin(), units->end());
    HANDLE probe =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return FALSE;
    const BOOL found = GetFileInformationByHandle(probe, &named);
    CloseHandle(probe);
    return found && held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow;
}

}  // namespace marrowgale::platform
