/*
 * Builds in fixed stages on one local SprintBuilder: host pools for the graph's inputs and
 * outputs, the binding of those pools and of the node inputs in an EdfGraphMapper, one supertask
 * per node in graph order, then the sprint's own input and output lists. The order matters,
 * because mapping a host node looks up its output tensors and expects the earlier stages to have
 * made them. A step that fails ends the coroutine with an EdfBuildError, and the half-built
 * builder goes away with the coroutine's locals.
 */
#include "sprinter/edf/from_edf_graph.h"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "npu-ir/graph/edf_graph.h"
#include "sprinter/buffer/tensor_pool.h"
#include "sprinter/edf/extent_checks.h"
#include "sprinter/edf/graph_mapper.h"
#include "sprinter/internal/span_task.h"
#include "sprinter/program/program.h"

namespace sprinter {

namespace e = edf_build_error;

namespace {

// One host pool tensor per listed graph tensor, in order.
base::Result<std::vector<TensorRef>, EdfBuildError> host_pools(SprintBuilder& builder,
                                                               const npu_ir_common::TensorLikeMap& tensors,
                                                               const std::vector<npu_ir_common::TensorIndex>& indices) {
  // refs[i] belongs to indices[i]; map_graph_io relies on this pairing. Nothing is looked up
  // first, so an index listed twice gets two pools.
  std::vector<TensorRef> refs;
  for (const npu_ir_common::TensorIndex index : indices) {
    base::Result<const npu_ir_common::TensorLike*, base::Report> tensor = tensors.get(index);
    if (!tensor) return base::unexpected(EdfBuildError(e::Tensor{std::move(tensor).error()}));
    base::Result<std::shared_ptr<TensorPool>, base::Report> pool =
        TensorPool::for_tensor(**tensor, Device(CpuDevice{}));
    if (!pool) return base::unexpected(EdfBuildError(e::Tensor{std::move(pool).error()}));
    // A null pool arrives as a success value, so the error test above does not catch it. It has to
    // be stopped here, before it is moved into the builder.
    if (*pool == nullptr) return base::unexpected(EdfBuildError(e::UnsupportedTensorType{}));
    // VL_TRY returns the error from this function, so a refused extent leaves the builder without
    // this tensor.
    VL_TRY(check_pooled_extent(index, **tensor));
    base::Result<TensorRef, SprintBuildError> added = builder.add_tensor(tensor_init::Source{*std::move(pool)});
    if (!added) return base::unexpected(EdfBuildError(e::Build{std::move(added).error()}));
    refs.push_back(*added);
  }
  return refs;
}

// Called once the node supertasks exist; a refusal of either list is reported as Build.
base::Result<void, EdfBuildError> set_sprint_io(SprintBuilder& builder, const std::vector<TensorRef>& inputs,
                                                const std::vector<TensorRef>& outputs) {
  if (base::Result<void, SprintBuildError> set = builder.set_inputs(inputs); !set) {
    return base::unexpected(EdfBuildError(e::Build{std::move(set).error()}));
  }
  if (base::Result<void, SprintBuildError> set = builder.set_outputs(outputs); !set) {
    return base::unexpected(EdfBuildError(e::Build{std::move(set).error()}));
  }
  return {};
}

// The graph inputs and outputs bound to their references, then the inputs of every node.
base::Result<void, EdfBuildError> map_graph_io(EdfGraphMapper& mapper, const npu_ir::EdfGraph& graph,
                                               const std::vector<TensorRef>& inputs,
                                               const std::vector<TensorRef>& outputs) {
  // The references were made from these same index lists by host_pools, so both vectors have equal
  // length and i is valid in each.
  for (size_t i = 0; i < inputs.size(); ++i) VL_TRY(mapper.map_graph_input(graph.inputs[i], inputs[i]));
  for (size_t i = 0; i < outputs.size(); ++i) VL_TRY(mapper.map_graph_output(graph.outputs[i], outputs[i]));
  // This covers the whole graph before the first supertask is added. If node 0 is a host node that
  // writes tensor 7 and node 1 reads it, the host tensor for 7 is made here on behalf of node 1,
  // and map_cpu_task finds it when it maps node 0. Mapping node by node would make node 0 fail.
  for (const npu_ir::EdfNode& node : graph.nodes) VL_TRY(mapper.map_node_inputs(node));
  return {};
}

// A refused load: the core's own failures are device failures, the others the task's.
EdfBuildError load_error(ProgramLoadError error) {
  // The inner error is moved out of the variant in this branch alone; otherwise the variant is
  // still intact and moves whole into Load.
  if (auto* npu = std::get_if<program_load_error::Npu>(&error)) return EdfBuildError(e::Device{std::move(npu->error)});
  return EdfBuildError(e::Load{std::move(error)});
}

}  // namespace

// Takes the node by value so that the binaries, their loading blocks and backtraces can be moved
// instead of copied. The order of the binaries is kept.
NpuNode npu_node(npu_ir::edf_node::Npu node) {
  NpuNode out;
  out.binaries.reserve(node.binaries.size());
  for (npu_ir::NpuBinary& binary : node.binaries) {
    out.binaries.push_back(NpuBinary{std::move(binary.binary), std::move(binary.dynamic_loading_block),
                                     binary.instruction_stack_size, std::move(binary.backtraces)});
  }
  out.task_data = std::move(node.task_data);
  return out;
}

// The parameters are values held in the coroutine frame, so they stay valid while the build is
// suspended in a program load, whatever the caller does with its own objects.
base::async::Task<base::Result<SprintBuilder, EdfBuildError>> from_edf_graph(npu_ir::EdfGraph graph,
                                                                             std::optional<std::string> ir_tag,
                                                                             std::optional<std::string> alias,
                                                                             DeviceRef device,
                                                                             uint8_t max_multiplicity) {
  using Failure = base::Unexpected<EdfBuildError>;
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", "from_edf_graph");
  // Declared outside the branch so that it lasts until the coroutine ends, and after the span so
  // that it is destroyed before it.
  detail::SpanScope scope;
  // The debug strings are built only for an enabled span.
  if (span.is_enabled()) {
    span.field("ir_tag", base::debug_string(ir_tag))
        .field("alias", base::debug_string(alias))
        .field("max_multiplicity", max_multiplicity)
        .field("name", "SprintBuilder::from_edf_graph")
        .field("cat", "Sprinter");
    // The build and its program loads run inside the span, on whichever thread resumes them.
    scope.enter(co_await boost::asio::this_coro::executor, span);
  }
  SprintBuilder builder;
  base::Result<std::vector<TensorRef>, EdfBuildError> inputs = host_pools(builder, graph.placeholders, graph.inputs);
  if (!inputs) co_return Failure(std::move(inputs).error());
  base::Result<std::vector<TensorRef>, EdfBuildError> outputs = host_pools(builder, graph.placeholders, graph.outputs);
  if (!outputs) co_return Failure(std::move(outputs).error());
  {
    // The mapper keeps references to the builder and to graph.placeholders. The loop below moves
    // out of graph.nodes but leaves the placeholders alone, and the block ends the mapper before
    // the builder is moved into the result.
    EdfGraphMapper mapper(device, builder, graph.placeholders);
    if (base::Result<void, EdfBuildError> mapped = map_graph_io(mapper, graph, *inputs, *outputs); !mapped) {
      co_return Failure(std::move(mapped).error());
    }
    for (size_t k = 0; k < graph.nodes.size(); ++k) {
      // Starts out as a failure, so a node that matches neither branch ends in the error check
      // below. map_node_inputs has already refused such nodes by then.
      base::Result<SupertaskRef, EdfBuildError> added = base::unexpected(EdfBuildError(e::UnsupportedIr{"Copy node"}));
      if (auto* cpu = std::get_if<npu_ir::edf_node::Cpu>(&graph.nodes[k])) {
        added = mapper.map_cpu_task(k, std::move(cpu->graph));
      } else if (auto* npu = std::get_if<npu_ir::edf_node::Npu>(&graph.nodes[k])) {
        // Copied before the node is moved into npu_node, which takes task_data with it;
        // map_npu_task needs the placements after the load.
        const npu_ir::TaskData task = npu->task_data;
        base::async::Task<base::Result<SharedProgram, ProgramLoadError>> loading =
            load_to_device(npu_node(std::move(*npu)), ir_tag, alias, device, ReservedStacks{});
        // Programs load one after another: the next node is not touched until this one is loaded
        // and mapped. ir_tag and alias are passed without a move because later nodes use them
        // again.
        base::Result<SharedProgram, ProgramLoadError> loaded = co_await std::move(loading);
        if (!loaded) co_return Failure(load_error(std::move(loaded).error()));
        added = mapper.map_npu_task(k, task, *std::move(loaded));
      }
      if (!added) co_return Failure(std::move(added).error());
    }
  }
  if (base::Result<void, EdfBuildError> set = set_sprint_io(builder, *inputs, *outputs); !set) {
    co_return Failure(std::move(set).error());
  }
  builder.max_multiplicity = max_multiplicity;
  co_return std::move(builder);
}

}  // namespace sprinter
