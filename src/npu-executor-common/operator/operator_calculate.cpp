// The operator calculation driver: readiness, the identity short-cut, the kinds computed here
// (ComputedByDriver: graphs, repeats, primitive operators, views, split operations, the
// ATen-style operators, command wrappers), the binding of the dispatch's buffer to the first
// output and the convolutions' clipping; and the element-wise step, the same calculation of a
// primitive Add, Sub, Mul, Div, Max or Min straight into the output's record.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/arith.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/aten/aten_calculate.h"
#include "npu-executor-common/command/command_entry.h"
#include "npu-executor-common/elementwise/binary_drivers.h"
#include "npu-executor-common/graph/calculator.h"
#include "npu-executor-common/internal/float_environment.h"
#include "npu-executor-common/internal/tensor_lookups.h"
#include "npu-executor-common/operator/internal/driver_kinds.h"
#include "npu-executor-common/operator/internal/elementwise_step.h"
#include "npu-executor-common/operator/internal/first_output_clipping.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/operator/operator_identity.h"
#include "npu-executor-common/primitive/primitive_op.h"
#include "npu-executor-common/split/split_operation.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir::OperatorOption;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Pairs = base::Result<OutputPairs, base::Report>;
namespace op = npu_ir::op;

constexpr std::string_view kDriverTarget = "npu_executor_common::operator::calculate";
// Inner graphs are calculated with both skips off and tensor freeing on.
constexpr Calculator kInnerGraphCalculator{false, false, true};

base::Result<void, base::Report> check_ready(const OperatorOption& option, const TensorLikeMap& tensors) {
  for (const TensorIndex index : VL_TRY(option.inputs())) {
    const TensorLike* tensor = VL_TRY(tensors.get(index));
    if (tensor->buffer.is_empty()) {
      return base::unexpected(base::Report(
          fmt::format("operator inputs are not ready. OperatorOption: {:?}, TensorIndex: {:?}", option, index)));
    }
  }
  return {};
}

Pairs one_pair(const TensorLikeMap& tensors, TensorIndex output, IrBuffer buffer) {
  return OutputPairs{{output, VL_TRY(tensors.get_owned(output, std::move(buffer)))}};
}

// The graph's i-th input shares the buffer of the map's tensor under `outer[i]`, for i below
// both counts.
base::Result<void, base::Report> bind_graph_inputs(npu_ir::Graph& graph, std::span<const TensorIndex> outer,
                                                   std::span<const TensorIndex> inner, const TensorLikeMap& tensors) {
  const size_t count = std::min(outer.size(), inner.size());
  for (size_t i = 0; i < count; ++i) {
    TensorLike& bound = graph.tensors.index_mut(inner[i]);
    const TensorLike* source = VL_TRY(tensors.get(outer[i]));
    VL_TRY(bound.set_buffer(source->buffer));
  }
  return {};
}

Pairs sub_graph(const op::SubGraph& p, const TensorLikeMap& tensors) {
  npu_ir::Graph graph = *p.inner;
  VL_TRY(bind_graph_inputs(graph, p.inputs, graph.inputs, tensors));
  VL_TRY(kInnerGraphCalculator.calculate(graph));
  return pair_outputs_from_map(p.outputs, graph.outputs, graph.tensors);
}

