// The descriptors of the POSIX layer: UniqueFd, the owner of one open file
// and of its exclusive lock, and the filler that keeps the tensor's file off
// the standard numbers 0, 1 and 2.
//
// May touch: the descriptor a UniqueFd owns, never below 3. A number 0, 1 or 2
// is taken only by open() landing there, and never touched again: a program
// that closed it may put its own descriptor there at any moment. Takes no
// lock: both are used inside the handle table's gate (handle_table.h), so
// that fork() never copies a descriptor half-made; the count of open
// descriptors is atomic, since calls on separate files run side by side. A
// filler is seen by every open of the process, so
// fill_closed_standard_descriptors() is called only by a call that passes the
// gate alone; the others ask standard_descriptors_open() inside the gate
// first, and no filler of the module changes the answer while they stay
// inside (a thread of the program may: open_above_standard_numbers()).
#pragma once

#include <cstddef>

namespace marrowgale::platform::posix {

class UniqueFd {
  public:
    explicit UniqueFd(int fd) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // The lock belongs to the open file description, which a child forked a
    // moment ago may still share: unlocking first frees the file for everyone.
    ~UniqueFd();

    int get() const noexcept { return fd_; }

    // Closes the number without unlocking: in a forked child, whose lock is
    // the parent's; and where a view keeps the file description, and with it
    // the lock, until it is unmapped. The number is never closed again, since
    // by the time this object dies it may name another file.
    void close_only() noexcept;

  private:
    int fd_;
};

// Opens the tensor's file for reading and writing, close-on-exec, at a number
// above 2, or fails with EMFILE. open() takes the lowest free number, so it
// gives 0, 1 or 2 only when a thread of the program closed that number since
// the guard looked, most often to put its own descriptor there next
// (close(1), then dup2(log, 1)). The number may then become the program's at
// any moment, and closing it would close the program's log: so it is left as
// it is, for the program to replace, and the open fails. The file is opened
// for appending, so that what is written to that number meanwhile goes after
// the file's bytes, never over them; the module itself only maps the file.
int open_above_standard_numbers(const char* path) noexcept;

// Whether any UniqueFd of this process holds a descriptor, so that a forked
// child looks for them only when there are any.
bool any_descriptor_open() noexcept;

// Whether 0, 1 and 2 are all open, by one poll(). False proves nothing: a
// number that poll() calls invalid (closed, or O_PATH) or a failed poll() (a
// descriptor limit below 3) sends the caller to the filler below, which
// fills only what is free.
bool standard_descriptors_open() noexcept;

// With descriptor 0, 1 or 2 closed (a daemon, `python app.py >&-`), open()
// would return that number, and whatever is written to that standard stream,
// by the module's reports or by any thread, would land in the file. So each
// closed one is given /dev/null, and keeps it: filled once and left, as
// OpenSSH's start-up and glibc's for privileged programs do. Closing the
// number again afterwards would close whatever the program put there
// meanwhile (os.dup2(log, 1)), which is not the module's to close; /dev/null
// there costs the program nothing it had, since a closed number took no
// output either. The filler is close-on-exec, so programs the process runs
// find the numbers as the program left them.
//
// Done by the open of a tensor's file, which needs it; nothing is filled
// while the module is not used (at import, say). /dev/null is opened until it
// lands above 2, so only numbers that were free take it, with no number
// asked about and then touched (a program may put its own there in between);
// the one above 2 is ours alone and closed. False when /dev/null cannot be
// opened (no number left under the limit, say): the caller then refuses the
// open.
// A filler is seen by every open of the process, so the caller passes the
// handle table's gate alone.
bool fill_closed_standard_descriptors() noexcept;

}  // namespace marrowgale::platform::posix
