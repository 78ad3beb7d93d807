// Strides, the size-and-stride record, the strided and uniform strided forms of a shape, and
// the edits that rest on them.
#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/internal/shape_visit.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_ir_common {

namespace {

using WithStride = base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report>;

// Dense strides over the sizes, every axis tagged LabelStride {position, 1}.
base::Result<StridedShape, base::Report> position_labelled(std::span<const uint64_t> sizes) {
  std::vector<AxisTag> tags;
  for (std::size_t k = 0; k < sizes.size(); ++k) tags.push_back(AxisTag::label_stride(axis_position_label(k), 1));
  StridedAxes dense = VL_TRY(StridedAxes::from_sizes(sizes));
  return StridedShape::from_signed(VL_TRY(std::move(dense).with_tags(std::move(tags))));
}

base::Result<StridedShape, base::Report> tagged_original(const std::vector<TaggedAxis>& axes) {
  return TaggedShape{axes}.contiguous_strided();
}

// The whole shape's strides: one part.
std::vector<uint64_t> nonnegative_strides(const std::vector<StridedAxis>& axes) {
  const std::span<const StridedAxis> parts[] = {axes};
  return nonnegative_strides_of_parts(parts);
}

}  // namespace

std::vector<uint64_t> Shape::to_strides() const {
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const ProjectionShape& projection) {
                   return nonnegative_strides(
                       projection.to_buffer_shape().to_buffer_strided_shape().value().to_strided_axes().axes);
                 },
                 [](const StridedShape& strided) { return nonnegative_strides(strided.axes); },
                 [&](const auto&) { return row_major_strides(axis_sizes()); },
             });
}

std::optional<uint64_t> Shape::axis_stride(AxisIndex position) const {
  const std::vector<uint64_t> strides = to_strides();
  if (position.value >= strides.size()) return std::nullopt;
  return strides[position.value];
}

WithStride Shape::to_shape_with_stride() const {
  const auto contiguous = [&](const auto&) -> WithStride {
    std::vector<uint64_t> strides = row_major_strides(axis_sizes());
    return std::pair{ShapeWithStride{to_sizes(), std::move(strides)}, uint64_t{0}};
  };
  return shape_visit::record(
      *this, base::Overloaded{
                 // A model's shape may run backwards: refused here, before the conversion.
                 [](const StridedShape& strided) -> WithStride {
                   VL_TRY(strided.check_non_negative_strides());
                   return strided.to_shape_with_stride();
                 },
                 [](const ProjectionShape& projection) { return projection.dense_shape_with_stride(); },
                 [](const BufferShape& buffer) { return buffer.to_shape_with_stride(); },
                 [](const BufferStridedShape& strided) -> WithStride { return strided.to_shape_with_stride(); },
                 [](const MultiShape& multi) { return multi.to_shape_with_stride(false); },
                 [](const SplitShape& split) { return split.to_shape_with_stride(); },
                 [](const DramShape& dram) { return dram.to_shape_with_stride(); },
                 [&](const auto& s) { return contiguous(s); },
             });
}

WithStride Shape::to_aligned_shape_with_stride() const {
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const ProjectionShape&) -> WithStride {
                   return base::unexpected(base::Report("ProjectionShape does not support aligned stride shape."));
                 },
                 [](const StridedShape&) -> WithStride {
                   return base::unexpected(base::Report(
                       "StridedShape does not support alinged stride shape for now. Consider to support this."));
                 },
                 [&](const auto&) -> WithStride { return std::pair{ShapeWithStride{axis_sizes(), {}}, uint64_t{0}}; },
             });
}

base::Result<SignedStridedShape, base::Report> Shape::to_strided_shape() const {
  using Strided = base::Result<SignedStridedShape, base::Report>;
  return shape_visit::record(
      *this,
      base::Overloaded{
          [](const LabeledShape& labeled) -> Strided { return VL_TRY(labeled.contiguous_strided()).to_signed(); },
          [](const UnlabeledShape& unlabeled) { return StridedAxes::from_sizes(unlabeled.sizes); },
          [](const ProjectionShape& projection) { return projection.to_buffer_shape().to_strided_shape(); },
          [](const BufferShape& buffer) { return buffer.to_strided_shape(); },
          [](const TaggedShape& tagged) { return tagged.to_strided_shape(); },
          [](const StridedShape& strided) -> Strided { return strided.to_signed(); },
          [](const SplitShape& split) { return split.to_strided_shape(); },
          [&](const auto&) -> Strided { base::panic_not_implemented(fmt::format("shape: {}", *this)); },
      });
}

