// Stream packing: where each element of a stream shape lies in a ram shape, as a strided
// layout walked in stream order. The stream's packed groups are packed in the ram first, so
// that both shapes name the same groups; both are then flattened into access records, aligned
// and checked, and each stream record finds its memory step among the ram records.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/checked_values.h"
#include "npu-ir-common/access/multi/access_info.h"
#include "npu-ir-common/internal/multi_axis_rewrites.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_list_rules.h"
#include "npu-ir-common/shape/multi/stream_pack_options.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {
namespace {

base::Report overflow(std::string_view what) { return base::Report(fmt::format("the {} exceeds 64 bits", what)); }

// Packs the group P of the stream into class c of the ram: exactly to P's volume first, else
// to P's valid size. The second attempt's failure is no error; the ram keeps the group as it is.
base::Result<void, base::Report> pack_group(MultiShape& ram, const MultiShape& stream, AxisClass axis_class,
                                            const MultiShapeAxis& group) {
  // The tags are worked out against the stream's packing table, because the group comes from the
  // stream; only the tags, the volume and the valid size reach the ram.
  auto [tags, valid_size] = VL_TRY(group.packed_tags(stream.packing));
  // A group that yields no tags has nothing to look for in the ram and counts as done.
  if (tags.empty()) return {};
  // Both attempts and the alias removal between them use this one label, so the three must stay in
  // step.
  const std::string label = fmt::format("stream_pack({})", group.tag_unchecked());
  // The tags are copied here and moved only in the second attempt, which still needs them if this
  // one fails.
  auto exact = ram.pack_range(axis_class, tags, AxisTagLabel::owned(label), PackVolume{group.volume(), true});
  if (exact) {
    // An exact pack is kept only if its trailing padding equals the group's. Equal volumes alone
    // do not settle this: a volume of 8 may hold 8 elements on one side and 5 with 3 of padding on
    // the other.
    if (multi_axis::trailing_padding_of(**exact) == multi_axis::trailing_padding_of(group)) return {};
    // The rejected pack gives up its label first, since the attempt below asks for the same label
    // in the same class.
    VL_TRY(ram.remove_alias(axis_class, label));
  }
  (void)ram.pack_range(axis_class, std::move(tags), AxisTagLabel::owned(label), PackVolume{valid_size, false});
  return {};
}

// The access records of the classes, outermost first, each class from its base stride.
base::Result<AccessInfoList, base::Report> access_infos(const MultiShape& shape,
                                                        std::span<const ClassStride> class_strides,
                                                        bool tile_as_stride_zero, bool is_stream) {
  // Classes and axes are both walked from the inside out, as each stride depends on the volumes
  // inside it. The list is therefore filled innermost first and turned round at the end.
  AccessInfoList list;
  for (auto entry = class_strides.rbegin(); entry != class_strides.rend(); ++entry) {
    const std::span<const MultiShapeAxis> axes = shape.axes_of_class(entry->axis_class);
    uint64_t stride = entry->stride;
    for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
      const auto* plain = std::get_if<PlainAxis>(&*axis);
      // Skipping here passes over the stride update as well as the record, so the axes outside a
      // tile are placed as if the tile were not there. With axes 8, Tile 4 and 2 from base stride
      // 1, the axis of 8 gets stride 2 instead of 8. Tiles inside a pack are not plain axes and go
      // on to push_axis.
      if (tile_as_stride_zero && plain != nullptr && plain->kind.is_tile()) continue;
      const AccessInfoContext context{1, 0, 0, stride, &shape.packing, entry->axis_class, is_stream};
      VL_TRY(context.push_axis(*axis, list));
      // The product is checked after the outermost axis too, so the whole extent of a class, times
      // its base stride, has to fit 64 bits even though no record uses that last value.
      const std::optional<uint64_t> next = base::checked_mul(stride, axis->volume());
      if (!next) return base::unexpected(overflow(fmt::format("class stride of {}", entry->axis_class)));
      stride = *next;
    }
  }
  std::reverse(list.infos.begin(), list.infos.end());
  return list;
}

// The stream classes with the strides of their own layout: the product of the volumes of the
// classes inside each.
base::Result<std::vector<ClassStride>, base::Report> stream_class_strides(const MultiShape& stream,
                                                                          std::span<const AxisClass> classes) {
  // Filled from the back, so the result keeps the outermost-first order of the classes. Volumes 4,
  // 8 and 16 give the strides 128, 16 and 1.
  std::vector<ClassStride> strides(classes.size());
  uint64_t running = 1;
  // The counter is unsigned and stops at 0, hence the index k - 1; an empty class list gives an
  // empty result.
  for (std::size_t k = classes.size(); k > 0; --k) {
    strides[k - 1] = {classes[k - 1], running};
    const uint64_t volume = VL_TRY(stream.volume_of_classes(classes[k - 1]));
    const std::optional<uint64_t> next = base::checked_mul(running, volume);
    if (!next) return base::unexpected(overflow("stream volume"));
    running = *next;
  }
  return strides;
}

