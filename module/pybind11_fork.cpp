// pybind11 (3.1, free-threaded builds) guards its internals, which every
// pybind11 module built with the same pybind11 shares, with PyMutexes: one for
// its type registry (taken by every call that converts a Tensor argument), one
// for its exception translators, and one per shard of its instance map (taken
// by every construction and deallocation). os.fork() stops the other threads
// first, but a thread parked on a contended PyMutex is detached, and the
// unlocking thread may hand the lock to it directly; the child then starts
// with that lock held by a thread it does not have, and its first Tensor()
// waits for ever.
//
// So a child handler unlocks them, but only those that the child's one
// thread, the forking thread, cannot hold: a lock it holds, it releases
// later, and releasing an unlocked PyMutex aborts. pybind11 runs no Python
// code under the registry's lock or a shard's, so os.fork() cannot be called
// there. It does run the translators, which may call Python code and so fork,
// under theirs, and it runs them only from the handler that caught the
// exception: a thread outside every C++ handler cannot hold that lock, and
// one inside may. In the one case left, a fork inside some handler while
// another thread held the translators' lock, the child's first translated
// exception waits for ever. The state a lock guards is whole when it is
// unlocked (a lock handed over is not yet used by its new owner); only a
// native fork() from a thread outside Python, while another thread is inside
// pybind11, could copy it half changed.
//
// A prepare handler that took the locks instead would deadlock: it runs after
// os.fork() has stopped the world, and the thread a lock was handed to
// cannot run (to use and release it) until the world resumes.
#include "module/pybind11_fork.h"

#include <pybind11/pybind11.h>

#if defined(Py_GIL_DISABLED) && !defined(_WIN32)
#include <pthread.h>

#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#define MARROWGALE_UNLOCK_AFTER_FORK 1
#endif

namespace marrowgale {

#ifdef MARROWGALE_UNLOCK_AFTER_FORK
namespace {

// The internals of the main interpreter, kept so that the handler asks
// pybind11 for nothing: they are made once and never freed.
pybind11::detail::internals* shared_internals = nullptr;

void reset(pybind11::detail::pymutex& lock) noexcept { new (&lock) pybind11::detail::pymutex(); }

// Runs in the child before fork() returns there, with one thread.
void unlock_in_child() noexcept {
    pybind11::detail::internals& internals = *shared_internals;
    reset(internals.mutex);
    if (!std::current_exception()) reset(internals.exception_translator_mutex);
    for (std::size_t shard = 0; shard <= internals.instance_shards_mask; ++shard) {
        reset(internals.instance_shards[shard].mutex);
    }
}

}  // namespace

void unlock_pybind11_internals_in_forked_children() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        shared_internals = &pybind11::detail::get_internals();
        if (::pthread_atfork(nullptr, nullptr, unlock_in_child) != 0) throw std::bad_alloc();
    });
}
#else
void unlock_pybind11_internals_in_forked_children() {}
#endif

}  // namespace marrowgale
