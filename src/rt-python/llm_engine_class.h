// The `NativeLLMEngine` class of the llm submodule (llm_engine.h holds its native object).
#pragma once

#include <nanobind/nanobind.h>

namespace rt_python {

void add_llm_engine_class(nanobind::module_ module);

// `_test_support._llm_engine_abort_loop(engine)`: cancels the engine's scheduler loop, a fault
// that terminates the engine.
void add_llm_engine_test_hooks(nanobind::module_ module);

}  // namespace rt_python
