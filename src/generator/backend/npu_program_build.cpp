/*
 * Chains a pipeline's EDF supertasks into one runnable segment. For each task
 * build_segment_program reads the graph, takes the loaded program from the cache or loads it, and
 * ties each program input to a segment input or to an output of the program just before. Read,
 * load and count failures are returned as errors, whereas a graph that contradicts the pipeline
 * stops the process through a panic. The cache carries programs and DRAM stacks from one call to
 * the next.
 */
#include "generator/backend/npu_program_build.h"

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/arith.h"
#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/npu_segment.h"
#include "sprinter/npu/core.h"
#include "sprinter/program/run_program.h"

namespace generator {

namespace {

constexpr std::string_view kVelmoraRtTarget = "velmora_generator::backend::velmora_rt";

std::string tensor_id_text(const std::string& name) { return fmt::format("TensorId({:?})", base::dbg(name)); }

GeneratorError device_error(std::string text) {
  return GeneratorError(
      generator_error::BadPipelineError{BadPipelineError{BadPipelineKind::Device, std::move(text), {}}});
}

// Here graph and task are the two tensor counts that disagree.
GeneratorError bad_ir_graph(std::string_view what, std::size_t graph, std::size_t task) {
  return GeneratorError(generator_error::BadPipelineError{
      BadPipelineError{BadPipelineKind::BadIrGraph,
                       fmt::format("Graph has {} {}(s) but only {} TensorRef(s) are given", graph, what, task),
                       {}}});
}

// A graph input's or output's position by its tensor index.
using Positions = boost::unordered_flat_map<std::uint64_t, std::size_t>;

// A tensor listed twice keeps its first position: indices 7, 3, 7 give 7 at 0 and 3 at 1.
Positions positions_of(const std::vector<npu_ir::TensorIndex>& indices) {
  Positions positions;
  for (std::size_t p = 0; p < indices.size(); ++p) positions.try_emplace(indices[p].value, p);
  return positions;
}

// The supertask tensor at the graph position of a node's tensor; "NPU task input
// TensorIndex(3) is not a graph input" (or output) stops for a tensor the graph lacks.
const std::string& task_tensor(const Positions& positions, npu_ir::TensorIndex index,
                               const std::vector<std::string>& task_tensors, std::string_view side) {
  // Nodes may list tensors in another order than their graph, so the match goes through the graph
  // position. With graph inputs [5, 9] and task inputs [a, b], the node's tensor 9 is at position
  // 1 and therefore b.
  const auto found = positions.find(index.value);
  if (found == positions.end()) {
    base::panic(fmt::format("NPU task {} {:?} is not a graph {}", side, base::dbg(index), side));
  }
  return task_tensors.at(found->second);
}

// Whether the pipeline keeps the tensor in an NPU buffer; stops for a tensor it does not know.
bool in_npu_buffer(const PipelineGraph& graph, const std::string& tensor) {
  const auto placed = graph.placed_tensors.find(tensor);
  if (placed == graph.placed_tensors.end()) {
    base::panic(fmt::format("{} is unknown to the pipeline", tensor_id_text(tensor)));
  }
  return placed->second.device.kind() == Device::Kind::Npu;
}

// A tensor the pipeline keeps on the NPU must be used in place, so a slice with a copy offset
// contradicts the placement. Tensors placed elsewhere may have one.
void check_copy_eliminated(const PipelineGraph& graph, const std::string& tensor, const sprinter::IoSlice& slice) {
  if (in_npu_buffer(graph, tensor) && slice.copy_offset) {
    base::panic(fmt::format("{} is described as an NPU buffer but for some reason copying couldn't be eliminated.",
                            tensor_id_text(tensor)));
  }
}

[[noreturn]] void stop_without_source(const std::string& tensor) {
  base::panic(fmt::format("{} is not a sprint input nor an output from the previous program invocation",
                          tensor_id_text(tensor)));
}

// `sum` and the binaries' first Task estimates.
std::uint64_t add_task_cycles(std::uint64_t sum, const npu_ir::edf_node::Npu& node) {
  // Each binary adds one estimate, from its first Task backtrace; further ones are ignored. A sum
  // of 100 and binaries of 40 and 60 give 200.
  for (const npu_ir::NpuBinary& binary : node.binaries) {
    const auto task = std::find_if(binary.backtraces.begin(), binary.backtraces.end(), [](const npu_ir::Backtrace& b) {
      return std::holds_alternative<npu_ir::backtrace_target::Task>(b.backtrace_target);
    });
    if (task == binary.backtraces.end()) base::panic("BacktraceTarget::Task must exist");
    if (!task->cycle_estimation) base::panic("Cycle estimation must exist");
    const auto grown = base::checked_add(sum, *task->cycle_estimation);
    if (!grown) base::panic("the cycle estimates of a segment pass the 64-bit range");
    sum = *grown;
  }
  return sum;
}

// The DRAM stack this preparation reserves on the device, once, of the largest size its tasks
// ask for; none for a device whose tasks need none.
base::Result<void, GeneratorError> reserve_stack(const SegmentProgramRequest& request,
                                                 const sprinter::DeviceRef& device, sprinter::ReservedStacks& stacks) {
  const sprinter::NpuCore* core = device.core();
  // A device without a core gets no stack, and one reserved earlier is kept, since the map lives
  // in the cache and outlasts a single segment.
  if (core == nullptr || stacks.contains((*core)->device())) return {};
  const auto size = request.dram_stack_sizes->find(device.device());
  if (size == request.dram_stack_sizes->end() || size->second == 0) return {};
  auto stack = sprinter::Buffer::allocate(DType::U8, size->second, device.device());
  if (!stack) return base::unexpected(device_error(fmt::format("{}", stack.error())));
  stacks.emplace((*core)->device(), std::move(*stack));
  return {};
}

}  // namespace

std::size_t ProgramKeyHash::operator()(const ProgramKey& key) const noexcept {
  std::size_t hash = std::hash<sprinter::Device>{}(key.device);
  boost::hash_combine(hash, key.tagged);
  boost::hash_combine(hash, key.source);
  return hash;
}

// This is a coroutine that takes references, so the request, the reader and the cache must stay
// alive until the task has finished, not merely until the call returns.
base::async::Task<base::Result<std::shared_ptr<Runnable>, GeneratorError>> build_segment_program(
    const SegmentProgramRequest& request, std::optional<std::string> alias_prefix, const EdfReader& read,
    NpuProgramCache& cache) {
  const PipelineGraph& graph = *request.graph;
  const SprinterBuilder& builder = *request.builder;
  auto unit = std::make_shared<sprinter::RunProgram>(request.inputs.size());
  TextMap<std::uint64_t> tag_index;
  // Holds the outputs of the latest program alone, as tensor name to output index.
  TextMap<std::uint64_t> prev_outputs;
  // A received tensor to the tensor its send consumed.
  TextMap<const std::string*> sent_for;
  // The pointers refer to names inside graph.comm_map, which must stay unchanged while the segment
  // is built.
  for (const auto& [sent, received] : graph.comm_map) sent_for.emplace(received, &sent);
  std::optional<std::uint64_t> estimated_cycle;

  const std::vector<const SuperTask*> tasks = supertasks_of_kind(graph.order, graph.pipeline->supertasks);
  // Names and supertasks are paired by position, and a surplus on either side is left out.
  const std::size_t pairs = std::min(builder.task_names.size(), tasks.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::string& id = builder.task_names[k];
    const SuperTask& task = *tasks[k];
    VL_TRACE(kVelmoraRtTarget, "building a program for SuperTaskId({:?}) in {}", base::dbg(id), graph.pipeline->name);
    const CompSuperTask& comp = *task.comp();
    if (comp.kind != CompSuperTaskKind::EDF) base::panic("CompSuperTaskKind must be EDF");
    const sprinter::DeviceRef* device = graph.device_handles.find(comp.device);
    if (device == nullptr) base::panic(fmt::format("No such device: DeviceId({:?})", base::dbg(comp.device)));
    auto loaded = read(comp);
    if (!loaded) co_return base::unexpected(std::move(loaded.error()));
    npu_ir::EdfGraph& edf = loaded->graph;
    // Numbers the tags by first appearance: A, B, A give 0, 1, 0. It happens before the cache
    // lookup, so the numbers in the aliases do not shift when some programs are already loaded.
    if (loaded->ir_tag) tag_index.try_emplace(*loaded->ir_tag, tag_index.size());
    // Equal counts are what keep a graph position valid as an index into the supertask's tensor
    // names in task_tensor.
    if (task.inputs.size() != edf.inputs.size()) {
      co_return base::unexpected(bad_ir_graph("input", edf.inputs.size(), task.inputs.size()));
    }
    if (task.outputs.size() != edf.outputs.size()) {
      co_return base::unexpected(bad_ir_graph("output", edf.outputs.size(), task.outputs.size()));
    }
    const Positions input_positions = positions_of(edf.inputs);
    const Positions output_positions = positions_of(edf.outputs);
    auto* node = edf.nodes.size() == 1 ? std::get_if<npu_ir::edf_node::Npu>(&edf.nodes.front()) : nullptr;
    if (node == nullptr) base::panic("Supertask graph contains multiple tasks or a non-NPU task");

    // Tasks with the same tag on the same device share one program; an untagged task is known by
    // its own id. The flag keeps a tag apart from a task id with the same text.
    const ProgramKey key{loaded->ir_tag.has_value(), loaded->ir_tag.value_or(id), device->device()};
    sprinter::SharedProgram program;
    if (const auto cached = cache.programs.find(key); cached != cache.programs.end()) {
      program = cached->second;
    } else {
      std::optional<std::string> alias;
      // Untagged programs all get the number 0, which is also the number of the first tag.
      if (alias_prefix) alias = fmt::format("{} {}", *alias_prefix, loaded->ir_tag ? tag_index.at(*loaded->ir_tag) : 0);
      // The stack has to be in the map before the load, which is given that map.
      if (auto reserved = reserve_stack(request, *device, cache.dram_stacks); !reserved) {
        co_return base::unexpected(std::move(reserved.error()));
      }
      auto loading = sprinter::load_to_device(sprinter::npu_node(*node), loaded->ir_tag, std::move(alias), *device,
                                              cache.dram_stacks);
      auto result = co_await std::move(loading);
      if (!result) co_return base::unexpected(device_error(fmt::format("{}", result.error())));
      program = *result;
      // Reached after a successful load only, so a failed one leaves no entry and a later build
      // tries again.
      cache.programs.emplace(key, program);
    }

    const std::vector<npu_ir::TensorPlacement>& node_inputs = node->task_data.inputs;
    std::vector<sprinter::ProgramArg> args;
    args.reserve(node_inputs.size());
    for (std::size_t i = 0; i < std::min(program->inputs.size(), node_inputs.size()); ++i) {
      const std::string& tensor = task_tensor(input_positions, node_inputs[i].tensor_index, task.inputs, "input");
      const sprinter::IoSlice& slice = program->inputs[i];
      check_copy_eliminated(graph, tensor, slice);
      // The order of the tests decides when a name fits several sources: a segment input wins over
      // an output of the program before, and that wins over a tensor received from another.
      if (const auto input = builder.input_ids.find(tensor); input != builder.input_ids.end()) {
        args.emplace_back(sprinter::program_arg::Input{input->second});
      } else if (const auto before = prev_outputs.find(tensor); before != prev_outputs.end()) {
        args.emplace_back(sprinter::program_arg::PrevOutput{before->second});
      } else if (const auto sent = sent_for.find(tensor); sent != sent_for.end()) {
        if (slice.copy_offset) base::panic("Comm task input must be an NPU buffer");
        // The hop's source must be an output of the program just before.
        const auto source = prev_outputs.find(*sent->second);
        if (source == prev_outputs.end()) stop_without_source(tensor);
        args.emplace_back(sprinter::program_arg::PrevOutput{source->second});
      } else {
        stop_without_source(tensor);
      }
    }
    // Cleared after the inputs are resolved and before the new outputs go in. A tensor made by
    // program 0 is thus out of reach for program 2 unless program 1 outputs it as well.
    prev_outputs.clear();
    const std::vector<npu_ir::TensorPlacement>& node_outputs = node->task_data.outputs;
    for (std::size_t i = 0; i < std::min(program->outputs.size(), node_outputs.size()); ++i) {
      const std::string& tensor = task_tensor(output_positions, node_outputs[i].tensor_index, task.outputs, "output");
      check_copy_eliminated(graph, tensor, program->outputs[i]);
      prev_outputs.insert_or_assign(tensor, i);
    }
    if (auto added = unit->add_program(*device, program, std::move(args)); !added) {
      co_return base::unexpected(device_error(fmt::format("{}", added.error())));
    }
    // Added for cached programs too, because the estimate covers every program the segment runs,
    // not the loading.
    estimated_cycle = add_task_cycles(estimated_cycle.value_or(0), *node);
  }
  // Outputs are added in the order of the request, which need not be the program's own. With no
  // supertask to build, any requested output stops here.
  for (const std::string& output : request.outputs) {
    const auto produced = prev_outputs.find(output);
    if (produced == prev_outputs.end()) {
      base::panic(fmt::format("{} is not an output from the last program invocation", tensor_id_text(output)));
    }
    unit->add_output(produced->second);
  }
  // The estimate is empty, not zero, when the segment has no program.
  co_return std::shared_ptr<Runnable>(std::make_shared<NpuSegment>(std::move(unit), estimated_cycle));
}

}  // namespace generator
