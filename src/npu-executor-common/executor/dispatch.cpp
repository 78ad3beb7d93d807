// The dispatch over the operator kinds: one arm per kind in one visit. An arm looks its
// tensors up in the order the kind takes them (the first missing one is the error), computes
// on copies and returns the first output's new buffer.
#include <fmt/format.h>

#include <concepts>

#include "base/event.h"
#include "base/panic.h"
#include "npu-executor-common/executor/float_environment.h"
#include "npu-executor-common/executor/operator_calculate.h"
#include "npu-executor-common/kernels/cast.h"
#include "npu-executor-common/kernels/concatenation.h"
#include "npu-executor-common/kernels/gather.h"
#include "npu-executor-common/kernels/low_level_typecast.h"
#include "npu-executor-common/kernels/scatter.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-executor-common/layout/low_level_lower.h"
#include "npu-executor-common/layout/low_level_masks.h"
#include "npu-executor-common/primitive/last_mask.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir::OperatorOption;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Buffer = base::Result<IrBuffer, base::Report>;
namespace op = npu_ir::op;

// Computed by the driver, or removed by compilation before an operator reaches the host.
template <class P>
concept Refused = std::same_as<P, op::SubGraph> || std::same_as<P, op::Aten> || std::same_as<P, op::Primitive> ||
                  std::same_as<P, op::MorvanthCommand> || std::same_as<P, op::View> || std::same_as<P, op::Repeat> ||
                  std::same_as<P, op::LegacyScheduledSubGraph> || std::same_as<P, op::ScheduledSubGraph> ||
                  std::same_as<P, op::SplitOperation> || std::same_as<P, op::MorvanthCommandSpec>;

// The output is the input's data, shared.
template <class P>
concept Identity = std::same_as<P, op::Noop> || std::same_as<P, op::ValidLengthBridge> ||
                   std::same_as<P, op::DmaCommandDramToSpm> || std::same_as<P, op::SyncSpmTensor> ||
                   std::same_as<P, op::ClusterSync> || std::same_as<P, op::TensorDmaIdentityUsingSramAndScratchPad>;

// Kinds that are answered with an error naming the operator, where the refused kinds panic.
template <class P>
concept Symbolic = std::same_as<P, op::SymTacticKernel> || std::same_as<P, op::SymSlice>;

// An error for the caller to handle, not a panic; the text carries the operator's name.
Buffer not_implemented(const OperatorOption& option) {
  return base::unexpected(base::Report(fmt::format("not implemented: {}", option.name())));
}

// Returns just the buffer of the tensor found in the map; its shape and element type are not
// passed on. An index missing from the map is the error returned.
Buffer shared_input(npu_ir_common::TensorIndex input, const TensorLikeMap& tensors) {
  return VL_TRY(tensors.get(input))->buffer;
}

// A fresh zero-filled buffer of the tensor's byte size.
Buffer fresh_buffer(npu_ir_common::TensorIndex index, const TensorLikeMap& tensors) {
  // The tensor is needed for its shape and element type alone, so an output must already be
  // entered in the map before its operator is calculated. Its present buffer is not read.
  const TensorLike* tensor = VL_TRY(tensors.get(index));
  // The size comes first and can fail, in which case nothing is allocated.
  return IrBuffer::allocate(VL_TRY(tensor->shape.size_in_bytes(tensor->element_type)));
}

// A split DMA is computed at its last step; the steps before give placeholders.
Buffer dma_gather(const OperatorOption& option, const op::DmaCommandGather& p, const TensorLikeMap& tensors) {
  // The placeholder is sized from the output's own entry, so a step before the last still fails if
  // that entry is missing.
  if (!p.is_last) return fresh_buffer(p.output, tensors);
  return not_implemented(option);
}

Buffer dma_scatter(const OperatorOption& option, const op::DmaCommandScatter& p, const TensorLikeMap& tensors) {
  // Unlike the gather, the placeholder here is the table's buffer and not a zero-filled one, so
  // the table's contents pass on through the steps.
  if (!p.is_last) return shared_input(p.table, tensors);
  return not_implemented(option);
}