// The label alone does not identify a record, since one label can occur at several strides; the
// pair does.
struct StreamOnlyAxis {
  AxisTagLabel label;
  uint64_t stride;
};

// The labelled stream records whose label and stride no ram record has.
std::vector<StreamOnlyAxis> stream_only_axes(const AccessInfoList& stream, const AccessInfoList& ram) {
  std::vector<StreamOnlyAxis> only;
  for (const AccessInfo& info : stream.infos) {
    // Records without a label are left out, as stream_axis_to_strided handles them before it
    // consults this list.
    if (!info.orig_axis) continue;
    // Both parts must agree. If the stream has a label at strides 1 and 8 and the ram has it at
    // stride 1 only, the record at stride 8 is listed.
    const bool in_ram = std::any_of(ram.infos.begin(), ram.infos.end(), [&](const AccessInfo& other) {
      return other.orig_axis && *other.orig_axis == *info.orig_axis && other.stride == info.stride;
    });
    if (!in_ram) only.push_back({*info.orig_axis, info.stride});
  }
  return only;
}

// One stream record as one axis of the projection; its memory step is looked up in the ram
// records, which lose what they give.
base::Result<StridedAxis, base::Report> stream_axis_to_strided(const AccessInfo& info,
                                                               std::span<const StreamOnlyAxis> stream_only,
                                                               AccessInfoList& ram, const StreamPackOptions& options) {
  // The three summands are added one by one with a check each, as either sum may pass 64 bits.
  const std::optional<uint64_t> padded = base::checked_add(info.lpad, info.valid_size);
  const std::optional<uint64_t> full = padded ? base::checked_add(*padded, info.rpad) : std::nullopt;
  if (!full) return base::unexpected(overflow(fmt::format("extent of {:?}", info)));
  // Trimming drops the trailing padding only; the leading padding stays, as the valid elements lie
  // behind it. For lpad 1, valid size 5 and rpad 2 the size is 6 trimmed and 8 otherwise. The
  // dummy and label lookups below use the full 8 in both cases.
  const uint64_t size = options.trim_padding ? *padded : *full;
  // Without keep_class the lookups get no class to restrict them to.
  const std::optional<AxisClass> lookup_class =
      options.keep_class ? std::optional<AxisClass>(info.axis_class) : std::nullopt;
  // A record that is no tile gives step 0 without a lookup, and so does a tile for which the ram
  // has no place. Step 0 means that every index along the axis lands on the same element.
  const auto tile_stride = [&](const AxisTagLabel& label) -> base::Result<uint64_t, base::Report> {
    if (!info.is_tile) return 0;
    const std::optional<uint64_t> found =
        VL_TRY(ram.find_tile(info.valid_size, info.axis_class_stride, options.projection_unit, lookup_class, label));
    return found.value_or(0);
  };
  // A failed dummy lookup is fatal only when the projection writes the ram; for reading, the axis
  // falls back to step 0.
  const auto dummy_stride = [&]() -> base::Result<uint64_t, base::Report> {
    auto found =
        ram.find_dummy(*full, info.axis_class_stride, options.projection_unit, lookup_class, info.named_dummy_axis);
    if (found) return *found;
    if (options.write_projection) return base::unexpected(std::move(found).error());
    return 0;
  };
  AxisTagLabel label;
  uint64_t stride = 0;
  // Records without a label go straight to the tile or dummy lookup. Labelled ones are matched by
  // label and stride first and reach those lookups only as a fallback.
  if (!info.orig_axis) {
    if (info.is_tile) {
      label = AxisTagLabel::shared("#");
      stride = VL_TRY(tile_stride(label));
    } else {
      // The class and the class stride go into the label, so dummies at different places of the
      // stream get different tags.
      label = AxisTagLabel::owned(fmt::format("dummy-{}-{}", info.axis_class, info.axis_class_stride));
      stride = VL_TRY(dummy_stride());
    }
  } else {
    label = *info.orig_axis;
    // A pair the ram does not have is not offered to take_matching. It repeats through step 0, or
    // through a tile's step, and for a record that is no tile this is no error even with
    // write_projection.
    const bool only_stream = std::any_of(stream_only.begin(), stream_only.end(), [&](const StreamOnlyAxis& axis) {
      return axis.label == label && axis.stride == info.stride;
    });
    if (only_stream) {
      stride = VL_TRY(tile_stride(label));
    } else if (const std::optional<uint64_t> matched = VL_TRY(ram.take_matching(label, info.stride, *full))) {
      // A matched step of 0 gives a tile record a second chance among the ram's tiles; for other
      // records it stays 0.
      stride = *matched != 0 ? *matched : VL_TRY(tile_stride(label));
    } else {
      // The ram had this label and stride at the start, but take_matching gave nothing for it, so
      // the record is placed like a dummy.
      stride = VL_TRY(dummy_stride());
    }
  }
  // Steps are looked up unsigned but stored signed, so values from 2^63 up are refused. The check
  // precedes the tag because its message prints the label, which the tag then takes over by move.
  const std::optional<int64_t> signed_stride = base::checked_cast<int64_t>(stride);
  if (!signed_stride) return base::unexpected(overflow(fmt::format("memory step {} of {}", stride, label)));
  // The tag carries the record's own stride within its labelled axis, not the memory step found
  // above; the two are often different numbers.
  AxisTag tag = info.sparse_axis ? AxisTag::sparse_label_stride(*info.sparse_axis, std::move(label), info.stride)
                                 : AxisTag::label_stride(std::move(label), info.stride);
  return StridedAxis{std::move(tag), size, *signed_stride};
}

}  // namespace

