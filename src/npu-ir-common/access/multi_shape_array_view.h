// Copies of tensor data between the memory layouts of multi-part shapes. A view is built once
// from a stream shape and the ram shapes under which buffers hold the data: each ram shape is
// projected onto the stream (stream packing), which gives one strided layout (a part) per ram
// shape, and the parts are brought to one axis list. After the element type is set, the view
// gathers the first part's elements densely in row-major order (copy) or moves them to the same
// positions under the second part (copy_between_parts), for any number of buffer pairs.
//
// Elements move bit for bit at the width of their host type; the 4-bit kinds take one byte an
// element here (a buffer of packed 4-bit storage is too small for more than one element). A
// buffer too short for its layout is "shape range({}) exceeds the buffer({}):\n{}"; the
// destination is checked (and made its own, copy on write) before the source.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/stream_pack_options.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

class MultiShapeArrayView {
 public:
  // The view of the ram shapes projected onto the stream shape, each ram shape with the options
  // of its projection (MultiShape::project_axes). The first error of a projection or of the
  // alignment of the parts is returned. No ram shape is a broken invariant.
  static base::Result<MultiShapeArrayView, base::Report> create(
      const MultiShape& stream, std::vector<std::pair<MultiShape, StreamPackOptions>> entries);
  // The same with the options built for each ram shape: a ram shape flagged as written through
  // the projection may be reached in its padding but must hold the whole projection.
  static base::Result<MultiShapeArrayView, base::Report> from_shapes(const MultiShape& stream,
                                                                     std::vector<std::pair<MultiShape, bool>> entries);
  // The view over layouts already projected: the parts are brought to the axes of the first
  // (the error of that alignment is returned). No part, or a part of negative offset, is a
  // broken invariant.
  static base::Result<MultiShapeArrayView, base::Report> from_parts(std::vector<SignedStridedShape> parts);

  // The same view with the element type set (a previous one replaced).
  MultiShapeArrayView with_element_type(ElementType element_type) &&;

  // The first part's elements of the source, in row-major order, written densely over the
  // axes of the view into the destination.
  base::Result<void, base::Report> copy(IrBuffer& destination, const IrBuffer& source) const;
  // Each element of the source under the first part written to its position under the second
  // part in the destination. A view of one part is a broken invariant.
  base::Result<void, base::Report> copy_between_parts(const IrBuffer& source, IrBuffer& destination) const;

  const std::optional<ElementType>& element_type() const { return element_type_; }
  const std::vector<TaggedAxis>& dense_axes() const { return dense_axes_; }
  const std::vector<StridedShape>& parts() const { return parts_; }

 private:
  MultiShapeArrayView(std::vector<TaggedAxis> dense_axes, std::vector<StridedShape> parts)
      : dense_axes_(std::move(dense_axes)), parts_(std::move(parts)) {}

  std::optional<ElementType> element_type_;
  std::vector<TaggedAxis> dense_axes_;
  std::vector<StridedShape> parts_;
};

}  // namespace npu_ir_common