Buffer einsum(const OperatorOption& option, const op::Einsum& p, const TensorLikeMap& tensors) {
  // Comes before the lookups, which index the first two inputs without a check of their own.
  if (p.inputs.size() != 2) return base::unexpected(base::Report("the number of inputs should be 2"));
  // These three lookups are made for their errors alone and their results are dropped. The order
  // decides which missing tensor is reported: first input, second input, then output.
  VL_TRY(tensors.get(p.inputs[0]));
  VL_TRY(tensors.get(p.inputs[1]));
  VL_TRY(tensors.get(p.output));
  // Too few equations panic, while a wrong input count or a missing tensor returns an error. As
  // this test comes last, an operator with both problems gives the error and does not panic.
  if (p.input_equations.size() < 2) {
    base::panic_index_out_of_bounds(std::to_string(p.input_equations.size()), "1");
  }
  return not_implemented(option);
}

// The input's copy with the regions masked; its buffer is the output's.
Buffer last_mask(const op::LowLevelLastMask& p, const TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(p.input));
  // The input is reached through a pointer to const and the result is a separate TensorLike, so
  // the tensor in the map keeps its contents.
  TensorLike masked = VL_TRY(calculate_low_level_last_mask(*input, p.pad_info));
  // Takes the buffer out of the local tensor, which must not be used after this.
  return std::move(masked).into_buffer();
}

