// Short builders of multi-part shape axes for the tests.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {

inline void PrintTo(const MultiShapeAxis& axis, std::ostream* out) { *out << fmt::format("{}", axis); }
inline void PrintTo(const MultiShape& shape, std::ostream* out) { *out << fmt::format("{}", shape); }

namespace multi_test {

// An Orig axis tagged LabelStride {label, 1}.
inline MultiShapeAxis A(std::string label, uint64_t size, uint64_t offset = 0) {
  return PlainAxis{OrigKind{}, OffsetAxis{tag_test::LS(std::move(label), 1), offset, size}, {}};
}
inline MultiShapeAxis Tile(std::string label, uint64_t size) {
  return PlainAxis{TileKind{}, OffsetAxis{tag_test::LS(std::move(label), 1), 0, size}, {}};
}
inline MultiShapeAxis P(uint64_t lpad, std::vector<MultiShapeAxis> axes, uint64_t rpad) {
  return PackAxis{SubShape{lpad, std::move(axes), rpad}, {}};
}
inline MultiShapeAxis U(std::vector<MultiShapeAxis> axes, std::vector<uint64_t> strides) {
  return UnSlideAxis{UnSlideWindows{std::move(axes), std::move(strides)}, {}};
}
inline MultiShapeAxis with_aliases(MultiShapeAxis axis, AliasList aliases) {
  axis.aliases() = std::move(aliases);
  return axis;
}
// An Orig axis tagged LabelStride {label, stride}.
inline MultiShapeAxis strided_axis(std::string label, uint64_t stride, uint64_t offset, uint64_t size) {
  return PlainAxis{OrigKind{}, OffsetAxis{tag_test::LS(std::move(label), stride), offset, size}, {}};
}
// A shape of one class holding the axes as they are (not folded).
inline MultiShape one_class(AxisClass axis_class, std::vector<MultiShapeAxis> axes) {
  MultiShape shape;
  shape.shape.insert_or_assign(axis_class, std::move(axes));
  return shape;
}
// A shape of in-slice axes only.
inline MultiShape in_slice(std::vector<MultiShapeAxis> axes, uint64_t tail_alignment = 8) {
  MultiShape shape;
  shape.shape.insert_or_assign(AxisClass::InSlice, std::move(axes));
  shape.tail_alignment = tail_alignment;
  return shape;
}
// The in-slice axes of the shape as text.
inline std::string in_slice_text(const MultiShape& shape) { return axes_text(shape.axes_of_class(AxisClass::InSlice)); }
inline AxisAlias O(std::string label) { return OuterAlias{AxisTagLabel::owned(std::move(label))}; }
inline AxisAlias I(std::string label) { return InnerAlias{AxisTagLabel::owned(std::move(label))}; }

}  // namespace multi_test
}  // namespace npu_ir_common
