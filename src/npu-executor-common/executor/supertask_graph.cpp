#include "npu-executor-common/executor/supertask_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/arith.h"
#include "base/event.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/graph/calculator.h"
#include "npu-executor-common/internal/float_environment.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/internal/supertask_steps.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-ir-common/buffer/buffer_memory.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/operators/index_hash.h"
#include "vod-izodo/block_copy.h"

namespace npu_executor_common::edf {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

// Each input buffer moved into its tensor.
base::Result<void, base::Report> bind_inputs(const npu_ir::LirGraph& graph, std::span<IrBuffer> inputs,
                                             TensorLikeMap& working) {
  if (graph.inputs.size() != inputs.size()) {
    base::panic_assert_eq_failed(std::to_string(graph.inputs.size()), std::to_string(inputs.size()),
                                 "one input buffer per graph input");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    TensorLike* tensor = VL_TRY(working.get_mut(graph.inputs[i]));
    VL_TRY(tensor->set_buffer(std::move(inputs[i])));
  }
  return {};
}

// Every operator of the node runs, also one that no output needs, so no tensor is let go
// before the node ends.
constexpr Calculator kNodeCalculator{false, false, false};

// The node's external operators computed on the working map: a single one directly, several
// one after another in dependency order through the graph calculator.
base::Result<void, base::Report> calculate_operators(const npu_ir::LirGraph& graph, TensorLikeMap& working) {
  const npu_ir::OperatorGroup& operators = graph.external_operators;
  if (operators.operators.size() <= 1) {
    if (const npu_ir::Operator* op = operators.first_operator()) VL_TRY(calculate_into_tensor_map(*op, working));
    return {};
  }
  npu_ir::GraphParts parts{{}, graph.inputs, graph.outputs, operators, {}};
  static_cast<TensorLikeMap&>(parts.tensors) = std::move(working);
  npu_ir::Graph whole = VL_TRY(npu_ir::Graph::from_parts(std::move(parts)));
  VL_TRY(kNodeCalculator.calculate(whole));
  working = std::move(whole.tensors);
  return {};
}

// The share of one output record on each of `chips` chips (the shape's error when its size
// does not fit 64 bits).
base::Result<uint64_t, base::Report> chip_share(const TensorLike& record, uint64_t chips) {
  if (chips == 0) base::panic_divide_by_zero();
  return VL_TRY(record.shape.codegen_size_in_bytes(record.element_type)) / chips;
}

// The planned shares for `chips` chips, worked out when they were for another count; fewer
// than the outputs when a record is missing or has no size.
const std::vector<uint64_t>& known_shares(const npu_ir::LirGraph& graph, PlannedShares& planned, uint64_t chips) {
  if (planned.chips == chips) return planned.shares;
  planned.shares.clear();
  planned.chips = chips;
  for (const TensorIndex output : graph.outputs) {
    const base::Result<const TensorLike*, base::Report> record = graph.tensors.get(output);
    if (!record) break;
    const base::Result<uint64_t, base::Report> share = chip_share(**record, chips);
    if (!share) break;
    planned.shares.push_back(*share);
  }
  return planned.shares;
}

// The record's buffer with its chip shares each widened to the share the shape addresses, in
// a buffer of its own. Shares that already have their full size keep their bytes in place:
// the buffer is copied only when its block is shared or lent.
// `known`: the share when it is known already.
base::Result<void, base::Report> lay_out_by_chip(TensorLike& record, uint64_t chips, std::optional<uint64_t> known) {
  const uint64_t share = known ? *known : VL_TRY(chip_share(record, chips));
  const std::span<const uint8_t> bytes = record.buffer.as_slice();
  if (bytes.size() % chips != 0) return base::unexpected(base::Report("invalid buffer size"));
  const uint64_t held = bytes.size() / chips;
  if (share < held) {
    return base::unexpected(
        base::Report(fmt::format("The size from shape(derived from volume) cannot be smaller than buffer length\n"
                                 "                intra_chip_volume_size: {} >= intra_chip_buffer_len: {}",
                                 share, held)));
  }
  if (share == held) {
    IrBuffer data = std::move(record.buffer);
    data.make_mut();
    return record.set_buffer(std::move(data));
  }
  const std::optional<uint64_t> total = base::checked_mul(chips, share);
  if (!total) base::panic_overflow("multiply");
  // Each byte of the new block is written once: a chip's share copied, then its padding zeroed.
  IrBuffer laid_out =
      IrBuffer::on_memory(npu_ir_common::allocate_block(*total, npu_ir_common::BlockContents::Uninitialised));
  uint8_t* const target = laid_out.as_mut_slice().data();
  for (uint64_t chip = 0; chip < chips; ++chip) {
    vod_izodo::copy_bytes(target + chip * share, bytes.data() + chip * held, held);
    std::memset(target + chip * share + held, 0, share - held);
  }
  return record.set_buffer(std::move(laid_out));
}

// An operator that describes its input anew (Noop, Permute, Tile) leaves that description as
// its output's record, which the graph's later operators read; the graph's output goes out in
// the layout the graph declares for it.
// Copies of a shape share its payload until one is written: one payload is the same shape, told
// without comparing the two.
const void* shape_payload(const npu_ir_common::Shape& shape) {
  return shape.visit([](const auto& payload) -> const void* { return &payload; });
}

base::Result<void, base::Report> keep_declared_layout(const npu_ir::LirGraph& graph, TensorIndex output,
                                                      TensorLike& record) {
  const base::Result<const TensorLike*, base::Report> declared = graph.tensors.get(output);
  if (!declared || shape_payload((*declared)->shape) == shape_payload(record.shape)) return {};
  if ((*declared)->shape == record.shape || places_alike((*declared)->shape, record.shape)) return {};
  IrBuffer laid = VL_TRY(in_layout_of(**declared, record));
  record.shape = (*declared)->shape;
  record.buffer = std::move(laid);
  return {};
}

// Outputs lists up to this long are searched for a later mention of each output; longer ones
// are walked once from their end, so that a graph of many outputs costs as many steps at each
// run, not their square.
constexpr size_t kSearchedOutputs = 16;

// For each position of a long outputs list, whether no later position names its tensor.
std::vector<bool> last_mentions(const std::vector<TensorIndex>& outputs) {
  std::vector<bool> last(outputs.size());
  std::unordered_set<TensorIndex, npu_ir::IndexHash> later;
  later.reserve(outputs.size());
  for (size_t i = outputs.size(); i-- > 0;) last[i] = later.insert(outputs[i]).second;
  return last;
}

// Where a calculation puts its outputs: their whole records, moved out of the working map, or
// their buffers alone, the records left in the map.
struct Collected {
  std::vector<TensorLike>* records = nullptr;
  OutputBuffers* buffers = nullptr;
};

base::Result<void, base::Report> calculate_outputs(const npu_ir::LirGraph& graph, TensorLikeMap& working,
                                                   std::span<IrBuffer> inputs, OperatorCalculation operators,
                                                   PlannedShares* planned, Collected into) {
  base::log::Span span(base::log::Level::Info, "telemetry_core", "calculate");
  if (span.is_enabled()) {
    span.field("name", base::log::StaticText{"calculate"}).field("cat", base::log::StaticText{"executor"});
  }
  const base::log::SpanGuard entered = span.enter();

  VL_TRY(bind_inputs(graph, inputs, working));
  VL_TRY(operators(working));
  const uint64_t chips = npu_config::global_config().num_chips;
  const bool shares_known = planned != nullptr && planned->usable && chips != 0 &&
                            known_shares(graph, *planned, chips).size() == graph.outputs.size();
  if (into.records != nullptr) {
    into.records->reserve(graph.outputs.size());
  } else {
    into.buffers->reserve(graph.outputs.size());
  }
  // The working map goes with the call: an output's record (or buffer) is moved out at its last
  // mention.
  const bool searched = graph.outputs.size() <= kSearchedOutputs;
  const std::vector<bool> last_mention = searched ? std::vector<bool>() : last_mentions(graph.outputs);
  for (auto output = graph.outputs.begin(); output != graph.outputs.end(); ++output) {
    TensorLike& record = *VL_TRY(working.get_mut(*output));
    VL_TRY(keep_declared_layout(graph, *output, record));
    const bool last = searched ? std::find(output + 1, graph.outputs.end(), *output) == graph.outputs.end()
                               : last_mention[static_cast<size_t>(output - graph.outputs.begin())];
    const std::optional<uint64_t> share =
        shares_known ? std::optional(planned->shares[static_cast<size_t>(output - graph.outputs.begin())])
                     : std::nullopt;
    if (into.records != nullptr) {
      into.records->push_back(last ? std::move(record) : TensorLike(record));
      VL_TRY(lay_out_by_chip(into.records->back(), chips, share));
    } else if (last) {
      VL_TRY(lay_out_by_chip(record, chips, share));
      into.buffers->push_back(std::move(record.buffer));
    } else {
      TensorLike copy = record;
      VL_TRY(lay_out_by_chip(copy, chips, share));
      into.buffers->push_back(std::move(copy.buffer));
    }
  }
  return {};
}

base::Result<void, base::Report> calculate_into(const npu_ir::LirGraph& graph, TensorLikeMap& working,
                                                std::span<IrBuffer> inputs, OperatorCalculation operators,
                                                bool serial, PlannedShares* planned, Collected into) {
  const auto calculate = [&] { return calculate_outputs(graph, working, inputs, operators, planned, into); };
  return serial ? with_fixed_float_environment_serially(calculate) : with_fixed_float_environment(calculate);
}

}  // namespace

