// The gate every call of the POSIX layer passes, so that fork() never catches
// a call half-way: a descriptor or a view made but not yet filed, or unfiled
// but not yet closed. Calls pass it together, for their whole length, system
// calls included, so that calls on separate files never wait for each other.
// fork() passes it alone: its handler waits until no call is inside, and
// holds new calls off until fork() has returned; so does the rare call that
// must fill a closed standard descriptor (descriptors.h), since a filler is
// seen by every open of the process.
//
// Written with a mutex, a condition variable and two atomics rather than a
// read-write lock, because the child of fork() must release it from its one
// thread without the library's help, and because those who pass alone must
// not starve behind a stream of calls (glibc's read-write lock prefers
// readers): once one waits to pass alone, new calls wait behind it.
//
// May touch: its own state only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace marrowgale::platform::posix {

class CallGate {
  public:
    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Together with other calls; waits only while someone passes alone.
    void enter_together() noexcept;
    void leave_together() noexcept;

    // Alone: waits for the calls inside to leave. Not from inside a call.
    void enter_alone() noexcept;
    // Also the only release a forked child makes: nothing in it allocates,
    // and the child's one thread is the one that entered.
    void leave_alone() noexcept;

  private:
    // Held by the one who passes alone, from entry to leaving; those turned
    // back wait on it.
    std::mutex alone_;
    // Set while one passes alone, or waits to: turns new calls back.
    std::atomic<bool> closing_{false};
    std::atomic<std::size_t> inside_{0};
    // Held with alone_ while one is alone, so that no leaving call is
    // half-way through waking it when fork() copies the process.
    std::mutex emptied_lock_;
    std::condition_variable emptied_;  // the last call out wakes the one waiting
};

// A pass of the gate, for a scope.
template <void (CallGate::*enter)() noexcept, void (CallGate::*leave)() noexcept>
class GatePass {
  public:
    explicit GatePass(CallGate& gate) noexcept : gate_(gate) { (gate_.*enter)(); }
    ~GatePass() { (gate_.*leave)(); }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;

  private:
    CallGate& gate_;
};

using PassTogether = GatePass<&CallGate::enter_together, &CallGate::leave_together>;
using PassAlone = GatePass<&CallGate::enter_alone, &CallGate::leave_alone>;

}  // namespace marrowgale::platform::posix
