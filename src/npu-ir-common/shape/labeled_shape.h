// The labeled shape kind: the standard tensor axes (width, height, channel, batch, group and
// their outer parts) with their sizes, in axis order, outermost first.
//
// Stored as {"axis_size_map": {"inner": {"Batch": 1, "Channel": 3, ...}}}; renders as
// LabeledShape { axis_size_map: AxisSizeMap { inner: {Batch: 1, ...} } }.
#pragma once

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

struct LabeledShape {
  AxisSizeMap axis_size_map;

  // The group axis folded into the channel axis (g groups of c channels become g * c
  // channels), in the matching standard layout without group: NHGCW to NHCW, NHWGC to NHWC,
  // NGCHW to NCHW. A shape without group keeps its layout. "axis C does not exist." without a
  // channel axis; a group in another layout is not supported.
  base::Result<LabeledShape, base::Report> into_implicit_groups_shape() const;
  // Dense row-major strides, each axis tagged Label with its short text, offset 0; an error
  // when the strides overflow the signed range.
  base::Result<StridedShape, base::Report> contiguous_strided() const;

  friend bool operator==(const LabeledShape&, const LabeledShape&) = default;
};
VL_RECORD(LabeledShape, "LabeledShape", axis_size_map)

}  // namespace npu_ir_common
