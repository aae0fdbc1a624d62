// marrowgale_consumer: fills a marrowgale_cpps Tensor's elements and sums them.
//
// The contract: read the storage through a marrowgale::ViewGuard, which pins
// the view current when it is taken and keeps it mapped, and its file held,
// while it lives, from any thread and with or without the interpreter lock
// (it never waits, and a memory_tensor meanwhile maps the tensor again
// without waiting for it); never keep the pointer past the guard;
// `data` is null until a mapping succeeds, and in a forked child for a tensor
// it inherited; the view is `length` bytes long (the whole file for byte size
// 0); elements are 4 bytes of no fixed type (here read as unsigned 32-bit
// integers). The guard orders no element access: a thread that fills a tensor
// while another sums it races, as with any memory two threads share, so the
// caller orders fills and sums (its tests finish each fill before a sum starts).
#include <marrowgale_cpps/pybind11.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace {

std::uint32_t* elements_of(const marrowgale::ViewGuard& view) {
    void* data = view.storage().data;
    if (data == nullptr) throw py::value_error("the tensor has no mapped storage");
    return static_cast<std::uint32_t*>(data);
}

std::uint64_t count_of(const marrowgale::ViewGuard& view) { return view.storage().length / 4; }

std::uint64_t sum_of(const marrowgale::ViewGuard& view) {
    const std::uint32_t* elements = elements_of(view);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < count_of(view); ++i) sum += elements[i];
    return sum;
}

// A guard kept past the call that made it, in a Python object: the view it
// pinned stays mapped, and the tensor alive, until the object goes, in
// whichever thread.
class KeptView {
  public:
    explicit KeptView(marrowgale::ConstructedTensor tensor) : view(tensor) {}
    std::uint64_t checksum() const { return sum_of(view); }

  private:
    const marrowgale::ViewGuard view;
};

}  // namespace

// It reads tensors through guards alone, so it needs no interpreter lock.
PYBIND11_MODULE(marrowgale_consumer, m, py::mod_gil_not_used()) {
    // Registers Tensor first, so that these signatures name its Python class.
    py::module_::import("marrowgale_cpps");

    m.def("fill", [](marrowgale::ConstructedTensor tensor, std::uint32_t first) {
        const marrowgale::ViewGuard view(tensor);
        std::uint32_t* elements = elements_of(view);
        for (std::uint64_t i = 0; i < count_of(view); ++i) {
            elements[i] = first + static_cast<std::uint32_t>(i);
        }
    });
    m.def("checksum", [](marrowgale::ConstructedTensor tensor) {
        return sum_of(marrowgale::ViewGuard(tensor));
    });
    // Sums the elements `passes` times with the interpreter lock released, as
    // long work would: other threads run meanwhile, but the view stays.
    m.def("checksums_released", [](marrowgale::ConstructedTensor tensor, unsigned passes) {
        const marrowgale::ViewGuard view(tensor);
        elements_of(view);  // refuses an unmapped tensor with the lock still held
        std::vector<std::uint64_t> sums;
        {
            py::gil_scoped_release released;
            for (unsigned pass = 0; pass < passes; ++pass) sums.push_back(sum_of(view));
        }
        return sums;
    });
    // Calls callback(length) while holding a guard of the tensor, attached to
    // the interpreter: Python code may run under a guard, and may map the
    // tensor again (the guard keeps the view it took).
    m.def("with_view", [](marrowgale::ConstructedTensor tensor, const py::function& callback) {
        const marrowgale::ViewGuard view(tensor);
        return callback(view.storage().length);
    });
    // The sum of the products of two tensors' elements, pairwise over the
    // shorter: a guard of each, which for dot(t, t) are two guards of one
    // tensor in one thread.
    m.def("dot", [](marrowgale::ConstructedTensor a, marrowgale::ConstructedTensor b) {
        const marrowgale::ViewGuard first(a);
        const marrowgale::ViewGuard second(b);
        const std::uint32_t* x = elements_of(first);
        const std::uint32_t* y = elements_of(second);
        std::uint64_t sum = 0;
        for (std::uint64_t i = 0; i < std::min(count_of(first), count_of(second)); ++i) {
            sum += std::uint64_t{x[i]} * y[i];
        }
        return sum;
    });
    py::class_<KeptView>(m, "KeptView")
        .def(py::init<marrowgale::ConstructedTensor>())
        .def("checksum", &KeptView::checksum);
    m.def("describe", [](marrowgale::ConstructedTensor tensor) {
        return py::make_tuple(tensor->shape, py::bytes(tensor->name), tensor->byte_size);
    });
    m.def("is_mapped", [](marrowgale::ConstructedTensor tensor) {
        return marrowgale::ViewGuard(tensor).storage().data != nullptr;
    });
    m.def("storage_length", [](marrowgale::ConstructedTensor tensor) {
        return marrowgale::ViewGuard(tensor).storage().length;
    });
    m.def("handles_at_none", [](marrowgale::ConstructedTensor tensor) {
        auto storage = marrowgale::ViewGuard(tensor).storage();
        return storage.file_handle == reinterpret_cast<void*>(~std::uintptr_t{0}) &&
               storage.mapping_handle == nullptr;
    });
}
