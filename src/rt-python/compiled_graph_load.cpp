// Loading a compiled graph's EDF as a sequential sprint on the first NPU device.
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "device-runtime/config.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/loader/velmora_ir.h"
#include "rt-python/blocking.h"
#include "rt-python/compiled_graph.h"
#include "rt-python/compiled_ir.h"
#include "rt-python/py_support.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/buffer/tensor_pool.h"
#include "sprinter/device/env_devices.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/edf/io_layouts.h"
#include "sprinter/sprint/dataflow_sprint.h"

namespace rt_python {

namespace {

struct SprintLoad {
  std::shared_ptr<sprinter::DataflowSprint> sprint;
  PyObject* error_class = nullptr;
  std::string message;
};

SprintLoad sprint_load_failure(PyObject* error_class, std::string message) { return {nullptr, error_class, std::move(message)}; }

// The first device of the environment's list whose device files the device tree holds.
std::optional<sprinter::NpuDevice> first_present_npu_device() {
  const sprinter::NpuDevice device = sprinter::first_npu_device();
  const std::filesystem::path tree = device_runtime::config::device_root() / "mrvt";
  for (const std::string& name : device.device_file_names()) {
    std::error_code error;
    if (!std::filesystem::exists(tree / name, error)) {
      VL_WARN("velmora::torch", "No NPU device exists, skipping this test...");
      return std::nullopt;
    }
  }
  return device;
}

base::async::Task<SprintLoad> load_sprint(npu_ir::EdfGraph graph) {
  const std::optional<sprinter::NpuDevice> device = first_present_npu_device();
  if (!device) co_return sprint_load_failure(PyExc_RuntimeError, "No suitable device available");
  // Opening a core waits for its device worker to start: off the task threads.
  auto resolving =
      base::async::spawn_blocking([device = *device] { return sprinter::DeviceRef::resolve(sprinter::Device(device)); });
  base::Result<sprinter::DeviceRef, sprinter::NpuError> ref = co_await std::move(resolving);
  if (!ref) co_return sprint_load_failure(PyExc_RuntimeError, fmt::format("Device unavailable: {}", ref.error()));
  // Up to two runs of the loaded program are in flight at once, each with its own buffers.
  auto building = sprinter::from_edf_graph(std::move(graph), std::nullopt, std::nullopt, std::move(*ref), 2);
  base::Result<sprinter::SprintBuilder, sprinter::EdfBuildError> builder = co_await std::move(building);
  if (!builder) co_return sprint_load_failure(PyExc_ValueError, fmt::format("Bad EDF: {}", builder.error()));
  auto sprint = sprinter::DataflowSprint::build_sequential(std::move(*builder));
  if (!sprint) co_return sprint_load_failure(PyExc_ValueError, fmt::format("Bad EDF: {}", sprint.error()));
  co_return SprintLoad{std::move(*sprint), nullptr, {}};
}

Layouts io_layouts_or_raise(const npu_ir::EdfGraph& graph, const std::vector<npu_ir_common::TensorIndex>& indices,
                         const char* what) {
  auto layouts = sprinter::collect_layouts(graph.placeholders, indices);
  if (!layouts) raise(PyExc_RuntimeError, fmt::format("Bad {} tensor layout: {}", what, layouts.error()));
  return std::move(*layouts);
}

// The element types of the inputs' buffers, after their layouts were read (every index has
// a tensor then).
ElementTypes input_types_of(const npu_ir::EdfGraph& graph) {
  ElementTypes types;
  types.reserve(graph.inputs.size());
  for (const npu_ir_common::TensorIndex index : graph.inputs) {
    const base::Result<const npu_ir_common::TensorLike*, base::Report> tensor = graph.placeholders.get(index);
    if (!tensor) base::panic(fmt::format("no tensor exists for {}", index.value));
    types.push_back(sprinter::buffer_element_type((*tensor)->element_type.kind()));
  }
  return types;
}

// The layouts first, then the device choice and the load with the interpreter lock released.
LoadedEdfProgram load_edf_program(npu_ir::EdfGraph graph) {
  Layouts inputs = io_layouts_or_raise(graph, graph.inputs, "input");
  Layouts outputs = io_layouts_or_raise(graph, graph.outputs, "output");
  ElementTypes types = input_types_of(graph);
  SprintLoad load = block_on_released(load_sprint(std::move(graph)));
  if (!load.sprint) raise(load.error_class, load.message);
  return {std::make_shared<const Layouts>(std::move(inputs)), std::make_shared<const ElementTypes>(std::move(types)),
          std::move(load.sprint), std::move(outputs)};
}

// The EDF graph of a compiled object, or RuntimeError `unexpected` for IR at another level.
npu_ir::EdfGraph edf_graph_of(nb::handle compiled, const char* unexpected) {
  generator::CompiledIr record = compiled_ir_from_python(compiled);
  auto* edf = std::get_if<npu_ir::ir_level::Edf>(&record.ir);
  if (edf == nullptr) raise(PyExc_RuntimeError, unexpected);
  return std::move(edf->graph);
}

}  // namespace

LoadedEdfProgram load_compiled_edf(nb::handle compiled, const char* unexpected) {
  return load_edf_program(edf_graph_of(compiled, unexpected));
}

}  // namespace rt_python
