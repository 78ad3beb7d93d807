#include "npu-executor-common/executor/supertask_plan.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "base/event.h"
#include "npu-executor-common/executor/supertask_graph.h"
#include "npu-executor-common/graph/calculator.h"
#include "npu-executor-common/internal/float_environment.h"
#include "npu-executor-common/internal/in_place_output.h"
#include "npu-executor-common/internal/serial_sizes.h"
#include "npu-executor-common/internal/supertask_steps.h"
#include "npu-executor-common/operator/internal/elementwise_step.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common::edf {

namespace {

using npu_ir::OperatorIndex;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using IndexSet = std::unordered_set<TensorIndex, npu_ir::IndexHash>;
using Outcome = base::Result<std::vector<TensorLike>, base::Report>;

// The operators in the calculator's order; none when it cannot order them.
std::optional<std::vector<OperatorIndex>> calculation_order(const npu_ir::LirGraph& graph) {
  const npu_ir::OperatorGroup& operators = graph.external_operators;
  if (operators.operators.size() <= 1) {
    if (operators.operators.empty()) return std::vector<OperatorIndex>{};
    return std::vector<OperatorIndex>{operators.operators.begin()->first};
  }
  base::Result<npu_ir::Graph, base::Report> whole =
      npu_ir::Graph::from_parts(npu_ir::GraphParts{graph.tensors, graph.inputs, graph.outputs, operators, {}});
  if (!whole) return std::nullopt;
  base::Result<std::vector<OperatorIndex>, base::Report> order = Calculator::order(*whole);
  if (!order) return std::nullopt;
  return *std::move(order);
}

// For each step, the operand its output may take over: read there for the last time, written
// by an earlier step, neither an input nor an output of the graph. None when an operator's
// tensors cannot be listed.
std::optional<std::vector<std::optional<TensorIndex>>> dying_operands(const npu_ir::LirGraph& graph,
                                                                      const std::vector<const npu_ir::Operator*>& ops) {
  std::vector<std::vector<TensorIndex>> reads(ops.size());
  std::unordered_map<TensorIndex, size_t, npu_ir::IndexHash> last_read;
  for (size_t k = 0; k < ops.size(); ++k) {
    base::Result<std::vector<TensorIndex>, base::Report> inputs = ops[k]->option.inputs();
    if (!inputs) return std::nullopt;
    reads[k] = *std::move(inputs);
    for (const TensorIndex input : reads[k]) last_read[input] = k;
  }
  IndexSet kept(graph.inputs.begin(), graph.inputs.end());
  kept.insert(graph.outputs.begin(), graph.outputs.end());
  IndexSet written;
  std::vector<std::optional<TensorIndex>> dying(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) {
    base::Result<std::vector<TensorIndex>, base::Report> outputs = ops[k]->option.outputs();
    if (!outputs) return std::nullopt;
    if (is_elementwise_binary(*ops[k])) {
      const auto dies_here = [&](TensorIndex t) {
        return last_read[t] == k && written.contains(t) && !kept.contains(t) &&
               std::ranges::find(*outputs, t) == outputs->end();
      };
      if (const auto operand = std::ranges::find_if(reads[k], dies_here); operand != reads[k].end())
        dying[k] = *operand;
    }
    written.insert(outputs->begin(), outputs->end());
  }
  return dying;
}

// Whether a run's record still has the graph's buffer (both without data counts).
bool keeps_graph_buffer(const IrBuffer& run, const IrBuffer& graph) {
  return run.len() == graph.len() && (run.is_empty() || run.as_slice().data() == graph.as_slice().data());
}

// The graph's inputs and outputs and every operator's outputs, ascending, each once; none when
// an operator's outputs cannot be listed.
std::optional<std::vector<TensorIndex>> replaced_tensors(const npu_ir::LirGraph& graph,
                                                         const std::vector<const npu_ir::Operator*>& ops) {
  std::vector<TensorIndex> replaced(graph.inputs.begin(), graph.inputs.end());
  replaced.insert(replaced.end(), graph.outputs.begin(), graph.outputs.end());
  for (const npu_ir::Operator* op : ops) {
    base::Result<std::vector<TensorIndex>, base::Report> outputs = op->option.outputs();
    if (!outputs) return std::nullopt;
    replaced.insert(replaced.end(), outputs->begin(), outputs->end());
  }
  std::ranges::sort(replaced);
  replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
  return replaced;
}

// For each step, the position among the graph's outputs of the output that it alone writes,
// element-wise: an output listed once and no input of the graph. None when an operator's
// outputs cannot be listed.
std::optional<std::vector<std::optional<size_t>>> graph_outputs_written(
    const npu_ir::LirGraph& graph, const std::vector<const npu_ir::Operator*>& ops) {
  std::unordered_map<TensorIndex, size_t, npu_ir::IndexHash> writers;
  std::vector<std::vector<TensorIndex>> written(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) {
    base::Result<std::vector<TensorIndex>, base::Report> outputs = ops[k]->option.outputs();
    if (!outputs) return std::nullopt;
    written[k] = *std::move(outputs);
    for (const TensorIndex output : written[k]) ++writers[output];
  }
  const IndexSet inputs(graph.inputs.begin(), graph.inputs.end());
  // Each graph output's first position and how often the outputs list it.
  struct Listing {
    size_t first = 0;
    size_t count = 0;
  };
  std::unordered_map<TensorIndex, Listing, npu_ir::IndexHash> listed;
  for (size_t i = 0; i < graph.outputs.size(); ++i) {
    Listing& listing = listed.try_emplace(graph.outputs[i], Listing{i, 0}).first->second;
    ++listing.count;
  }
  std::vector<std::optional<size_t>> positions(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) {
    if (!is_elementwise_binary(*ops[k]) || written[k].size() != 1) continue;
    const TensorIndex output = written[k][0];
    const auto listing = listed.find(output);
    if (writers[output] != 1 || inputs.contains(output) || listing == listed.end() || listing->second.count != 1)
      continue;
    positions[k] = listing->second.first;
  }
  return positions;
}

// Whether every operator is an element-wise one and every tensor the run reads, writes, binds
// or lays out has fewer than kSerialElements elements: the run starts no parallel loop.
bool computes_serially(const npu_ir::LirGraph& graph, const std::vector<const npu_ir::Operator*>& ops,
                       const std::vector<TensorIndex>& replaced) {
  const auto small = [&](TensorIndex index) {
    const base::Result<const TensorLike*, base::Report> record = graph.tensors.get(index);
    if (!record) return false;
    const base::Result<uint64_t, base::Report> elements = (*record)->num_elements();
    return elements && *elements < kSerialElements;
  };
  if (ops.empty() || !std::ranges::all_of(replaced, small)) return false;
  return std::ranges::all_of(ops, [&](const npu_ir::Operator* op) {
    if (!is_elementwise_binary(*op)) return false;
    const base::Result<std::vector<TensorIndex>, base::Report> reads = op->option.inputs();
    return reads && std::ranges::all_of(*reads, small);
  });
}

// A buffer over the caller's memory, which stays the caller's.
IrBuffer over_caller_memory(std::span<uint8_t> memory) {
  return IrBuffer::on_memory(npu_ir_common::BufferMemory(npu_ir_common::BufferRelease(),
                                                         reinterpret_cast<std::byte*>(memory.data()), memory.size()));
}

}  // namespace

