// Inputs from Python arrays and outputs as numpy arrays, for the element types that have an
// array form. Inputs are copied once into runtime buffers; outputs keep their runtime buffer
// as the array's memory, without a copy.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string_view>
#include <vector>

#include "rt-common/model_io_metadata.h"
#include "rt-common/rt_buffer.h"

namespace rt_python {

namespace nb = nanobind;

using TensorDescs = std::vector<rt_common::TensorDesc>;

// Copies of the descriptions a model's metadata lists.
TensorDescs copies_of(const std::vector<std::reference_wrapper<const rt_common::TensorDesc>>& descs);

// A copy of the bytes of `value` (an object with the buffer interface, read C-contiguous) for
// the tensor `desc`; ValueError naming the input by `label` when the byte size differs.
rt_common::RtBuffer buffer_from_python(nb::handle value, const rt_common::TensorDesc& desc, std::string_view label);

// One C-contiguous buffer per description, in order, from a list or tuple of objects with the
// buffer interface (a single object stands for a one-element list). ValueError for a count or
// a byte size that does not match, TypeError for an object without the buffer interface.
std::vector<rt_common::RtBuffer> buffers_from_python(nb::handle inputs, const TensorDescs& descs);

// A list of numpy arrays of the descriptions' shapes and element types, each owning its buffer.
// TypeError "bad array type: got <kind>" for an element type without an array form.
nb::list arrays_from_buffers(std::vector<rt_common::RtBuffer> buffers, const TensorDescs& descs);

}  // namespace rt_python
