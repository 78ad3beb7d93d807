// The dispatch over the operator kinds: one overload of calculate_payload per kind, and the
// kinds decided elsewhere listed once each (not computed yet, computed by the operator driver,
// removed by compilation). A kind with neither, or with two, does not compile. An
// overload looks its tensors up in the order the kind takes them (the first missing one is the
// error), computes on copies and returns the first output's new buffer.
#include <fmt/format.h>

#include "base/event.h"
#include "base/panic.h"
#include "base/reflect.h"
#include "npu-executor-common/aten/bcq.h"
#include "npu-executor-common/aten/model_rewriter.h"
#include "npu-executor-common/attention/attention_kernel.h"
#include "npu-executor-common/command/low_level_tu_ops.h"
#include "npu-executor-common/conv/conv.h"
#include "npu-executor-common/dma/dma_command.h"
#include "npu-executor-common/dma/tensor_dma.h"
#include "npu-executor-common/internal/float_environment.h"
#include "npu-executor-common/internal/tensor_lookups.h"
#include "npu-executor-common/kernels/cast.h"
#include "npu-executor-common/kernels/concatenation.h"
#include "npu-executor-common/kernels/einsum.h"
#include "npu-executor-common/kernels/gather.h"
#include "npu-executor-common/kernels/low_level_typecast.h"
#include "npu-executor-common/kernels/model_compression.h"
#include "npu-executor-common/kernels/scatter.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-executor-common/layout/low_level_lower.h"
#include "npu-executor-common/layout/low_level_masks.h"
#include "npu-executor-common/layout/low_level_transpose.h"
#include "npu-executor-common/layout/repeated_contraction.h"
#include "npu-executor-common/operator/internal/driver_kinds.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/primitive/last_mask.h"
#include "npu-executor-common/tensor_kernel/kernel_calculate.h"
#include "npu-executor-common/tu_contraction/tu_contraction.h"
#include "npu-executor-common/tu_stages/low_level_custom_broadcast.h"
#include "npu-executor-common/ve_pass/low_level_ve_pass_ops.h"
#include "npu-executor-common/ve_pass/low_level_vector_ops.h"
#include "npu-ir/operators/operator.h"
#include "npu-ir/tu_commands/tensor_unit.h"

