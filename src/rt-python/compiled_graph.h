// A compiled graph's EDF loaded as one sequential sprint on the first NPU device, and its calls
// on torch tensors: inputs imported through DLPack and checked against the graph's input
// layouts, outputs exported to torch under its output layouts, nothing copied on this side.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <vector>

#include "sprinter/buffer/element_type.h"
#include "sprinter/buffer/tensor_layout.h"

namespace sprinter {
class DataflowSprint;
}  // namespace sprinter

namespace rt_python {

namespace nb = nanobind;

using Layouts = std::vector<sprinter::TensorLayout>;
// The element type of each input's buffers; none for an element type without a buffer form.
using ElementTypes = std::vector<std::optional<sprinter::BufferElementType>>;

struct LoadedEdfProgram {
  std::shared_ptr<const Layouts> input_layouts;
  std::shared_ptr<const ElementTypes> input_types;
  std::shared_ptr<sprinter::DataflowSprint> sprint;
  Layouts output_layouts;
};

// The EDF of a compiled object (its `encapsulate()` capsule), loaded: RuntimeError `unexpected`
// for IR at another level, "Bad input tensor layout: " or "Bad output tensor layout: " and the
// layout error, "No suitable device available" when the device tree holds no NPU device of the
// environment's list, "Device unavailable: " and the device error; ValueError "Bad EDF: " and
// the build error. The device is opened and the sprint built with the interpreter lock
// released.
LoadedEdfProgram load_compiled_edf(nb::handle compiled, const char* unexpected);

// One call with the positional tensors `args` (a tuple; surplus ones are not looked at) and no
// keywords (`kwargs` a null handle, None or empty): the list of output tensors. Broken
// expectations of the caller (keywords, an argument that is no torch tensor, a layout other
// than the input's) are Panics with their assertion texts; a tensor of another element type
// than the input's is TypeError "input {i}: unexpected data type (expected {t}, got {u})",
// since the run would read its bytes as the input's type; a failed run is RuntimeError "Failed
// to run: " and the sprinter's error; an output torch refuses is BufferError "Failed to
// convert output: " and torch's error. The run releases the interpreter lock.
nb::list compiled_graph_call(const LoadedEdfProgram& program, nb::handle args, nb::handle kwargs);

// The same as an asyncio awaitable: the inputs are imported and checked at the call (their
// failures are the call's), the run and its failure are the awaitable's.
nb::object compiled_graph_awaitable(const LoadedEdfProgram& program, nb::handle args);

}  // namespace rt_python