// The records of a working map that its steps and its give-back reach, resolved when the map
// is made (a run adds and removes no record, so they stay where they are), one entry a step.
struct SupertaskPlan::Working {
  TensorLikeMap tensors;
  std::vector<std::optional<ElementwiseStep>> elementwise;
  std::vector<TensorLike*> dying;  // null: no dying operand, or none in the map
  struct Replaced {
    TensorLike* run;
    const TensorLike* graph;
    bool output;  // a graph output, whose record a run may move out of the map
  };
  std::vector<Replaced> replaced;
  // The graph outputs' shares on each of `shares_chips` chips (none yet: 0), from their
  // records in the graph, which the element-wise steps leave as they are.
  std::vector<uint64_t> output_shares;
  uint64_t shares_chips = 0;
};

SupertaskPlan::~SupertaskPlan() { delete spare_map_.load(std::memory_order_acquire); }

SupertaskPlan::SupertaskPlan(const npu_ir::LirGraph& graph) : graph_(graph) {
  const std::optional<std::vector<OperatorIndex>> order = calculation_order(graph);
  if (!order) return;
  std::vector<const npu_ir::Operator*> ops;
  ops.reserve(order->size());
  for (const OperatorIndex index : *order) ops.push_back(graph.external_operators.operators.find(index));
  const std::optional<std::vector<std::optional<TensorIndex>>> dying = dying_operands(graph, ops);
  std::optional<std::vector<TensorIndex>> replaced = replaced_tensors(graph, ops);
  const std::optional<std::vector<std::optional<size_t>>> graph_outputs = graph_outputs_written(graph, ops);
  if (!dying || !replaced || !graph_outputs) return;
  replaced_ = *std::move(replaced);
  serial_ = computes_serially(graph, ops, replaced_);
  std::vector<Step> steps;
  steps.reserve(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) steps.push_back(Step{(*order)[k], ops[k], (*dying)[k], (*graph_outputs)[k]});
  steps_ = std::move(steps);
}

