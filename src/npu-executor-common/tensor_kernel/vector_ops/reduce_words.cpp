/*
 * Folds 32-bit words over a set of axes by picking a step type for the operation and handing it to
 * vod_izodo::reduce_axes with the operation's start word. Float sums first try summed_rows, which
 * gives whole rows to sum_rows_in_order; it declines when the processor or the arrangement of the
 * axes does not suit, and the step-by-step fold runs instead.
 */
#include "npu-executor-common/tensor_kernel/vector_ops/reduce_words.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "base/arith.h"
#include "base/nd_array.h"
#include "npu-alu/float_functions.h"
#include "npu-executor-common/tensor_kernel/vector_ops/row_sums.h"
#include "vector-ops-common/alu_eval.h"
#include "vod-izodo/reduce_axes.h"

namespace npu_executor_common {

namespace {

using vector_ops_common::LocalReduceOp;

// The steps of the integer kinds, and of the float kinds through the ALU's float evaluator.
struct SaturatingSumStep {
  // The sum clamps at the int32 limits, so the order of the words matters: 0x7FFFFFFF, 1, -1 folds
  // to 0x7FFFFFFE, but 1, -1, 0x7FFFFFFF to 0x7FFFFFFF.
  uint32_t operator()(uint32_t a, uint32_t b) const {
    return static_cast<uint32_t>(base::saturating_add(static_cast<int32_t>(a), static_cast<int32_t>(b)));
  }
};
struct IntegerMaxStep {
  // The comparison has to be signed: 0xFFFFFFFF is -1 and loses to 0, where an unsigned one would
  // let it win.
  uint32_t operator()(uint32_t a, uint32_t b) const {
    return static_cast<uint32_t>(std::max(static_cast<int32_t>(a), static_cast<int32_t>(b)));
  }
};
struct IntegerMinStep {
  uint32_t operator()(uint32_t a, uint32_t b) const {
    return static_cast<uint32_t>(std::min(static_cast<int32_t>(a), static_cast<int32_t>(b)));
  }
};
// f32 addition between the ALU's flushes, as eval_f's AddF.
struct FloatSumStep {
  uint32_t operator()(uint32_t a, uint32_t b) const {
    using npu_alu::flush_f32;
    return std::bit_cast<uint32_t>(flush_f32(flush_f32(std::bit_cast<float>(a)) + flush_f32(std::bit_cast<float>(b))));
  }
};
struct FloatReduceStep {
  LocalReduceOp op;
  // Looked up once per reduction instead of once per word. It is initialized from `op`, which must
  // therefore stay declared before it.
  vector_ops_common::FloatStep step = vector_ops_common::float_step(op);
  uint32_t operator()(uint32_t a, uint32_t b) const {
    // An operation without a direct float step goes through the general evaluator word by word.
    if (step == nullptr) return vector_ops_common::eval(op, a, b, true).value();
    return std::bit_cast<uint32_t>(step(std::bit_cast<float>(a), std::bit_cast<float>(b)));
  }
};

// The f32 sums where the reduced axes are the innermost ones, so that each output word folds
// one row of consecutive words: many rows at once (row_sums.h). The words are read in place
// when the view is row-major contiguous, else from a row-major copy.
std::optional<base::NdArray<uint32_t>> summed_rows(const base::NdView<uint32_t>& input, std::span<const size_t> axes) {
  if (!row_sums_available()) return std::nullopt;
  const vod_izodo::ReductionGroups groups = vod_izodo::reduction_groups(input.shape(), axes, false);
  // An output stride of 0 marks a reduced group. Shape 2x3x4 reduced over axes 1 and 2 gives
  // groups of 2 and 12 with only the second at stride 0: two rows of 12 words. Reduced over all
  // axes it is one group of 24, a single row. Reduced over axis 0 alone, the last group is a kept
  // one and the function declines.
  const bool one_row = groups.sizes.size() == 1 && groups.output_strides[0] == 0;
  const bool rows = groups.sizes.size() == 2 && groups.output_strides[0] != 0 && groups.output_strides[1] == 0;
  if (!one_row && !rows) return std::nullopt;
  base::NdArray<uint32_t> result = base::NdArray<uint32_t>::filled(groups.result_shape, 0).value();
  const size_t length = groups.sizes.back();
  const size_t count = rows ? groups.sizes[0] : 1;
  // Declared outside the branch because `words` may point into it until the sums are done.
  std::optional<base::NdArray<uint32_t>> copy;
  const std::byte* words = input.data() + input.layout().offset * static_cast<ptrdiff_t>(sizeof(uint32_t));
  if (!base::is_row_major_contiguous(input.layout())) {
    copy = base::NdArray<uint32_t>::copy_of(input);
    words = reinterpret_cast<const std::byte*>(copy->elements().data());
  }
  // The rows follow each other without a gap, so the stride equals the length.
  sum_rows_in_order(words, count, length, length, result.elements().data());
  return result;
}

}  // namespace

uint32_t local_reduce_start_word(LocalReduceOp op) {
  switch (op) {
    case LocalReduceOp::LocalReduceMaxI: return 0x80000000U;
    case LocalReduceOp::LocalReduceMaxF: return 0xFF7FFFFFU;
    case LocalReduceOp::LocalReduceMinI: return 0x7FFFFFFFU;
    case LocalReduceOp::LocalReduceMinF: return 0x7F7FFFFFU;
    default: return 0;
  }
}

base::NdArray<uint32_t> reduce_words_along_axes(const base::NdView<uint32_t>& input, std::span<const size_t> axes,
                                                LocalReduceOp op) {
  const uint32_t start = local_reduce_start_word(op);
  // A generic lambda, so that reduce_axes is instantiated for each step type.
  auto reduce = [&](auto step) { return vod_izodo::reduce_axes<uint32_t>(input, axes, start, step); };
  switch (op) {
    case LocalReduceOp::LocalReduceAddFxpSat: return reduce(SaturatingSumStep{});
    case LocalReduceOp::LocalReduceMaxI: return reduce(IntegerMaxStep{});
    case LocalReduceOp::LocalReduceMinI: return reduce(IntegerMinStep{});
    case LocalReduceOp::LocalReduceAddF:
      if (std::optional<base::NdArray<uint32_t>> sums = summed_rows(input, axes)) return std::move(*sums);
      return reduce(FloatSumStep{});
    default: return reduce(FloatReduceStep{op});
  }
}

}  // namespace npu_executor_common
