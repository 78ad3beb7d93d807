// The hidden `_test_support` attributes that reach the decoding strategies' pieces.
#pragma once

#include <nanobind/nanobind.h>

namespace rt_python {

void add_llm_decoding_test_hooks(nanobind::module_ module);

}  // namespace rt_python