// The visit instantiates the lambda once per operator kind, and the if constexpr chain keeps one
// arm in each instance. Discarded arms are not instantiated, so an arm may name members such as
// p.limits that other kinds lack. The first matching arm wins, so a kind added to one of the
// concepts above never reaches an arm of its own further down. The explicit return type gives arms
// that panic and arms that return different expressions one common type.
Buffer dispatch(const OperatorOption& option, const TensorLikeMap& tensors) {
  return option.visit([&]<class P>(const P& p) -> Buffer {
    // Reaching this arm means an earlier stage broke its contract, so it stops and does not return
    // an error.
    if constexpr (Refused<P>) {
      base::panic_unreachable();
    } else if constexpr (std::same_as<P, op::OptionalMove>) {
      // Kept apart from the refused kinds so that the panic can say which stage should have
      // removed the operator.
      base::panic_unreachable("OptionalMove should be removed in scheduling");
    } else if constexpr (Symbolic<P>) {
      return base::unexpected(base::Report(fmt::format("cannot calculate symbolic operator, {}", option.name())));
    } else if constexpr (Identity<P>) {
      // A kind added to the Identity concept must have a member named input, or this arm does not
      // compile.
      return shared_input(p.input, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelLower>) {
      return calculate_low_level_lower(p.input, p.output, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelUnlower>) {
      return calculate_low_level_unlower(p.input, p.output, p.limits, tensors);
    } else if constexpr (std::same_as<P, op::DmaCommandSramToSpm>) {
      // Shares the calculation of LowLevelUnlower, but with empty limits, as no limits are taken
      // from this command.
      return calculate_low_level_unlower(p.input, p.output, {}, tensors);
    } else if constexpr (std::same_as<P, op::DmaCommandGather>) {
      return dma_gather(option, p, tensors);
    } else if constexpr (std::same_as<P, op::DmaCommandScatter>) {
      return dma_scatter(option, p, tensors);
    } else if constexpr (std::same_as<P, op::Gather> || std::same_as<P, op::GatherKernel>) {
      // The kernel form and the plain form are passed on with their own types, so calculate_gather
      // must accept both; the scatter arm below works the same way.
      return calculate_gather(p, tensors);
    } else if constexpr (std::same_as<P, op::Scatter> || std::same_as<P, op::ScatterKernel>) {
      return calculate_scatter(p, tensors);
    } else if constexpr (std::same_as<P, op::Concatenation> || std::same_as<P, op::LowLevelConcatenation> ||
                         std::same_as<P, op::LowLevelJoin>) {
      // The three kinds are reduced to inputs, output and axis number, so the calculation cannot
      // tell which of them it serves.
      return calculate_concatenation_op(p.inputs, p.output, p.axis.value, tensors);
    } else if constexpr (std::same_as<P, op::Slice>) {
      return calculate_slice(p, tensors);
    } else if constexpr (std::same_as<P, op::Reshape>) {
      return calculate_reshape(p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelReshape>) {
      return calculate_low_level_reshape(p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelSplit>) {
      return calculate_low_level_split(p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelSlice>) {
      return calculate_low_level_slice(p, tensors);
    } else if constexpr (std::same_as<P, op::TacticRestride> || std::same_as<P, op::LowLevelRestride>) {
      return calculate_restride(p, tensors);
    } else if constexpr (std::same_as<P, op::AlignedRepartition> || std::same_as<P, op::SingleDimRepartition>) {
      // Only the two tensor indices are passed: any other parameter of these kinds has no effect
      // on the result.
      return calculate_repartition(p.input, p.output, tensors);
    } else if constexpr (std::same_as<P, op::Unpack>) {
      return calculate_unpack(p, tensors);
    } else if constexpr (std::same_as<P, op::HostToDram> || std::same_as<P, op::DramToHost>) {
      // Both directions make the same call, which is told the input and output but not the
      // direction.
      return calculate_dram_transfer(p.input, p.output, tensors);
    } else if constexpr (std::same_as<P, op::Lower>) {
      return calculate_lower(p, tensors);
    } else if constexpr (std::same_as<P, op::Unlower>) {
      return calculate_unlower(p, tensors);
    } else if constexpr (std::same_as<P, op::ClusterSwap>) {
      return calculate_cluster_swap(p, tensors);
    } else if constexpr (std::same_as<P, op::Bridge>) {
      return calculate_bridge(p, tensors);
    } else if constexpr (std::same_as<P, op::Cast>) {
      return calculate_cast(p, tensors);
    } else if constexpr (std::same_as<P, op::Einsum>) {
      // Takes the option as well as its payload, since its error text needs the operator's name;
      // the two DMA arms above do so for the same reason.
      return einsum(option, p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelLastMask>) {
      return last_mask(p, tensors);
    } else if constexpr (std::same_as<P, op::Coalesce>) {
      return calculate_coalesce(p, tensors);
    } else if constexpr (std::same_as<P, op::HaloExchange>) {
      return calculate_halo_exchange(p, tensors);
    } else if constexpr (std::same_as<P, op::InterChipExchange>) {
      return calculate_inter_chip_exchange(p, tensors);
    } else if constexpr (std::same_as<P, op::ChipShuffle>) {
      return calculate_chip_shuffle(p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelTailCrop>) {
      return calculate_low_level_tail_crop(p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelTypecast>) {
      return calculate_low_level_typecast(p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelTrim>) {
      return calculate_low_level_trim(p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelIntraPad>) {
      return calculate_low_level_intra_pad(p, tensors);
    } else if constexpr (std::same_as<P, op::LowLevelMask>) {
      return calculate_low_level_mask(p, tensors);
    } else {
      // A kind without an arm still compiles and ends here, so a forgotten arm shows up as an
      // error when the operator is calculated and not at build time.
      return not_implemented(option);
    }
  });
}

}  // namespace

// The way into the dispatch from outside this file, whose other functions are local to it. The
// result or error of the arm is returned unchanged.
base::Result<IrBuffer, base::Report> calculate_inner(const OperatorOption& option, const TensorLikeMap& tensors) {
  // The tracing and the whole calculation run inside this call; an arm's function called directly,
  // without going through here, does not get the fixed environment from it.
  return with_fixed_float_environment([&] {
    base::log::Span span(base::log::Level::Info, "telemetry_core", "calculate_inner");
    // The fields are added only when the span is recorded, which spares the work for them
    // otherwise.
    if (span.is_enabled()) span.field("name", option.kind_name()).field("cat", "executor");
    // The guard needs a name: it then lives until the lambda returns and the span covers the
    // dispatch, where a temporary would end at this statement.
    const base::log::SpanGuard entered = span.enter();
    return dispatch(option, tensors);
  });
}

}  // namespace npu_executor_common
