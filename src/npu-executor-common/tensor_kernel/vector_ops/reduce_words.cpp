#include "npu-executor-common/tensor_kernel/vector_ops/reduce_words.h"

#include <algorithm>
#include <bit>

#include "base/arith.h"
#include "base/nd_array.h"
#include "npu-alu/float_functions.h"
#include "vector-ops-common/alu_eval.h"
#include "vod-izodo/reduce_axes.h"

namespace npu_executor_common {

namespace {

using vector_ops_common::LocalReduceOp;

// The steps of the integer kinds, and of the float kinds through the ALU's float evaluator.
struct SaturatingSumStep {
  uint32_t operator()(uint32_t a, uint32_t b) const {
    return static_cast<uint32_t>(base::saturating_add(static_cast<int32_t>(a), static_cast<int32_t>(b)));
  }
};
struct IntegerMaxStep {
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
  uint32_t operator()(uint32_t a, uint32_t b) const { return vector_ops_common::eval(op, a, b, true).value(); }
};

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
  auto reduce = [&](auto step) { return vod_izodo::reduce_axes<uint32_t>(input, axes, start, step); };
  switch (op) {
    case LocalReduceOp::LocalReduceAddFxpSat: return reduce(SaturatingSumStep{});
    case LocalReduceOp::LocalReduceMaxI: return reduce(IntegerMaxStep{});
    case LocalReduceOp::LocalReduceMinI: return reduce(IntegerMinStep{});
    case LocalReduceOp::LocalReduceAddF: return reduce(FloatSumStep{});
    default: return reduce(FloatReduceStep{op});
  }
}

}  // namespace npu_executor_common
