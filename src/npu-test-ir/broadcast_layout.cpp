/*
 * Makes generated values agree along broadcast axes in two copies through a small intermediate
 * buffer. The first copy gathers one element per distinct position, the second spreads those
 * elements back over the buffer they came from, so the gather has to finish before the scatter
 * overwrites its source. Six values over an axis of 2 and a broadcast axis of 3 shrink to 2
 * gathered elements, then fill 6 positions again.
 */
#include "npu-test-ir/broadcast_layout.h"

#include <utility>
#include <vector>

#include "npu-ir-common/access/multi_shape_array_view.h"

namespace npu_test_ir {

using npu_ir_common::AxisClass;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeArrayView;
using npu_ir_common::MultiShapeAxis;

base::Result<IrBuffer, base::Report> repeat_along_broadcast_axes(IrBuffer values, const MultiShape& shape,
                                                                 const ElementType& type) {
  const std::vector<AxisClass> classes = shape.classes();
  std::vector<MultiShapeAxis> axes;
  for (const MultiShapeAxis* axis : shape.leaf_axes(classes)) axes.push_back(*axis);
  const MultiShape all = MultiShape::from_class_axes({{AxisClass::InSlice, std::move(axes)}});
  // Starts as a copy so that it keeps the axis order of `all`; only the broadcast axes are
  // replaced below.
  MultiShape distinct = all;
  bool broadcast = false;
  for (MultiShapeAxis* axis : distinct.leaf_axes_mut(distinct.classes())) {
    if (!axis->representative_tag().is_broadcast()) continue;
    *axis = MultiShapeAxis::compose(1);
    broadcast = true;
  }
  if (!broadcast) return values;

  // The views move one byte a 4-bit value.
  const bool packed = npu_ir_common::is_packed_int4(type.kind());
  const ElementType element = packed ? type.to_int4_decoded_with_raw() : type;
  IrBuffer spread = IrBuffer::decode_int4(std::move(values), type);
  // Sized by the folded shape and the unpacked element, since the views below move values of type
  // `element`.
  IrBuffer gathered = IrBuffer::allocate(element.bytes_for(VL_TRY(distinct.volume())));
  const MultiShapeArrayView gather =
      VL_TRY(MultiShapeArrayView::from_shapes(distinct, {{shape, false}})).with_element_type(element);
  VL_TRY(gather.copy(gathered, spread));
  const MultiShapeArrayView scatter =
      VL_TRY(MultiShapeArrayView::from_shapes(all, {{distinct, false}, {shape, true}})).with_element_type(element);
  VL_TRY(scatter.copy_between_parts(gathered, spread));
  // Only what was unpacked above is packed again.
  return packed ? IrBuffer::encode_int4(std::move(spread), element) : spread;
}

}  // namespace npu_test_ir
