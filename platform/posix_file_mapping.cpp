// The kernel32 file-mapping contract on POSIX systems.
//
// Handles are keys of a process-wide handle table, so a stale or foreign
// handle is refused instead of dereferenced. A mapping keeps its open file
// alive, as a Windows section keeps its file object, so either handle may be
// closed first. Views are remembered with their length, because munmap needs
// it and UnmapViewOfFile is given only the address.
//
// Windows handles are not inherited, and fork() must not hand a child the
// parent's hold either: a child that kept the open file would keep it locked
// after its owner let go or died. So views are not passed to children at all
// (MADV_DONTFORK, or VM_INHERIT_NONE); on Linux a view carries the file and
// its lock by itself, so the descriptor is closed once the view exists; a
// forked child closes every descriptor still open in the table before it runs
// (HandleTable::after_fork_in_child); and the owner unlocks a file before it
// closes it, which frees it for any copy that a child has not closed yet.
// Entries copied by fork() are told apart by their fork generation, so the
// child changes none of them, whatever their number.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>
#ifdef __APPLE__
#include <mach/vm_inherit.h>
#endif

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/file_mapping.h"

namespace marrowgale::platform {
namespace {

// Sets errno beside the call's failure value, as the system calls do.
template <typename T>
T fail(int error, T failure) {
    errno = error;
    return failure;
}

// Counts a process's open descriptors of the table, so that a forked child
// looks for them only when there are any. Changed under the table's lock.
std::size_t open_descriptors = 0;

class UniqueFd {
  public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {
        if (fd_ >= 0) ++open_descriptors;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // The lock belongs to the open file description, which a child forked a
    // moment ago may still share: unlocking first frees the file for everyone.
    ~UniqueFd() {
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        close_only();
    }
    int get() const noexcept { return fd_; }

    // Closes the number without unlocking: in a forked child, whose lock is
    // the parent's; and where a view keeps the file description, and with it
    // the lock, until it is unmapped. The number is never closed again, since
    // by the time this object dies it may name another file.
    void close_only() noexcept {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        --open_descriptors;
    }

  private:
    int fd_;
};

// Incremented in each forked child, by the table's fork handler, before fork()
// returns there: an entry or a record made in an earlier generation was copied
// by fork() and is stale. Written only then, when the child has one thread.
using Generation = std::uint32_t;
Generation current_generation = 0;

struct OpenFile {
    OpenFile(int descriptor, Generation made_in) : fd(descriptor), generation(made_in) {}
    UniqueFd fd;  // its open file description carries the exclusive lock
    Generation generation;
};

struct Mapping {
    std::shared_ptr<OpenFile> file;
    std::uint64_t size;
};

struct View {
    std::size_t length;
    Generation generation;
    bool copied_to_children;  // the kernel would not keep it from fork()
    std::size_t placeholder;  // in a stale entry: the placeholder's length to unmap, or 0
};

using KernelObject = std::variant<std::shared_ptr<OpenFile>, std::shared_ptr<Mapping>>;

// The open file behind a handle.
OpenFile& file_of(const KernelObject& object) {
    if (auto* file = std::get_if<std::shared_ptr<OpenFile>>(&object)) return **file;
    return *std::get_if<std::shared_ptr<Mapping>>(&object)->get()->file;
}

#ifdef __linux__
// A mapping holds a reference to the open file description, and a flock lives
// as long as its description: the view alone keeps the hold.
constexpr bool view_keeps_the_lock = true;
#else
// Elsewhere (BSD, macOS) closing the last descriptor drops the lock.
constexpr bool view_keeps_the_lock = false;
#endif

#ifdef MAP_NORESERVE
constexpr int placeholder_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE;
#else
constexpr int placeholder_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
#endif

// Turns a range into an inaccessible placeholder in one call; it costs no memory.
bool make_placeholder(void* address, std::size_t length) noexcept {
    return ::mmap(address, length, PROT_NONE, placeholder_flags, -1, 0) != MAP_FAILED;
}

// Asks the kernel not to copy a view into forked children.
bool keep_from_children(void* address, std::size_t length) noexcept {
#if defined(MADV_DONTFORK)
    return ::madvise(address, length, MADV_DONTFORK) == 0;
#elif defined(__APPLE__)
    return ::minherit(address, length, VM_INHERIT_NONE) == 0;
#else
    (void)address, (void)length;
    return false;
#endif
}

// The length that mmap() maps for `length` bytes of `fd`: on hugetlbfs, whole
// huge pages (its block size). munmap() and madvise() over part of a huge page
// fail, so a view is remembered at this length.
std::size_t mapped_length(int fd, std::size_t length) noexcept {
#ifdef __linux__
    constexpr unsigned long hugetlbfs_magic = 0x958458f6;
    struct statfs filesystem;
    if (::fstatfs(fd, &filesystem) == 0 &&
        static_cast<unsigned long>(filesystem.f_type) == hugetlbfs_magic &&
        filesystem.f_bsize > 0) {
        auto page = static_cast<std::size_t>(filesystem.f_bsize);
        std::size_t partial = length % page;
        if (partial != 0 && length <= std::numeric_limits<std::size_t>::max() - (page - partial)) {
            return length + (page - partial);
        }
    }
#else
    (void)fd;
#endif
    return length;
}

// Every call holds the table's lock from start to end, system calls included,
// so that fork() in another thread never catches a descriptor or a view made
// but not yet filed, or unfiled but not yet closed. Python callers hold the
// interpreter lock throughout anyway, so this serialises nothing more for them.
class HandleTable {
  public:
    static HandleTable& instance() {
        static HandleTable table;  // outlives the interpreter, which finalises before exit()
        return table;
    }

