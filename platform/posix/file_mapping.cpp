// The kernel32 file-mapping calls on POSIX systems, thin: each checks that it
// is asked for the one form the tensor core uses, then does its work on the
// handle table inside the table's gate (with_table), from start to end. The
// table, its views and the fork handlers are in handle_table.*, reservation
// and lengthening in file_space.*, descriptors and the standard-descriptor
// guard in descriptors.*.
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/posix/descriptors.h"
#include "platform/posix/file_space.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/system_calls.h"

namespace marrowgale::platform {

using posix::fail;
using posix::HandleTable;
using posix::Mapping;
using posix::OpenFile;
using posix::PassAlone;
using posix::UniqueFd;
using posix::with_table;

namespace {

std::shared_ptr<OpenFile> opened(LPCSTR file_name, const HandleTable& table) {
    return std::make_shared<OpenFile>(posix::open_above_standard_numbers(file_name),
                                      table.generation(), table.forks());
}

HANDLE locked_and_filed(HandleTable& table, std::shared_ptr<OpenFile> file) {
    if (file->fd.get() < 0) return INVALID_HANDLE_VALUE;
    // No sharing: a lock held by any other open of the file fails this one.
    if (::flock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) return INVALID_HANDLE_VALUE;
    return table.add(std::move(file));
}

}  // namespace

HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition, DWORD,
                   HANDLE template_file) {
    // Only the form the tensor core uses is provided; anything else is refused
    // rather than half-emulated.
    if (file_name == nullptr || desired_access != (GENERIC_READ | GENERIC_WRITE) ||
        share_mode != 0 || security != nullptr || creation_disposition != OPEN_ALWAYS ||
        template_file != nullptr) {
        return fail(EINVAL, INVALID_HANDLE_VALUE);
    }
    // With 0, 1 and 2 open, the file cannot take a standard number but from a
    // thread that closes one meanwhile, and calls open side by side.
    auto usual = with_table(std::optional<HANDLE>(INVALID_HANDLE_VALUE),
                            [&](HandleTable& table) -> std::optional<HANDLE> {
                                if (!posix::standard_descriptors_open()) return std::nullopt;
                                return locked_and_filed(table, opened(file_name, table));
                            });
    if (usual) return *usual;
    // A standard number is closed: fillers are seen by every open of the
    // process, so the call that fills is alone inside, and no other open
    // lands on a number it is about to fill. Once filled, the numbers stay
    // open, and later calls take the path above.
    return with_table<PassAlone>(INVALID_HANDLE_VALUE, [&](HandleTable& table) -> HANDLE {
        // Without /dev/null to fill a closed standard stream, the file
        // would take its number: refuse instead.
        if (!posix::fill_closed_standard_descriptors()) return fail(EMFILE, INVALID_HANDLE_VALUE);
        return locked_and_filed(table, opened(file_name, table));
    });
}

HANDLE CreateFileMappingA(HANDLE file_handle, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCSTR name) {
    if (security != nullptr || protect != PAGE_READWRITE || name != nullptr) {
        return fail(EINVAL, nullptr);
    }
    return with_table(HANDLE{nullptr}, [&](HandleTable& table) -> HANDLE {
        auto file = table.find<OpenFile>(file_handle);
        if (!file) return fail(EBADF, nullptr);
        std::lock_guard<std::mutex> in_use(file->in_use);
        std::uint64_t size = (std::uint64_t{maximum_size_high} << 32) | maximum_size_low;
        if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return fail(EFBIG, nullptr);
        }
        struct stat status;
        if (::fstat(file->fd.get(), &status) != 0) return nullptr;
        if (!S_ISREG(status.st_mode)) return fail(EINVAL, nullptr);
        file->identified = true;
        file->device = static_cast<std::uint64_t>(status.st_dev);
        file->inode = static_cast<std::uint64_t>(status.st_ino);
        auto length = static_cast<std::uint64_t>(status.st_size);
        if (size == 0) {
            if (length == 0) return fail(EINVAL, nullptr);  // an empty file cannot be mapped
            size = length;
        } else if (length < size &&
                   !posix::lengthen(file->fd.get(), status.st_size, static_cast<off_t>(size))) {
            return nullptr;
        }
        auto block_size = static_cast<std::uint64_t>(status.st_blksize);
        return table.add(std::make_shared<Mapping>(Mapping{std::move(file), size, block_size}));
    });
}

