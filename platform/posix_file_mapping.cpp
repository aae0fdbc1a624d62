// The kernel32 file-mapping contract on POSIX systems.
//
// Handles are keys of a process-wide table, so a stale or foreign handle is
// refused instead of dereferenced. A mapping keeps its open file alive, as a
// Windows section keeps its file object, so either handle may be closed first.
// Views are remembered with their length, because munmap needs it and
// UnmapViewOfFile is given only the address.
//
// Windows handles are not inherited, and fork() must not hand a child the
// parent's hold either: a child that kept the open file would keep it locked
// after its owner let go. So a forked child closes every descriptor of the
// table and gives up every view before it runs (Registry::in_forked_child).
#include <fcntl.h>
#include <pthread.h>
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

    // For a forked child: the number is closed now and never again, since by
    // the time this object dies it may name another file of the child.
    void close_inherited() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    UniqueFd fd;  // its open file description carries the exclusive lock

    // Left behind by fork(): the descriptor is closed, every handle to it stale.
    bool inherited() const noexcept { return fd.get() < 0; }
};

struct Mapping {
    std::shared_ptr<OpenFile> file;
    std::uint64_t size;
};

struct View {
    std::size_t length;
    bool inherited;  // the range holds a placeholder, not the file (see in_forked_child)
};

using KernelObject = std::variant<std::shared_ptr<OpenFile>, std::shared_ptr<Mapping>>;

// The open file behind a handle.
OpenFile& file_of(const KernelObject& object) {
    if (auto* file = std::get_if<std::shared_ptr<OpenFile>>(&object)) return **file;
    return *std::get_if<std::shared_ptr<Mapping>>(&object)->get()->file;
}

void lock_before_fork();
void unlock_in_parent();
void release_in_child();

// Every call holds the table's lock from start to end, system calls included,
// so that fork() in another thread never catches a descriptor or a view made
// but not yet filed, or unfiled but not yet closed. Python callers hold the
// interpreter lock throughout anyway, so this serialises nothing more for them.
class Registry {
  public:
    Registry() {
        if (::pthread_atfork(lock_before_fork, unlock_in_parent, release_in_child) != 0) {
            throw std::bad_alloc();  // its only failure: no memory for the handlers
        }
    }

    std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

    // The members below expect the caller to hold().

    HANDLE add(KernelObject object) {
        next_handle_ += 4;  // never null, never all bits set
        objects_.emplace(next_handle_, std::move(object));
        return reinterpret_cast<HANDLE>(next_handle_);
    }

    // A handle inherited across fork() is not found.
    template <typename T>
    std::shared_ptr<T> find(HANDLE handle) {
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) return nullptr;
        auto* object = std::get_if<std::shared_ptr<T>>(&it->second);
        if (object == nullptr || file_of(it->second).inherited()) return nullptr;
        return *object;
    }

    // An inherited handle is refused like any stale one; its entry goes, and
    // with it only memory, since its descriptor was closed at the fork.
    bool close(HANDLE handle) {
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) return false;
        bool live = !file_of(it->second).inherited();
        objects_.erase(it);
        return live;
    }

    void add_view(void* address, std::size_t length) {
        views_.insert_or_assign(address, View{length, false});
    }

    // An inherited view only frees its placeholder, and is refused.
    bool unmap_view(const void* address) {
        auto it = views_.find(const_cast<void*>(address));
        if (it == views_.end()) return false;
        View view = it->second;
        if (view.length != 0) ::munmap(it->first, view.length);
        views_.erase(it);
        return !view.inherited;
    }

    // fork() copies the table as it stands, so the parent takes the lock
    // before it and no other thread is half-way through a call at that moment.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // Runs in the child between fork() and its first step. Other threads of
    // the parent may have held the allocator's locks at fork time, so only
    // async-signal-safe calls are made: nothing is allocated or freed, and
    // entries change in place. Their memory goes when the child closes its
    // copies of the handles.
    void in_forked_child() noexcept {
        for (auto& entry : objects_) file_of(entry.second).fd.close_inherited();
        // Each view is replaced in one call by an inaccessible placeholder of
        // the same range, not just unmapped: a freed range could receive a view
        // the child maps later, which the child's copy of the old tensor would
        // then unmap when it dies. The placeholder costs no memory, and mmap
        // with MAP_FIXED is, like munmap, a bare system call that takes no lock.
        for (auto& entry : views_) {
            View& view = entry.second;
            if (view.inherited) continue;
            view.inherited = true;
            if (::mmap(entry.first, view.length, PROT_NONE, placeholder_flags, -1, 0) ==
                MAP_FAILED) {
                ::munmap(entry.first, view.length);
                view.length = 0;
            }
        }
    }

  private:
#ifdef MAP_NORESERVE
    static constexpr int placeholder_flags =
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE;
#else
    static constexpr int placeholder_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
#endif

    std::mutex mutex_;
    std::uintptr_t next_handle_ = 0;
    std::unordered_map<std::uintptr_t, KernelObject> objects_;
    std::unordered_map<void*, View> views_;
};

Registry& registry() {
    static Registry instance;  // outlives the interpreter, which finalises before exit()
    return instance;
}

// The fork handlers run only once registry() has been built.
void lock_before_fork() { registry().lock(); }
void unlock_in_parent() { registry().unlock(); }
void release_in_child() {
    registry().in_forked_child();
    registry().unlock();  // the child's one thread is the thread that locked it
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

// Reserves the blocks for bytes `from` to `to` of the file, so that a full disk
// or quota fails here and not as SIGBUS when a page is first written. Sets
// `unsupported` where the filesystem cannot reserve, and then fails.
bool reserve(int fd, off_t from, off_t to, bool& unsupported) {
#if defined(__linux__)
    if (retry_on_interrupt([&] { return ::fallocate(fd, 0, from, to - from); }) == 0) return true;
    unsupported = errno == EOPNOTSUPP;
    return false;
#elif defined(__APPLE__)
    // F_PREALLOCATE counts from the physical end of the file and leaves its
    // length alone: contiguous blocks first, then any.
    fstore_t store{};
    store.fst_flags = F_ALLOCATECONTIG | F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = to - from;
    if (retry_on_interrupt([&] { return ::fcntl(fd, F_PREALLOCATE, &store) == -1 ? -1 : 0; }) ==
        0) {
        return true;
    }
    store.fst_flags = F_ALLOCATEALL;
    if (retry_on_interrupt([&] { return ::fcntl(fd, F_PREALLOCATE, &store) == -1 ? -1 : 0; }) ==
        0) {
        return true;
    }
    unsupported = errno == ENOTSUP || errno == EOPNOTSUPP;
    return false;
#else
    (void)fd, (void)from, (void)to;
    unsupported = true;
    return false;
#endif
}

// Lengthens the file from `from` to `to` bytes with the new blocks reserved,
// or plainly where the filesystem cannot reserve. On failure the file is given
// back its earlier length.
bool lengthen(int fd, off_t from, off_t to) {
#ifdef __linux__
    constexpr bool reserving_sets_length = true;  // fallocate's default mode
#else
    constexpr bool reserving_sets_length = false;
#endif
    bool unsupported = false;
    bool reserved = reserve(fd, from, to, unsupported);
    if (reserved && reserving_sets_length) return true;
    if ((reserved || unsupported) && retry_on_interrupt([&] { return ::ftruncate(fd, to); }) == 0) {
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

// With descriptor 0, 1 or 2 closed (a daemon, `python app.py >&-`), open()
// returns that number, and whatever is later written to that standard stream,
// the module's own reports included, would land in the file. So a descriptor
// the module keeps is always 3 or above.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// Runs one release under the table's lock. The table can fail to be built only
// before any handle exists, and then there is nothing to release.
template <typename Release>
BOOL release(Release releasing, int error) {
    try {
        auto& table = registry();
        auto held = table.hold();
        return releasing(table) ? TRUE : fail(error, FALSE);
    } catch (const std::bad_alloc&) {
        return fail(error, FALSE);
    }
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
        auto& table = registry();
        auto held = table.hold();
        auto file = std::make_shared<OpenFile>(above_standard_streams(
            ::open(file_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666)));
        if (file->fd.get() < 0) return INVALID_HANDLE_VALUE;
        // No sharing: a lock held by any other open of the file fails this one.
        if (::flock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) return INVALID_HANDLE_VALUE;
        return table.add(std::move(file));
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
        auto& table = registry();
        auto held = table.hold();
        auto file = table.find<OpenFile>(file_handle);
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
        return table.add(std::make_shared<Mapping>(Mapping{std::move(file), size}));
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
        auto& table = registry();
        auto held = table.hold();
        auto mapping = table.find<Mapping>(mapping_handle);
        if (!mapping) return fail(EBADF, nullptr);
        std::uint64_t length = bytes_to_map == 0 ? mapping->size : bytes_to_map;
        if (length > mapping->size) return fail(EINVAL, nullptr);
        void* view =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->file->fd.get(), 0);
        if (view == MAP_FAILED) return nullptr;
        try {
            table.add_view(view, length);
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
    return release([&](Registry& table) { return table.unmap_view(base_address); }, EINVAL);
}

BOOL CloseHandle(HANDLE handle) {
    return release([&](Registry& table) { return table.close(handle); }, EBADF);
}