size_t SupertaskPlan::in_place_steps() const {
  if (!steps_) return 0;
  return static_cast<size_t>(
      std::ranges::count_if(*steps_, [](const Step& step) { return step.dying_operand.has_value(); }));
}

Outcome SupertaskPlan::calculate(std::vector<IrBuffer> inputs, std::span<const std::span<uint8_t>> targets) const {
  if (!steps_) return calculate_supertask_graph(graph_, std::move(inputs));
  return calculate_from(inputs, targets);
}

template <class Calculate>
auto SupertaskPlan::run_planned(Calculate&& calculate, std::span<const std::span<uint8_t>> targets,
                                bool outputs_moved) const {
  std::unique_ptr<Working> working = take_working_map();
  bool general = false;
  PlannedShares planned{working->output_shares, working->shares_chips};
  auto outputs = calculate(
      working->tensors,
      [&](TensorLikeMap&) {
        base::Result<void, base::Report> ran = run_steps(*working, targets, general);
        // A step of the general way may have changed an output's record.
        if (general) planned.usable = false;
        return ran;
      },
      planned);
  if (outputs) give_back(std::move(working), general, outputs_moved);
  return outputs;
}

Outcome SupertaskPlan::calculate_from(std::span<IrBuffer> inputs, std::span<const std::span<uint8_t>> targets) const {
  if (!steps_) {
    return calculate_supertask_graph(
        graph_, std::vector<IrBuffer>(std::make_move_iterator(inputs.begin()), std::make_move_iterator(inputs.end())));
  }
  return run_planned(
      [&](TensorLikeMap& working, OperatorCalculation operators, PlannedShares& planned) {
        return calculate_supertask_graph_with(graph_, working, inputs, operators, serial_, &planned);
      },
      targets, true);
}

base::Result<OutputBuffers, base::Report> SupertaskPlan::calculate_buffers(
    std::span<IrBuffer> inputs, std::span<const std::span<uint8_t>> targets) const {
  if (!steps_) {
    Outcome records = calculate_from(inputs, targets);
    if (!records) return base::unexpected(std::move(records).error());
    OutputBuffers buffers;
    for (TensorLike& record : *records) buffers.push_back(std::move(record.buffer));
    return buffers;
  }
  return run_planned(
      [&](TensorLikeMap& working, OperatorCalculation operators, PlannedShares& planned) {
        return calculate_supertask_buffers_with(graph_, working, inputs, operators, serial_, &planned);
      },
      targets, false);
}

