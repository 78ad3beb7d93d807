// The shape enumeration: its reading, rendering and equality, its printed form, the accessors
// of one kind and the conversions between kinds.
#include "npu-ir-common/shape/shape.h"

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/out_of_line_define.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/internal/shape_visit.h"
#include "npu-ir-common/shape/axis_list_rules.h"

namespace npu_ir_common {

VL_OUT_OF_LINE_DEFINE(Shape)

namespace {

// Backs the accessors of one kind. The pointer refers into the shape itself, so it must not
// outlive the shape or be kept across a change of its kind.
template <class Record>
base::Result<const Record*, base::Report> as_kind(const Shape& shape, std::string_view tail) {
  if (const Record* record = shape.get_if<Record>()) return record;
  // The format leaves its parenthesis open, so the tail has to begin with the closing one: "tensor
  // shape(WrappedScalarShape" is completed by ") should be a split shape."
  return base::unexpected(base::Report(fmt::format("tensor shape({}{}", shape, tail)));
}

// Shared by the static and the dynamic tagged conversion, so both refuse a shape with the same
// text.
base::Report not_tagged(const Shape& shape) {
  return base::Report(fmt::format("tensor shape({}) can not be converted into tagged shape.", shape));
}

// The axes of an unlabeled shape: LabelStride {position, 1}.
std::vector<TaggedAxis> position_tagged(std::span<const uint64_t> sizes) {
  std::vector<TaggedAxis> axes;
  axes.reserve(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    // The label comes from the position, which keeps axes of equal size apart: sizes [4, 4] give
    // two axes labelled by positions 0 and 1.
    axes.push_back(TaggedAxis{AxisTag::label_stride(axis_position_label(k), 1), sizes[k]});
  }
  return axes;
}

// Panics on a size above the signed 64-bit maximum. Its caller is_standard_layout returns a plain
// bool and has no error to pass on.
int64_t signed_size(uint64_t size) {
  const std::optional<int64_t> value = base::checked_cast<int64_t>(size);
  if (!value) base::panic_unwrap_err("TryFromIntError(())");
  return *value;
}

}  // namespace

// The two named kinds are printed specially, a labeled shape as its map alone. Other kinds reach
// the generic arm and use their own format, so a new kind needs one to be printable.
fmt::appender format_display(fmt::appender out, const Shape& shape) {
  return shape_visit::record(
      shape, base::Overloaded{
                 [&](const LabeledShape& labeled) { return fmt::format_to(out, "{}", labeled.axis_size_map); },
                 [&](const WrappedScalarShape&) { return fmt::format_to(out, "WrappedScalarShape"); },
                 [&](const auto& record) { return fmt::format_to(out, "{}", record); },
             });
}

Shape Shape::from_tagged_axes(std::vector<TaggedAxis> axes) { return TaggedShape{std::move(axes)}; }

// --- accessors -----------------------------------------------------------------------------------

base::Result<const LabeledShape*, base::Report> Shape::as_labeled_shape() const {
  return as_kind<LabeledShape>(*this, ") should be a labeled shape.");
}
base::Result<const ProjectionShape*, base::Report> Shape::as_projection_shape() const {
  return as_kind<ProjectionShape>(*this, ") should be a projection.");
}
base::Result<ProjectionShape*, base::Report> Shape::as_projection_shape_mut() {
  // The const accessor does the check and supplies the error text. Once it has passed, the mutable
  // lookup below cannot come back null.
  VL_TRY(as_projection_shape());
  return get_if<ProjectionShape>();
}
base::Result<const StridedShape*, base::Report> Shape::as_strided_shape() const {
  return as_kind<StridedShape>(*this, ") should be a strided.");
}
base::Result<const DramShape*, base::Report> Shape::as_dram_shape() const {
  return as_kind<DramShape>(*this, ") should be a dram shape.");
}
base::Result<const BufferShape*, base::Report> Shape::as_buffer_shape() const {
  return as_kind<BufferShape>(*this, ") should be a buffer shape.");
}
base::Result<const BufferStridedShape*, base::Report> Shape::as_buffer_strided_shape() const {
  return as_kind<BufferStridedShape>(*this, ") should be a buffer strided shape.");
}
base::Result<const SplitShape*, base::Report> Shape::as_split_shape() const {
  return as_kind<SplitShape>(*this, ") should be a split shape.");
}
base::Result<const TaggedShape*, base::Report> Shape::as_tagged_shape() const {
  return as_kind<TaggedShape>(*this, ") should be a tagged shape.");
}
base::Result<const MultiShape*, base::Report> Shape::as_multi_shape() const {
  return as_kind<MultiShape>(*this, ") should be a multi shape.");
}

// --- conversions -----------------------------------------------------------------------------------

base::Result<BufferShape, base::Report> Shape::to_buffer_shape() const {
  using Converted = base::Result<BufferShape, base::Report>;
  // Only these three kinds convert. A split shape is refused although SplitShape has a
  // to_buffer_shape of its own, because that one needs a with_split choice this call does not
  // take. The multi shape is converted through a copy.
  return shape_visit::record(
      *this,
      base::Overloaded{
          [](const ProjectionShape& projection) -> Converted { return projection.to_buffer_shape(); },
          [](const BufferShape& buffer) -> Converted { return buffer; },
          [](const MultiShape& multi) -> Converted { return MultiShape(multi).to_buffer_shape(); },
          [&](const auto&) -> Converted {
            return base::unexpected(base::Report(fmt::format("shape {} is not convertible with BufferShape", *this)));
          },
      });
}

base::Result<std::vector<TaggedAxis>, base::Report> Shape::to_tagged_shape() const {
  using Converted = base::Result<std::vector<TaggedAxis>, base::Report>;
  // Only tags and sizes survive, so the result cannot be turned back: a strided shape loses its
  // strides and offset, a projection also the part each axis belongs to. Dynamic and split kinds
  // end in the error arm.
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const LabeledShape& labeled) -> Converted {
                   std::vector<TaggedAxis> axes;
                   for (const auto& [label, size] : labeled.axis_size_map.inner) {
                     // A named label becomes a plain label tag without a label stride, unlike the
                     // positions of an unlabeled shape. The axes follow the iteration order of the
                     // map.
                     axes.push_back(TaggedAxis{LabelTag{AxisTagLabel::shared(short_text(label))}, size});
                   }
                   return axes;
                 },
                 [](const UnlabeledShape& unlabeled) -> Converted { return position_tagged(unlabeled.sizes); },
                 [](const ProjectionShape& projection) -> Converted { return projection.tagged_axes(); },
                 [](const BufferShape& buffer) -> Converted {
                   std::vector<TaggedAxis> axes;
                   // all_axes hands out pointers, so the axes are copied to give a result that
                   // does not depend on the shape.
                   for (const TaggedAxis* axis : buffer.all_axes()) axes.push_back(*axis);
                   return axes;
                 },
                 [](const TaggedShape& tagged) -> Converted { return tagged.inner; },
                 [](const StridedShape& strided) -> Converted { return tagged_axes_of_strided(strided.axes); },
                 [&](const auto&) -> Converted { return base::unexpected(not_tagged(*this)); },
             });
}

