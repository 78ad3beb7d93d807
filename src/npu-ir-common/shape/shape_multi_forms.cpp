// The multi-part forms of the shape kinds.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/internal/shape_visit.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_list_rules.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/shape/symbolic_multi_shape.h"

namespace npu_ir_common {

namespace {

enum class MultiForm : uint8_t { Plain, Any, Anonymous };

using Multi = std::optional<MultiShape>;

// The multi-part form of a split shape: a Split class of its split axes first, then the classes
// of its buffer shape's multi-part form, refolded and normalised; the buffer shape's tail
// alignment.
base::Result<MultiShape, base::Report> split_shape_multi(const SplitShape& split) {
  const MultiShape inner = VL_TRY(MultiShape::from_buffer_shape(split.inner, true));
  std::vector<ClassEntry> entries;
  for (auto& [axis_class, axes] : class_entry_pairs(
           {AxisClass::Split, multi_shape_axes_with_origin(split.split.inner, AnonymKind::Split, 0)},
           inner.shape.entries())) {
    entries.push_back({axis_class, std::move(axes)});
  }
  MultiShape shape = MultiShape::from_class_axes(std::move(entries));
  shape.tail_alignment = inner.tail_alignment;
  VL_TRY(shape.normalize());
  return shape;
}

// The strided form of a split DRAM shape: its split axes, then its DRAM shape's strided axes,
// at offset 0; none when the DRAM shape has none, a stop for an axis that runs backwards.
std::optional<StridedShape> split_dram_strided(const SplitDramShape& split) {
  base::Result<std::vector<StridedAxis>, base::Report> axes = split.axes();
  if (!axes) return std::nullopt;
  StridedShape strided{std::move(*axes), 0};
  if (const base::Result<void, base::Report> check = strided.check_non_negative_strides(); !check) {
    base::panic_unwrap_err_of(check.error());
  }
  return strided;
}

Multi with_aliases(MultiShape shape, MultiForm form) {
  if (form == MultiForm::Anonymous) return std::move(shape).with_anonymous_aliases();
  return shape;
}

// Every axis labelled with a non-zero tag stride, as the strided-axes construction needs.
bool strided_axes_convert(const StridedShape& strided) {
  return std::all_of(strided.axes.begin(), strided.axes.end(), [](const StridedAxis& axis) {
    return axis.tag.is_labelled() && axis.tag.integer_stride().value_or(1) != 0;
  });
}

Multi multi_form(const Shape& shape, MultiForm form) {
  // The buffer construction: none for the kinds without a buffer shape.
  const auto through_buffer = [&]() -> Multi {
    auto buffer = shape.to_buffer_shape();
    if (!buffer) return std::nullopt;
    auto multi = MultiShape::from_buffer_shape(*buffer, true);
    if (!multi) return std::nullopt;
    return with_aliases(std::move(*multi), form);
  };
  const auto from_tagged = [&]() -> Multi {
    auto axes = shape.to_tagged_shape();
    if (!axes) return std::nullopt;
    return with_aliases(MultiShape::from_axes(*axes, AxisClass::InSlice, true), form);
  };
  const auto from_dynamic = [&]() -> Multi {
    if (form == MultiForm::Plain) return through_buffer();
    auto axes = shape.to_dynamic_tagged_shape();
    if (!axes) return std::nullopt;
    return with_aliases(MultiShape::from_sym_axes(*axes, AxisClass::InSlice, true), form);
  };
  return shape_visit::record(
      shape, base::Overloaded{
                 [&](const LabeledShape&) { return from_tagged(); },
                 [&](const UnlabeledShape&) { return from_tagged(); },
                 [&](const TaggedShape&) { return from_tagged(); },
                 [&](const StridedShape& strided) -> Multi {
                   if (form == MultiForm::Any) {
                     auto multi = MultiShape::from_strided(strided);
                     if (!multi) return std::nullopt;
                     return std::move(*multi);
                   }
                   if (!strided_axes_convert(strided)) return std::nullopt;
                   return with_aliases(MultiShape::from_strided_axes(strided.axes, form == MultiForm::Anonymous), form);
                 },
                 [&](const DynamicUnlabeledShape&) { return from_dynamic(); },
                 [&](const DynamicTaggedShape&) { return from_dynamic(); },
                 [&](const MultiShape& multi) { return with_aliases(multi, form); },
                 [&](const SplitShape& split) -> Multi {
                   if (form != MultiForm::Any) return through_buffer();
                   auto multi = split_shape_multi(split);
                   if (!multi) return std::nullopt;
                   return std::move(*multi);
                 },
                 [&](const DramShape& dram) -> Multi {
                   if (form != MultiForm::Any) return through_buffer();
                   auto multi = dram.to_multi_shape();
                   if (!multi) return std::nullopt;
                   return std::move(*multi);
                 },
                 [&](const SplitDramShape& split) -> Multi {
                   if (form != MultiForm::Any) return through_buffer();
                   const std::optional<StridedShape> strided = split_dram_strided(split);
                   if (!strided) return std::nullopt;
                   auto multi = MultiShape::from_strided(*strided);
                   if (!multi) return std::nullopt;
                   return std::move(*multi);
                 },
                 [&](const ProjectionShape&) { return through_buffer(); },
                 [&](const BufferShape&) { return through_buffer(); },
                 [](const auto&) -> Multi { return std::nullopt; },
             });
}

}  // namespace

base::Result<MultiShape, base::Report> to_symbolic_multi_shape(const Shape& shape) {
  using Converted = base::Result<MultiShape, base::Report>;
  const auto from_tagged = [&]() -> Converted {
    return MultiShape::from_axes(VL_TRY(shape.to_tagged_shape()), AxisClass::InSlice, true);
  };
  const auto from_dynamic = [&]() -> Converted {
    return MultiShape::from_sym_axes(VL_TRY(shape.to_dynamic_tagged_shape()), AxisClass::InSlice, true);
  };
  return shape_visit::record(
      shape, base::Overloaded{
                 [&](const LabeledShape&) { return from_tagged(); },
                 [&](const UnlabeledShape&) { return from_tagged(); },
                 [&](const TaggedShape&) { return from_tagged(); },
                 [&](const DynamicUnlabeledShape&) { return from_dynamic(); },
                 [&](const DynamicTaggedShape&) { return from_dynamic(); },
                 [&](const StridedShape& strided) -> Converted {
                   if (!strided_axes_convert(strided)) {
                     return base::unexpected(base::Report(
                         fmt::format("the strided shape {} has an axis without a label or of tag stride 0", strided)));
                   }
                   return MultiShape::from_strided_axes(strided.axes, false);
                 },
                 [](const MultiShape& multi) -> Converted { return multi; },
                 [&](const auto&) -> Converted {
                   return MultiShape::from_buffer_shape(VL_TRY(shape.to_buffer_shape()), true);
                 },
             });
}

std::optional<MultiShape> Shape::to_multi_shape() const { return multi_form(*this, MultiForm::Plain); }
std::optional<MultiShape> Shape::to_any_multi_shape() const { return multi_form(*this, MultiForm::Any); }
std::optional<MultiShape> Shape::to_multi_shape_with_anonymous_aliases() const {
  return multi_form(*this, MultiForm::Anonymous);
}

}  // namespace npu_ir_common
