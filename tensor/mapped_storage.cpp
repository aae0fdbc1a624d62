#include <stdexcept>

#include "platform/file_mapping.h"
#include "tensor/report.h"
#include "tensor/tensor.h"

namespace marrowgale {

using namespace platform;

void Tensor::memory_tensor(const std::string& path) {
    // The open sees only the bytes before a zero, so such a path would map a
    // different file from the one the report names.
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");

    release_storage();
    storage_generation = *process_generation;

    // The path is UTF-8 and must open the file that the report names, under any
    // ANSI code page: on Windows it is opened as UTF-16, not by CreateFileA.
    file_handle = CreateFileUtf8(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Without a file, Windows would back the mapping by the paging file and the
    // report would claim storage that no file holds.
    if (file_handle == INVALID_HANDLE_VALUE) return;

    mapping_handle = CreateFileMappingA(file_handle, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(byte_size >> 32),
                                        static_cast<DWORD>(byte_size), nullptr);
    // Byte size 0 maps the whole file, whose length the mapping has just fixed
    // (no one else may open it meanwhile); consumers need it to stay in bounds.
    LARGE_INTEGER file_length{};
    if (mapping_handle != nullptr && byte_size == 0 && !GetFileSizeEx(file_handle, &file_length)) {
        return;
    }
    data = MapViewOfFile(mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(byte_size));
    if (data == nullptr) return;
    view_length = byte_size != 0 ? byte_size : static_cast<std::uint64_t>(file_length.QuadPart);

    write_report("--- \xF0\x9F\x9B\xB0\xEF\xB8\x8F VAULT MAPPED: ", path);
}

void Tensor::release_storage() noexcept {
    if (data != nullptr) UnmapViewOfFile(data);
    if (mapping_handle != nullptr) CloseHandle(mapping_handle);
    if (file_handle != INVALID_HANDLE_VALUE) CloseHandle(file_handle);
    data = nullptr;
    view_length = 0;
    mapping_handle = nullptr;
    file_handle = INVALID_HANDLE_VALUE;
}

}  // namespace marrowgale
