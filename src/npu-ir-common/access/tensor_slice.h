// Narrowing a tensor along chosen axes, in place.
//
// A tensor with a strided shape is narrowed as a view: only its axis sizes and offset change,
// its buffer (and whoever shares it) stays. Any other tensor has the selected elements copied
// into fresh storage of its host scalar type; packed 4-bit data is unpacked for the copy and
// packed again. The element type with its quantization, the name, the source and the buffer
// type never change (per-axis parameters are not narrowed with their axis).
//
// A failed slice changes nothing, with one exception: a broken per-tensor quantization rule is
// reported after the sliced data is in place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// Keep `size` positions of axis `axis`: start, start + step, ..., start + step * (size - 1).
struct SliceEntry {
  uint8_t axis = 0;
  uint64_t start = 0;
  uint64_t size = 0;
  int64_t step = 1;
  friend bool operator==(const SliceEntry&, const SliceEntry&) = default;
};
VL_RECORD(SliceEntry, "SliceEntry", axis, start, size, step)

// Applies the entries in order.
//   strided shape: a step other than 1 is "step != 1 is not supported, use stride()"; each
//     entry narrows the result of the one before; a range outside the axis stops.
//   other kinds: every entry is measured against the unsliced axis and a later entry for the
//     same axis replaces an earlier one; "sliced size must be smaller or equal to original
//     size"; a start past the axis moves to its last position; a selection that would run
//     below position 0 is refused with an error; size 0 empties the axis whatever the start
//     and step. A zero step, an axis past the rank and a positive-step selection past the end
//     of the axis stop.
base::Result<void, base::Report> slice(TensorLike& tensor, std::span<const SliceEntry> entries);

// Entry k for axis k from parallel lists of starts, sizes and steps; as many entries as the
// shortest list holds. More than 256 entries (an axis number is one byte) are refused.
base::Result<std::vector<SliceEntry>, base::Report> slice_entries_from_lists(std::span<const uint64_t> starts,
                                                                             std::span<const uint64_t> sizes,
                                                                             std::span<const int64_t> steps);

// Keeps the leading sizes[i] positions of every axis i, one axis after the other. At most 256
// sizes (an axis number is one byte); more are refused before anything is cut.
base::Result<void, base::Report> slice_to_sizes(TensorLike& tensor, std::span<const uint64_t> sizes);

// An unlabeled shape of the sizes, of the same volume: "invalid new shape({}) for {}". The data
// stays.
base::Result<void, base::Report> set_shape_dims(TensorLike& tensor, std::vector<uint64_t> sizes);

}  // namespace npu_ir_common
