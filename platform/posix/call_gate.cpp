#include "platform/posix/call_gate.h"

namespace marrowgale::platform::posix {

// The counter is raised before the flag is read, and the one who passes alone
// raises the flag before it reads the counter, all sequentially consistent:
// so either the call sees the flag and turns back, or the one alone sees the
// call inside and waits for it.
void CallGate::enter_together() noexcept {
    for (;;) {
        inside_.fetch_add(1);
        if (!closing_.load()) return;
        leave_together();
        std::lock_guard<std::mutex> wait_until_left(alone_);
    }
}

void CallGate::leave_together() noexcept {
    if (inside_.fetch_sub(1) == 1 && closing_.load()) {
        std::lock_guard<std::mutex> waker(emptied_lock_);
        emptied_.notify_all();
    }
}

void CallGate::enter_alone() noexcept {
    alone_.lock();
    closing_.store(true);
    std::unique_lock<std::mutex> waiting(emptied_lock_);
    emptied_.wait(waiting, [this] { return inside_.load() == 0; });
    waiting.release();  // kept until leave_alone()
}

void CallGate::leave_alone() noexcept {
    closing_.store(false);
    emptied_lock_.unlock();
    alone_.unlock();
}

}  // namespace marrowgale::platform::posix