// Each chunk of the inputs runs through a fresh copy of the inner graph; its outputs go to the
// matching chunk of the outputs, as the driver map's records with the copy's data.
Pairs repeat(const op::Repeat& p, const TensorLikeMap& tensors) {
  const npu_ir::Graph& inner = *p.inner;
  const size_t input_chunk = inner.inputs.size();
  const size_t output_chunk = inner.outputs.size();
  if (input_chunk == 0 || output_chunk == 0) base::panic("chunk size must be non-zero");
  const size_t chunks = p.inputs.size() / input_chunk;
  if (chunks != p.outputs.size() / output_chunk) {
    base::panic(
        fmt::format("a repeat of {} input chunks has {} output chunks", chunks, p.outputs.size() / output_chunk));
  }
  OutputPairs pairs;
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    npu_ir::Graph graph = inner;
    const auto outer_inputs = std::span(p.inputs).subspan(chunk * input_chunk, input_chunk);
    VL_TRY(bind_graph_inputs(graph, outer_inputs, inner.inputs, tensors));
    VL_TRY(kInnerGraphCalculator.calculate(graph));
    const size_t outputs = std::min(graph.outputs.size(), output_chunk);
    for (size_t j = 0; j < outputs; ++j) {
      const TensorIndex output = p.outputs[chunk * output_chunk + j];
      pairs.emplace_back(output, VL_TRY(tensors.get_owned(output, graph.tensors.index(graph.outputs[j]).buffer)));
    }
  }
  return pairs;
}

Pairs split_operation(const op::SplitOperation& p, const TensorLikeMap& tensors) {
  const std::vector<const TensorLike*> inputs = VL_TRY(get_all(tensors, p.inputs));
  std::vector<TensorLike> outputs = VL_TRY(get_all_without_buffer(tensors, p.outputs));
  VL_TRY(calculate_split_operation(p.operation, inputs, outputs));
  return pair_outputs_exact(p.outputs, std::move(outputs));
}

// The output's bytes taken from the input's at an offset. On one chip the output is a window
// on the input's memory, or, when it reaches past the input's window, on a grown copy of the
// input that the input moves onto too. Spread over chips, each chip's share is read from the
// same offset within that chip's part of the input.
Pairs view(const op::View& p, const TensorLikeMap& tensors) {
  const uint64_t chips = npu_config::global_config().num_chips;
  const TensorLike* input = VL_TRY(tensors.get(p.input));
  const TensorLike* output = VL_TRY(tensors.get(p.output));
  const uint64_t size = VL_TRY(output->shape.size_in_bytes(output->element_type));
  const uint64_t input_chips = VL_TRY(input->shape.chip_volume());
  const uint64_t output_chips = VL_TRY(output->shape.chip_volume());
  if (input_chips == 1 && output_chips == 1) {
    TensorLike viewed = *output;
    if (auto slice = input->buffer.slice(p.offset_in_bytes, size)) {
      // Bound as every output buffer is, by the output's per-tensor quantization rule.
      VL_TRY(viewed.set_buffer(std::move(*slice)));
      return OutputPairs{{p.output, std::move(viewed)}};
    }
    const std::optional<uint64_t> grown_size = base::checked_add(p.offset_in_bytes, size);
    if (!grown_size) return base::unexpected(base::condition_failed("offset + size <= self.len"));
    IrBuffer grown = IrBuffer::allocate(*grown_size);
    if (!input->buffer.is_empty()) grown.copy_from(input->buffer, 0, input->buffer.len(), 0);
    viewed.buffer = VL_TRY(grown.slice(p.offset_in_bytes, size));
    grown.set_len(input->buffer.len());
    TensorLike moved = *input;
    moved.buffer = std::move(grown);
    return OutputPairs{{p.input, std::move(moved)}, {p.output, std::move(viewed)}};
  }
  if (input_chips == 1 || output_chips == 1) {
    return base::unexpected(
        base::Report(fmt::format("cannot View from {:?} to {:?}", base::dbg(input->shape), base::dbg(output->shape))));
  }
  const uint64_t input_share = VL_TRY(input->shape.size_in_bytes_per_chip(input->element_type));
  const uint64_t output_share = VL_TRY(output->shape.size_in_bytes_per_chip(output->element_type));
  if (p.offset_in_bytes == 0 && input_share == output_share) {
    TensorLike viewed = *output;
    viewed.buffer = VL_TRY(input->buffer.slice(0, size));
    return OutputPairs{{p.output, std::move(viewed)}};
  }
  if (chips == 0) base::panic_remainder_by_zero();
  if (p.offset_in_bytes % chips != 0) {
    return base::unexpected(base::Report("View offset_in_bytes should be inter-chip offset"));
  }
  const uint64_t within = p.offset_in_bytes / chips;
  const uint64_t moved = std::min(input_share, output_share);
  const std::optional<uint64_t> total = base::checked_mul(chips, output_share);
  if (!total) base::panic_overflow("multiply");
  std::vector<uint8_t> bytes(*total);
  const std::span<const uint8_t> source = input->buffer.as_slice();
  for (uint64_t chip = 0; chip < chips; ++chip) {
    const uint64_t from = chip * input_share + within;
    if (from > source.size() || moved > source.size() - from) {
      base::panic_index_out_of_bounds(std::to_string(source.size()), std::to_string(from + moved));
    }
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(from), moved,
                bytes.begin() + static_cast<std::ptrdiff_t>(chip * output_share));
  }
  TensorLike viewed = output->clone_without_buffer();
  VL_TRY(viewed.set_buffer_from_bytes(std::move(bytes)));
  return OutputPairs{{p.output, std::move(viewed)}};
}

