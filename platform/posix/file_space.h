// Reservation and lengthening of a tensor's file, with the asynchronous
// signals blocked meanwhile.
//
// May touch: the length and the disk blocks of the file behind the given
// descriptor, and the calling thread's signal mask (restored on every path).
// Takes no lock; it is called inside the handle table's gate, holding the
// file's own lock (handle_table.h), inside CreateFileMappingA.
#pragma once

#include <sys/types.h>

namespace marrowgale::platform::posix {

// Lengthens the file from `from` to `to` bytes with the new blocks reserved,
// so that a full disk or quota fails here and not as SIGBUS when a page is
// first written; plainly where the filesystem cannot reserve. On failure the
// file is given back its earlier length, and errno tells why.
bool lengthen(int fd, off_t from, off_t to);

}  // namespace marrowgale::platform::posix
