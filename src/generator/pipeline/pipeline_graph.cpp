/*
 * Builds the graph in one pass over the pipeline's maps after another, then walks it. The first
 * passes find the input and output supertasks and index slice origins, consumers, producers and
 * communication groups; devices are resolved next, and the tensors are placed with them. The walk
 * runs last because it follows the finished consumer and group tables, and it fills the run order
 * and the map of sent to received tensors. Names, shapes and values are mostly held as pointers
 * into the pipeline, so its maps must not change while the graph is in use.
 */
#include "generator/pipeline/pipeline_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/debug.h"
#include "base/panic.h"
#include "generator/pipeline/kv_names.h"
#include "generator/pipeline/shape_utilities.h"

namespace generator {

namespace {

base::Unexpected<BadPipelineError> pipeline_error(BadPipelineKind kind, std::string subject = {}) {
  return base::unexpected(BadPipelineError{kind, std::move(subject), {}});
}

// Sorting makes the result independent of the order in which the table is iterated.
std::vector<std::string> sorted_non_kv_names(const TensorMetadataMap& table) {
  std::vector<std::string> names = non_kv_cache_names(table);
  std::sort(names.begin(), names.end());
  return names;
}

// Null for a supertask that is neither compute nor communication, such as the input and output
// supertasks. The graph builder uses that null to leave them out of the consumer and producer
// tables and out of tensor placement.
const std::string* supertask_device(const SuperTask& supertask) {
  if (const CompSuperTask* comp = supertask.comp()) return &comp->device;
  if (const CommSuperTask* comm = supertask.comm()) return &comm->device;
  return nullptr;
}

bool is_send_or_recv(const CommOp& op) {
  return std::holds_alternative<comm_op::Send>(op) || std::holds_alternative<comm_op::Recv>(op);
}

// Records shape, element count, value and device of the named tensors. It needs `slice_origins`
// filled beforehand, since a tensor that is a slice of a KV-cache tensor is recognised by its
// origin's name. KV-cache slices and tensors that carry a value are placed on the supertask's
// device, the others on the host.
base::Result<void, BadPipelineError> register_tensors(const Pipeline& pipeline, PipelineGraph& graph,
                                                      const std::vector<std::string>& names, Device device) {
  for (const std::string& name : names) {
    const auto tensor = pipeline.tensors.find(name);
    if (tensor == pipeline.tensors.end()) return pipeline_error(BadPipelineKind::NonExistentTensorId, name);
    const auto origin = graph.slice_origins.find(name);
    const bool kv_slice = origin != graph.slice_origins.end() && is_past_key_values_name(origin->second);
    const TensorInfo& info = tensor->second;
    // A shape of [2, 3] counts 6; a product beyond 64 bits ends the build with the tensor's name.
    const std::optional<std::uint64_t> numel = shape_element_count(info.shape);
    if (!numel) return pipeline_error(BadPipelineKind::TensorTooLarge, name);
    // A tensor written by one supertask and read by another comes here twice, and the later
    // registration replaces the earlier one.
    graph.placed_tensors.insert_or_assign(name,
                                          PlacedTensor{&info.shape, *numel, &info.value, info.dtype,
                                                       kv_slice || info.value.has_value() ? device : Device::cpu()});
  }
  return {};
}

// The supertasks reached from the root, depth first and in the order a recursive walk takes
// them, on an explicit stack: a chain of any length that memory holds is walked, also on the
// task runtime's threads with their small stacks. A supertask's successors are pushed in
// reverse, so that the first is taken next and its whole subtree before the second.
class Walk {
 public:
  Walk(const Pipeline& pipeline, PipelineGraph& graph) : pipeline_(pipeline), graph_(graph) {}

  // With successors B and C of A, `next_` holds B, C and the stack receives C, B, so B is popped
  // first and whatever B adds lies above C. The stacked pointers refer to names in the pipeline's
  // map or the consumer sets, neither of which the walk modifies.
  base::Result<void, BadPipelineError> from(const std::string& root) {
    pending_.push_back(&root);
    while (!pending_.empty()) {
      const std::string* name = pending_.back();
      pending_.pop_back();
      next_.clear();
      VL_TRY(visit(*name));
      pending_.insert(pending_.end(), next_.rbegin(), next_.rend());
    }
    return {};
  }

