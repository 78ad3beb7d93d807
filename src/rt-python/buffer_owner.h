// The owner of an output array's memory: a Python object that holds the host buffer itself, so
// that an array over the buffer costs no separate block for it.
#pragma once

#include <nanobind/nanobind.h>

#include "rt-common/rt_buffer.h"

namespace rt_python {

namespace nb = nanobind;

// A new object owning `buffer`, called with the interpreter lock held; the buffer is released
// with the object.
nb::object buffer_owner(rt_common::RtBuffer buffer);

}  // namespace rt_python