// The ram is taken by value because refolding and group packing rewrite it; the caller's shape is
// untouched unless it was moved in.
base::Result<StridedAxes, base::Report> MultiShape::stream_pack(MultiShape ram, const MultiShape& stream_shape,
                                                                const StreamPackOptions& options) {
  MultiShape stream = stream_shape;
  // Refolding has to come before the groups are gathered, since they are copies of the stream's
  // axes as they stand at that point.
  if (options.normalize_first) {
    for (const AxisClass axis_class : options.stream_classes) {
      VL_TRY(ram.refold_class(axis_class));
      VL_TRY(stream.refold_class(axis_class));
    }
  }
  // The stream's packed groups: its packing table, then its packs of several axes.
  std::vector<MultiShapeAxis> groups;
  for (const auto& [tag, axis] : stream.packing.map) groups.push_back(axis);
  for (const ClassEntry& entry : stream.shape) {
    for (const MultiShapeAxis& axis : entry.axes) {
      // A pack of a single axis is skipped; the packing table's entries above are taken whatever
      // they hold.
      if (const SubShape* sub = axis.if_sub_shape(); sub != nullptr && sub->axes.size() > 1) groups.push_back(axis);
    }
  }
  for (const MultiShapeAxis& group : groups) {
    // Each group is tried in every stream class, not just its own, as the ram may hold the same
    // axes in another class.
    for (const AxisClass axis_class : options.stream_classes) VL_TRY(pack_group(ram, stream, axis_class, group));
  }

  // Only the write check at the end compares this volume, but an overflow here fails a reading
  // projection too.
  uint64_t ram_volume = 1;
  for (const ClassStride& entry : options.ram_classes) {
    const std::optional<uint64_t> next = base::checked_mul(ram_volume, VL_TRY(ram.volume_of_classes(entry.axis_class)));
    if (!next) return base::unexpected(overflow("ram volume"));
    ram_volume = *next;
  }
  // The ram's base strides come from the caller, while the stream's are computed densely from its
  // own classes. That difference is what turns stream order into memory steps.
  AccessInfoList ram_infos = VL_TRY(access_infos(ram, options.ram_classes, options.ram_tile_as_stride_zero, false));
  const std::vector<ClassStride> stream_strides = VL_TRY(stream_class_strides(stream, options.stream_classes));
  AccessInfoList stream_infos = VL_TRY(access_infos(stream, stream_strides, options.stream_tile_as_stride_zero, true));

  // The order matters: the stream is split against ram records that the first call has already
  // cut.
  VL_TRY(ram_infos.split_by(stream_infos));
  VL_TRY(stream_infos.split_by(ram_infos));
  VL_TRY(AccessInfoList::check_contains(ram_infos, stream_infos, options.write_projection));
  VL_TRY(ram_infos.trim_to(stream_infos));
  drop_unit_access_infos(stream_infos.infos);
  drop_unit_access_infos(ram_infos.infos);

  StridedAxes projection;
  // Each offset must fit a signed value before subtracting, because the difference may be
  // negative: ram offset 3 and stream offset 5 give -2.
  const std::optional<int64_t> ram_base = base::checked_cast<int64_t>(ram_infos.base_offset);
  const std::optional<int64_t> stream_base = base::checked_cast<int64_t>(stream_infos.base_offset);
  const std::optional<int64_t> base =
      ram_base && stream_base ? base::checked_sub(*ram_base, *stream_base) : std::nullopt;
  if (!base) return base::unexpected(overflow("base offset of the projection"));
  projection.base = *base;
  // This list has to be made before the loop below, which takes records out of ram_infos; made
  // later, it would count used-up records as stream-only.
  const std::vector<StreamOnlyAxis> stream_only = stream_only_axes(stream_infos, ram_infos);
  for (const AccessInfo& info : stream_infos.infos) {
    projection.axes.push_back(VL_TRY(stream_axis_to_strided(info, stream_only, ram_infos, options)));
  }
  if (options.write_projection) {
    const uint64_t span = VL_TRY(projection.span());
    // Equality passes: a span of 64 fits a ram of volume 64, a span of 65 does not.
    if (ram_volume < span) {
      return base::unexpected(base::Report(fmt::format(
          "projection cannot exceed ram_shape for write_projection. ram_volume({}) >= projection_volume({})\nram: "
          "{}\nstream: {}\n{}",
          ram_volume, span, ram, stream, projection)));
    }
  }
  return projection;
}