 private:
  // Records the supertask in the order and gathers its successors in `next_`.
  base::Result<void, BadPipelineError> visit(const std::string& name) {
    // A supertask may be reached once: a second path that joins at it stops the walk just as a
    // cycle does.
    if (!visited_.insert(name).second) {
      base::panic_unreachable(fmt::format("{} may have a cyclic dependency.", pipeline_.name));
    }
    graph_.order.push_back(name);
    const auto found = pipeline_.supertasks.find(name);
    if (found == pipeline_.supertasks.end()) base::panic("No supertask");
    const SuperTask& supertask = found->second;
    // Compute supertasks continue at the readers of their outputs, in output order. An output
    // without a reader simply ends that branch.
    if (supertask.comp() != nullptr) {
      for (const std::string& output : supertask.outputs) add_consumers(output);
      return {};
    }
    if (const CommSuperTask* comm = supertask.comm()) return visit_comm(*comm);
    return {};
  }

  // Each consumer of the tensor; nothing for a tensor no supertask reads.
  void add_consumers(const std::string& tensor) {
    const auto consumers = graph_.consumers.find(tensor);
    if (consumers == graph_.consumers.end()) return;
    for (const std::string& consumer : consumers->second) next_.push_back(&consumer);
  }

  // Handles both ends of a transfer. Visiting the send records the tensor pair and goes on to the
  // receive supertask; visiting the receive goes on to the readers of what it delivered. Only the
  // first two members of the group are looked at.
  base::Result<void, BadPipelineError> visit_comm(const CommSuperTask& comm) {
    const auto group = graph_.comm_groups.find(comm.group);
    if (group == graph_.comm_groups.end()) base::panic("No comm group");
    const std::vector<CommMember>& members = group->second;
    if (members.empty()) base::panic_index_out_of_bounds("0", "0");
    // The kind of the first member decides between two failures: a group of another operation
    // stops with a panic, while a group that starts as a send or receive but mixes in something
    // else is returned as an error.
    if (!is_send_or_recv(members[0].comm->op)) {
      base::panic(fmt::format("not yet implemented: CommOp::{}({})", comm_op_name(members[0].comm->op), comm.group));
    }
    if (members.size() < 2) base::panic_index_out_of_bounds(fmt::format("{}", members.size()), "1");
    if (!is_send_or_recv(members[1].comm->op) || !is_send_or_recv(comm.op)) {
      return pipeline_error(BadPipelineKind::BadSendRecvCommGroup, comm.group);
    }
    // The members stand in the map's order, not in sending order, so the roles are read from the
    // second member's operation.
    const bool second_sends = std::holds_alternative<comm_op::Send>(members[1].comm->op);
    const CommMember& send = second_sends ? members[1] : members[0];
    const CommMember& recv = second_sends ? members[0] : members[1];
    if (std::holds_alternative<comm_op::Send>(comm.op)) {
      if (send.supertask->inputs.size() != 1) {
        base::panic_assert_eq_failed(fmt::format("{}", send.supertask->inputs.size()), "1",
                                     "Send op must have only one input tensor");
      }
      if (recv.supertask->outputs.size() != 1) {
        base::panic_assert_eq_failed(fmt::format("{}", recv.supertask->outputs.size()), "1",
                                     "Recv op must have only one output tensor");
      }
      const std::string& sent = send.supertask->inputs[0];
      const std::string& received = recv.supertask->outputs[0];
      // The map is keyed by the sent tensor, so sending one tensor in two transfers is refused
      // here instead of losing the first pairing.
      if (!graph_.comm_map.emplace(sent, received).second) {
        base::panic(fmt::format("Duplicated comm_map entry: {} -> {}", sent, received));
      }
      next_.push_back(recv.name);
      return {};
    }
    // Stricter than for a compute supertask: whatever is received must have a compute or
    // communication supertask that reads it. All outputs are checked before any successor is
    // added.
    for (const std::string& output : recv.supertask->outputs) {
      if (!graph_.consumers.contains(output)) {
        base::panic_unreachable("no next supertask that consumes the output tensor of the recv op");
      }
    }
    for (const std::string& output : recv.supertask->outputs) add_consumers(output);
    return {};
  }

