// The hidden `_test_support` attributes that reach the LLM readers and classes.
#pragma once

#include <nanobind/nanobind.h>

namespace rt_python {

void add_llm_test_hooks(nanobind::module_ module);

}  // namespace rt_python