Pairs multi_output(const OperatorOption& option, const TensorLikeMap& tensors);

// The wrapped command (multi_output checked that it is one).
Pairs command_spec(const op::MorvanthCommandSpec& p, const TensorLikeMap& tensors) {
  return multi_output(*p.inner, tensors);
}

// Each output's record with its buffer from libtorch.
Pairs aten_pairs(const op::Aten& p, const TensorLikeMap& tensors) {
  std::vector<IrBuffer> buffers = VL_TRY(calculate_aten_op(tensors, p.inputs, p.outputs, p.inner));
  OutputPairs pairs;
  pairs.reserve(p.outputs.size());
  for (size_t k = 0; k < p.outputs.size() && k < buffers.size(); ++k) {
    const TensorLike* output = VL_TRY(tensors.get(p.outputs[k]));
    TensorLike computed = output->clone_without_buffer();
    VL_TRY(computed.set_buffer(std::move(buffers[k])));
    pairs.emplace_back(p.outputs[k], std::move(computed));
  }
  // The inputs the operator updated, from the buffers after the outputs'.
  const std::span<const size_t> updated = aten_updated_inputs(p.inner);
  for (size_t k = 0; k < updated.size() && p.outputs.size() + k < buffers.size(); ++k) {
    const TensorIndex input = p.inputs[updated[k]];
    TensorLike stored = VL_TRY(tensors.get(input))->clone_without_buffer();
    VL_TRY(stored.set_buffer(std::move(buffers[p.outputs.size() + k])));
    pairs.emplace_back(input, std::move(stored));
  }
  return pairs;
}

// The arms of the kinds computed here (ComputedByDriver); every other kind goes through the
// dispatch.
Pairs computed_here(const op::SubGraph& p, const OperatorOption&, const TensorLikeMap& tensors) {
  return sub_graph(p, tensors);
}
Pairs computed_here(const op::Repeat& p, const OperatorOption&, const TensorLikeMap& tensors) {
  return repeat(p, tensors);
}
Pairs computed_here(const op::Primitive& p, const OperatorOption&, const TensorLikeMap& tensors) {
  return calculate_primitive_op(p.inner, p.inputs, std::span(&p.output, 1), tensors);
}
Pairs computed_here(const op::SplitOperation& p, const OperatorOption&, const TensorLikeMap& tensors) {
  return split_operation(p, tensors);
}
Pairs computed_here(const op::View& p, const OperatorOption&, const TensorLikeMap& tensors) { return view(p, tensors); }
Pairs computed_here(const op::MorvanthCommandSpec& p, const OperatorOption&, const TensorLikeMap& tensors) {
  return command_spec(p, tensors);
}
Pairs computed_here(const op::Aten& p, const OperatorOption&, const TensorLikeMap& tensors) {
  return aten_pairs(p, tensors);
}
// The command's slots, in their order, paired with the main, vector-accumulator and branch-log
// outputs.
Pairs computed_here(const op::MorvanthCommand& p, const OperatorOption&, const TensorLikeMap& tensors) {
  std::vector<IrBuffer> slots = VL_TRY(calculate_morvanth_command(tensors, *p.inner, p.context, p.outputs));
  const std::vector<TensorIndex> outputs = output_slot_indices(p.outputs);
  OutputPairs pairs;
  pairs.reserve(outputs.size());
  for (size_t k = 0; k < outputs.size() && k < slots.size(); ++k) {
    pairs.emplace_back(outputs[k], VL_TRY(tensors.get_owned(outputs[k], std::move(slots[k]))));
  }
  return pairs;
}

