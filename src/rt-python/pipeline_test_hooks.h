// The hidden `_test_support` attributes that reach the pipeline readers, and `compiled_ir`.
#pragma once

#include <nanobind/nanobind.h>

namespace rt_python {

void add_pipeline_test_hooks(nanobind::module_ module);

}  // namespace rt_python
