#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/file_mapping.h"
#include "tensor/report.h"
#include "tensor/tensor.h"

namespace marrowgale {

using namespace platform;

namespace {

// Run by whoever drops a view's last pin: the tensor, or a guard's destructor
// in any thread. The record reuses the memory once `released` is set.
void release_view(Tensor::PinnedView& view) noexcept {
    const Tensor::Storage& held = view.storage;
    if (held.data != nullptr) UnmapViewOfFile(held.data);
    if (held.mapping_handle != nullptr) CloseHandle(held.mapping_handle);
    if (held.file_handle != INVALID_HANDLE_VALUE) CloseHandle(held.file_handle);
    view.released.store(true, std::memory_order_release);
}

void write_mapping_report(const std::string& path) {
    write_report("--- \xF0\x9F\x9B\xB0\xEF\xB8\x8F VAULT MAPPED: ", path);
}

}  // namespace

void Tensor::memory_tensor(const std::string& path) {
    // The open sees only the bytes before a zero, so such a path would map a
    // different file from the one the report names.
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");

    let_go_of_current();
    // Found or made before anything is opened, so that no handle is left unowned.
    PinnedView& view = free_view();
    Storage& fields = view.storage;
    fields = unmapped();
    view.generation = *process_generation;

    // The path is UTF-8 and must open the file that the report names, under any
    // ANSI code page: on Windows it is opened as UTF-16, not by CreateFileA.
    // Without a file, Windows would back the mapping by the paging file and the
    // report would claim storage that no file holds.
    for (std::size_t pinned = pinned_views();;) {
        fields.file_handle = CreateFileUtf8(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (fields.file_handle != INVALID_HANDLE_VALUE) break;
        if (map_again_through_old_view(path)) {
            write_mapping_report(path);
            return;
        }
        // The last guard of an old view whose file it is may have let go of
        // it since the open failed, which frees the file: then it opens.
        const std::size_t still_pinned = pinned_views();
        if (still_pinned == pinned) return;
        pinned = still_pinned;
    }
    // Byte size 0 maps the whole file. Its length is read once, and that one
    // figure sizes the mapping and the view and is given as the view's length:
    // a writer that takes no lock may append to the file meanwhile, and a
    // second reading could pass the end of the view.
    std::uint64_t length = byte_size;
    LARGE_INTEGER file_length{};
    if (length == 0 && GetFileSizeEx(fields.file_handle, &file_length)) {
        length = static_cast<std::uint64_t>(std::max<std::int64_t>(file_length.QuadPart, 0));
    }
    // An empty file cannot be mapped.
    if (length != 0) {
        fields.mapping_handle = CreateFileMappingA(fields.file_handle, nullptr, PAGE_READWRITE,
                                                   static_cast<DWORD>(length >> 32),
                                                   static_cast<DWORD>(length), nullptr);
        fields.data = MapViewOfFile(fields.mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0,
                                    static_cast<SIZE_T>(length));
        if (fields.data != nullptr) fields.length = length;
    }
    // Published whole, mapped or not: a mapping that fails still holds the
    // file until the tensor maps again or dies.
    view.released.store(false, std::memory_order_relaxed);
    view.pins.store(1, std::memory_order_release);
    current.store(&view, std::memory_order_release);
    if (fields.data == nullptr) return;

    write_mapping_report(path);
}

// The file's own lock refused the open. Where it is this tensor's old view,
// which guards still pin, that holds the file, the tensor takes that view
// back as its current one: the file is this tensor's already.
bool Tensor::map_again_through_old_view(const std::string& path) noexcept {
    for (const auto& old : views) {
        PinnedView& view = *old;
        if (view.generation != *process_generation || view.storage.data == nullptr) continue;
        // A pin of its own first, so that no guard's release runs meanwhile.
        std::uint32_t pins = view.pins.load(std::memory_order_relaxed);
        do {
            if (pins == 0) break;  // released, or being released
        } while (!view.pins.compare_exchange_weak(pins, pins + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed));
        if (pins == 0) continue;
        Pin pinned(&view);
        if (!IsSameFile(view.storage.file_handle, path.c_str())) continue;
        current.store(pinned.release(), std::memory_order_release);
        return true;
    }
    return false;
}

// The old views that guards still pin, once the releases under way (a view at
// 0 pins not yet released: a guard's destructor in another thread, a few
// system calls) have ended. Views that fork() copied into this process are
// left out: the threads that would release them are not here.
std::size_t Tensor::pinned_views() const noexcept {
    std::size_t pinned = 0;
    for (const auto& view : views) {
        if (view->generation != *process_generation) continue;
        while (!view->released.load(std::memory_order_acquire)) {
            if (view->pins.load(std::memory_order_relaxed) != 0) {
                ++pinned;
                break;
            }
            std::this_thread::yield();
        }
    }
    return pinned;
}

void Tensor::let_go_of_current() noexcept {
    Pin old(current.exchange(nullptr, std::memory_order_acq_rel));
}

// A released view to reuse, or a new one: a pointer to a view may still be
// read by a guard that has yet to find it let go of, so views are never freed
// while the tensor lives. There are as many as views were pinned at once.
Tensor::PinnedView& Tensor::free_view() {
    for (const auto& view : views) {
        if (view->released.load(std::memory_order_acquire)) return *view;
    }
    views.push_back(std::make_unique<PinnedView>(release_view));
    return *views.back();
}

}  // namespace marrowgale
