// The preparation of a tensor-unit contraction's input: the tail padding of its last axis, then
// for every sliding window (tag T, stride s) of the operator the input axis tagged T laid out as
// the window the contraction reads: with u the "/f" and v the "/w" factor sizes of T in the
// window levels, the axis is cut or padded at its end to u x s + v - 1 elements, split into
// window positions ("/f") and the v elements inside a window ("/w"), and its positions stepped
// by s, which leaves u of them. The window axes the tiling names are then isolated in the
// input's projection shape, and its partitioning axes of T's label take the tag of the first
// allocation-level axis (slice_dummy to gat) whose base tag has that label.
//
// A window is expanded only when T is an axis of the in-slice or tail part. The paddings hold
// `pad` (the kind's minimum for a maximum, its zero otherwise).
//
// Errors, before anything is padded: a sliding whose fourth number is not 1 ("Not yet
// supported"), a stride of 0 ("assertion failed: stride >= 1"), an empty window ("kernel(0) >
// 0") or no window position ("output should be greater than 0"); tail padding for an input
// without axes. Then the errors of the padding, slicing, window and stepping services, a shape
// that is not a projection, and "sliding target axis({:?}) not found". A label that takes no
// "/f" suffix, and a partitioning axis of T's label without an allocation target ("failed to
// find axis tag to allocate"), stop.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/pad_value.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_contraction/contraction_axes.h"

namespace npu_executor_common {

// [tag, [_, _, stride, 1]] per window, as the operator holds them.
using Sliding = std::pair<npu_ir_common::AxisTag, std::array<uint64_t, 4>>;

base::Result<void, base::Report> allocate_sliding_axes(npu_ir_common::TensorLike& input,
                                                       const npu_ir::TuContractionAxes& inner,
                                                       std::pair<uint64_t, uint64_t> tail_padding,
                                                       const npu_ir_common::PadValue& pad,
                                                       std::span<const Sliding> slidings);

}  // namespace npu_executor_common