// Both sides use the same single class, and its ram stride of 1 makes the steps count elements
// within that class. The options not set here keep their defaults, so padding is not trimmed and
// lookups are not tied to a class.
base::Result<StridedAxes, base::Report> MultiShape::stream_pack_class(MultiShape ram, const MultiShape& stream,
                                                                      AxisClass axis_class, uint64_t unit,
                                                                      bool write_projection) {
  StreamPackOptions options;
  options.ram_classes = {{axis_class, 1}};
  options.stream_classes = {axis_class};
  options.projection_unit = unit;
  options.write_projection = write_projection;
  return stream_pack(std::move(ram), stream, options);
}

base::Result<StridedAxes, base::Report> MultiShape::self_projection(AxisClass axis_class) const {
  MultiShape changed = *this;
  uint64_t count = 0;
  for (ClassEntry& entry : changed.shape.entries()) {
    for (MultiShapeAxis& axis : entry.axes) {
      const SubShape* sub = axis.if_sub_shape();
      // Only the outer axes of each class are looked at; packs nested deeper are left as they are.
      if (sub == nullptr || !all_packed(sub->axes)) continue;
      // The replacement has the same volume, so the strides of the axes around it do not move. The
      // running count gives each one its own tag, which keeps two replaced packs from matching
      // each other.
      axis =
          MultiShapeAxis::new_axis(OrigKind{}, AxisTag::anonym(AnonymKind::SelfProjection, count++), 0, axis.volume());
    }
  }
  // The changed shape serves as both ram and stream, so the new anonymous tags occur on both
  // sides.
  return stream_pack_class(changed, changed, axis_class, 1, false);
}

// The second value of the pair is the element offset at which the strided form starts.
base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> MultiShape::to_shape_with_stride(
    bool trim_padding) const {
  MultiShape stream;
  if (trim_padding) {
    // The trimmed stream holds just the leaves of each class, so padding that belongs to the packs
    // around them is not part of what is projected.
    std::vector<ClassEntry> entries;
    for (const ClassEntry& entry : shape) {
      std::vector<MultiShapeAxis> leaves;
      for (const MultiShapeAxis* leaf : leaf_axes({&entry.axis_class, 1})) leaves.push_back(*leaf);
      entries.push_back({entry.axis_class, std::move(leaves)});
    }
    stream = from_class_axes(std::move(entries));
  } else {
    stream = *this;
  }
  const StreamPackOptions options = VL_TRY(project_axes(stream, false, 1, trim_padding));
  const StridedAxes projection = VL_TRY(stream_pack(*this, stream, options));
  // The offset is returned unsigned, so a negative base is refused instead of wrapping to a huge
  // value.
  if (projection.base < 0) return base::unexpected(base::Report(npu_config::TryFromIntError{}));
  ShapeWithStride form;
  for (const StridedAxis& axis : projection.axes) {
    form.shape.push_back(axis.size);
    // The clamp guards the cast: a negative step would become 0, not a number near 2^64.
    form.stride.push_back(static_cast<uint64_t>(std::max<int64_t>(axis.stride, 0)));
  }
  return std::pair{std::move(form), static_cast<uint64_t>(projection.base)};
}

}  // namespace npu_ir_common
