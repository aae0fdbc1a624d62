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

    // A snapshot of the storage fields. `data` is the mapped view, byte_size
    // bytes long, or null until a mapping succeeds; the handles are the
    // platform's (void* is what a Windows HANDLE is).
    struct Storage {
        void* data;
        void* file_handle;
        void* mapping_handle;
    };
    Storage storage() const noexcept { return {data, file_handle, mapping_handle}; }

    const std::vector<std::int32_t> shape;
    const std::string name;

  private:
    void release_storage() noexcept;

    // The storage fields; each owns nothing at its none value: null, all bits
    // set (INVALID_HANDLE_VALUE), null.
    void* data = nullptr;
    void* file_handle = reinterpret_cast<void*>(~std::uintptr_t{0});
    void* mapping_handle = nullptr;

  public:
    const std::uint64_t byte_size;
};

}  // namespace marrowgale
