// The pipeline readers and the queries over their records as the package's tests reach them
// before the engine does: hidden attributes of `_test_support` giving back plain Python values
// (texts, tuples, dicts) of what was read, and `compiled_ir`, a stand-in of the compiler's
// compiled object.
#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/overloaded.h"
#include "generator/generator_error.h"
#include "generator/pipeline/device_rows.h"
#include "generator/pipeline/past_key_values.h"
#include "generator/pipeline/pipeline_graph.h"
#include "llm-common/schema_values.h"
#include "rt-python/compiled_ir.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/pipeline_test_hooks.h"
#include "rt-python/pipeline_values.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

[[noreturn]] void raise_pipeline_error(generator::BadPipelineError error) {
  raise(PyExc_ValueError,
        generator::GeneratorError(generator::generator_error::BadPipelineError{std::move(error)}).display());
}

std::string comm_op_text(const generator::CommOp& op) {
  namespace c = generator::comm_op;
  const auto reduce = [](generator::ReduceOp r) { return fmt::format("{:?}", base::dbg(r)); };
  const std::string_view name = generator::comm_op_name(op);
  return std::visit(base::Overloaded{
                        [&](const c::Send&) { return std::string(name); },
                        [&](const c::Recv&) { return std::string(name); },
                        [&](const c::Reduce& o) { return fmt::format("{}({}, {})", name, reduce(o.op), o.dst); },
                        [&](const c::AllReduce& o) { return fmt::format("{}({})", name, reduce(o.op)); },
                        [&](const c::Gather& o) { return fmt::format("{}({}, {})", name, o.dim, o.dst); },
                        [&](const c::AllGather& o) { return fmt::format("{}({})", name, o.dim); },
                        [&](const c::ReduceScatter& o) { return fmt::format("{}({}, {})", name, reduce(o.op), o.dim); },
                        [&](const c::AllToAll& o) { return fmt::format("{}({}, {})", name, o.src_dim, o.dst_dim); },
                        [&](const c::BroadCast& o) { return fmt::format("{}({})", name, o.src); },
                    },
                    op);
}

// (kind, inputs, outputs, details): for a compute supertask (device, blob object), for a
// communication supertask (group, device, device_idx, operation).
nb::tuple supertask_value(const generator::SuperTask& supertask) {
  nb::object details = nb::none();
  std::string kind;
  if (std::holds_alternative<generator::InputSuperTask>(supertask.kind)) kind = "Input";
  if (std::holds_alternative<generator::OutputSuperTask>(supertask.kind)) kind = "Output";
  if (const generator::CompSuperTask* comp = supertask.comp()) {
    kind = fmt::format("{:?}", base::dbg(comp->kind));
    details = nb::make_tuple(comp->device, nb::borrow(blob_object(*comp)));
  }
  if (const generator::CommSuperTask* comm = supertask.comm()) {
    kind = "Comm";
    details = nb::make_tuple(comm->group, comm->device, comm->device_idx, comm_op_text(comm->op));
  }
  return nb::make_tuple(kind, supertask.inputs, supertask.outputs, details);
}

// (shape, dtype, value): the value (path, format, name, name_in_graph, placements) or None.
nb::tuple tensor_value(const generator::TensorInfo& tensor) {
  nb::object value = nb::none();
  if (tensor.value) {
    const generator::ParamValue& param = *tensor.value;
    value = nb::make_tuple(param.param_file.path.string(), fmt::format("{:?}", base::dbg(param.param_file.format)),
                           param.name, param.name_in_graph, llm_common::placements_text(param.placements));
  }
  return nb::make_tuple(tensor.shape, std::string(sprinter::info(tensor.dtype).short_name), value);
}

nb::dict pipeline_value(const generator::Pipeline& pipeline) {
  nb::dict out;
  out["name"] = pipeline.name;
  nb::list devices;
  for (const auto& [key, device] : pipeline.devices) devices.append(nb::make_tuple(key, device_debug_text(device)));
  out["devices"] = devices;
  nb::list constraints;
  for (const generator::TopologyConstraint& topology : pipeline.device_constraints) {
    constraints.append(nb::make_tuple(topology.shape, topology.devices));
  }
  out["device_constraints"] = constraints;
  nb::dict tensors;
  for (const auto& [name, tensor] : pipeline.tensors) tensors[name.c_str()] = tensor_value(tensor);
  out["tensors"] = tensors;
  nb::dict supertasks;
  for (const auto& [name, supertask] : pipeline.supertasks) supertasks[name.c_str()] = supertask_value(supertask);
  out["supertasks"] = supertasks;
  return out;
}

// (input shapes, pipeline) per pipeline and the output_logits_size of each metadata.
nb::tuple pipelines_value(nb::handle value) {
  const PipelineList list = pipelines_from_python(value);
  nb::list pipelines;
  for (const auto& [shapes, pipeline] : list.pipelines) {
    nb::list named;
    for (const auto& [name, shape] : shapes) named.append(nb::make_tuple(name, shape));
    pipelines.append(nb::make_tuple(named, pipeline_value(pipeline)));
  }
  nb::list metadata;
  for (const llm_common::PipelineMetadata& entry : list.metadata) {
    metadata.append(entry.output_logits_size ? nb::cast(*entry.output_logits_size) : nb::none());
  }
  return nb::make_tuple(pipelines, metadata);
}

