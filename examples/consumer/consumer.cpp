// marrowgale_consumer: fills a marrowgale_cpps Tensor's elements and sums them.
//
// The contract: use the storage only within a call, holding the interpreter
// lock (pybind11 holds it for the whole call); never keep the pointer, since
// the tensor may be remapped or dropped once the call returns; `data` is null
// until a mapping succeeds, and in a forked child for a tensor it inherited;
// the view is `length` bytes long (the whole file for byte size 0); elements
// are 4 bytes of no fixed type (here read as unsigned 32-bit integers).
#include <marrowgale_cpps/pybind11.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace py = pybind11;

namespace {

std::uint32_t* elements_of(const marrowgale::Tensor& tensor) {
    void* data = tensor.storage().data;
    if (data == nullptr) throw py::value_error("the tensor has no mapped storage");
    return static_cast<std::uint32_t*>(data);
}

std::uint64_t count_of(const marrowgale::Tensor& tensor) { return tensor.storage().length / 4; }

}  // namespace

PYBIND11_MODULE(marrowgale_consumer, m) {
    // Registers Tensor first, so that these signatures name its Python class.
    py::module_::import("marrowgale_cpps");

    m.def("fill", [](marrowgale::ConstructedTensor tensor, std::uint32_t first) {
        std::uint32_t* elements = elements_of(*tensor);
        for (std::uint64_t i = 0; i < count_of(*tensor); ++i) {
            elements[i] = first + static_cast<std::uint32_t>(i);
        }
    });
    m.def("checksum", [](marrowgale::ConstructedTensor tensor) {
        const std::uint32_t* elements = elements_of(*tensor);
        std::uint64_t sum = 0;
        for (std::uint64_t i = 0; i < count_of(*tensor); ++i) sum += elements[i];
        return sum;
    });
    m.def("describe", [](marrowgale::ConstructedTensor tensor) {
        return py::make_tuple(tensor->shape, py::bytes(tensor->name), tensor->byte_size);
    });
    m.def("is_mapped",
          [](marrowgale::ConstructedTensor tensor) { return tensor->storage().data != nullptr; });
    m.def("storage_length",
          [](marrowgale::ConstructedTensor tensor) { return tensor->storage().length; });
    m.def("handles_at_none", [](marrowgale::ConstructedTensor tensor) {
        auto storage = tensor->storage();
        return storage.file_handle == reinterpret_cast<void*>(~std::uintptr_t{0}) &&
               storage.mapping_handle == nullptr;
    });
}