base::Result<void, base::Report> SupertaskPlan::run_steps(Working& working, std::span<const std::span<uint8_t>> targets,
                                                          bool& general) const {
  // A lone operator reports its own error; of several, each with the calculator's context.
  const bool in_context = graph_.external_operators.operators.size() > 1;
  for (size_t k = 0; k < steps_->size(); ++k) {
    const Step& step = (*steps_)[k];
    IrBuffer* operand = nullptr;
    if (TensorLike* dying = working.dying[k]; dying != nullptr && !dying->buffer.is_empty()) {
      // A block shared with another tensor (the operand passes another's data on) is left
      // to it: the operand goes on with a copy of its own.
      operand = &dying->buffer;
      operand->make_mut();
    }
    {
      std::optional<InPlaceOffer> offer;
      if (operand != nullptr) offer.emplace(*operand);
      std::optional<IrBuffer> target;
      if (step.graph_output && *step.graph_output < targets.size() && !targets[*step.graph_output].empty())
        target = over_caller_memory(targets[*step.graph_output]);
      std::optional<InPlaceOffer> target_offer;
      if (target) target_offer.emplace(*target, Offered::OutputTarget);
      // At TRACE level the calculator writes a line for each operator of several.
      const std::optional<ElementwiseStep>& elementwise = working.elementwise[k];
      const bool traced = in_context && base::log::enabled(base::log::Level::Trace);
      // A step of the general way may have changed any record of the map.
      if (!elementwise || traced || !calculate_elementwise_step(*elementwise, !general)) {
        general = true;
        const auto calculate = [&]() -> base::Result<void, base::Report> {
          if (in_context) return Calculator::calculate_operator(step.index, *step.op, working.tensors);
          return calculate_into_tensor_map(*step.op, working.tensors);
        };
        // A serial run's general path may start parallel loops: they run in the arena.
        VL_TRY(serial_ ? in_executor_arena(calculate) : calculate());
      }
    }
    // Its bytes may now be the output's.
    if (operand != nullptr) operand->clear();
  }
  return {};
}

std::unique_ptr<SupertaskPlan::Working> SupertaskPlan::take_working_map() const {
  if (Working* spare = spare_map_.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<Working>(spare);
  {
    const std::lock_guard lock(spare_mutex_);
    if (!spare_maps_.empty()) {
      std::unique_ptr<Working> spare = std::move(spare_maps_.back());
      spare_maps_.pop_back();
      return spare;
    }
  }
  auto working = std::make_unique<Working>(Working{graph_.tensors, {}, {}, {}});
  TensorLikeMap& tensors = working->tensors;
  working->elementwise.reserve(steps_->size());
  working->dying.reserve(steps_->size());
  for (const Step& step : *steps_) {
    working->elementwise.push_back(resolve_elementwise_step(*step.op, tensors));
    TensorLike* dying = nullptr;
    if (step.dying_operand) {
      if (const base::Result<TensorLike*, base::Report> record = tensors.get_mut(*step.dying_operand)) dying = *record;
    }
    working->dying.push_back(dying);
  }
  const IndexSet outputs(graph_.outputs.begin(), graph_.outputs.end());
  for (const TensorIndex index : replaced_) {
    const base::Result<TensorLike*, base::Report> run = tensors.get_mut(index);
    const base::Result<const TensorLike*, base::Report> original = graph_.tensors.get(index);
    if (run && original) working->replaced.push_back(Working::Replaced{*run, *original, outputs.contains(index)});
  }
  return working;
}

void SupertaskPlan::give_back(std::unique_ptr<Working> working, bool general, bool outputs_moved) const {
  if (general) {
    // A run adds no tensor and removes none: both maps walk the same indices.
    const TensorLikeMap& graph = graph_.tensors;
    if (working->tensors.size() != graph.size()) return;
    auto original = graph.begin();
    auto replaced = replaced_.begin();
    for (auto& [index, record] : working->tensors) {
      if (original->first != index) return;
      while (replaced != replaced_.end() && *replaced < index) ++replaced;
      const bool listed = replaced != replaced_.end() && *replaced == index;
      if (listed || !keeps_graph_buffer(record.buffer, original->second.buffer)) record = original->second;
      ++original;
    }
  } else {
    // The element-wise steps and the binding of the inputs set buffers only.
    for (const Working::Replaced& replaced : working->replaced) {
      if (replaced.output && outputs_moved) {
        *replaced.run = *replaced.graph;
      } else {
        replaced.run->buffer = replaced.graph->buffer;
      }
    }
  }
  if (Working* empty = nullptr;
      spare_map_.compare_exchange_strong(empty, working.get(), std::memory_order_release, std::memory_order_relaxed)) {
    (void)working.release();
    return;
  }
  const std::lock_guard lock(spare_mutex_);
  spare_maps_.push_back(std::move(working));
}

}  // namespace npu_executor_common::edf
