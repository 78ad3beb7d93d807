// The test hooks of the DLPack exchange: buffers imported from and exported to Python without
// a compiled graph around them. Kept out of `__all__` of `_test_support`.
#pragma once

#include <nanobind/nanobind.h>

namespace rt_python {

void add_dlpack_test_hooks(nanobind::module_ module);

}  // namespace rt_python
