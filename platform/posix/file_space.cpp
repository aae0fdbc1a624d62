#include "platform/posix/file_space.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/posix/system_calls.h"

namespace marrowgale::platform::posix {
namespace {

// Blocks the catchable, asynchronous signals in the calling thread while it
// lives; they are delivered when it ends. Some kernels undo a whole
// reservation when any signal arrives during it, so retrying would never end
// under a periodic signal (a profiler's, a watchdog's).
class AsyncSignalsBlocked {
  public:
    AsyncSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);  // a macro on macOS too, so not qualified
        // A fault raised while blocked would kill the process outright.
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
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

}  // namespace

// With the asynchronous signals blocked, each call below is interrupted at
// most by a stop and continue, so the retries end.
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

}  // namespace marrowgale::platform::posix
