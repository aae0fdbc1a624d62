// The handle table of the POSIX layer: the open files, mappings and views
// behind kernel32-shaped handles, their fork generations, and the fork
// handlers that keep a parent's hold out of its children.
//
// Handles are keys of a process-wide table, so a stale or foreign handle is
// refused instead of dereferenced. A mapping keeps its open file alive, as a
// Windows section keeps its file object, so either handle may be closed
// first. Views are remembered with their length, because munmap needs it and
// UnmapViewOfFile is given only the address.
//
// Windows handles are not inherited, and fork() must not hand a child the
// parent's hold either: a child that kept the open file would keep it locked
// after its owner let go or died. So views are not passed to children at all
// (MADV_DONTFORK, or VM_INHERIT_NONE); on Linux a view carries the file and
// its lock by itself, so the descriptor is closed once the view exists; a
// forked child closes every descriptor still open in the table before it runs
// (after_fork_in_child); and the owner unlocks a file before it closes it,
// which frees it for any copy that a child has not closed yet. Entries copied
// by fork() are told apart by their fork generation, so the child changes none
// of them, whatever their number; records compare the same generation.
//
// May touch: the table's entries, the views it maps and unmaps (and the
// placeholders left at a stale view's address), and the descriptors of its
// open files. The locks: every call of file_mapping.cpp passes the table's
// gate (call_gate.h) from start to end, system calls included, so that fork()
// in another thread never catches a descriptor or a view made but not yet
// filed, or unfiled but not yet closed; the fork handlers pass it alone,
// before fork() and until it returns, in the parent and in the child. Calls
// pass it together, so that calls on separate files run side by side. The
// entries are spread over shards, each guarded by a short lock of its own
// under which no system call is made but the rare placeholder in a forked
// child; and a call that uses an open file's descriptor holds that file's
// lock, so that a descriptor closed by one call is never used by another.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <variant>

#include "platform/file_mapping.h"
#include "platform/posix/call_gate.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/system_calls.h"

namespace marrowgale::platform::posix {

// Incremented in each forked child, by the table's fork handler, before fork()
// returns there: an entry or a record made in an earlier generation was copied
// by fork() and is stale. Written only then, when the child has one thread.
using Generation = std::uint32_t;
const Generation* generation_counter() noexcept;

struct OpenFile {
    OpenFile(int descriptor, Generation made_in, std::uint64_t forks_then)
        : fd(descriptor), generation(made_in), forks_at_open(forks_then) {}
    UniqueFd fd;  // its open file description carries the exclusive lock
    Generation generation;
    std::uint64_t forks_at_open;  // HandleTable::forks() when it was opened
    std::mutex in_use;            // held by a call that uses fd, or reads or sets the identity
    // Which file it is (st_dev, st_ino), kept when its mapping is made: on
    // Linux the descriptor is closed once a view exists.
    bool identified = false;
    std::uint64_t device = 0, inode = 0;
};

struct Mapping {
    std::shared_ptr<OpenFile> file;
    std::uint64_t size;
    std::uint64_t block_size;  // the file's st_blksize when the mapping was made
};

using KernelObject = std::variant<std::shared_ptr<OpenFile>, std::shared_ptr<Mapping>>;

#ifdef __linux__
// A mapping holds a reference to the open file description, and a flock lives
// as long as its description: the view alone keeps the hold.
constexpr bool view_keeps_the_lock = true;
#else
// Elsewhere (BSD, macOS) closing the last descriptor drops the lock.
constexpr bool view_keeps_the_lock = false;
#endif

class HandleTable {
  public:
    static HandleTable& instance();

    CallGate& gate() noexcept { return gate_; }

    // The members below expect the caller to be inside the gate, and take the
    // entries' lock themselves.

    HANDLE add(KernelObject object);

    Generation generation() const noexcept { return *generation_counter(); }

    // How many times this process has forked: a child forked since a file
    // was opened holds a copy of its descriptor until it has closed it.
    std::uint64_t forks() const noexcept { return forks_.load(); }

    // A handle inherited across fork() is not found.
    template <typename T>
    std::shared_ptr<T> find(HANDLE handle) {
        auto key = reinterpret_cast<std::uintptr_t>(handle);
        Shard& shard = shard_of(key);
        std::lock_guard<std::mutex> entries(shard.lock);
        auto it = shard.objects.find(key);
        if (it == shard.objects.end()) return nullptr;
        auto* object = std::get_if<std::shared_ptr<T>>(&it->second);
        if (object == nullptr || !is_live(it->second)) return nullptr;
        return *object;
    }

    // An inherited handle is refused like any stale one; its entry goes, and
    // with it only memory, since its descriptor was closed at the fork. The
    // file, when this was its last handle, is closed after the entries' lock
    // is released.
    bool close(HANDLE handle);

    // Maps `length` bytes of `fd` shared and read-write, and files the view;
    // MAP_FAILED on failure. `block_size` is the file's st_blksize.
    void* map_view(int fd, std::size_t length, std::uint64_t block_size);

    // An inherited view only frees its placeholder, if it has one, and is
    // refused. A range that cannot be unmapped keeps its entry: the view still
    // holds the file, and nothing may be forgotten while it does.
    bool unmap_view(const void* address);

  private:
    struct View {
        std::size_t length;
        Generation generation;
        bool copied_to_children;  // the kernel would not keep it from fork()
        std::size_t placeholder;  // in a stale entry: the placeholder's length to unmap, or 0
    };

    HandleTable();
    bool is_live(const KernelObject& object) const noexcept;

    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

    // The entries, spread over shards by handle and by address, each with
    // its own short lock, so that threads seldom meet on one.
    struct Shard {
        std::mutex lock;
        std::unordered_map<std::uintptr_t, KernelObject> objects;
        // A tree, so that an entry taken out while its view is unmapped goes
        // back without an allocation if the unmapping fails.
        std::map<void*, View> views;
    };
    static constexpr std::size_t shard_count = 32;
    Shard& shard_of(std::uintptr_t handle) noexcept { return shards_[(handle >> 2) % shard_count]; }
    Shard& shard_of(const void* view) noexcept;

    CallGate gate_;
    std::array<Shard, shard_count> shards_;
    std::atomic<std::uintptr_t> last_handle_{0};
    std::atomic<std::size_t> copied_views_{0};  // live views that fork() copies into a child
    std::atomic<std::uint64_t> forks_{0};       // counted in the parent
};

// Runs `call` on the handle table with a pass of the gate (PassTogether for
// calls, PassAlone for the rare one that must be alone). The table is built on
// first use, and that can fail only for want of memory.
template <typename Pass = PassTogether, typename Result, typename Call>
Result with_table(Result failure, Call call) {
    try {
        HandleTable& table = HandleTable::instance();
        Pass pass(table.gate());
        return call(table);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, failure);
    }
}

}  // namespace marrowgale::platform::posix
