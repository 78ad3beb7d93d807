// A local reduction of 32-bit words over a set of axes (vod_izodo::reduce_axes: one pass in
// row-major order, runs of reduced or kept axes merged): each output word folds its input words
// in row-major order, the first taken as it is and each later one combined by the ALU's step of
// `op`, the words read as f32 for the float kinds. An output word that no input reaches holds
// the kind's start word: 0 for the sums, 0x80000000 for MaxI, 0x7FFFFFFF for MinI, and the
// largest finite floats, 0xFF7FFFFF for MaxF and 0x7F7FFFFF for MinF (not the infinities).
// Only membership in `axes` counts; the reduced axes are removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/nd_fwd.h"
#include "vector-ops-common/alu_ops.h"

namespace npu_executor_common {

uint32_t local_reduce_start_word(vector_ops_common::LocalReduceOp op);

base::NdArray<uint32_t> reduce_words_along_axes(const base::NdView<uint32_t>& input, std::span<const size_t> axes,
                                                vector_ops_common::LocalReduceOp op);

}  // namespace npu_executor_common