    std::unique_lock<std::mutex> locked() { return std::unique_lock<std::mutex>(mutex_); }

    // The members below expect the caller to hold locked().

    HANDLE add(KernelObject object) {
        next_handle_ += 4;  // never null, never all bits set
        objects_.emplace(next_handle_, std::move(object));
        return reinterpret_cast<HANDLE>(next_handle_);
    }

    Generation generation() const noexcept { return current_generation; }

    // A handle inherited across fork() is not found.
    template <typename T>
    std::shared_ptr<T> find(HANDLE handle) {
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) return nullptr;
        auto* object = std::get_if<std::shared_ptr<T>>(&it->second);
        if (object == nullptr || file_of(it->second).generation != current_generation)
            return nullptr;
        return *object;
    }

    // An inherited handle is refused like any stale one; its entry goes, and
    // with it only memory, since its descriptor was closed at the fork.
    bool close(HANDLE handle) {
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) return false;
        bool live = file_of(it->second).generation == current_generation;
        objects_.erase(it);
        return live;
    }

    // Maps `length` bytes of `fd` shared and read-write, and files the view.
    void* map_view(int fd, std::size_t length) {
        length = mapped_length(fd, length);
        void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // In a forked child, the parent's tensors are remembered at their
        // addresses, and their stale owners will release those addresses. A new
        // view that lands on one becomes that owner's placeholder, and the view
        // is made again elsewhere; the placeholder keeps the address taken.
        while (view != MAP_FAILED) {
            auto it = views_.find(view);
            if (it == views_.end()) break;  // a live view is never at a mapped address
            if (!make_placeholder(view, length)) {
                ::munmap(view, length);
                return MAP_FAILED;
            }
            it->second.placeholder = length;
            view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (view == MAP_FAILED) return MAP_FAILED;
        bool copied = !keep_from_children(view, length);
        try {
            views_.emplace(view, View{length, current_generation, copied, 0});
        } catch (const std::bad_alloc&) {
            ::munmap(view, length);
            throw;
        }
        copied_views_ += copied;
        return view;
    }

    // An inherited view only frees its placeholder, if it has one, and is
    // refused. A range that cannot be unmapped keeps its entry: the view still
    // holds the file, and nothing may be forgotten while it does.
    bool unmap_view(const void* address) {
        auto it = views_.find(const_cast<void*>(address));
        if (it == views_.end()) return fail(EINVAL, false);
        const View& view = it->second;
        bool live = view.generation == current_generation;
        std::size_t length = live ? view.length : view.placeholder;
        if (length != 0 && ::munmap(it->first, length) != 0) return false;
        if (live) copied_views_ -= view.copied_to_children;
        views_.erase(it);
        return live || fail(EINVAL, false);
    }

  private:
    HandleTable() {
        if (::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
            throw std::bad_alloc();  // its only failure: no memory for the handlers
        }
    }

    // fork() copies the table as it stands, so the parent takes the lock
    // before it and no other thread is half-way through a call at that moment.
    static void before_fork() { instance().mutex_.lock(); }
    static void after_fork_in_parent() { instance().mutex_.unlock(); }

    // Runs in the child between fork() and its first step. Other threads of
    // the parent may have held the allocator's locks at fork time, so nothing
    // is allocated or freed, and the entries' memory goes when the child
    // closes its copies of the handles. The only calls made are close() and,
    // for a view the kernel copied after all, mmap() and munmap(): plain
    // system calls that take no user-space lock. Entries are visited only when
    // there is something to undo, so the child's cost does not grow with the
    // number of tensors held.
    static void after_fork_in_child() {
        HandleTable& table = instance();
        Generation parents = current_generation++;
        if (open_descriptors != 0) {
            for (auto& entry : table.objects_) file_of(entry.second).fd.close_only();
        }
        if (table.copied_views_ != 0) {
            for (auto& entry : table.views_) {
                View& view = entry.second;
                if (view.generation != parents || !view.copied_to_children) continue;
                // A freed range could receive a view the child maps later,
                // which the stale owner would then unmap: a placeholder keeps
                // it taken, and without one the range is at least given up.
                if (make_placeholder(entry.first, view.length)) {
                    view.placeholder = view.length;
                } else {
                    ::munmap(entry.first, view.length);
                }
            }
            table.copied_views_ = 0;
        }
        table.mutex_.unlock();  // the child's one thread is the thread that locked it
    }

    std::mutex mutex_;
    std::size_t copied_views_ = 0;  // live views that fork() copies into a child
    std::uintptr_t next_handle_ = 0;
    std::unordered_map<std::uintptr_t, KernelObject> objects_;
    std::unordered_map<void*, View> views_;
};

// Runs `call` on the handle table under its lock. The table is built on first
// use, and that can fail only for want of memory.
template <typename Result, typename Call>
Result with_table(Result failure, Call call) {
    try {
        HandleTable& table = HandleTable::instance();
        auto held = table.locked();
        return call(table);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, failure);
    }
}

template <typename Call>
int retry_on_interrupt(Call call) {
    int result;
    do {
        result = call();
    } while (result != 0 && errno == EINTR);
    return result;
}

// Blocks the catchable, asynchronous signals in the calling thread while it
// lives; they are delivered when it ends. Some kernels undo a whole
// reservation when any signal arrives during it, so retrying would never end
// under a periodic signal (a profiler's, a watchdog's).
class AsyncSignalsBlocked {
  public:
    AsyncSignalsBlocked() {
        sigset_t all;
        ::sigfillset(&all);
        // A fault raised while blocked would kill the process outright.
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
            ::sigdelset(&all, fault);
        active_ = ::pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
    }
    ~AsyncSignalsBlocked() {
        if (active_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

  private:
    sigset_t saved_;
    bool active_;
};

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
    const unsigned attempts[] = {F_ALLOCATECONTIG | F_ALLOCATEALL, F_ALLOCATEALL};
    for (unsigned flags : attempts) {
        fstore_t store{};
        store.fst_flags = flags;
        store.fst_posmode = F_PEOFPOSMODE;
        store.fst_length = to - from;
        if (retry_on_interrupt([&] { return ::fcntl(fd, F_PREALLOCATE, &store) == -1 ? -1 : 0; }) ==
            0) {
            return true;
        }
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
// back its earlier length. With the asynchronous signals blocked, each call
// below is interrupted at most by a stop and continue, so the retries end.
bool lengthen(int fd, off_t from, off_t to) {
#ifdef __linux__
    constexpr bool reserving_sets_length = true;  // fallocate's default mode
#else
    constexpr bool reserving_sets_length = false;
#endif
    AsyncSignalsBlocked blocked;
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
// would return that number, and whatever is written to that standard stream
// meanwhile, by the module's reports or by a thread that holds no lock, would
// land in the file. So each closed one holds /dev/null while the file is
// opened, and is closed again afterwards, as it was found. "Closed" is asked
// of each number alone: poll() fails outright under a descriptor limit below
// 3, and calls an open O_PATH descriptor invalid. Where /dev/null cannot take
// the number (a limit of 1 or 2), the open is refused.
class StandardStreamsFilled {
  public:
    StandardStreamsFilled() {
        for (int fd = 0; fd < 3; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;  // open: left alone
            // open() takes the lowest free number, which is this one.
            int filler = ::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
            if (filler != fd) {
                if (filler >= 0) ::close(filler);
                failed_ = true;
                return;
            }
            filled_[fd] = true;
        }
    }
    ~StandardStreamsFilled() {
        for (int fd = 0; fd < 3; ++fd) {
            if (filled_[fd]) ::close(fd);
        }
    }
    StandardStreamsFilled(const StandardStreamsFilled&) = delete;
    StandardStreamsFilled& operator=(const StandardStreamsFilled&) = delete;

    bool failed() const noexcept { return failed_; }

  private:
    bool filled_[3] = {false, false, false};
    bool failed_ = false;
};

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
    return with_table(INVALID_HANDLE_VALUE, [&](HandleTable& table) -> HANDLE {
        std::shared_ptr<OpenFile> file;
        {
            StandardStreamsFilled streams;
            // Without /dev/null to fill a closed standard stream, the file
            // would take its number: refuse instead.
            if (streams.failed()) return fail(EMFILE, INVALID_HANDLE_VALUE);
            file = std::make_shared<OpenFile>(
                ::open(file_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666),
                table.generation());
        }
        if (file->fd.get() < 0) return INVALID_HANDLE_VALUE;
        // Only a thread that closed a standard descriptor meanwhile could
        // have given the file its number.
        if (file->fd.get() < 3) return fail(EMFILE, INVALID_HANDLE_VALUE);
        // No sharing: a lock held by any other open of the file fails this one.
        if (::flock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) return INVALID_HANDLE_VALUE;
        return table.add(std::move(file));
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
        UniqueFd& fd = mapping->file->fd;
        void* view = table.map_view(fd.get(), static_cast<std::size_t>(length));
        if (view == MAP_FAILED) return nullptr;
        // The view holds the file and its lock now; a descriptor would only be
        // one more thing for fork() to copy. The handles stay valid, but
        // cannot make another view.
        if (view_keeps_the_lock) fd.close_only();
        return view;
    });
}

BOOL GetFileSizeEx(HANDLE file_handle, LARGE_INTEGER* size) {
    if (size == nullptr) return fail(EINVAL, FALSE);
    return with_table(FALSE, [&](HandleTable& table) {
        auto file = table.find<OpenFile>(file_handle);
        if (!file || file->fd.get() < 0) return fail(EBADF, FALSE);
        struct stat status;
        if (::fstat(file->fd.get(), &status) != 0) return FALSE;
        size->QuadPart = status.st_size;
        return TRUE;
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

const std::uint32_t* fork_generation() noexcept { return &current_generation; }

}  // namespace marrowgale::platform