base::Result<StridedShape, base::Report> Shape::to_original_shape() const {
  using Original = base::Result<StridedShape, base::Report>;
  return shape_visit::record(
      *this,
      base::Overloaded{
          [](const LabeledShape& labeled) { return labeled.contiguous_strided(); },
          [](const UnlabeledShape& unlabeled) { return position_labelled(unlabeled.sizes); },
          [](const DynamicUnlabeledShape& dynamic) -> Original {
            return position_labelled(VL_TRY(dynamic.to_static()).sizes);
          },
          [](const TaggedShape& tagged) { return tagged.contiguous_strided(); },
          [&](const DynamicTaggedShape&) -> Original {
            return tagged_original(VL_TRY(to_static()).get_if<TaggedShape>()->inner);
          },
          [](const StridedShape& strided) -> Original { return strided; },
          [](const DynamicStridedShape& dynamic) -> Original {
            return StridedShape{VL_TRY(dynamic.to_static_axes()), dynamic.offset};
          },
          [](const DramShape& dram) -> Original { return StridedShape::from_signed(VL_TRY(dram.to_original_shape())); },
          [&](const auto&) -> Original {
            return base::unexpected(base::Report(fmt::format("cannot convert into OriginalShape from {:#?}", *this)));
          },
      });
}

base::Result<StridedShape, base::Report> Shape::original_shape() const {
  using Original = base::Result<StridedShape, base::Report>;
  return shape_visit::record(*this, base::Overloaded{
                                        [](const DramShape& dram) -> Original {
                                          return StridedShape::from_signed(VL_TRY(dram.original_shape()));
                                        },
                                        [](const SplitDramShape& split) -> Original {
                                          StridedShape chained{VL_TRY(split.axes()), 0};
                                          VL_TRY(chained.check_non_negative_strides());
                                          return chained;
                                        },
                                        [&](const auto&) { return to_original_shape(); },
                                    });
}

// --- edits --------------------------------------------------------------------------------------

base::Result<void, base::Report> Shape::set_shape(Shape new_shape) {
  const uint64_t old_volume = VL_TRY(volume());
  if (VL_TRY(new_shape.volume()) != old_volume) {
    return base::unexpected(base::Report(fmt::format("invalid new shape({}) for {}", new_shape, *this)));
  }
  *this = std::move(new_shape);
  return {};
}

base::Result<void, base::Report> Shape::flatten_buffer_tail() {
  BufferShape* buffer = get_if<BufferShape>();
  if (buffer == nullptr) return base::unexpected(base::Report(fmt::format("Shape: {:?}", *this)));
  return buffer->collapse_tail();
}

void Shape::remove_unit_axes() {
  const auto dynamic = [&](const auto&) {
    base::panic_not_implemented(
        fmt::format("Unimplemented for DynamicShape kind, {}", base::reflect::enumerator_name(kind())));
  };
  shape_visit::record_mut(*this, base::Overloaded{
                                     [](UnlabeledShape& unlabeled) {
                                       std::erase_if(unlabeled.sizes, [](uint64_t size) { return size <= 1; });
                                     },
                                     [](StridedShape& strided) { squeeze_axes(strided.axes); },
                                     [&](DynamicUnlabeledShape& s) { dynamic(s); },
                                     [&](DynamicStridedShape& s) { dynamic(s); },
                                     [](auto&) { base::panic_unreachable(); },
                                 });
}

base::Result<Shape, base::Report> Shape::inner_loop_shape(uint64_t ndim_outer_loop) const {
  using Inner = base::Result<Shape, base::Report>;
  const auto placed = [&](const auto&) -> Inner {
    if (ndim_outer_loop != 0) {
      return base::unexpected(base::Report(fmt::format("ndim_outer_loop ({}) != 0 ({})", ndim_outer_loop, 0)));
    }
    return *this;
  };
  return shape_visit::record(
      *this, base::Overloaded{
                 [&](const ProjectionShape& s) { return placed(s); },
                 [&](const BufferShape& s) { return placed(s); },
                 [&](const SplitShape& split) -> Inner {
                   SplitShape inner = VL_TRY(split.without_outer_loop(ndim_outer_loop));
                   uint64_t pieces = 1;
                   for (const TaggedAxis& axis : inner.split.inner) pieces = base::saturating_mul(pieces, axis.size);
                   if (inner.split.inner.empty() || pieces == 1) return Shape(std::move(inner.inner));
                   return Shape(std::move(inner));
                 },
                 [](const auto&) -> Inner { return base::unexpected(base::Report("not supported shape")); },
             });
}

}  // namespace npu_ir_common
