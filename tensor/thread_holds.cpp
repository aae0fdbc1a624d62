// Each thread's shared holds, so that a thread that holds a tensor's lock
// shared takes it again at once even while a writer waits: the writer waits
// for that thread's first hold, which ends only after the second. The record
// is this module's, whichever extension took the hold.
//
// A guard kept past its call may be destroyed in another thread than the one
// that took it. Its entry stays in the taker's record, whose owner alone
// writes entries; the other thread counts the release into the entry's one
// atomic member, and the owner reads the two together.
#include "tensor/thread_holds.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>

#include "platform/file_mapping.h"

namespace marrowgale {
// The entry type is declared in the release's namespace, with the record.
inline namespace MARROWGALE_CPPS_RELEASE_NAMESPACE {

struct ThreadHolds;

struct HeldShared {
    explicit HeldShared(const ThreadHolds* record) noexcept : owner(record) {}

    // The holds that still count: none for an entry of an earlier generation
    // (fork() copied it; its holds are free in this process) or of no lock.
    std::uint32_t live(std::uint32_t now) const noexcept {
        return generation == now ? taken - given_back_elsewhere.load(std::memory_order_acquire) : 0;
    }

    const ThreadHolds* const owner;
    const StorageLock* lock = nullptr;
    std::uint32_t generation = 0;
    std::uint32_t taken = 0;                             // counted by the owner
    std::atomic<std::uint32_t> given_back_elsewhere{0};  // counted by other threads
};

struct ThreadHolds {
    // A deque keeps each entry where it is: holds point at their entries.
    std::deque<HeldShared> entries;
    std::size_t used = 0;  // entries past it are free
};

}  // namespace MARROWGALE_CPPS_RELEASE_NAMESPACE

namespace {

std::uint32_t generation_now() noexcept { return *platform::fork_generation(); }

// The calling thread's record, made at its first shared hold. A thread that
// ends while a guard it took is kept elsewhere leaves its record behind, since
// that guard's release still counts into it; a few bytes, in that case alone.
class ThisThread {
  public:
    ThreadHolds* record() noexcept {
        if (!holds) {
            try {
                holds = std::make_unique<ThreadHolds>();
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        return holds.get();
    }
    ThreadHolds* record_if_any() const noexcept { return holds.get(); }
    ~ThisThread() {
        if (!holds) return;
        for (std::size_t i = 0; i < holds->used; ++i) {
            if (holds->entries[i].live(generation_now()) != 0) {
                static_cast<void>(holds.release());  // left to those guards
                return;
            }
        }
    }

  private:
    std::unique_ptr<ThreadHolds> holds;
};

thread_local ThisThread this_thread;

HeldShared* note_shared(const StorageLock* lock, std::uint32_t taken_in) noexcept {
    ThreadHolds* holds = this_thread.record();
    if (holds == nullptr) return nullptr;
    HeldShared* free_entry = nullptr;
    for (std::size_t i = 0; i < holds->used; ++i) {
        HeldShared& entry = holds->entries[i];
        if (entry.live(taken_in) == 0) {
            if (free_entry == nullptr) free_entry = &entry;
        } else if (entry.lock == lock) {
            ++entry.taken;
            return &entry;
        }
    }
    if (free_entry == nullptr) {
        try {
            if (holds->used == holds->entries.size()) holds->entries.emplace_back(holds);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        free_entry = &holds->entries[holds->used++];
    }
    // Free: no hold counts into it any more, from this thread or another.
    free_entry->lock = lock;
    free_entry->generation = taken_in;
    free_entry->given_back_elsewhere.store(0, std::memory_order_relaxed);
    free_entry->taken = 1;
    return free_entry;
}

void forget_shared(HeldShared* noted) noexcept {
    if (noted == nullptr) return;
    ThreadHolds* mine = this_thread.record_if_any();
    if (noted->owner != mine) {
        noted->given_back_elsewhere.fetch_add(1, std::memory_order_release);
        return;
    }
    --noted->taken;
    const std::uint32_t now = generation_now();
    while (mine->used > 0 && mine->entries[mine->used - 1].live(now) == 0) --mine->used;
}

bool held_shared_here(const StorageLock* lock) noexcept {
    const ThreadHolds* holds = this_thread.record_if_any();
    if (holds == nullptr) return false;
    const std::uint32_t now = generation_now();
    for (std::size_t i = 0; i < holds->used; ++i) {
        const HeldShared& entry = holds->entries[i];
        if (entry.lock == lock && entry.live(now) != 0) return true;
    }
    return false;
}

// Made as the module loads, not at a first use that a fork() in another
// thread could catch half-way, leaving its guard held in the child.
const StorageLockHome home{platform::fork_generation(), note_shared, forget_shared,
                           held_shared_here};

}  // namespace

const StorageLockHome* storage_lock_home() noexcept { return &home; }

}  // namespace marrowgale
