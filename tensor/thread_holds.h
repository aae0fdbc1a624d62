// The module's record of each thread's shared holds of storage locks, which
// every StorageLock reaches through its StorageLockHome (tensor.h).
#pragma once

#include "tensor/tensor.h"

namespace marrowgale {

// The home of the module's storage locks: the fork counter and the record.
const StorageLockHome* storage_lock_home() noexcept;

}  // namespace marrowgale
