// The instance argument of Tensor's methods. The default class conversion lets
// two calls reach a method without a constructed record: `Tensor.print(None)`
// passes a null record, and an object made by `Tensor.__new__(Tensor)` would
// get uninitialised memory allocated on the spot. This argument type refuses
// both with a TypeError while keeping the signature `self: marrowgale_cpps.Tensor`.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor/tensor.h"

struct ConstructedTensor {
    Tensor* record = nullptr;
    Tensor* operator->() const { return record; }
};

namespace pybind11::detail {

template <>
struct type_caster<ConstructedTensor> {
    // A type-info placeholder, so the signature shows the registered Python class.
    PYBIND11_TYPE_CASTER(ConstructedTensor, const_name<Tensor>());

    bool load(handle src, bool /*convert*/) {
        const type_info* tensor_type = get_type_info(typeid(Tensor));
        if (tensor_type == nullptr ||
            !isinstance(src, handle(reinterpret_cast<PyObject*>(tensor_type->type)))) {
            return false;  // None and foreign objects: the usual incompatible-arguments TypeError
        }
        auto holder = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(tensor_type);
        if (!holder.holder_constructed()) {
            throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                             " object is not initialized: Tensor.__init__() has not run on it");
        }
        value.record = holder.value_ptr<Tensor>();
        return true;
    }
};

}  // namespace pybind11::detail
