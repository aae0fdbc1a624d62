// The record behind each Python Tensor: a named block of 4-byte elements whose
// storage, once memory_tensor has run, is a file mapped into the process.
//
// This one declaration builds the module and is installed with the package as
// <marrowgale_cpps/tensor.h> for native code of other projects. What is theirs
// to use, while they hold the interpreter lock within one call: the public
// data members and storage(). The other members are defined in the module.
// Includes only the C++ standard library and defines no macro.
#pragma once

// libstdc++'s debug mode gives std::vector and std::string another layout, and
// the type registry that pybind11 modules share does not tell the two builds
// apart: an extension built in it would read the module's records with the
// wrong layout and crash the interpreter.
#if defined(_GLIBCXX_DEBUG)
#error \
    "marrowgale_cpps cannot be used in libstdc++'s debug mode (_GLIBCXX_DEBUG): the module's records have the ordinary std::vector and std::string layout, which a debug-mode build would misread. Build without _GLIBCXX_DEBUG (_GLIBCXX_ASSERTIONS keeps the layout)."
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace marrowgale {

class Tensor {
  public:
    // Copies both arguments; byte_size is the product of the extents times 4,
    // wrapping modulo 2^64 (negative and overflowing shapes are not refused).
    Tensor(std::vector<std::int32_t> shape, std::string name);

    // Unmaps the view, then closes the mapping handle, then the file handle.
    ~Tensor();

    // The record owns its view and handles alone.
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // Opens or creates the file at `path` without sharing, maps byte_size bytes of
    // it read-write and prints the mapping report. Storage the record already
    // holds is released first. Failures leave the record without a view and
    // print nothing; a path holding a zero byte throws std::invalid_argument
    // before anything is opened or changed.
    void memory_tensor(const std::string& path);

    // Writes the name report line to the native standard output, then flushes.
    void print() const;

    // A snapshot of the storage fields. `data` is the mapped view, `length`
    // bytes long (byte_size, or the whole file's length for byte size 0), or
    // null with length 0 until a mapping succeeds; the handles are the
    // platform's (void* is what a Windows HANDLE is). In a process forked from
    // the one that mapped it, the view is not there (it is kept from
    // children): the record then reads as unmapped, with its handles at their
    // none values.
    struct Storage {
        void* data;
        void* file_handle;
        void* mapping_handle;
        std::uint64_t length;
    };
    Storage storage() const noexcept {
        // Compiled into other projects' extensions: one load and one compare,
        // against the counter that the module's fork handler advances.
        if (*process_generation != storage_generation) return {nullptr, no_file(), nullptr, 0};
        return {data, file_handle, mapping_handle, data != nullptr ? view_length : 0};
    }

    const std::vector<std::int32_t> shape;
    const std::string name;

  private:
    void release_storage() noexcept;
    static void* no_file() noexcept { return reinterpret_cast<void*>(~std::uintptr_t{0}); }

    // The storage fields; each owns nothing at its none value: null, all bits
    // set (INVALID_HANDLE_VALUE), null.
    void* data = nullptr;
    void* file_handle = no_file();
    void* mapping_handle = nullptr;
    std::uint64_t view_length = 0;

    // The module's count of forks between the first process and this one,
    // and its value when the storage fields were last set: a record copied
    // into a forked child sees them differ.
    const std::uint32_t* const process_generation;
    std::uint32_t storage_generation = 0;

  public:
    const std::uint64_t byte_size;
};

}  // namespace marrowgale