base::Result<std::vector<TensorLike>, base::Report> calculate_supertask_graph_with(
    const npu_ir::LirGraph& graph, TensorLikeMap& working, std::span<IrBuffer> inputs, OperatorCalculation operators,
    bool serial, PlannedShares* planned) {
  std::vector<TensorLike> outputs;
  VL_TRY(calculate_into(graph, working, inputs, operators, serial, planned, Collected{&outputs, nullptr}));
  return outputs;
}

base::Result<OutputBuffers, base::Report> calculate_supertask_buffers_with(const npu_ir::LirGraph& graph,
                                                                           TensorLikeMap& working,
                                                                           std::span<IrBuffer> inputs,
                                                                           OperatorCalculation operators, bool serial,
                                                                           PlannedShares* planned) {
  OutputBuffers outputs;
  VL_TRY(calculate_into(graph, working, inputs, operators, serial, planned, Collected{nullptr, &outputs}));
  return outputs;
}

base::Result<uint64_t, base::Report> laid_out_size(const TensorLike& record) {
  const uint64_t chips = npu_config::global_config().num_chips;
  return VL_TRY(chip_share(record, chips)) * chips;
}

base::Result<std::vector<TensorLike>, base::Report> calculate_supertask_graph(const npu_ir::LirGraph& graph,
                                                                              std::vector<IrBuffer> inputs) {
  // A map of the run's own: the graph's records copied, their buffers shared.
  TensorLikeMap working = graph.tensors;
  return calculate_supertask_graph_with(graph, working, inputs,
                                        [&](TensorLikeMap& map) { return calculate_operators(graph, map); });
}

}  // namespace npu_executor_common::edf
