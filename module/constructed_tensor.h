// marrowgale::ConstructedTensor: the argument type through which a pybind11
// function reaches the record of a Python Tensor, used by the module's own
// methods and installed as <marrowgale_cpps/pybind11.h> for extensions of other
// projects. A plain `marrowgale::Tensor&` argument would accept two things that
// have no record: `None` (a null reference) and an object made by
// `Tensor.__new__(Tensor)` without `__init__` (uninitialised memory). This type
// refuses both, and foreign objects, with a TypeError, and its signature shows
// the Python class (`marrowgale_cpps.Tensor`) once the module is imported.
//
// It reaches the class through the registry that pybind11 modules of one
// interpreter share, which only modules built with the same pybind11 series
// and compiler share. The registry finds the record's type by its name, which
// names the release (release.h): an extension built against one release is
// refused, with both releases named, a Tensor of any other. Includes pybind11
// and the record; defines no macro of its own.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

#include "tensor.h"  // beside this header once installed; tensor/ in the source tree

namespace marrowgale {

struct ConstructedTensor {
    Tensor* record = nullptr;
    Tensor* operator->() const { return record; }
    Tensor& operator*() const { return *record; }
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
        return true;
    }

  private:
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
        for (char& c : installed) {
            if (c == '_') c = '.';  // the namespace's spelling of the version's dots
        }
        throw type_error("this extension was built against marrowgale_cpps " +
                         std::string(marrowgale::release) + ", but marrowgale_cpps " + installed +
                         " is installed, whose Tensor record has another layout: rebuild the "
                         "extension against marrowgale_cpps " +
                         installed);
    }
};

}  // namespace pybind11::detail
