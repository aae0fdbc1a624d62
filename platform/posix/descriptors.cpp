/*
 * Keeps an atomic count of the descriptors UniqueFd owns, for a forked child to read, and keeps a
 * tensor's file off numbers 0 to 2: one poll() checks them, /dev/null fills the free ones, and an
 * open landing there anyway is refused.
 */
#include "platform/posix/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace marrowgale::platform::posix {
namespace {

// Lock-free, so that a forked child may read it.
std::atomic<std::size_t> open_descriptors{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

}  // namespace

UniqueFd::UniqueFd(int fd) noexcept : fd_(fd) {
    if (fd_ >= 0) ++open_descriptors;
}

UniqueFd::~UniqueFd() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    close_only();
}

void UniqueFd::close_only() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    // fd_ is set to -1 first, so a later call or the destructor neither closes nor counts it
    // twice.
    --open_descriptors;
}

bool any_descriptor_open() noexcept { return open_descriptors.load() != 0; }

bool standard_descriptors_open() noexcept {
    struct pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (::poll(standard, 3, 0) < 0) return false;
    for (const auto& entry : standard) {
        if ((entry.revents & POLLNVAL) != 0) return false;
    }
    return true;
}

int open_above_standard_numbers(const char* path) noexcept {
    int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 && fd < 3) {
        errno = EMFILE;
        return -1;
    }
    return fd;
}

bool fill_closed_standard_descriptors() noexcept {
    // Bounded: a program that closes standard numbers as fast as they fill
    // meets the refusal of open_above_standard_numbers() instead.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int filler = ::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (filler < 0) return false;
        // With 1 closed, say, the first open takes 1 and keeps it; the next lands above 2 and is
        // closed.
        if (filler > 2) {
            ::close(filler);
            return true;
        }
    }
    return true;
}

}  // namespace marrowgale::platform::posix
