// marrowgale::ConstructedTensor: the argument type through which a pybind11
// function reaches the record of a Python Tensor, used by the module's own
// methods and installed as <marrowgale_cpps/pybind11.h> for extensions of other
// projects. A plain `marrowgale::Tensor&` argument would accept two things that
// have no record: `None` (a null reference) and an object made by
// `Tensor.__new__(Tensor)` without `__init__` (uninitialised memory). This type
// refuses both, and foreign objects, with a TypeError, and its signature shows
// the Python class (`marrowgale_cpps.Tensor`) once the module is imported.
// marrowgale::ViewGuard keeps the view it pinned mapped while a consumer uses
// it, with or without the interpreter lock.
//
// It reaches the class through the registry that pybind11 modules of one
// interpreter share, which only modules built with the same pybind11 series
// and compiler share. The registry finds the record's type by its name, which
// names the release (release.h): an extension built against one release is
// refused, with both releases named, a Tensor of any other. Includes pybind11
// and the record; defines no macro of its own.
#pragma once

// pybind11 finds types by their run-time type information: without it pybind11
// itself does not compile. Said once here, before its errors.
#if !defined(__GXX_RTTI) && !defined(_CPPRTTI)
#error \
    "marrowgale_cpps needs run-time type information, as pybind11 does: build without -fno-rtti (/GR-)."
#endif

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "tensor.h"  // beside this header once installed; tensor/ in the source tree

namespace marrowgale {

struct ConstructedTensor {
    Tensor* record = nullptr;
    PyObject* object = nullptr;  // the Python Tensor whose record it is, borrowed for the call
    Tensor* operator->() const { return record; }
    Tensor& operator*() const { return *record; }
};

// Pins the view of a tensor that is current when the guard is taken, and
// keeps it mapped, and its file held, while the guard lives: a memory_tensor
// on the tensor meanwhile, from any thread, lets go of that view without
// waiting, and the guard goes on seeing it, unchanged; the view and its hold
// end with the last guard that pinned it. A guard taken while memory_tensor
// runs pins whichever view is current at that moment: the old one, none, or
// the new one. The guard never waits for anything, and holds a reference to
// the Python tensor, which cannot be deallocated meanwhile.
//
// Construct and destroy it attached to the interpreter, as a pybind11 function
// runs; in between, the holder may detach (pybind11::gil_scoped_release) and
// read the view from any thread, and the guard may be handed to another
// thread. It orders no element access: threads that write elements others
// read order those accesses themselves, as they would for any memory they
// share. In a process forked while the guard lived, storage() reads as
// unmapped.
class ViewGuard {
  public:
    explicit ViewGuard(ConstructedTensor tensor)
        : object(Py_XNewRef(tensor.object)), record(*tensor), view(record.pin_current()) {}

    // The pinned view's storage (unmapped where none was current), unchanged
    // until the guard is destroyed.
    Tensor::Storage storage() const noexcept { return record.storage_of(view.get()); }
    const Tensor& tensor() const noexcept { return record; }

  private:
    // Not pybind11::object: its hidden visibility would make every consumer
    // built without -fvisibility=hidden warn about this class.
    struct DropReference {
        void operator()(PyObject* reference) const noexcept { Py_DECREF(reference); }
    };
    // Destroyed in reverse order: the pin goes first, then the reference,
    // whose drop may deallocate the tensor, which owns the view's memory.
    std::unique_ptr<PyObject, DropReference> object;
    const Tensor& record;
    Tensor::Pin view;
};

}  // namespace marrowgale

namespace pybind11::detail {

template <>
struct type_caster<marrowgale::ConstructedTensor> {
    // A type-info placeholder, so the signature shows the registered Python class.
    PYBIND11_TYPE_CASTER(marrowgale::ConstructedTensor, const_name<marrowgale::Tensor>());

    bool load(handle src, bool /*convert*/) {
        const type_info* tensor_type = get_type_info(typeid(marrowgale::Tensor));
        if (tensor_type == nullptr) {
            refuse_another_release(src);  // this release's Tensor is not registered
            return false;
        }
        if (!isinstance(src, handle(reinterpret_cast<PyObject*>(tensor_type->type)))) {
            return false;  // None and foreign objects: the usual incompatible-arguments TypeError
        }
        auto holder = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(tensor_type);
        if (!holder.holder_constructed()) {
            throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                             " object is not initialized: Tensor.__init__() has not run on it");
        }
        value.record = holder.value_ptr<marrowgale::Tensor>();
        value.object = src.ptr();
        return true;
    }

  private:
    // The version that a release's namespace spells (release.h): "_E" is '!',
    // "_L" is '+', any other '_' is '.'; digits and letters stand for themselves.
    static std::string version_of_namespace(const std::string& spelled) {
        std::string version;
        for (std::size_t i = 0; i < spelled.size(); ++i) {
            if (spelled[i] != '_') {
                version += spelled[i];
            } else if (i + 1 < spelled.size() && spelled[i + 1] == 'E') {
                version += '!';
                ++i;
            } else if (i + 1 < spelled.size() && spelled[i + 1] == 'L') {
                version += '+';
                ++i;
            } else {
                version += '.';
            }
        }
        return version;
    }

    // Throws a TypeError naming both releases when `src` is the Tensor of a
    // marrowgale_cpps release other than the one this extension was built
    // against; its record has another layout, so it is never read.
    static void refuse_another_release(handle src) {
        const type_info* found = get_type_info(Py_TYPE(src.ptr()));
        if (found == nullptr) return;
        std::string cpp_name = found->cpptype->name();
        clean_type_id(cpp_name);  // marrowgale::release_0_1_0::Tensor
        const std::string prefix = "marrowgale::release_", suffix = "::Tensor";
        if (cpp_name.size() <= prefix.size() + suffix.size() ||
            cpp_name.compare(0, prefix.size(), prefix) != 0 ||
            cpp_name.compare(cpp_name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return;
        }
        std::string installed =
            cpp_name.substr(prefix.size(), cpp_name.size() - prefix.size() - suffix.size());
        installed = version_of_namespace(installed);
        throw type_error("this extension was built against marrowgale_cpps " +
                         std::string(marrowgale::release) + ", but marrowgale_cpps " + installed +
                         " is installed, whose Tensor record has another layout: rebuild the "
                         "extension against marrowgale_cpps " +
                         installed);
    }
};

}  // namespace pybind11::detail