template <class P>
concept HasDriverArm = requires(const P& p, const OperatorOption& option, const TensorLikeMap& tensors) {
  computed_here(p, option, tensors);
};

Pairs by_kind(const OperatorOption& option, const TensorLikeMap& tensors, TensorIndex first_output) {
  return option.visit([&]<class P>(const P& p) -> Pairs {
    static_assert(arm_matches_list<HasDriverArm<P>, ComputedByDriver::kContains<P>>());
    if constexpr (HasDriverArm<P>) {
      return computed_here(p, option, tensors);
    } else {
      return one_pair(tensors, first_output, VL_TRY(calculate_inner(option, tensors)));
    }
  });
}

// The start of a calculation on the wall clock, read only when its elapsed time can be
// reported.
std::optional<std::chrono::system_clock::time_point> traced_start() {
  if (!base::log::enabled(base::log::Level::Trace)) return std::nullopt;
  return std::chrono::system_clock::now();
}

// The whole milliseconds since `start`, reported at TRACE level.
base::Result<void, base::Report> trace_elapsed(const OperatorOption& option,
                                               std::optional<std::chrono::system_clock::time_point> start) {
  if (!start || !base::log::enabled(base::log::Level::Trace)) return {};
  const auto now = std::chrono::system_clock::now();
  if (now < *start) {
    return base::unexpected(
        base::Report(fmt::format("the system clock went back by {} ns",
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(*start - now).count())));
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count();
  VL_TRACE(kDriverTarget, "elapsed time for calculate {}: {} ms", option.kind_name(), millis);
  return {};
}

// The fields of the span of one operator's calculation.
void describe_operator_span(base::log::Span& span) {
  if (!span.is_enabled()) return;
  span.field("name", base::log::StaticText{"calculate_multi_output"}).field("cat", base::log::StaticText{"executor"});
}

Pairs multi_output(const OperatorOption& option, const TensorLikeMap& tensors) {
  base::log::Span span(base::log::Level::Info, "telemetry_core", "calculate_multi_outputs");
  describe_operator_span(span);
  const base::log::SpanGuard entered = span.enter();

  // A spec must wrap a command: said before its inputs, which only a command has, are asked for.
  if (const auto* spec = option.get_if<op::MorvanthCommandSpec>();
      spec != nullptr && spec->inner->kind() != npu_ir::OperatorKind::MorvanthCommand) {
    return base::unexpected(base::Report("inner should be MorvanthCommand"));
  }
  VL_TRY(check_ready(option, tensors));
  // An operator without a first output, or an identity without a first input, is malformed.
  const TensorIndex first_output = VL_TRY(option.first_output());
  if (VL_TRY(is_identity(option, tensors))) {
    const TensorIndex first_input = VL_TRY(option.first_input());
    const TensorLike* input = VL_TRY(tensors.get(first_input));
    return OutputPairs{{first_output, *input}};
  }
  const auto start = traced_start();
  OutputPairs pairs = VL_TRY(by_kind(option, tensors, first_output));
  const npu_ir::OperatorKind kind = option.kind();
  if (kind == npu_ir::OperatorKind::MorvanthCommand || kind == npu_ir::OperatorKind::MorvanthCommandSpec) return pairs;
  if (const npu_ir::Clipping* clipping = option.clipping()) {
    pairs = VL_TRY(clip_first_output(*clipping, std::move(pairs), tensors));
  }
  VL_TRY(trace_elapsed(option, start));
  return pairs;
}

// The binary kernel of a primitive operator of two inputs that is computed element by
// element (its route in primitive_op.cpp says so); none for any other operator.
std::optional<BinaryOp> elementwise_binary_kernel(const OperatorOption& option) {
  const auto* primitive = option.get_if<op::Primitive>();
  if (primitive == nullptr || primitive->inputs.size() != 2) return std::nullopt;
  return elementwise_binary_op(primitive->inner.kind());
}

}  // namespace

