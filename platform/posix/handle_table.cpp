#include "platform/posix/handle_table.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#ifdef __APPLE__
#include <mach/vm_inherit.h>
#endif

#include <limits>
#include <utility>

namespace marrowgale::platform::posix {
namespace {

Generation current_generation = 0;

// The open file behind a handle.
OpenFile& file_of(const KernelObject& object) {
    if (auto* file = std::get_if<std::shared_ptr<OpenFile>>(&object)) return **file;
    return *std::get_if<std::shared_ptr<Mapping>>(&object)->get()->file;
}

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
// fail, so a view is remembered at this length. hugetlbfs reports its huge
// page size as the files' block size, so a block size of a page or less rules
// it out without asking the filesystem.
std::size_t mapped_length(int fd, std::size_t length, std::uint64_t block_size) noexcept {
#ifdef __linux__
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (block_size <= page) return length;
    constexpr unsigned long hugetlbfs_magic = 0x958458f6;
    struct statfs filesystem;
    if (::fstatfs(fd, &filesystem) == 0 &&
        static_cast<unsigned long>(filesystem.f_type) == hugetlbfs_magic &&
        filesystem.f_bsize > 0) {
        auto huge_page = static_cast<std::size_t>(filesystem.f_bsize);
        std::size_t partial = length % huge_page;
        if (partial != 0 &&
            length <= std::numeric_limits<std::size_t>::max() - (huge_page - partial)) {
            return length + (huge_page - partial);
        }
    }
#else
    (void)fd, (void)block_size;
#endif
    return length;
}

}  // namespace

const Generation* generation_counter() noexcept { return &current_generation; }

HandleTable& HandleTable::instance() {
    static HandleTable table;  // outlives the interpreter, which finalises before exit()
    return table;
}

HandleTable::HandleTable() {
    if (::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
        throw std::bad_alloc();  // its only failure: no memory for the handlers
    }
}

bool HandleTable::is_live(const KernelObject& object) const noexcept {
    return file_of(object).generation == current_generation;
}

// Views lie at page-aligned addresses, often a fixed stride apart: the bits
// above the page are mixed before they pick a shard.
HandleTable::Shard& HandleTable::shard_of(const void* view) noexcept {
    auto page = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(view) >> 12);
    return shards_[(page * 0x9E3779B97F4A7C15u >> 32) % shard_count];
}

HANDLE HandleTable::add(KernelObject object) {
    std::uintptr_t key = last_handle_ += 4;  // never null, never all bits set
    Shard& shard = shard_of(key);
    std::lock_guard<std::mutex> entries(shard.lock);
    shard.objects.emplace(key, std::move(object));
    return reinterpret_cast<HANDLE>(key);
}

bool HandleTable::close(HANDLE handle) {
    auto key = reinterpret_cast<std::uintptr_t>(handle);
    Shard& shard = shard_of(key);
    decltype(shard.objects)::node_type entry;  // dies after the lock, inside the gate
    std::lock_guard<std::mutex> entries(shard.lock);
    auto it = shard.objects.find(key);
    if (it == shard.objects.end()) return false;
    bool live = is_live(it->second);
    entry = shard.objects.extract(it);
    return live;
}

void* HandleTable::map_view(int fd, std::size_t length, std::uint64_t block_size) {
    length = mapped_length(fd, length, block_size);
    for (;;) {
        void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) return MAP_FAILED;
        bool copied = !keep_from_children(view, length);
        Shard& shard = shard_of(view);
        std::unique_lock<std::mutex> entries(shard.lock);
        auto it = shard.views.find(view);
        if (it == shard.views.end()) {  // a live view is never at a mapped address
            try {
                shard.views.emplace(view, View{length, current_generation, copied, 0});
            } catch (const std::bad_alloc&) {
                entries.unlock();
                ::munmap(view, length);
                throw;
            }
            copied_views_ += copied;
            return view;
        }
        // In a forked child, the parent's tensors are remembered at their
        // addresses, and their stale owners will release those addresses. A
        // new view that lands on one becomes that owner's placeholder, and the
        // view is made again elsewhere; the placeholder keeps the address
        // taken. Under the entries' lock, so that the owner's release sees
        // either no placeholder and a free range, or the placeholder.
        if (!make_placeholder(view, length)) {
            entries.unlock();
            ::munmap(view, length);
            return MAP_FAILED;
        }
        it->second.placeholder = length;
    }
}

bool HandleTable::unmap_view(const void* address) {
    Shard& shard = shard_of(address);
    std::unique_lock<std::mutex> entries(shard.lock);
    auto it = shard.views.find(const_cast<void*>(address));
    if (it == shard.views.end()) return fail(EINVAL, false);
    // Taken out before the range is freed, so that another thread's view that
    // lands there meanwhile finds no entry at its address.
    auto entry = shard.views.extract(it);
    entries.unlock();
    const View& view = entry.mapped();
    bool live = view.generation == current_generation;
    std::size_t length = live ? view.length : view.placeholder;
    if (length != 0 && ::munmap(entry.key(), length) != 0) {
        int error = errno;
        entries.lock();
        shard.views.insert(std::move(entry));  // the range is still mapped: nobody took the key
        return fail(error, false);
    }
    if (live) copied_views_ -= view.copied_to_children;
    return live || fail(EINVAL, false);
}

// fork() copies the table as it stands, so the parent passes the gate alone
// before it: no other thread is half-way through a call at that moment.
void HandleTable::before_fork() { instance().gate_.enter_alone(); }
void HandleTable::after_fork_in_parent() {
    HandleTable& table = instance();
    ++table.forks_;
    table.gate_.leave_alone();
}

// Runs in the child between fork() and its first step. Other threads of the
// parent may have held the allocator's locks at fork time, so nothing is
// allocated or freed, and the entries' memory goes when the child closes its
// copies of the handles. The only calls made are close() and, for a view the
// kernel copied after all, mmap() and munmap(): plain system calls that take
// no user-space lock. Entries are visited only when there is something to
// undo, so the child's cost does not grow with the number of tensors held.
void HandleTable::after_fork_in_child() {
    HandleTable& table = instance();
    Generation parents = current_generation++;
    if (any_descriptor_open()) {
        for (auto& shard : table.shards_) {
            for (auto& entry : shard.objects) file_of(entry.second).fd.close_only();
        }
    }
    if (table.copied_views_.load() != 0) {
        for (auto& shard : table.shards_) {
            for (auto& entry : shard.views) {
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
        }
        table.copied_views_ = 0;
    }
    table.gate_.leave_alone();  // the child's one thread is the thread that entered
}

}  // namespace marrowgale::platform::posix