base::Result<std::vector<DynamicTaggedAxis>, base::Report> Shape::to_dynamic_tagged_shape() const {
  using Converted = base::Result<std::vector<DynamicTaggedAxis>, base::Report>;
  // Accepts fewer static kinds than to_tagged_shape: labeled, projection, buffer and strided
  // shapes are errors here. Static sizes of the unlabeled and tagged kinds are lifted to dynamic
  // ones, and a dynamic tagged shape is returned as it is.
  return shape_visit::record(
      *this,
      base::Overloaded{
          [](const UnlabeledShape& unlabeled) -> Converted { return DynamicTaggedShape::from(unlabeled).inner; },
          [](const DynamicUnlabeledShape& dynamic) -> Converted { return DynamicTaggedShape::from(dynamic).inner; },
          [](const TaggedShape& tagged) -> Converted { return DynamicTaggedShape::from(tagged).inner; },
          [](const DynamicTaggedShape& dynamic) -> Converted { return dynamic.inner; },
          [&](const auto&) -> Converted { return base::unexpected(not_tagged(*this)); },
      });
}

base::Result<Shape, base::Report> Shape::to_static() const {
  using Converted = base::Result<Shape, base::Report>;
  // Callers must know that they hold one of the three dynamic kinds, since an already static shape
  // is an error and not returned unchanged.
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const DynamicUnlabeledShape& dynamic) -> Converted { return Shape(VL_TRY(dynamic.to_static())); },
                 [](const DynamicTaggedShape& dynamic) -> Converted {
                   TaggedShape tagged;
                   for (const DynamicTaggedAxis& axis : dynamic.inner) {
                     // Tags carry over as they are. The first size that is not a constant ends the
                     // conversion, and the axes gathered so far are dropped.
                     tagged.inner.push_back(TaggedAxis{axis.tag, VL_TRY(axis.size.to_constant())});
                   }
                   return Shape(std::move(tagged));
                 },
                 [](const DynamicStridedShape& dynamic) -> Converted {
                   // Only the axes need resolving; the offset is taken over directly.
                   return Shape(StridedShape{VL_TRY(dynamic.to_static_axes()), dynamic.offset});
                 },
                 [](const auto&) -> Converted { return base::unexpected(base::Report("already static shape")); },
             });
}

