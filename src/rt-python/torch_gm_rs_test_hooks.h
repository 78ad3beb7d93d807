// The hidden `_test_support` attributes that reach the torch pieces before the compile backend
// uses them.
#pragma once

#include <nanobind/nanobind.h>

namespace rt_python {

void add_torch_gm_rs_test_hooks(nanobind::module_ module);

}  // namespace rt_python
