// Growing chosen axes of a tensor with a pad value in front and behind. The tensor is rebuilt:
// a record with the grown shape and a fresh zero-filled buffer takes the old elements at their
// shifted places and the pad value in the added ones, and replaces the tensor only when every
// step passed, so a failure leaves the tensor as it was. Places of the new layout that are
// neither element nor padding (the alignment gaps of a buffer shape) read as zero.
//
// Packed 4-bit tensors are padded one value a byte and come out as Int4. Per-axis quantization
// parameters are not extended over the added elements.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/pad_value.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// `before` elements in front of axis `axis` and `after` behind it.
struct AxisPadding {
  uint64_t before = 0;
  uint8_t axis = 0;
  uint64_t after = 0;
  friend bool operator==(const AxisPadding&, const AxisPadding&) = default;
};
VL_RECORD(AxisPadding, "AxisPadding", before, axis, after)

// Entries with nothing to add are dropped; with none left the tensor is unchanged. Errors:
//   "Padding to (Buffer)StridedShape may occur invalid buffer manipulation." for a strided or
//     buffer-strided shape and for a shape with an axis of stride 0, whatever the entries;
//   two entries for one axis; an axis without elements to pad.
// An axis past the rank stops.
base::Result<void, base::Report> pad(TensorLike& tensor, std::span<const AxisPadding> entries, const PadValue& value);

// Entry k from the k-th (before, after) pair. More than 256 pairs (an axis number is one
// byte) are refused.
base::Result<std::vector<AxisPadding>, base::Report> paddings_from_pairs(
    std::span<const std::pair<uint64_t, uint64_t>> pairs);

// Pads the end of the axis up to the next multiple of `multiple` (0 stops); an axis already a
// multiple is left alone whatever the shape kind.
base::Result<void, base::Report> pad_to_multiple(TensorLike& tensor, uint8_t axis, uint64_t multiple,
                                                 const PadValue& value);

}  // namespace npu_ir_common
