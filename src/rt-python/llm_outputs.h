// The result classes of the LLM engine: `NativeRequestOutput`, one per request, and
// `NativeCompletionOutput`, one per returned sequence. Immutable, without a constructor; every
// attribute read builds its value afresh from the native record. There are two pairs of
// classes of these names with the same documentation and getters: the pair registered in the
// `llm` submodule, whose instances are the items of streams, and the engine's own pair, the
// results of `generate` and `bert_forward`, which no module holds and whose request class also
// shows the record's debug text as its representation.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "generator/request_output.h"

namespace rt_python {

namespace nb = nanobind;

enum class OutputPair : uint8_t { Registered, Engine };

// A new instance of the pair's request class owning the value.
nb::object native_request_output_into_py(generator::NativeRequestOutput output, OutputPair pair);
// The outputs of a call's rows, in the engine's pair: a list for a batch, the only output for a
// flat prompt.
nb::object request_outputs_into_py(std::vector<generator::NativeRequestOutput> outputs, bool batched);

// Registers `NativeLLMEngine` and then the registered pair in the `llm` submodule,
// `NativeRequestOutput` first.
void fill_llm(nb::module_ module);

}  // namespace rt_python