nb::dict pipeline_graph_value(nb::handle object) {
  const generator::Pipeline pipeline = pipeline_from_python(object);
  auto graph = generator::build_pipeline_graph(pipeline);
  if (!graph) raise_pipeline_error(std::move(graph.error()));
  nb::dict out;
  out["order"] = graph->order;
  nb::dict comm_map;
  for (const auto& [sent, received] : graph->comm_map) comm_map[sent.c_str()] = received;
  out["comm_map"] = comm_map;
  out["input_names"] = graph->input_names;
  out["output_names"] = graph->output_names;
  out["label"] = graph->desc.label();
  nb::dict placed;
  for (const auto& [name, tensor] : graph->placed_tensors) {
    placed[name.c_str()] = nb::make_tuple(tensor.numel, device_debug_text(tensor.device));
  }
  out["placed_tensors"] = placed;
  out["device_row"] = device_row_text(generator::DeviceRow{generator::pipeline_devices(*graph)});
  return out;
}

nb::tuple pipeline_desc_value(const std::string& name) {
  auto desc = generator::PipelineDesc::parse(name);
  if (!desc) raise_pipeline_error(std::move(desc.error()));
  return nb::make_tuple(desc->label(), fmt::format("{:?}", base::dbg(*desc)));
}

nb::list kv_lists_value(const std::vector<std::vector<generator::KvSlice>>& layers) {
  nb::list out;
  for (const auto& slices : layers) {
    nb::list layer;
    for (const generator::KvSlice& slice : slices) {
      layer.append(
          nb::make_tuple(slice.origin, llm_common::placements_text(slice.placements), device_debug_text(slice.device)));
    }
    out.append(layer);
  }
  return out;
}

// (keys, values): per layer the (origin, placements, device) of its slices.
nb::tuple past_key_values_value(nb::handle object, std::uint64_t num_hidden_layers) {
  const generator::Pipeline pipeline = pipeline_from_python(object);
  auto kv = generator::past_key_values(pipeline, num_hidden_layers);
  if (!kv) raise_pipeline_error(std::move(kv.error()));
  return nb::make_tuple(kv_lists_value(kv->keys), kv_lists_value(kv->values));
}

constexpr const char* kIrLevelNames[] = {"Dfg", "LoweredDfg", "ClusteredDfg", "Lir", "ResourceLir", "Edf"};
static_assert(std::size(kIrLevelNames) == std::variant_size_v<npu_ir::VelmoraIr::variant>);

}  // namespace

void add_pipeline_test_hooks(nb::module_ module) {
  const auto hook = [&](const char* name, auto function) { nb::setattr(module, name, nb::cpp_function(function)); };
  hook("_llm_pipeline", [](nb::handle o) { return pipeline_value(pipeline_from_python(o)); });
  hook("_llm_pipelines", &pipelines_value);
  // The count of pipelines read, for the benchmark: nothing is given back to Python.
  hook("_llm_read_pipelines", [](nb::handle v) { return pipelines_from_python(v).pipelines.size(); });
  hook("_llm_pipeline_graph", &pipeline_graph_value);
  hook("_llm_pipeline_desc", &pipeline_desc_value);
  hook("_llm_past_key_values", &past_key_values_value);
  hook("_llm_device", [](nb::handle text) { return generator::device_debug_text(device_from_py(text)); });
  // The pipeline read, then dropped on a thread of its own, which this call waits for without
  // the interpreter lock: the records' Python objects go as they go when a runtime thread
  // drops a pipeline the engine held.
  hook("_llm_drop_pipeline_on_a_thread", [](nb::handle o) {
    auto pipeline = std::make_unique<generator::Pipeline>(pipeline_from_python(o));
    const ReleasedLock released;
    std::thread([dropped = std::move(pipeline)]() mutable { dropped.reset(); }).join();
  });
  // The level of the IR taken out of the object's capsule.
  hook("_llm_compiled_ir", [](nb::handle o) { return kIrLevelNames[compiled_ir_from_python(o).ir.index()]; });
  // Whether this call warned about the revision.
  hook("_llm_check_compiler_version",
       [](const std::string& revision) { return generator::check_compiler_version(revision); });
  // Kept out of `__all__` like the hooks: an object whose `encapsulate()` gives a fresh capsule
  // of the IR of `ir_bytes`, as the compiler's compiled objects do.
  nb::setattr(module, "compiled_ir",
              nb::cpp_function(
                  [](nb::bytes ir_bytes, std::string revision, std::optional<std::uint64_t> magic) {
                    const auto* data = static_cast<const std::uint8_t*>(ir_bytes.data());
                    return compiled_ir_producer({data, ir_bytes.size()}, std::move(revision), magic);
                  },
                  nb::arg("ir_bytes"), nb::arg("revision") = std::string(generator::kCompilerRevision),
                  nb::arg("magic").none() = nb::none()));
}

}  // namespace rt_python
