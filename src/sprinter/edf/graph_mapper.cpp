/*
 * Keeps a map from a graph tensor index and a side to a sprint tensor, and adds tensors and
 * supertasks to the builder through it. Callers bind the graph inputs and outputs first, then the
 * inputs of all nodes, and map the tasks last: map_node_inputs skips what is already bound, and
 * map_cpu_task expects its outputs to be bound. map_tensor is the general path that creates what
 * is still missing, and both task methods end in add_task.
 */
#include "sprinter/edf/graph_mapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "npu-ir/graph/edf_graph.h"
#include "sprinter/buffer/tensor_pool.h"
#include "sprinter/edf/extent_checks.h"
#include "sprinter/supertask/host_supertask.h"
#include "sprinter/supertask/npu_supertask.h"

namespace sprinter {

namespace e = edf_build_error;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

namespace {

// Returns the bare unexpected value, which converts to results with different value types, so
// methods returning a tensor, a supertask or nothing can share it.
base::Unexpected<EdfBuildError> refused(SprintBuildError error) {
  return base::unexpected(EdfBuildError(e::Build{std::move(error)}));
}

constexpr std::string_view kMappingTarget = "velmora_sprinter::build::ir_graph";

std::string_view suffix_of(Side side) { return side == Side::Npu ? "@N" : "@C"; }

// "Mapped graph input TensorIndex(0) in CPU to tensor #1:0: ..." ("graph output ", or nothing
// for a tensor a node needs), with the graph tensor's own text.
void trace_mapped(std::string_view what, TensorIndex index, Side side, TensorRef id, const TensorLike& tensor) {
  VL_TRACE(kMappingTarget, "Mapped {}{} in {} to {}: {}", what, base::dbg(index), side == Side::Npu ? "NPU" : "CPU", id,
           tensor);
}

}  // namespace

base::Result<void, EdfBuildError> name_from_tensor(SprintBuilder& builder, TensorRef tensor,
                                                   const TensorLike& graph_tensor, std::string_view suffix) {
  std::optional<std::string> name;
  // The graph tensor's own name takes precedence; the PyTorch sources are consulted only when it
  // is empty.
  if (!graph_tensor.name.empty()) {
    name = fmt::format("{}{}", graph_tensor.name, suffix);
  } else if (const auto* known = std::get_if<npu_ir_common::KnownOrigin>(&graph_tensor.source)) {
    for (const npu_ir_common::TensorSource& source : known->tensor_uids) {
      const auto* torch = std::get_if<npu_ir_common::PyTorchSource>(&source);
      if (torch == nullptr) continue;
      // With suffix "@C", node "split" gives "split@C" for index 0 and "split.2@C" for index 2.
      std::string candidate = torch->index == 0 ? fmt::format("{}{}", torch->node, suffix)
                                                : fmt::format("{}.{}{}", torch->node, torch->index, suffix);
      // Keeps the smallest candidate, so the name does not depend on the order of the sources. The
      // comparison is by character and includes the suffix: "add.10@C" comes before "add.2@C", and
      // "add.1@C" before "add@C", because '.' sorts below '@'.
      if (!name || candidate < *name) name = std::move(candidate);
    }
  }
  // A tensor without any usable name is left unnamed, which is not a failure.
  if (!name) return {};
  base::Result<void, SprintBuildError> named = builder.name_tensor(tensor, *std::move(name));
  if (!named) return refused(std::move(named).error());
  return {};
}

// Turns the map's report into a Tensor error, so that callers can pass it on with VL_TRY.
base::Result<const TensorLike*, EdfBuildError> EdfGraphMapper::lookup(TensorIndex index) const {
  base::Result<const TensorLike*, base::Report> found = tensors_.get(index);
  if (!found) return base::unexpected(EdfBuildError(e::Tensor{std::move(found).error()}));
  return *found;
}

// Adds the pool to the builder but neither names it nor records it in tensor_ids_; map_node_inputs
// does both afterwards.
base::Result<TensorRef, EdfBuildError> EdfGraphMapper::add_host_pool(TensorIndex index, const TensorLike& tensor) {
  base::Result<std::shared_ptr<TensorPool>, base::Report> pool = TensorPool::for_tensor(tensor, Device(CpuDevice{}));
  if (!pool) return base::unexpected(EdfBuildError(e::Tensor{std::move(pool).error()}));
  if (*pool == nullptr) return base::unexpected(EdfBuildError(e::UnsupportedTensorType{}));
  VL_TRY(check_pooled_extent(index, tensor));
  base::Result<TensorRef, SprintBuildError> added = builder_.add_tensor(tensor_init::Source{*std::move(pool)});
  if (!added) return refused(std::move(added).error());
  return *added;
}

base::Result<void, EdfBuildError> EdfGraphMapper::map_graph_io(std::string_view what, TensorIndex index,
                                                               TensorRef tensor) {
  // Looked up before the binding is stored, so an index without a graph tensor fails and leaves
  // tensor_ids_ unchanged.
  const TensorLike* found = VL_TRY(lookup(index));
  // Only the host side is stored. A later request for the NPU side of a tensor without data finds
  // this entry in map_tensor and shares the same sprint tensor.
  tensor_ids_.insert_or_assign({index.value, Side::Host}, tensor);
  trace_mapped(what, index, Side::Host, tensor, *found);
  return {};
}

base::Result<void, EdfBuildError> EdfGraphMapper::map_graph_input(TensorIndex index, TensorRef tensor) {
  return map_graph_io("graph input ", index, tensor);
}

base::Result<void, EdfBuildError> EdfGraphMapper::map_graph_output(TensorIndex index, TensorRef tensor) {
  return map_graph_io("graph output ", index, tensor);
}

base::Result<void, EdfBuildError> EdfGraphMapper::map_node_inputs(const npu_ir::EdfNode& node) {
  std::vector<TensorIndex> inputs;
  if (const auto* npu = std::get_if<npu_ir::edf_node::Npu>(&node)) {
    // The program is not loaded at this point, so its input count is unknown and all placements
    // are taken, including those map_npu_task may later ignore.
    for (const npu_ir::TensorPlacement& placement : npu->task_data.inputs) inputs.push_back(placement.tensor_index);
  } else if (const auto* cpu = std::get_if<npu_ir::edf_node::Cpu>(&node)) {
    inputs = cpu->graph.inputs;
  } else {
    return base::unexpected(EdfBuildError(e::UnsupportedIr{"Copy node"}));
  }
  for (const TensorIndex index : inputs) {
    // Holds for a graph input or output, for a tensor an earlier node reads, and for an index this
    // node lists twice. Without this test a second pool would replace the first, and readers and
    // writers of one graph tensor could end up on different pools.
    if (tensor_ids_.contains({index.value, Side::Host})) continue;
    const TensorLike* tensor = VL_TRY(lookup(index));
    // A tensor with data is read from its data: an empty pool would hand the node garbage.
    if (!tensor->buffer.as_slice().empty()) {
      VL_TRY(map_tensor(index, Side::Host));
      continue;
    }
    // map_tensor would give a tensor without data no initializer, so the pool is made here and
    // stored for later calls to find.
    const TensorRef id = VL_TRY(add_host_pool(index, *tensor));
    VL_TRY(name_from_tensor(builder_, id, *tensor, suffix_of(Side::Host)));
    tensor_ids_.insert_or_assign({index.value, Side::Host}, id);
    trace_mapped("", index, Side::Host, id, *tensor);
  }
  return {};
}

// Tries in turn an existing binding for this side, a constant over the tensor's data, the binding
// of the other side, and a new tensor without initializer. The result is stored under the
// requested side, so a repeated call returns the same reference.
base::Result<TensorRef, EdfBuildError> EdfGraphMapper::map_tensor(TensorIndex index, Side side) {
  if (const auto it = tensor_ids_.find({index.value, side}); it != tensor_ids_.end()) return it->second;
  const TensorLike* tensor = VL_TRY(lookup(index));
  TensorRef id;
  const Side other = side == Side::Npu ? Side::Host : Side::Npu;
  // Tested before the other side's binding, so a tensor with data gets a separate constant on each
  // side that asks for it. A tensor "w" requested on both sides becomes two sprint tensors, named
  // "w@C" and "w@N".
  if (!tensor->buffer.as_slice().empty()) {
    const std::optional<BufferElementType> ty = buffer_element_type(tensor->element_type.kind());
    if (!ty) return base::unexpected(EdfBuildError(e::UnsupportedTensorType{}));
    // The layout is checked against the data before the buffer is built from it.
    VL_TRY(check_constant_extent(index, *tensor));
    base::Result<Buffer, uint64_t> constant = Buffer::from_ir_buffer(tensor->buffer, *ty);
    if (!constant) return base::unexpected(EdfBuildError(e::Buffer{constant.error()}));
    base::Result<TensorRef, SprintBuildError> added = builder_.add_tensor(tensor_init::Set{*std::move(constant)});
    if (!added) return refused(std::move(added).error());
    id = *added;
  } else if (const auto it = tensor_ids_.find({index.value, other}); it != tensor_ids_.end()) {
    // Without data both sides share one sprint tensor: what a node writes on the host side is the
    // tensor an NPU-side reader refers to.
    id = it->second;
  } else {
    base::Result<TensorRef, SprintBuildError> added = builder_.add_tensor(tensor_init::None{});
    if (!added) return refused(std::move(added).error());
    id = *added;
  }
  VL_TRY(name_from_tensor(builder_, id, *tensor, suffix_of(side)));
  tensor_ids_.insert_or_assign({index.value, side}, id);
  trace_mapped("", index, side, id, *tensor);
  return id;
}

base::Result<SupertaskRef, EdfBuildError> EdfGraphMapper::map_cpu_task(size_t node_index, npu_ir::LirGraph graph) {
  // Without an operator nothing writes the node's outputs (and a node may not give back its
  // input tensor as its output).
  if (graph.external_operators.operators.empty()) {
    return base::unexpected(EdfBuildError(e::UnsupportedIr{fmt::format("host node {} has no operator", node_index)}));
  }
  // Runs before any tensor of the node is mapped, so refused extents add nothing to the builder.
  VL_TRY(check_host_node_extents(node_index, graph, tensors_));
  std::vector<TensorRef> inputs;
  // After map_node_inputs these are found by map_tensor's first lookup.
  for (const TensorIndex index : graph.inputs) inputs.push_back(VL_TRY(map_tensor(index, Side::Host)));
  std::vector<TensorRef> outputs;
  for (const TensorIndex index : graph.outputs) {
    // Outputs are looked up rather than made with map_tensor, which would quietly create a tensor
    // that nothing reads.
    const auto it = tensor_ids_.find({index.value, Side::Host});
    if (it == tensor_ids_.end()) {
      return base::unexpected(EdfBuildError(
          e::UnsupportedIr{fmt::format("output {} of host node {} is neither a graph output nor read by a node",
                                       base::debug_string(index), node_index)}));
    }
    outputs.push_back(it->second);
  }
  // The graph is moved from here on, so the loops over its inputs and outputs have to come first.
  auto unit = std::make_shared<HostSupertask>(std::make_shared<const npu_ir::LirGraph>(std::move(graph)));
  const SupertaskRef added = VL_TRY(add_task(inputs, outputs, unit, fmt::format("cpu{}", node_index)));
  // The unit shares the graph: its summary needs no copy of it.
  VL_TRACE(kMappingTarget, "Mapped a CPU task to {} ({} -> {}): Some({})", added, base::dbg(inputs), base::dbg(outputs),
           *unit->debug_text());
  return added;
}

base::Result<SupertaskRef, EdfBuildError> EdfGraphMapper::map_npu_task(size_t node_index, const npu_ir::TaskData& task,
                                                                       SharedProgram program) {
  // A device without a core reads its in-place inputs from the host side.
  const Side in_place = device_.core() != nullptr ? Side::Npu : Side::Host;
  std::vector<TensorRef> inputs;
  // With 5 placements and a program of 3 inputs, the first 3 are mapped and the other 2 dropped.
  const size_t paired = std::min(task.inputs.size(), program->inputs.size());
  for (size_t i = 0; i < paired; ++i) {
    const Side side = program->inputs[i].copy_offset ? Side::Host : in_place;
    inputs.push_back(VL_TRY(map_tensor(task.inputs[i].tensor_index, side)));
  }
  std::vector<TensorRef> outputs;
  for (const npu_ir::TensorPlacement& placement : task.outputs) {
    // Unlike a host node's output, one that nothing has bound yet is accepted here: map_tensor
    // creates it without an initializer.
    outputs.push_back(VL_TRY(map_tensor(placement.tensor_index, Side::Host)));
  }
  auto unit = std::make_shared<RunProgram>(program->inputs.size());
  std::vector<ProgramArg> args;
  // The arguments are the identity mapping: a program with 3 inputs gets Input 0, 1 and 2.
  for (uint64_t i = 0; i < program->inputs.size(); ++i) args.push_back(program_arg::Input{i});
  // Read before the program is moved into add_program; the pointer must not be used after that
  // call.
  const uint64_t program_outputs = program->outputs.size();
  if (base::Result<void, NpuError> added = unit->add_program(device_, std::move(program), std::move(args)); !added) {
    return base::unexpected(EdfBuildError(e::Device{std::move(added).error()}));
  }
  // Exposes the program's outputs in their own order, so run output k is program output k.
  for (uint64_t k = 0; k < program_outputs; ++k) unit->add_output(k);
  return add_task(inputs, outputs, std::make_shared<NpuSupertask>(std::move(unit)), fmt::format("npu{}", node_index));
}

// The order is fixed: the checked arguments are needed to add the unit, and the reference from
// adding it is needed to name it. If naming fails the supertask is already in the builder, so the
// caller has to give up the build, as from_edf_graph does.
base::Result<SupertaskRef, EdfBuildError> EdfGraphMapper::add_task(const std::vector<TensorRef>& inputs,
                                                                   const std::vector<TensorRef>& outputs,
                                                                   std::shared_ptr<const Run> unit, std::string name) {
  base::Result<SupertaskIo, SprintBuildError> io =
      builder_.check_supertask_io(inputs, std::span<const TensorRef>(outputs));
  if (!io) return refused(std::move(io).error());
  base::Result<SupertaskRef, SprintBuildError> added = builder_.add_supertask(std::move(unit), *std::move(io));
  if (!added) return refused(std::move(added).error());
  base::Result<void, SprintBuildError> named = builder_.name_supertask(*added, std::move(name));
  if (!named) return refused(std::move(named).error());
  return *added;
}

}  // namespace sprinter
