// Calls of a loaded compiled graph with torch tensors, blocking and asynchronous.
#include "rt-python/compiled_graph.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/panic.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/dlpack.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"

namespace rt_python {

namespace {

std::string assertion_operand(const std::optional<uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

template <class T>
[[noreturn]] void fail_layout_equality(const T& left, const T& right) {
  base::panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}

// A tensor's own layout against the input's: the same base and strides, and the same sizes
// once the tensor's axes of size 1 are left out.
void check_input_layout(const sprinter::TensorLayout& given, const sprinter::TensorLayout& expected) {
  if (given.base() != expected.base()) fail_layout_equality(given.base(), expected.base());
  // Both stride lists are shown whole, brackets included: a contiguous layout's is empty.
  if (given.strides() != expected.strides()) {
    fail_layout_equality(fmt::format("[{}]", fmt::join(given.strides(), ", ")),
                         fmt::format("[{}]", fmt::join(expected.strides(), ", ")));
  }
  // A tensor of exactly the input's shape fits it. The comparison below leaves axes of size 1
  // out of the tensor's shape only, and alone it would refuse every tensor for an input whose
  // shape has such axes.
  if (given.shape() == expected.shape()) return;
  std::vector<uint64_t> sizes;
  for (const uint64_t size : given.shape()) {
    if (size != 1) sizes.push_back(size);
  }
  const size_t count = std::max(sizes.size(), expected.shape().size());
  for (size_t i = 0; i < count; ++i) {
    const std::optional<uint64_t> left = i < sizes.size() ? std::optional(sizes[i]) : std::nullopt;
    const std::optional<uint64_t> right = i < expected.shape().size() ? std::optional(expected.shape()[i]) : std::nullopt;
    if (left != right) {
      base::panic(fmt::format("Failed assertion {} == {} for iteration {}", assertion_operand(left), assertion_operand(right), i));
    }
  }
}

// The tensors as input buffers, paired with the input layouts up to the shorter of the two:
// surplus arguments are not looked at. A tensor of the input's layout but another element type
// is refused: the run would read its bytes as elements of the input's type (an int32 tensor
// as float32 bit patterns, a float64 one as twice as many float32 values).
std::vector<sprinter::Buffer> import_input_tensors(nb::handle args, const Layouts& layouts, const ElementTypes& types) {
  std::vector<sprinter::Buffer> buffers;
  const size_t given = nb::len(args);
  for (size_t i = 0; i < given && i < layouts.size(); ++i) {
    nb::handle tensor = args[i];
    if (!instance_of(tensor, well_known::torch::Tensor())) {
      base::panic("assertion failed: input_tensor.is_instance(&well_known::torch::Tensor(py)?)?");
    }
    ImportedBuffer imported = buffer_from_dlpack(tensor);
    check_input_layout(imported.layout, layouts[i]);
    const std::optional<sprinter::BufferElementType> expected = i < types.size() ? types[i] : std::nullopt;
    if (expected && imported.buffer.ty() != *expected) {
      raise(PyExc_TypeError,
            fmt::format("input {}: unexpected data type (expected {}, got {})", i, *expected, imported.buffer.ty()));
    }
    buffers.push_back(std::move(imported.buffer));
  }
  return buffers;
}

base::async::Task<sprinter::SprintOutcome> run_compiled_sprint(std::shared_ptr<sprinter::DataflowSprint> sprint,
                                                      std::vector<sprinter::Buffer> inputs) {
  auto running = sprinter::Sprinter::run(*sprint, std::move(inputs)).task();
  co_return co_await std::move(running);
}

// The outputs as torch tensors over the sprint's buffers, each holding its buffer's write lock
// until torch lets the tensor go.
nb::list outputs_to_torch(sprinter::SprintOutcome& outcome, const Layouts& layouts) {
  if (!outcome) raise(PyExc_RuntimeError, fmt::format("Failed to run: {}", outcome.error()));
  nb::list tensors;
  for (size_t i = 0; i < outcome->size() && i < layouts.size(); ++i) {
    base::Result<sprinter::BufferWriteLock, sprinter::LockError> locked = (*outcome)[i].try_write();
    if (!locked) base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: {}", locked.error()));
    const sprinter::TensorLayout& layout = layouts[i];
    try {
      tensors.append(export_to_torch(ExportLock{std::nullopt, std::move(*locked)},
                                     ExportShape{layout.shape(), layout.strides(), layout.base()}));
    } catch (nb::python_error& error) {
      raise(PyExc_BufferError, fmt::format("Failed to convert output: {}: {}", nb::type_name(error.type()).c_str(),
                                           nb::str(error.value()).c_str()));
    }
  }
  return tensors;
}


}  // namespace

nb::list compiled_graph_call(const LoadedEdfProgram& program, nb::handle args, nb::handle kwargs) {
  if (kwargs.is_valid() && !kwargs.is_none() && nb::len(kwargs) != 0) {
    base::panic("assertion failed: kwargs.is_none() || kwargs.unwrap().is_empty()");
  }
  // The call keeps its own handles on the inputs: the last one goes here, under the interpreter
  // lock that the producers' deleters take, not on a task thread that would wait for it.
  const std::vector<sprinter::Buffer> inputs = import_input_tensors(args, *program.input_layouts, *program.input_types);
  sprinter::SprintOutcome outcome = block_on_released(run_compiled_sprint(program.sprint, inputs));
  return outputs_to_torch(outcome, program.output_layouts);
}

nb::object compiled_graph_awaitable(const LoadedEdfProgram& program, nb::handle args) {
  std::vector<sprinter::Buffer> inputs = import_input_tensors(args, *program.input_layouts, *program.input_types);
  // The outcome keeps the inputs' last handles, let go on the loop's thread under the interpreter
  // lock, as in the blocking call.
  auto body = [](std::shared_ptr<sprinter::DataflowSprint> sprint, std::vector<sprinter::Buffer> buffers,
                 Layouts layouts) -> base::async::Task<PyOutcome> {
    auto running = run_compiled_sprint(sprint, buffers);
    auto outcome = std::make_shared<sprinter::SprintOutcome>(co_await std::move(running));
    auto held = std::make_shared<std::vector<sprinter::Buffer>>(std::move(buffers));
    co_return [outcome, held, layouts = std::move(layouts)]() -> nb::object {
      return outputs_to_torch(*outcome, layouts);
    };
  };
  return future_into_awaitable(body(program.sprint, std::move(inputs), program.output_layouts));
}

}  // namespace rt_python