base::Result<std::vector<TaggedAxis>, base::Report> Shape::split_axes() const {
  using Axes = base::Result<std::vector<TaggedAxis>, base::Report>;
  // An empty list means a placement without a split, as for projection and buffer shapes, while an
  // error means that the question does not apply to the kind. The strides of a DRAM split are left
  // out.
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const ProjectionShape&) -> Axes { return std::vector<TaggedAxis>(); },
                 [](const BufferShape&) -> Axes { return std::vector<TaggedAxis>(); },
                 [](const SplitShape& split) -> Axes { return split.split.inner; },
                 [](const SplitDramShape& split) -> Axes { return tagged_axes_of_strided(split.split.axes); },
                 [](const auto&) -> Axes { return base::unexpected(base::Report("unsupported shape variants")); },
             });
}

bool Shape::is_standard_layout() const {
  const auto dense = [](const auto&) { return true; };
  // A kind without an arm below, such as a projection or a DRAM shape, panics. A false result
  // therefore always comes from a strided kind that was really examined.
  const auto unknown = [&](const auto&) -> bool { base::panic_not_implemented(fmt::format("{:?}", *this)); };
  return shape_visit::record(
      *this, base::Overloaded{
                 [&](const LabeledShape& s) { return dense(s); },
                 [&](const UnlabeledShape& s) { return dense(s); },
                 [&](const DynamicUnlabeledShape& s) { return dense(s); },
                 [&](const BufferShape& s) { return dense(s); },
                 [&](const TaggedShape& s) { return dense(s); },
                 [&](const WrappedScalarShape& s) { return dense(s); },
                 [&](const SplitShape& s) { return dense(s); },
                 [](const StridedShape& strided) {
                   // The layout has to start at element 0, so a shifted but otherwise dense shape
                   // is not standard.
                   if (strided.offset != 0) return false;
                   const std::vector<StridedAxis>& axes = strided.axes;
                   // Each stride must equal the size times the stride of the next inner axis.
                   // Sizes [2, 3, 4] with strides [12, 4, 1] pass; a first stride of 16 fails
                   // against 3 * 4 = 12. Unit axes are held to the same rule, and a shape without
                   // axes passes.
                   for (std::size_t k = 0; k < axes.size(); ++k) {
                     // The innermost axis is compared with an imagined inner neighbour of size 1
                     // and stride 1, so its own stride must be 1.
                     const int64_t next_size = k + 1 < axes.size() ? signed_size(axes[k + 1].size) : 1;
                     const int64_t next_stride = k + 1 < axes.size() ? axes[k + 1].stride : 1;
                     // An empty axis anywhere but outermost makes the product 0, which no stride
                     // of at least 1 can equal, so such a shape is not standard.
                     if (axes[k].stride < 1 || axes[k].stride != base::wrapping_mul(next_size, next_stride))
                       return false;
                   }
                   return true;
                 },
                 [](const DynamicStridedShape& dynamic) { return dynamic.is_standard_layout(); },
                 [&](const auto& s) { return unknown(s); },
             });
}

}  // namespace npu_ir_common
