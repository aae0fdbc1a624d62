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

    // Byte size 0 maps the whole file. Its length is read once, and that one
    // figure sizes the mapping and the view and is given as the view's length:
    // a writer that takes no lock may append to the file meanwhile, and a
    // second reading could pass the end of the view.
    std::uint64_t length = byte_size;
    if (length == 0) {
        LARGE_INTEGER file_length{};
        // An empty file cannot be mapped.
        if (!GetFileSizeEx(file_handle, &file_length) || file_length.QuadPart <= 0) return;
        length = static_cast<std::uint64_t>(file_length.QuadPart);
    }
    mapping_handle =
        CreateFileMappingA(file_handle, nullptr, PAGE_READWRITE, static_cast<DWORD>(length >> 32),
                           static_cast<DWORD>(length), nullptr);
    data = MapViewOfFile(mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(length));
    if (data == nullptr) return;
    view_length = length;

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