  const Pipeline& pipeline_;
  PipelineGraph& graph_;
  // Views of the names the stack points at; they own nothing and rely on those strings staying in
  // place.
  std::unordered_set<std::string_view> visited_;
  std::vector<const std::string*> pending_;
  // Successors of the supertask being visited, in forward order; emptied before each visit.
  std::vector<const std::string*> next_;
};

}  // namespace

std::vector<const std::string*> root_supertask_candidates(const TextMap<SuperTask>& supertasks,
                                                          const TextMap<NameSet>& produced) {
  std::vector<const std::string*> candidates;
  for (const auto& [name, supertask] : supertasks) {
    // The builder's producer table leaves out the input supertask, so a compute supertask fed by
    // nothing but pipeline inputs still counts as a root. One without inputs counts as well.
    if (supertask.comp() == nullptr) continue;
    const bool fed = std::any_of(supertask.inputs.begin(), supertask.inputs.end(),
                                 [&](const std::string& input) { return produced.contains(input); });
    if (!fed) candidates.push_back(&name);
  }
  return candidates;
}

std::vector<const SuperTask*> supertasks_of_kind(const std::vector<std::string>& names,
                                                 const TextMap<SuperTask>& supertasks) {
  std::vector<const SuperTask*> found;
  for (const std::string& name : names) {
    const auto entry = supertasks.find(name);
    if (entry == supertasks.end()) base::panic(fmt::format("No such supertask: SuperTaskId({:?})", base::dbg(name)));
    // Other kinds of supertask are dropped silently, and a name listed twice is returned twice.
    // The pointers refer to the map's entries.
    if (entry->second.comp() != nullptr) found.push_back(&entry->second);
  }
  return found;
}

base::Result<PipelineGraph, BadPipelineError> build_pipeline_graph(const Pipeline& pipeline) {
  PipelineGraph graph;
  graph.pipeline = &pipeline;
  for (const auto& [name, supertask] : pipeline.supertasks) {
    // If several supertasks are of this kind, the last in the map's order is kept.
    if (std::holds_alternative<InputSuperTask>(supertask.kind)) graph.input_tensors = &supertask.outputs;
    if (std::holds_alternative<OutputSuperTask>(supertask.kind)) graph.output_tensors = &supertask.inputs;
  }
  if (graph.input_tensors == nullptr) return pipeline_error(BadPipelineKind::NoInputSupertask);
  if (graph.output_tensors == nullptr) return pipeline_error(BadPipelineKind::NoOutputSupertask);

  // Outputs come second, so a slice name present in both tables keeps the origin given by the
  // outputs.
  for (const auto* slices : {&pipeline.metadata.tensor_slices.inputs, &pipeline.metadata.tensor_slices.outputs}) {
    for (const auto& [name, slice] : *slices) graph.slice_origins.insert_or_assign(name.text, slice.origin);
  }
  // This loop must finish before roots are sought or the walk starts, because a supertask's
  // readers and group partner can come anywhere in the map.
  for (const auto& [name, supertask] : pipeline.supertasks) {
    if (supertask_device(supertask) == nullptr) continue;
    for (const std::string& input : supertask.inputs) graph.consumers[input].insert(name);
    for (const std::string& output : supertask.outputs) graph.producers[output].insert(name);
    if (const CommSuperTask* comm = supertask.comm()) {
      graph.comm_groups[comm->group].push_back(CommMember{&name, &supertask, comm});
    }
  }
  auto devices = pipeline.sorted_resolved_devices();
  if (!devices) return base::unexpected(BadPipelineError::resolve(devices.error()));
  graph.devices = std::move(*devices);
  graph.input_names = sorted_non_kv_names(pipeline.metadata.tensors.inputs);
  graph.output_names = sorted_non_kv_names(pipeline.metadata.tensors.outputs);
  graph.desc = VL_TRY(pipeline.desc());

  for (const auto& [name, supertask] : pipeline.supertasks) {
    const std::string* key = supertask_device(supertask);
    if (key == nullptr) continue;
    const Device* device = graph.devices.find(*key);
    if (device == nullptr) return pipeline_error(BadPipelineKind::NonExistentDeviceId, *key);
    VL_TRY(register_tensors(pipeline, graph, supertask.inputs, *device));
    VL_TRY(register_tensors(pipeline, graph, supertask.outputs, *device));
  }

  const std::vector<const std::string*> roots = root_supertask_candidates(pipeline.supertasks, graph.producers);
  // Having no candidate at all, when each compute supertask reads a produced tensor, also ends
  // here.
  if (roots.size() != 1) {
    base::panic_assert_eq_failed(fmt::format("{}", roots.size()), "1", "multiple root supertasks found");
  }
  VL_TRY(Walk(pipeline, graph).from(*roots[0]));
  return graph;
}

}  // namespace generator
