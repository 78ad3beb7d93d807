// The result classes of the `llm` submodule: `NativeRequestOutput`, one per request, and
// `NativeCompletionOutput`, one per returned sequence. Immutable, without a constructor; every
// attribute read builds its value afresh from the native record.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "generator/request_output.h"

namespace rt_python {

namespace nb = nanobind;

nb::handle native_request_output_class();
nb::handle native_completion_output_class();

// A new instance owning the value.
nb::object native_request_output_into_py(generator::NativeRequestOutput output);
// The outputs of a call's rows: a list for a batch, the only output for a flat prompt.
nb::object request_outputs_into_py(std::vector<generator::NativeRequestOutput> outputs, bool batched);
nb::object native_completion_output_into_py(generator::NativeCompletionOutput output);

// Registers `NativeLLMEngine` and then the classes in the `llm` submodule, `NativeRequestOutput`
// first.
void fill_llm(nb::module_ module);

}  // namespace rt_python