namespace npu_executor_common {

namespace {

using npu_ir::OperatorOption;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Buffer = base::Result<IrBuffer, base::Report>;
namespace op = npu_ir::op;

// The kinds whose kernels are not built into this executor: each answers "not implemented:
// <kind>". A kind leaves the list when its overload of calculate_payload arrives.
using NotComputedYet = PayloadList<>;

// The payload's record is named like its kind.
template <class P>
Buffer not_implemented() {
  // The refusal is a report, not a panic, so it travels up through VL_TRY like any other
  // calculation error.
  return base::unexpected(base::Report(fmt::format("not implemented: {}", base::reflect::record_name<P>())));
}

// For kinds that have an overload but no value to compute. Being an overload, it satisfies
// Calculated, so these kinds need no place in a list and answer with this message at run time.
template <class P>
Buffer symbolic_refusal() {
  return base::unexpected(
      base::Report(fmt::format("cannot calculate symbolic operator, {}", base::reflect::record_name<P>())));
}

// Only the buffer is returned. The driver binds it to the first output's record with get_owned, so
// the output is described by its own record even where its shape or element type differs from the
// input's. An index missing from the map comes back as the lookup's error.
Buffer shared_input(npu_ir_common::TensorIndex input, const TensorLikeMap& tensors) {
  return VL_TRY(tensors.get(input))->buffer;
}

// A fresh zero-filled buffer of the tensor's byte size.
Buffer fresh_buffer(npu_ir_common::TensorIndex index, const TensorLikeMap& tensors) {
  // Only the shape and element type of the record are read here, so the tensor needs no data yet.
  const TensorLike* tensor = VL_TRY(tensors.get(index));
  // The size is worked out before anything is allocated, and a failure to compute it is returned
  // as the error.
  return IrBuffer::allocate(VL_TRY(tensor->shape.size_in_bytes(tensor->element_type)));
}

// Removed by compilation before an operator reaches the host.
using RemovedByCompilation = PayloadList<op::LegacyScheduledSubGraph, op::ScheduledSubGraph>;

// This overload panics by design: it makes the kind count as decided in dispatch and gives the
// panic a message of its own, which the kinds listed in RemovedByCompilation do not get.
Buffer calculate_payload(const op::OptionalMove&, const TensorLikeMap&) {
  base::panic_unreachable("OptionalMove should be removed in scheduling");
}

Buffer calculate_payload(const op::SymTacticKernel&, const TensorLikeMap&) {
  return symbolic_refusal<op::SymTacticKernel>();
}
Buffer calculate_payload(const op::SymSlice&, const TensorLikeMap&) { return symbolic_refusal<op::SymSlice>(); }

// The output is the input's data, shared.
Buffer calculate_payload(const op::Noop& p, const TensorLikeMap& tensors) { return shared_input(p.input, tensors); }
Buffer calculate_payload(const op::ValidLengthBridge& p, const TensorLikeMap& tensors) {
  return shared_input(p.input, tensors);
}
// This transfer passes the buffer through as it is, unlike DmaCommandSramToSpm below, which has to
// go through the unlower kernel.
Buffer calculate_payload(const op::DmaCommandDramToSpm& p, const TensorLikeMap& tensors) {
  return shared_input(p.input, tensors);
}
Buffer calculate_payload(const op::SyncSpmTensor& p, const TensorLikeMap& tensors) {
  return shared_input(p.input, tensors);
}
Buffer calculate_payload(const op::ClusterSync& p, const TensorLikeMap& tensors) {
  return shared_input(p.input, tensors);
}
Buffer calculate_payload(const op::TensorDmaIdentityUsingSramAndScratchPad& p, const TensorLikeMap& tensors) {
  return shared_input(p.input, tensors);
}

// Transfers between memories.
Buffer calculate_payload(const op::LowLevelLower& p, const TensorLikeMap& tensors) {
  return calculate_low_level_lower(p.input, p.output, tensors);
}
// The limits are handed on from the payload; DmaCommandSramToSpm uses the same kernel with an
// empty value in their place.
Buffer calculate_payload(const op::LowLevelUnlower& p, const TensorLikeMap& tensors) {
  return calculate_low_level_unlower(p.input, p.output, p.limits, tensors);
}
// The command carries no limits to the kernel, so the empty braces stand where LowLevelUnlower
// passes its own. Otherwise the two kinds are computed alike, and a change to the unlower kernel
// affects both.
Buffer calculate_payload(const op::DmaCommandSramToSpm& p, const TensorLikeMap& tensors) {
  return calculate_low_level_unlower(p.input, p.output, {}, tensors);
}
Buffer calculate_payload(const op::HostToDram& p, const TensorLikeMap& tensors) {
  return calculate_dram_transfer(p.input, p.output, tensors);
}
// Both directions use one function; which way the data goes shows only in the two indices passed.
Buffer calculate_payload(const op::DramToHost& p, const TensorLikeMap& tensors) {
  return calculate_dram_transfer(p.input, p.output, tensors);
}

Buffer calculate_payload(const op::DmaCommand& p, const TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(p.input));
  // The second input is optional, and null tells the kernel there is none. An index that is given
  // but missing from the map is still an error, unlike the bias of Einsum. The lookup stands
  // between those of input and output, so a missing shared input is reported ahead of a missing
  // output.
  const TensorLike* shared = p.shared_input ? VL_TRY(tensors.get(*p.shared_input)) : nullptr;
  const TensorLike* output = VL_TRY(tensors.get(p.output));
  return calculate_dma_command(p.inner, *input, shared, *output);
}

// A split DMA is computed at its last step; the steps before give placeholders.
Buffer calculate_payload(const op::DmaCommandGather& p, const TensorLikeMap& tensors) {
  // A placeholder has the output's full byte size, and neither the input nor the indices are
  // looked up for it. With a gather split into three steps, the first two return zeroes and the
  // third computes the whole result.
  if (!p.is_last) return fresh_buffer(p.output, tensors);
  return calculate_tensor_dma_gather(p.input, p.indices, p.output, tensors);
}
Buffer calculate_payload(const op::DmaCommandScatter& p, const TensorLikeMap& tensors) {
  // The placeholder here is the table itself, not zeroes: until the last step has run, the output
  // reads as the table without the updates.
  if (!p.is_last) return shared_input(p.table, tensors);
  return calculate_tensor_dma_scatter(p.table, p.updates, p.indices, p.split_table_shape, tensors);
}
// Uses the same kernel and arguments as the last step of DmaCommandGather, so a split and an
// unsplit gather of the same tensors agree.
Buffer calculate_payload(const op::TensorDmaGather& p, const TensorLikeMap& tensors) {
  return calculate_tensor_dma_gather(p.input, p.indices, p.output, tensors);
}
Buffer calculate_payload(const op::TensorDmaScatter& p, const TensorLikeMap& tensors) {
  return calculate_tensor_dma_scatter(p.table, p.updates, p.indices, p.split_table_shape, tensors);
}

// Indexed reads and writes, concatenations and casts.
Buffer calculate_payload(const op::Gather& p, const TensorLikeMap& tensors) { return calculate_gather(p, tensors); }
Buffer calculate_payload(const op::GatherKernel& p, const TensorLikeMap& tensors) {
  return calculate_gather(p, tensors);
}
Buffer calculate_payload(const op::Scatter& p, const TensorLikeMap& tensors) { return calculate_scatter(p, tensors); }
Buffer calculate_payload(const op::ScatterKernel& p, const TensorLikeMap& tensors) {
  return calculate_scatter(p, tensors);
}
Buffer calculate_payload(const op::Concatenation& p, const TensorLikeMap& tensors) {
  return calculate_concatenation_op(p.inputs, p.output, p.axis.value, tensors);
}
// The three concatenation kinds differ only in their payload types; all of them pass the inputs in
// list order, the output and the unwrapped axis to one function.
Buffer calculate_payload(const op::LowLevelConcatenation& p, const TensorLikeMap& tensors) {
  return calculate_concatenation_op(p.inputs, p.output, p.axis.value, tensors);
}
Buffer calculate_payload(const op::LowLevelJoin& p, const TensorLikeMap& tensors) {
  return calculate_concatenation_op(p.inputs, p.output, p.axis.value, tensors);
}
Buffer calculate_payload(const op::Cast& p, const TensorLikeMap& tensors) { return calculate_cast(p, tensors); }
Buffer calculate_payload(const op::LowLevelTypecast& p, const TensorLikeMap& tensors) {
  return calculate_low_level_typecast(p, tensors);
}

// The vector engine's programs: vector-ops programs and chains of passes.
Buffer calculate_payload(const op::LowLevelVectorOps& p, const TensorLikeMap& tensors) {
  return calculate_low_level_vector_ops(p, tensors);
}
Buffer calculate_payload(const op::LowLevelBinaryOp& p, const TensorLikeMap& tensors) {
  return calculate_low_level_binary_op(p, tensors);
}
Buffer calculate_payload(const op::LowLevelVePassOps& p, const TensorLikeMap& tensors) {
  return calculate_low_level_ve_pass_ops(p, tensors);
}

// The result is not clipped yet: when the option carries a clipping, the driver applies
// clip_first_output to the pair built from this buffer.
Buffer calculate_payload(const op::Conv& p, const TensorLikeMap& tensors) { return calculate_conv(p, tensors); }
Buffer calculate_payload(const op::Conv2d& p, const TensorLikeMap& tensors) { return calculate_conv_2d(p, tensors); }

// Layers through libtorch, rewrites and compressions of a model.
Buffer calculate_payload(const op::BcqConv& p, const TensorLikeMap& tensors) {
  // The braces fill the kernel's parameter records by position, so the order must follow the
  // fields of those records. Swapping two entries of the same type would still compile and would
  // compute something else.
  return calculate_bcq_conv(tensors, {p.input, p.binary_weight, p.weight, p.bias, p.output},
                            {p.paddings, p.strides, p.dilations, p.groups});
}
Buffer calculate_payload(const op::BcqLinear& p, const TensorLikeMap& tensors) {
  // Takes the same five tensors in the same order as the convolution, without the paddings,
  // strides, dilations and groups.
  return calculate_bcq_linear(tensors, {p.input, p.binary_weight, p.weight, p.bias, p.output});
}
Buffer calculate_payload(const op::ModelRewriter& p, const TensorLikeMap& tensors) {
  return calculate_model_rewriter(tensors, p.inputs, p.output, p.inner);
}
Buffer calculate_payload(const op::ModelCompression& p, const TensorLikeMap& tensors) {
  return calculate_model_compression(tensors, p.inputs, p.output, p.inner);
}

// Layouts.
Buffer calculate_payload(const op::Slice& p, const TensorLikeMap& tensors) { return calculate_slice(p, tensors); }
Buffer calculate_payload(const op::Reshape& p, const TensorLikeMap& tensors) { return calculate_reshape(p, tensors); }
Buffer calculate_payload(const op::LowLevelReshape& p, const TensorLikeMap& tensors) {
  return calculate_low_level_reshape(p, tensors);
}
Buffer calculate_payload(const op::LowLevelSplit& p, const TensorLikeMap& tensors) {
  return calculate_low_level_split(p, tensors);
}
Buffer calculate_payload(const op::LowLevelSlice& p, const TensorLikeMap& tensors) {
  return calculate_low_level_slice(p, tensors);
}
Buffer calculate_payload(const op::TacticRestride& p, const TensorLikeMap& tensors) {
  return calculate_restride(p, tensors);
}
Buffer calculate_payload(const op::LowLevelRestride& p, const TensorLikeMap& tensors) {
  return calculate_restride(p, tensors);
}
Buffer calculate_payload(const op::AlignedRepartition& p, const TensorLikeMap& tensors) {
  return calculate_repartition(p.input, p.output, tensors);
}
// Both repartition kinds pass on just their input and output indices, so nothing else in either
// payload can influence the result.
Buffer calculate_payload(const op::SingleDimRepartition& p, const TensorLikeMap& tensors) {
  return calculate_repartition(p.input, p.output, tensors);
}
Buffer calculate_payload(const op::Unpack& p, const TensorLikeMap& tensors) { return calculate_unpack(p, tensors); }
Buffer calculate_payload(const op::Lower& p, const TensorLikeMap& tensors) { return calculate_lower(p, tensors); }
Buffer calculate_payload(const op::Unlower& p, const TensorLikeMap& tensors) { return calculate_unlower(p, tensors); }
Buffer calculate_payload(const op::ClusterSwap& p, const TensorLikeMap& tensors) {
  return calculate_cluster_swap(p, tensors);
}
Buffer calculate_payload(const op::Bridge& p, const TensorLikeMap& tensors) { return calculate_bridge(p, tensors); }
Buffer calculate_payload(const op::Coalesce& p, const TensorLikeMap& tensors) { return calculate_coalesce(p, tensors); }
Buffer calculate_payload(const op::HaloExchange& p, const TensorLikeMap& tensors) {
  return calculate_halo_exchange(p, tensors);
}
Buffer calculate_payload(const op::InterChipExchange& p, const TensorLikeMap& tensors) {
  return calculate_inter_chip_exchange(p, tensors);
}
Buffer calculate_payload(const op::ChipShuffle& p, const TensorLikeMap& tensors) {
  return calculate_chip_shuffle(p, tensors);
}
Buffer calculate_payload(const op::LowLevelTranspose2& p, const TensorLikeMap& tensors) {
  return calculate_low_level_transpose2(p, tensors);
}
// Through the tensor unit's fetch network and commit unit.
Buffer calculate_payload(const op::LowLevelCustomBroadcast& p, const TensorLikeMap& tensors) {
  return calculate_low_level_custom_broadcast(p.input, p.output, tensors);
}
Buffer calculate_payload(const op::RepeatedContraction& p, const TensorLikeMap& tensors) {
  return calculate_repeated_contraction(p, tensors);
}

// Crops, trims, pads and masks.
Buffer calculate_payload(const op::LowLevelTailCrop& p, const TensorLikeMap& tensors) {
  return calculate_low_level_tail_crop(p, tensors);
}
Buffer calculate_payload(const op::LowLevelTrim& p, const TensorLikeMap& tensors) {
  return calculate_low_level_trim(p, tensors);
}
Buffer calculate_payload(const op::LowLevelIntraPad& p, const TensorLikeMap& tensors) {
  return calculate_low_level_intra_pad(p, tensors);
}
Buffer calculate_payload(const op::LowLevelMask& p, const TensorLikeMap& tensors) {
  return calculate_low_level_mask(p, tensors);
}
// The input's copy with the regions masked; its buffer is the output's.
Buffer calculate_payload(const op::LowLevelLastMask& p, const TensorLikeMap& tensors) {
  // The output is not looked up here; its record comes in when the driver binds the returned
  // buffer.
  const TensorLike* input = VL_TRY(tensors.get(p.input));
  // The input is reached through a const pointer and the kernel returns a separate record, so the
  // map's own tensor keeps its values.
  TensorLike masked = VL_TRY(calculate_low_level_last_mask(*input, p.pad_info));
  // The local record is given up to hand out its buffer. Its shape and element type are dropped
  // with it.
  return std::move(masked).into_buffer();
}

// A bias index that is not in the map counts as no bias.
Buffer calculate_payload(const op::Einsum& p, const TensorLikeMap& tensors) {
  // Checked before any lookup, so a wrong count is reported even when the tensors are missing too.
  if (p.inputs.size() != 2) return base::unexpected(base::Report("the number of inputs should be 2"));
  const TensorLike* lhs = VL_TRY(tensors.get(p.inputs[0]));
  const TensorLike* rhs = VL_TRY(tensors.get(p.inputs[1]));
  const TensorLike* output = VL_TRY(tensors.get(p.output));
  // Too few equations is a panic, while a wrong number of inputs is a report. It is tested after
  // the lookups, so a missing tensor is reported first. With a single equation the message gets
  // length 1 and index 1.
  if (p.input_equations.size() < 2) {
    base::panic_index_out_of_bounds(std::to_string(p.input_equations.size()), "1");
  }
  // Stays null in two cases: the payload names no bias, or the named index is not found. The
  // kernel is called either way.
  const TensorLike* bias = nullptr;
  if (p.bias_opt) {
    if (auto found = tensors.get(*p.bias_opt)) bias = *found;
  }
  // The bias equation is passed on even when the bias is null, so the pointer is what says whether
  // there is one.
  return calculate_einsum(*lhs, *rhs, *output, bias,
                          {p.input_equations[0], p.input_equations[1], p.output_equation, p.bias_equation});
}

// The inputs in list order, one per read of the kernel (a tactic kernel's inner one).
Buffer calculate_tensor_kernel_op(TensorIndices inputs, const npu_ir::tensor_kernel::TensorKernel& kernel,
                                  const TensorLikeMap& tensors) {
  // One missing input fails the whole lookup before the kernel starts. The list's order has to
  // match the kernel's reads, since operands are passed by position and carry no index.
  const std::vector<const TensorLike*> operands = VL_TRY(get_all(tensors, inputs));
  // The kernel returns a whole record, of which only the buffer is kept; the driver supplies the
  // output's description.
  return VL_TRY(calculate_tensor_kernel(kernel, operands)).buffer;
}
Buffer calculate_payload(const op::TensorKernel& p, const TensorLikeMap& tensors) {
  return calculate_tensor_kernel_op(p.inputs, p.inner, tensors);
}
// The tactic kernel wraps a tensor kernel, and only that inner one is calculated.
Buffer calculate_payload(const op::TacticKernel& p, const TensorLikeMap& tensors) {
  return calculate_tensor_kernel_op(p.inputs, p.inner.inner, tensors);
}

// The tensor unit's contraction and the attention kernel built on tensor kernels.
Buffer calculate_payload(const op::LowLevelTuContraction& p, const TensorLikeMap& tensors) {
  return calculate_low_level_tu_contraction(p, tensors);
}
Buffer calculate_payload(const op::AttentionKernel& p, const TensorLikeMap& tensors) {
  return calculate_attention_kernel(p, tensors);
}

// The tensor unit's passes as stage chains.
Buffer calculate_payload(const op::LowLevelTuOps& p, const TensorLikeMap& tensors) {
  return calculate_low_level_tu_ops(tensors, p.inputs, p.output, p.inner.units());
}

// True when a call with the payload compiles. An overload has to stand above this concept: the
// payload types live in another namespace, so argument-dependent lookup would not find one
// declared further down.
template <class P>
concept Calculated = requires(const P& payload, const TensorLikeMap& tensors) { calculate_payload(payload, tensors); };

// Every kind is decided once: an overload above, or a place in one of the lists.
Buffer dispatch(const OperatorOption& option, const TensorLikeMap& tensors) {
  return option.visit([&]<class P>(const P& p) -> Buffer {
    // The visitor is instantiated for each kind the option can hold, so adding a kind stops the
    // build here until it gets an overload or a place in exactly one list.
    static_assert(decided_once<P, Calculated<P>, NotComputedYet, ComputedByDriver, RemovedByCompilation>());
    if constexpr (Calculated<P>) {
      return calculate_payload(p, tensors);
    } else if constexpr (NotComputedYet::kContains<P>) {
      return not_implemented<P>();
    } else {
      // Reached by the kinds of ComputedByDriver and RemovedByCompilation. The driver computes the
      // former in its own arms and calls calculate_inner just for the rest, so a SubGraph arriving
      // here means calculate_inner was called without going through the driver.
      base::panic_unreachable();
    }
  });
}

}  // namespace

// Gives the bare buffer of the first output. The readiness check, the identity short-cut, the
// binding to the output's record and the clipping are all done in the driver's multi_output, so a
// direct caller gets none of them. The fixed float environment is set here again for such callers,
// although the driver has already entered one.
base::Result<IrBuffer, base::Report> calculate_inner(const OperatorOption& option, const TensorLikeMap& tensors) {
  return with_fixed_float_environment([&] {
    base::log::Span span(base::log::Level::Info, "telemetry_core", "calculate_inner");
    // The kind's name is looked up only when the span is recorded, which keeps the cost off
    // untraced runs.
    if (span.is_enabled()) span.field("name", option.kind_name()).field("cat", "executor");
    // The guard needs a name: a temporary would be destroyed at the end of this statement, and the
    // span would be left before the dispatch runs.
    const base::log::SpanGuard entered = span.enter();
    return dispatch(option, tensors);
  });
}

}  // namespace npu_executor_common
