// The generation backend as the package's own tests reach it before the engine does: a mock
// backend built from pipeline objects, whose forward passes take and give plain bytes.
#pragma once

#include <nanobind/nanobind.h>

namespace rt_python {

void add_llm_backend_test_hooks(nanobind::module_ module);

}  // namespace rt_python