LPVOID MapViewOfFile(HANDLE mapping_handle, DWORD desired_access, DWORD file_offset_high,
                     DWORD file_offset_low, SIZE_T bytes_to_map) {
    if (desired_access != FILE_MAP_ALL_ACCESS || file_offset_high != 0 || file_offset_low != 0) {
        return fail(EINVAL, nullptr);
    }
    return with_table(LPVOID{nullptr}, [&](HandleTable& table) -> LPVOID {
        auto mapping = table.find<Mapping>(mapping_handle);
        if (!mapping) return fail(EBADF, nullptr);
        std::uint64_t length = bytes_to_map == 0 ? mapping->size : bytes_to_map;
        if (length > mapping->size) return fail(EINVAL, nullptr);
        std::lock_guard<std::mutex> in_use(mapping->file->in_use);
        UniqueFd& fd = mapping->file->fd;
        void* view =
            table.map_view(fd.get(), static_cast<std::size_t>(length), mapping->block_size);
        if (view == MAP_FAILED) return nullptr;
        // The view holds the file and its lock now; a descriptor would only be
        // one more thing for fork() to copy. The handles stay valid, but
        // cannot make another view. A child forked since the open may not
        // have closed its copy of the descriptor yet, and that copy keeps the
        // lock too: then the descriptor stays, so that the release unlocks
        // the file for every copy.
        if (posix::view_keeps_the_lock && mapping->file->forks_at_open == table.forks()) {
            fd.close_only();
        }
        return view;
    });
}

BOOL GetFileSizeEx(HANDLE file_handle, LARGE_INTEGER* size) {
    if (size == nullptr) return fail(EINVAL, FALSE);
    return with_table(FALSE, [&](HandleTable& table) {
        auto file = table.find<OpenFile>(file_handle);
        if (!file) return fail(EBADF, FALSE);
        std::lock_guard<std::mutex> in_use(file->in_use);
        if (file->fd.get() < 0) return fail(EBADF, FALSE);
        struct stat status;
        if (::fstat(file->fd.get(), &status) != 0) return FALSE;
        size->QuadPart = status.st_size;
        return TRUE;
    });
}

BOOL IsSameFile(HANDLE file_handle, LPCSTR file_name) {
    if (file_name == nullptr) return fail(EINVAL, FALSE);
    return with_table(FALSE, [&](HandleTable& table) {
        auto file = table.find<OpenFile>(file_handle);
        if (!file) return fail(EBADF, FALSE);
        struct stat status;
        if (::stat(file_name, &status) != 0) return FALSE;
        std::lock_guard<std::mutex> in_use(file->in_use);
        return file->identified && file->device == static_cast<std::uint64_t>(status.st_dev) &&
                       file->inode == static_cast<std::uint64_t>(status.st_ino)
                   ? TRUE
                   : FALSE;
    });
}

BOOL UnmapViewOfFile(LPCVOID base_address) {
    return with_table(
        FALSE, [&](HandleTable& table) { return table.unmap_view(base_address) ? TRUE : FALSE; });
}

BOOL CloseHandle(HANDLE handle) {
    return with_table(
        FALSE, [&](HandleTable& table) { return table.close(handle) ? TRUE : fail(EBADF, FALSE); });
}

const std::uint32_t* fork_generation() noexcept { return posix::generation_counter(); }

// The table's constructor registers the fork handlers that advance the count.
void count_forks_from_now() { HandleTable::instance(); }

}  // namespace marrowgale::platform
