// The kernel32 file-mapping contract on POSIX systems.
//
// Handles are keys of a process-wide table, so a stale or foreign handle is
// refused instead of dereferenced. A mapping keeps its open file alive, as a
// Windows section keeps its file object, so either handle may be closed first.
// Views are remembered with their length, because munmap needs it and
// UnmapViewOfFile is given only the address.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <variant>

#include "file_mapping.h"

namespace {

class UniqueFd {
  public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    UniqueFd fd;  // its open file description carries the exclusive lock
};

struct Mapping {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t size;
};

using KernelObject = std::variant<std::shared_ptr<const OpenFile>, std::shared_ptr<const Mapping>>;

class Registry {
  public:
    HANDLE add(KernelObject object) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_handle_ += 4;  // never null, never all bits set
        objects_.emplace(next_handle_, std::move(object));
        return reinterpret_cast<HANDLE>(next_handle_);
    }

    // The object stays alive for the caller even if another thread closes the
    // handle meanwhile.
    template <typename T>
    std::shared_ptr<const T> find(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) return nullptr;
        auto* object = std::get_if<std::shared_ptr<const T>>(&it->second);
        return object ? *object : nullptr;
    }

    bool close(HANDLE handle) {
        KernelObject closing;  // released after the lock, so close(2) runs outside it
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) return false;
        closing = std::move(it->second);
        objects_.erase(it);
        return true;
    }

    void add_view(void* address, std::size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        views_.emplace(address, length);
    }

    bool unmap_view(const void* address) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = views_.find(const_cast<void*>(address));
        if (it == views_.end()) return false;
        ::munmap(it->first, it->second);
        views_.erase(it);
        return true;
    }

  private:
    std::mutex mutex_;
    std::uintptr_t next_handle_ = 0;
    std::unordered_map<std::uintptr_t, KernelObject> objects_;
    std::unordered_map<void*, std::size_t> views_;
};

Registry& registry() {
    static Registry instance;  // outlives the interpreter, which finalises before exit()
    return instance;
}

// Sets errno beside the call's failure value, as the system calls do.
template <typename T>
T fail(int error, T failure) {
    errno = error;
    return failure;
}

template <typename Call>
int retry_on_interrupt(Call call) {
    int result;
    do {
        result = call();
    } while (result != 0 && errno == EINTR);
    return result;
}

// Lengthens the file from `from` to `to` bytes with the new blocks reserved, so
// that a full disk or quota fails here and not as SIGBUS when a page is first
// written. On failure the file is given back its earlier length.
bool lengthen(int fd, off_t from, off_t to) {
#ifdef __linux__
    if (retry_on_interrupt([&] { return ::fallocate(fd, 0, from, to - from); }) == 0) return true;
    bool reservation_unsupported = errno == EOPNOTSUPP;
#else
    bool reservation_unsupported = true;
#endif
    if (reservation_unsupported && retry_on_interrupt([&] { return ::ftruncate(fd, to); }) == 0) {
        return true;
    }
    int error = errno;
    struct stat now;
    if (::fstat(fd, &now) == 0 && now.st_size != from) {
        retry_on_interrupt([&] { return ::ftruncate(fd, from); });
    }
    errno = error;
    return false;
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
    try {
        auto file = std::make_shared<const OpenFile>(
            ::open(file_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
        if (file->fd.get() < 0) return INVALID_HANDLE_VALUE;
        // No sharing: a lock held by any other open of the file fails this one.
        if (::flock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) return INVALID_HANDLE_VALUE;
        return registry().add(std::move(file));
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, INVALID_HANDLE_VALUE);
    }
}

HANDLE CreateFileMappingA(HANDLE file_handle, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCSTR name) {
    if (security != nullptr || protect != PAGE_READWRITE || name != nullptr) {
        return fail(EINVAL, nullptr);
    }
    try {
        auto file = registry().find<OpenFile>(file_handle);
        if (!file) return fail(EBADF, nullptr);
        std::uint64_t size = (std::uint64_t{maximum_size_high} << 32) | maximum_size_low;
        if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return fail(EFBIG, nullptr);
        }
        struct stat status;
        if (::fstat(file->fd.get(), &status) != 0) return nullptr;
        if (!S_ISREG(status.st_mode)) return fail(EINVAL, nullptr);
        auto length = static_cast<std::uint64_t>(status.st_size);
        if (size == 0) {
            if (length == 0) return fail(EINVAL, nullptr);  // an empty file cannot be mapped
            size = length;
        } else if (length < size &&
                   !lengthen(file->fd.get(), status.st_size, static_cast<off_t>(size))) {
            return nullptr;
        }
        return registry().add(std::make_shared<const Mapping>(Mapping{std::move(file), size}));
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, nullptr);
    }
}

LPVOID MapViewOfFile(HANDLE mapping_handle, DWORD desired_access, DWORD file_offset_high,
                     DWORD file_offset_low, SIZE_T bytes_to_map) {
    if (desired_access != FILE_MAP_ALL_ACCESS || file_offset_high != 0 || file_offset_low != 0) {
        return fail(EINVAL, nullptr);
    }
    try {
        auto mapping = registry().find<Mapping>(mapping_handle);
        if (!mapping) return fail(EBADF, nullptr);
        std::uint64_t length = bytes_to_map == 0 ? mapping->size : bytes_to_map;
        if (length > mapping->size) return fail(EINVAL, nullptr);
        void* view =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->file->fd.get(), 0);
        if (view == MAP_FAILED) return nullptr;
        try {
            registry().add_view(view, length);
        } catch (const std::bad_alloc&) {
            ::munmap(view, length);
            throw;
        }
        return view;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, nullptr);
    }
}

BOOL UnmapViewOfFile(LPCVOID base_address) {
    return registry().unmap_view(base_address) ? TRUE : fail(EINVAL, FALSE);
}

BOOL CloseHandle(HANDLE handle) { return registry().close(handle) ? TRUE : fail(EBADF, FALSE); }
