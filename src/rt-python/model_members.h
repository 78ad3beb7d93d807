// The members of the runner and queue classes that read their model: the `model` getter and,
// for the classes that take inputs, `allocate`. The same in both flavours; they keep working
// after a close.
#pragma once

#include <nanobind/nanobind.h>

#include "rt-python/py_support.h"
#include "rt-python/tensor_desc.h"
#include "rt-python/tensors.h"

namespace rt_python {

template <class Flavour>
void bind_model_getter(nb::class_<Flavour>& cls) {
  cls.def_prop_ro("model", [](Flavour& self) {
    BorrowFlag::Shared borrow(self.record.borrow);
    return new_model(self.record.model);
  });
  leave_getter_undocumented(cls, "model");
}

// One zero-filled array per model input, in input order.
template <class Flavour>
void bind_model_members(nb::class_<Flavour>& cls) {
  bind_model_getter(cls);
  cls.def("allocate", [](Flavour& self) {
    BorrowFlag::Shared borrow(self.record.borrow);
    return allocate_inputs(self.record.input_descs);
  });
}

}  // namespace rt_python
