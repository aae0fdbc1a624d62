// The conventions of system calls that every file of the POSIX layer follows:
// a failure value with errno set beside it, and calls retried when a signal
// interrupts them. Touches nothing but errno.
#pragma once

#include <cerrno>

namespace marrowgale::platform::posix {

// Sets errno beside the call's failure value, as the system calls do.
template <typename T>
T fail(int error, T failure) {
    errno = error;
    return failure;
}

// Calls `call` (0 on success, -1 with errno) again while it fails with EINTR.
template <typename Call>
int retry_on_interrupt(Call call) {
    int result;
    do {
        result = call();
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace marrowgale::platform::posix
