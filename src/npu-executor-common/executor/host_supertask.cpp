#include "npu-executor-common/executor/host_supertask.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "base/arith.h"
#include "base/event.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/executor/float_environment.h"
#include "npu-executor-common/executor/operator_calculate.h"

namespace npu_executor_common::edf {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

// What a call changes in its working map, each change a swap, so that the changes can be
// taken back in reverse order: the input buffers bound so far (the map's own buffers wait in
// the call's input list) and the stored results (the records they replaced wait here).
struct Changes {
  size_t bound = 0;
  OutputPairs replaced;
};

base::Result<void, base::Report> bind_inputs(const npu_ir::LirGraph& graph, std::vector<IrBuffer>& inputs,
                                             TensorLikeMap& working, Changes& changes) {
  if (graph.inputs.size() != inputs.size()) {
    base::panic_assert_eq_failed(std::to_string(graph.inputs.size()), std::to_string(inputs.size()),
                                 "one input buffer per graph input");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    TensorLike* tensor = VL_TRY(working.get_mut(graph.inputs[i]));
    std::swap(tensor->buffer, inputs[i]);
    changes.bound = i + 1;
    VL_TRY(tensor->check_per_tensor_quantization());
  }
  return {};
}

// Each pair's record replaces the one under its index, in list order; an index without a
// record ends the storing with "no tensor exists for {}".
base::Result<void, base::Report> store(OutputPairs pairs, TensorLikeMap& working, Changes& changes) {
  changes.replaced = std::move(pairs);
  for (size_t k = 0; k < changes.replaced.size(); ++k) {
    base::Result<TensorLike*, base::Report> slot = working.get_mut(changes.replaced[k].first);
    if (!slot) {
      changes.replaced.resize(k);
      return base::unexpected(std::move(slot).error());
    }
    std::swap(**slot, changes.replaced[k].second);
  }
  return {};
}

void take_back(const npu_ir::LirGraph& graph, std::vector<IrBuffer>& inputs, TensorLikeMap& working, Changes& changes) {
  for (auto pair = changes.replaced.rbegin(); pair != changes.replaced.rend(); ++pair) {
    std::swap(working.index_mut(pair->first), pair->second);
  }
  for (size_t i = changes.bound; i-- > 0;) std::swap(working.index_mut(graph.inputs[i]).buffer, inputs[i]);
}

// The external operator with the smallest index, if any.
const npu_ir::Operator* first_external_operator(const npu_ir::LirGraph& graph) {
  const npu_ir::Operator* first = nullptr;
  npu_ir::OperatorIndex smallest;
  for (const auto& [index, op] : graph.external_operators.operators) {
    if (first == nullptr || index < smallest) {
      first = &op;
      smallest = index;
    }
  }
  return first;
}

// The record with its buffer's chip shares each widened to the share the shape addresses, in
// a buffer of its own. Shares that already have their full size keep their bytes in place:
// the buffer is copied only when its block is shared or lent.
base::Result<TensorLike, base::Report> laid_out_by_chip(TensorLike record, uint64_t chips) {
  if (chips == 0) base::panic_divide_by_zero();
  const uint64_t share = VL_TRY(record.shape.codegen_size_in_bytes(record.element_type)) / chips;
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
    VL_TRY(record.set_buffer(std::move(data)));
    return record;
  }
  const std::optional<uint64_t> total = base::checked_mul(chips, share);
  if (!total) base::panic_overflow("multiply");
  std::vector<uint8_t> laid_out(*total);
  for (uint64_t chip = 0; chip < chips; ++chip) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(chip * held), held,
                laid_out.begin() + static_cast<std::ptrdiff_t>(chip * share));
  }
  VL_TRY(record.set_buffer_from_bytes(std::move(laid_out)));
  return record;
}

// One calculation on a working map holding the graph's records. An output's record is moved
// out of the map at its last mention when the map goes with the call (`disposable`) or the
// call stored it; else it is copied.
base::Result<std::vector<TensorLike>, base::Report> run(const npu_ir::LirGraph& graph, const npu_ir::Operator* op,
                                                        std::vector<IrBuffer>& inputs, TensorLikeMap& working,
                                                        Changes& changes, bool disposable) {
  VL_TRY(bind_inputs(graph, inputs, working, changes));
  if (op != nullptr) {
    OutputPairs pairs = VL_TRY(calculate_multi_output(*op, working));
    VL_TRY(store(std::move(pairs), working, changes));
  }
  const uint64_t chips = npu_config::global_config().num_chips;
  std::vector<TensorLike> outputs;
  outputs.reserve(graph.outputs.size());
  for (auto output = graph.outputs.begin(); output != graph.outputs.end(); ++output) {
    TensorLike& record = working.index_mut(*output);
    const bool last = std::find(output + 1, graph.outputs.end(), *output) == graph.outputs.end();
    const bool movable = disposable || std::ranges::any_of(changes.replaced, [&](const OutputPair& pair) {
                           return pair.first == *output;
                         });
    outputs.push_back(VL_TRY(laid_out_by_chip(last && movable ? std::move(record) : TensorLike(record), chips)));
  }
  return outputs;
}

// The span of one calculation, entered while it lives.
class CalculationSpan {
 public:
  CalculationSpan()
      : span_(base::log::Level::Info, "telemetry_core", "calculate"),
        entered_(span_.field("name", "calculate").field("cat", "executor").enter()) {}

 private:
  base::log::Span span_;
  base::log::SpanGuard entered_;
};

}  // namespace

base::Result<std::vector<TensorLike>, base::Report> calculate(const npu_ir::LirGraph& graph,
                                                              std::vector<IrBuffer> inputs) {
  return with_fixed_float_environment([&] {
    const CalculationSpan span;
    TensorLikeMap working = graph.tensors;
    Changes changes;
    return run(graph, first_external_operator(graph), inputs, working, changes, true);
  });
}

// The working maps of a prepared graph between its calls, each holding the graph's records.
class SpareMaps {
 public:
  // A spare map, or a new copy of the graph's records.
  std::unique_ptr<TensorLikeMap> take(const TensorLikeMap& tensors) {
    {
      const std::lock_guard lock(mutex_);
      if (!maps_.empty()) {
        std::unique_ptr<TensorLikeMap> map = std::move(maps_.back());
        maps_.pop_back();
        return map;
      }
    }
    return std::make_unique<TensorLikeMap>(tensors);
  }

  void put_back(std::unique_ptr<TensorLikeMap> map) {
    const std::lock_guard lock(mutex_);
    maps_.push_back(std::move(map));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TensorLikeMap>> maps_;
};

PreparedGraph::PreparedGraph(std::shared_ptr<const npu_ir::LirGraph> graph)
    : graph_(std::move(graph)), operator_(first_external_operator(*graph_)), spares_(std::make_unique<SpareMaps>()) {}

PreparedGraph::~PreparedGraph() = default;

base::Result<std::vector<TensorLike>, base::Report> PreparedGraph::calculate(std::vector<IrBuffer> inputs) const {
  return with_fixed_float_environment([&] {
    const CalculationSpan span;
    // A map that a stop leaves changed is dropped with the stop.
    std::unique_ptr<TensorLikeMap> working = spares_->take(graph_->tensors);
    Changes changes;
    base::Result<std::vector<TensorLike>, base::Report> outputs =
        run(*graph_, operator_, inputs, *working, changes, false);
    take_back(*graph_, inputs, *working, changes);
    spares_->put_back(std::move(working));
    return outputs;
  });
}

}  // namespace npu_executor_common::edf
