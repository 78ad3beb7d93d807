// The `torch` submodule: the compile backend that torch's graph compiler hands its graphs to,
// and the runners of graphs compiled beforehand. A graph's EDF is loaded as one sequential
// sprint on the first NPU device; torch tensors go in and come out through DLPack, never
// copied here.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nanobind/stl/string.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/panic.h"
#include "device-runtime/config.h"
#include "npu-ir/loader/velmora_ir.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/compiled_ir.h"
#include "rt-python/dlpack.h"
#include "rt-python/py_support.h"
#include "rt-python/submodules.h"
#include "rt-python/well_known.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/device/env_devices.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/edf/io_layouts.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"
#include "telemetry/setup.h"
#include "torch-gm-rs/custom_fn.h"
#include "torch-gm-rs/module.h"

namespace rt_python {

namespace {

using Layouts = std::vector<sprinter::TensorLayout>;

struct LoadedEdfProgram {
  std::shared_ptr<const Layouts> input_layouts;
  std::shared_ptr<sprinter::DataflowSprint> sprint;
  Layouts output_layouts;
};

struct SprintLoad {
  std::shared_ptr<sprinter::DataflowSprint> sprint;
  PyObject* error_class = nullptr;
  std::string message;
};

SprintLoad load_failure(PyObject* error_class, std::string message) { return {nullptr, error_class, std::move(message)}; }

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
  if (!device) co_return load_failure(PyExc_RuntimeError, "No suitable device available");
  // Opening a core waits for its device worker to start: off the task threads.
  auto resolving =
      base::async::spawn_blocking([device = *device] { return sprinter::DeviceRef::resolve(sprinter::Device(device)); });
  base::Result<sprinter::DeviceRef, sprinter::NpuError> ref = co_await std::move(resolving);
  if (!ref) co_return load_failure(PyExc_RuntimeError, fmt::format("Device unavailable: {}", ref.error()));
  auto building = sprinter::from_edf_graph(std::move(graph), std::nullopt, std::nullopt, std::move(*ref), 1);
  base::Result<sprinter::SprintBuilder, sprinter::EdfBuildError> builder = co_await std::move(building);
  if (!builder) co_return load_failure(PyExc_ValueError, fmt::format("Bad EDF: {}", builder.error()));
  auto sprint = sprinter::DataflowSprint::build_sequential(std::move(*builder));
  if (!sprint) co_return load_failure(PyExc_ValueError, fmt::format("Bad EDF: {}", sprint.error()));
  co_return SprintLoad{std::move(*sprint), nullptr, {}};
}

Layouts layouts_or_raise(const npu_ir::EdfGraph& graph, const std::vector<npu_ir_common::TensorIndex>& indices,
                         const char* what) {
  auto layouts = sprinter::collect_layouts(graph.placeholders, indices);
  if (!layouts) raise(PyExc_RuntimeError, fmt::format("Bad {} tensor layout: {}", what, layouts.error()));
  return std::move(*layouts);
}

// The layouts first, then the device choice and the load with the interpreter lock released.
LoadedEdfProgram load_edf_program(npu_ir::EdfGraph graph) {
  Layouts inputs = layouts_or_raise(graph, graph.inputs, "input");
  Layouts outputs = layouts_or_raise(graph, graph.outputs, "output");
  SprintLoad load = block_on_released(load_sprint(std::move(graph)));
  if (!load.sprint) raise(load.error_class, load.message);
  return {std::make_shared<const Layouts>(std::move(inputs)), std::move(load.sprint), std::move(outputs)};
}

// The EDF graph of a compiled object, or RuntimeError `unexpected` for IR at another level.
npu_ir::EdfGraph edf_graph_of(nb::handle compiled, const char* unexpected) {
  generator::CompiledIr record = compiled_ir_from_python(compiled);
  auto* edf = std::get_if<npu_ir::ir_level::Edf>(&record.ir);
  if (edf == nullptr) raise(PyExc_RuntimeError, unexpected);
  return std::move(edf->graph);
}

std::string optional_text(const std::optional<uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

template <class T>
[[noreturn]] void fail_equality(const T& left, const T& right) {
  base::panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}

// A tensor's own layout against the input's: the same base and strides, and the same sizes
// once the tensor's axes of size 1 are left out.
void check_input_layout(const sprinter::TensorLayout& given, const sprinter::TensorLayout& expected) {
  if (given.base() != expected.base()) fail_equality(given.base(), expected.base());
  if (given.strides() != expected.strides()) {
    fail_equality(fmt::format("{}", fmt::join(given.strides(), ", ")),
                  fmt::format("{}", fmt::join(expected.strides(), ", ")));
  }
  std::vector<uint64_t> sizes;
  for (const uint64_t size : given.shape()) {
    if (size != 1) sizes.push_back(size);
  }
  const size_t count = std::max(sizes.size(), expected.shape().size());
  for (size_t i = 0; i < count; ++i) {
    const std::optional<uint64_t> left = i < sizes.size() ? std::optional(sizes[i]) : std::nullopt;
    const std::optional<uint64_t> right = i < expected.shape().size() ? std::optional(expected.shape()[i]) : std::nullopt;
    if (left != right) {
      base::panic(fmt::format("Failed assertion {} == {} for iteration {}", optional_text(left), optional_text(right), i));
    }
  }
}

// The tensors as input buffers, paired with the input layouts up to the shorter of the two:
// surplus arguments are not looked at.
std::vector<sprinter::Buffer> import_inputs(nb::handle args, const Layouts& layouts) {
  std::vector<sprinter::Buffer> buffers;
  const size_t given = nb::len(args);
  for (size_t i = 0; i < given && i < layouts.size(); ++i) {
    nb::handle tensor = args[i];
    if (!instance_of(tensor, well_known::torch::Tensor())) {
      base::panic("assertion failed: input_tensor.is_instance(&well_known::torch::Tensor(py)?)?");
    }
    ImportedBuffer imported = buffer_from_dlpack(tensor);
    check_input_layout(imported.layout, layouts[i]);
    buffers.push_back(std::move(imported.buffer));
  }
  return buffers;
}

base::async::Task<sprinter::SprintOutcome> run_sprint(std::shared_ptr<sprinter::DataflowSprint> sprint,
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

nb::list compiled_graph_call(const std::shared_ptr<sprinter::DataflowSprint>& sprint, const Layouts& input_layouts,
                             const Layouts& output_layouts, nb::handle args, nb::handle kwargs) {
  if (kwargs.is_valid() && !kwargs.is_none() && nb::len(kwargs) != 0) {
    base::panic("assertion failed: kwargs.is_none() || kwargs.unwrap().is_empty()");
  }
  std::vector<sprinter::Buffer> inputs = import_inputs(args, input_layouts);
  sprinter::SprintOutcome outcome = block_on_released(run_sprint(sprint, std::move(inputs)));
  return outputs_to_torch(outcome, output_layouts);
}

struct VelmoraBackend {
  std::string target_npu;
  bool only_cpu_tasks = false;
  nb::object compiler_config;
  std::shared_ptr<telemetry::DynamicLayerGuard> telemetry;
};

nb::object backend_call(VelmoraBackend& self, nb::handle graph_module, nb::handle inputs) {
  nb::object items;
  if (nb::isinstance<nb::tuple>(inputs)) {
    items = nb::borrow(inputs);
  } else if (nb::isinstance<nb::list>(inputs)) {
    items = nb::steal(PyList_AsTuple(inputs.ptr()));
  } else {
    raise(PyExc_TypeError,
          fmt::format("'{}' object cannot be converted to 'PyTuple'", nb::type_name(inputs.type()).c_str()));
  }
  nb::dict keywords;
  keywords["target_ir"] = "edf";
  keywords["target_npu"] = self.target_npu;
  keywords["skip_trace"] = true;
  keywords["only_cpu_tasks"] = self.only_cpu_tasks;
  keywords["config"] = self.compiler_config.is_valid() ? self.compiler_config : nb::none();
  nb::object compiled = well_known::native_compiler::compile()(graph_module, items, **keywords);
  LoadedEdfProgram program = load_edf_program(edf_graph_of(compiled, "Unexpected IR"));
  auto callable = std::make_shared<const torch_gm_rs::NativeCallable>(
      [program = std::move(program)](PyObject* args, PyObject* kwargs) -> PyObject* {
        try {
          return compiled_graph_call(program.sprint, *program.input_layouts, program.output_layouts, args, kwargs)
              .release()
              .ptr();
        } catch (nb::python_error& error) {
          error.restore();
          return nullptr;
        }
      });
  PyObject* fn = torch_gm_rs::CustomFn::into_object(torch_gm_rs::CustomFn("custom_fn", std::move(callable)));
  if (fn == nullptr) throw nb::python_error();
  return nb::steal(fn);
}

void bind_backend(nb::module_ module) {
  nb::class_<VelmoraBackend> cls(module, "VelmoraBackend", nb::is_final());
  cls.def(
      "__init__",
      [](VelmoraBackend* self, std::string target_npu, bool only_cpu_tasks, nb::handle compiler_config) {
        if (!compiler_config.is_none() && !nb::isinstance<nb::dict>(compiler_config)) {
          raise(PyExc_TypeError, fmt::format("argument 'compiler_config': '{}' object cannot be converted to 'PyDict'",
                                             nb::type_name(compiler_config.type()).c_str()));
        }
        auto telemetry = telemetry::init_telemetry();
        new (self) VelmoraBackend{std::move(target_npu), only_cpu_tasks,
                                  compiler_config.is_none() ? nb::object() : nb::borrow(compiler_config),
                                  std::move(telemetry)};
      },
      nb::arg("target_npu"), nb::arg("only_cpu_tasks") = false, nb::arg("compiler_config").none() = nb::none());
  cls.def("__call__", &backend_call, nb::arg("graph_module"), nb::arg("inputs"));
  set_class_traits(cls, "(target_npu, only_cpu_tasks=False, compiler_config=None)");
  nb::setattr(cls, "__doc__", nb::str("Torch Dynamo backend for Morvanth."));
  add_attribute(module, "VelmoraBackend", cls);
}

// A graph compiled elsewhere, loaded once.
struct CompiledGraph {
  explicit CompiledGraph(nb::handle edf) : telemetry(telemetry::init_telemetry()) {
    program = load_edf_program(edf_graph_of(edf, "Unexpected IR."));
  }

  std::shared_ptr<telemetry::DynamicLayerGuard> telemetry;
  LoadedEdfProgram program;
};

struct CompiledGraphRunner : CompiledGraph {
  using CompiledGraph::CompiledGraph;
};
struct CompiledGraphAsyncRunner : CompiledGraph {
  using CompiledGraph::CompiledGraph;
};

// Wrong arguments fail the call itself; the run's failure is the awaitable's.
nb::object async_runner_call(CompiledGraphAsyncRunner& self, nb::args args) {
  std::vector<sprinter::Buffer> inputs = import_inputs(args, *self.program.input_layouts);
  auto body = [](std::shared_ptr<sprinter::DataflowSprint> sprint, std::vector<sprinter::Buffer> buffers,
                 Layouts layouts) -> base::async::Task<PyOutcome> {
    auto running = run_sprint(sprint, std::move(buffers));
    auto outcome = std::make_shared<sprinter::SprintOutcome>(co_await std::move(running));
    co_return [outcome, layouts = std::move(layouts)]() -> nb::object { return outputs_to_torch(*outcome, layouts); };
  };
  return future_into_awaitable(body(self.program.sprint, std::move(inputs), self.program.output_layouts));
}

template <class Runner>
void bind_runner(nb::module_ module, const char* name, const char* doc) {
  nb::class_<Runner> cls(module, name, nb::is_final());
  cls.def(nb::init<nb::handle>(), nb::arg("edf"));
  set_class_traits(cls, "(edf)");
  if (doc != nullptr) nb::setattr(cls, "__doc__", nb::str(doc));
  add_attribute(module, name, cls);
  if constexpr (std::is_same_v<Runner, CompiledGraphRunner>) {
    cls.def("__call__", [](CompiledGraphRunner& self, nb::args args) {
      return compiled_graph_call(self.program.sprint, *self.program.input_layouts, self.program.output_layouts, args,
                                 nb::handle());
    });
  } else {
    cls.def("__call__", &async_runner_call);
  }
}

}  // namespace

void fill_torch(nb::module_ module) {
  // A broken invariant inside a compiled graph's call reaches Python as the module's fatal error.
  torch_gm_rs::set_panic_exception(fatal_error_class().ptr());
  bind_backend(module);
  bind_runner<CompiledGraphRunner>(module, "CompiledGraphRunner", nullptr);
  bind_runner<CompiledGraphAsyncRunner>(module, "CompiledGraphAsyncRunner", "Async variant for CompiledGraphRunner.");
  // Instances only come from the exports; the class is not one of the submodule's names.
  bind_exported_buffer(module);
  nb::delattr(module, "ExportedBuffer");
}

}  // namespace rt_python