bool is_elementwise_binary(const npu_ir::Operator& op) { return elementwise_binary_kernel(op.option).has_value(); }

std::optional<ElementwiseStep> resolve_elementwise_step(const npu_ir::Operator& op, TensorLikeMap& tensors) {
  const std::optional<BinaryOp> kernel = elementwise_binary_kernel(op.option);
  if (!kernel) return std::nullopt;
  const auto& primitive = *op.option.get_if<op::Primitive>();
  const base::Result<const TensorLike*, base::Report> lhs = tensors.get(primitive.inputs[0]);
  const base::Result<const TensorLike*, base::Report> rhs = tensors.get(primitive.inputs[1]);
  const base::Result<TensorLike*, base::Report> out = tensors.get_mut(primitive.output);
  ElementwiseStep step{*kernel, &op.option, lhs ? *lhs : nullptr, rhs ? *rhs : nullptr, out ? *out : nullptr, {}};
  if (step.lhs != nullptr && step.rhs != nullptr && step.out != nullptr) {
    step.dense = plan_dense_binary(step.kernel, *step.lhs, *step.rhs, *step.out);
  }
  return step;
}

// The general path's span and log lines around the same kernel call: at every log level both
// paths write the same events.
bool calculate_elementwise_step(const ElementwiseStep& step, bool as_resolved) {
  return with_fixed_float_environment([&] {
    base::log::Span span(base::log::Level::Info, "telemetry_core", "calculate_multi_outputs");
    describe_operator_span(span);
    const base::log::SpanGuard entered = span.enter();
    // A dense decision made from the records as they are has checked the output's rule.
    const bool planned = as_resolved && step.dense;
    if (step.lhs == nullptr || step.rhs == nullptr || step.out == nullptr || step.lhs->buffer.is_empty() ||
        step.rhs->buffer.is_empty() || (!planned && !step.out->check_per_tensor_quantization())) {
      return false;
    }
    const auto start = traced_start();
    const auto& primitive = *step.option->get_if<op::Primitive>();
    log_primitive_calculation(primitive.inner, primitive.inputs, primitive.output);
    std::optional<IrBuffer> dense;
    if (planned) dense = calculate_dense_binary(*step.dense, *step.lhs, *step.rhs, *step.out);
    if (dense) {
      step.out->buffer = *std::move(dense);
    } else {
      base::Result<IrBuffer, base::Report> data = calculate_binary(step.kernel, *step.lhs, *step.rhs, *step.out);
      if (!data) return false;
      // What the general path stores: the output's record with the data, its rule checked above.
      step.out->buffer = *std::move(data);
    }
    return trace_elapsed(*step.option, start).has_value();
  });
}

base::Result<OutputPairs, base::Report> calculate_multi_output(const npu_ir::Operator& op,
                                                               const TensorLikeMap& tensors) {
  return with_fixed_float_environment([&] { return multi_output(op.option, tensors); });
}

base::Result<void, base::Report> store_output_pairs(OutputPairs pairs, TensorLikeMap& tensors) {
  for (auto& [index, tensor] : pairs) *VL_TRY(tensors.get_mut(index)) = std::move(tensor);
  return {};
}

base::Result<void, base::Report> calculate_into_tensor_map(const npu_ir::Operator& op, TensorLikeMap& tensors) {
  return with_fixed_float_environment([&]() -> base::Result<void, base::Report> {
    return store_output_pairs(VL_TRY(multi_output(op.option, tensors)), tensors);
  });
}

}  // namespace npu_executor_common
