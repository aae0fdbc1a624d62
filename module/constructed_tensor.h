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
// and compiler share. Includes pybind11 and the record; defines no macro.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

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
        if (tensor_type == nullptr ||
            !isinstance(src, handle(reinterpret_cast<PyObject*>(tensor_type->type)))) {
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
};

}  // namespace pybind11::detail
