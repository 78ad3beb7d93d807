// Packing a run of a class's axes into one axis: the stream packing lays the parts of a packed
// stream axis over a ram class and asks for the run they cover as one named Pack. Boundaries of
// the run are marked with marker aliases while the class is cut and packed; none survives.
// A run can also be asked for by the strides it spans (multi_shape_label_packing.h).
#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/internal/multi_axis_rewrites.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_label_packing.h"

namespace npu_ir_common {
namespace {

// The markers are found and removed by their text, so an axis of the class that already had such
// an alias would be mistaken for a boundary.
constexpr std::string_view kBaseInner = "__base_inner__";
constexpr std::string_view kLimitOuter = "__limit_outer__";
constexpr std::string_view kPackRange = "__pack_range__";
constexpr std::string_view kDummy = "__dummy__";

AxisTagLabel marker(std::string_view text) { return AxisTagLabel::shared(text); }

using Wide = unsigned __int128;

uint64_t axis_tag_stride(const MultiShapeAxis& axis) { return axis.tag_unchecked().integer_stride_or_one(); }

// The label of the axis's tag; none for the tags without one.
std::optional<AxisTagLabel> axis_label(const MultiShapeAxis& axis) {
  // The tag is held in a local because find_label gives a pointer into it. The label is returned
  // as a copy, so it outlives the tag.
  const AxisTag tag = axis.tag_unchecked();
  const AxisTagLabel* label = tag.find_label();
  if (label == nullptr) return std::nullopt;
  return *label;
}

// One part of a located tag with the positions of it inside the tag's step, and its stride in
// the class.
struct PartItem {
  MultiShapeAxis axis;
  // Equals the ratio from locate_tag for the innermost part of a tag and 1 for the parts outside
  // it.
  uint64_t inner_size;
  // The product of the volumes of the axes inside this one, unlike the stride in the axis's tag,
  // which counts along its label.
  uint64_t class_stride;
};

base::Report overflow(const MultiShape& shape, AxisClass axis_class) {
  return base::Report(fmt::format("the packed range of class {} of {} exceeds 64 bits", axis_class, shape));
}

// Packs the class's axes whose strides lie in [base_stride, limit) into one axis named `name`,
// cutting axes at the two strides where they fall inside one. The base stride is not 0; a limit
// of 0 (a range up to an axis without positions) is an error.
base::Result<const MultiShapeAxis*, base::Report> pack_between_strides(MultiShape& shape, AxisClass axis_class,
                                                                       uint64_t base_stride, uint64_t limit,
                                                                       AxisTagLabel name) {
  // Zero would pass the divisibility check below, as 0 is a multiple of any base stride, and then
  // be a divisor in the search for the outer end.
  if (limit == 0) return base::unexpected(base::Report("the limit stride of a packed range is 0"));
  // 5.
  if (limit % base_stride != 0) {
    return base::unexpected(
        base::Report(fmt::format("limit_stride % base_stride ({}) != 0 ({})", limit % base_stride, 0)));
  }
  // The number of base steps in the range, which is the volume the pack must end up with: base 4
  // and limit 32 give 8.
  const uint64_t q = limit / base_stride;
  // 6. Mark the inner boundary.
  const uint64_t class_volume = VL_TRY(shape.volume_of_classes(axis_class));
  // False means that no cut was found at the base stride. The range is then packed too wide and
  // trimmed in step 9.
  bool base_marked = true;
  // The base lies outside all axes of the class, so there is nothing to cut and the mark goes on a
  // unit axis in front.
  if (base_stride == class_volume) {
    VL_TRY(shape.push_front_axis(axis_class, MultiShapeAxis::compose(1).with_inner_alias(marker(kBaseInner))));
  } else if (const std::optional<MultiShape::AlignedAxis> cut =
                 shape.aligned_inner_axes(axis_class, base_stride, false)) {
    // With factor 1 the boundary is already the inner edge of the axis, and a unit axis right
    // behind it carries the mark. Otherwise the axis is split and its inner piece carries it.
    // Either way the marked axis lies directly inside the range, so the range's innermost axis is
    // the one before it.
    if (cut->factor == 1) {
      VL_TRY(shape.insert_axis(axis_class, cut->position + 1,
                               MultiShapeAxis::compose(1).with_outer_alias(marker(kBaseInner))));
    } else {
      VL_TRY(shape.split_axis_at(axis_class, cut->position, cut->factor, {}, std::nullopt, marker(kBaseInner)));
    }
  } else {
    base_marked = false;
  }
  // 7. Mark the outer boundary.
  bool limit_marked = true;
  // Searched after the base mark is placed, since that can insert an axis and shift positions.
  // Here the mark ends up directly outside the range: on a unit axis in front when the cut takes
  // the full volume of the axis, or on the outer piece of a split.
  if (const std::optional<MultiShape::AlignedAxis> cut = shape.aligned_inner_axes(axis_class, limit, true)) {
    if (cut->factor == cut->axis->volume()) {
      VL_TRY(shape.insert_axis(axis_class, cut->position,
                               MultiShapeAxis::compose(1).with_inner_alias(marker(kLimitOuter))));
    } else {
      VL_TRY(shape.split_axis_at(axis_class, cut->position, cut->factor, {}, marker(kLimitOuter), std::nullopt));
    }
  } else {
    limit_marked = false;
  }
  // 8. The range between the marks.
  const std::span<const MultiShapeAxis> axes = shape.axes_of_class(axis_class);
  std::optional<std::size_t> fallback_end;
  Wide extent = 1;
  for (std::size_t k = axes.size(); k > 0; --k) {
    extent *= axes[k - 1].volume();
    // The first axis from the inside at which the accumulated volume is a multiple of the limit.
    // With volumes 2, 6, 4 and limit 8 the products are 4, then 24, so position 1 is taken. It
    // serves as the outer end when there is no limit mark, but finding none is an error even if
    // there is one.
    if (extent % limit == 0) {
      fallback_end = k - 1;
      break;
    }
  }
  if (!fallback_end) {
    return base::unexpected(base::Report("not_supported yet: align_up_required (true) != false (false)"));
  }
  // Classes list their outermost axis first, so `end` is the outer and lower index of the range
  // and `start` the inner one. All three branches first set `start` one past the range's innermost
  // axis: at the mark, at the axis from which everything inwards divides the base stride, or
  // behind the last axis.
  std::size_t start = axes.empty() ? 0 : axes.size() - 1;
  if (const std::optional<MultiShape::PositionedAxis> mark = shape.position_of_alias(axis_class, kBaseInner)) {
    start = mark->position;
  } else if (const std::optional<MultiShape::PositionedAxis> split =
                 VL_TRY(shape.class_volume_split(axis_class, base_stride))) {
    start = split->position;
  } else {
    ++start;
  }
  // Steps from the axis inside the range to the innermost one in it, without wrapping at 0. Take
  // the class 2, L, 4, B, 8 with L and B the outer and inner marks: B at 3 gives start 2, L at 1
  // gives end 2, and just the axis of volume 4 is packed.
  start = start == 0 ? 0 : start - 1;
  std::size_t end = *fallback_end;
  if (const std::optional<MultiShape::PositionedAxis> mark = shape.position_of_alias(axis_class, kLimitOuter))
    end = mark->position + 1;

  // Both ends are inclusive, so equal indices mean one axis. The marks lie the other way round
  // when limit and base are the same stride, and then no axis is between them.
  if (end <= start) {
    // 9. Pack the range and cut it to the strides where no mark did.
    std::vector<MultiShapeAxis>& list = *VL_TRY(shape.class_axes_mut(axis_class));
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(end);
    const auto last = list.begin() + static_cast<std::ptrdiff_t>(start) + 1;
    MultiShapeAxis pack = MultiShapeAxis::pack_axes({std::make_move_iterator(first), std::make_move_iterator(last)})
                              .with_alias(marker(kPackRange));
    // The pack is copied in rather than moved, because axis_stride below finds it in the class by
    // comparing with `pack`.
    list.insert(list.erase(first, last), pack);
    const AxisTagLabel removed_marker[] = {marker(kPackRange)};
    // The base cut must come before the limit cut: q counts base steps, so it is the right inner
    // size only once the pack begins at the base stride. With pack stride 4, base 8 and limit 32,
    // the first cut takes 2 inner positions off and the second keeps the 4 innermost of the rest.
    if (!base_marked) {
      const uint64_t pack_stride = VL_TRY(shape.axis_stride(axis_class, pack));
      // The stride is 0 when an axis further in has no positions, and it must not be used as a
      // divisor.
      if (pack_stride == 0 || base_stride % pack_stride != 0) {
        return base::unexpected(base::Report(
            fmt::format("the stride {} of the packed range {} does not divide {}", pack_stride, pack, base_stride)));
      }
      // The range lies outside this cut, so the outer piece carries the range marker on. At the
      // limit cut below it is the inner piece.
      VL_TRY(shape.split_axis_at(axis_class, end, base_stride / pack_stride, removed_marker, marker(kPackRange),
                                 std::nullopt));
    }
    if (!limit_marked) {
      const std::size_t at = VL_TRY(shape.find_axis_with_alias(axis_class, kPackRange)).position;
      VL_TRY(shape.split_axis_at(axis_class, at, q, removed_marker, std::nullopt, marker(kPackRange)));
    }
    VL_TRY(shape.remove_alias(axis_class, kLimitOuter));
    VL_TRY(shape.remove_alias(axis_class, kBaseInner));
    // The name is added while the range marker can still find the axis, so that marker is removed
    // only afterwards. The deep lookup allows for the marker sitting on a nested axis.
    VL_TRY(shape.find_axis_with_alias_deep(axis_class, kPackRange)).axis->add_alias(name);
    VL_TRY(shape.remove_alias(axis_class, kPackRange));
    VL_TRY(shape.remove_alias(axis_class, kDummy));
  } else {
    // 10. Nothing between the marks: a unit axis carries the name.
    VL_TRY(shape.insert_axis(axis_class, end, MultiShapeAxis::compose(1).with_alias(name)));
    VL_TRY(shape.remove_alias(axis_class, kLimitOuter));
    VL_TRY(shape.remove_alias(axis_class, kBaseInner));
  }
  // 11.
  VL_TRY(shape.drain_axes_around(axis_class, end));
  // The axis is looked up afresh by its name, since the steps above can move axes about. The
  // pointer returned leads into the class and is good only until the class changes again.
  const std::optional<MultiShape::PositionedAxis> named = shape.position_of_alias(axis_class, name.text());
  if (!named) return base::unexpected(base::Report(fmt::format("cannot find {}", name)));
  return named->axis;
}

}  // namespace

fmt::appender format_display(fmt::appender out, const PackVolume& size) {
  return fmt::format_to(out, "Some(({}, {}))", size.volume, size.exact);
}

// Finds the axis in which the tag's step begins, then walks outwards over the axes that carry the
// label on. Take the tag A with stride 8 and unpadded axes A/16 of size 2, A/4 of size 4 and A/1
// of size 4: A/16 is too coarse, A/1 ends at 4, and A/4 fits with ratio 2. A/16 continues it
// because 16 = 4 * 4, so both become parts.
std::optional<MultiShape::LocatedTag> MultiShape::locate_tag(AxisClass axis_class, const AxisTag& tag) const {
  const AxisTagLabel* label = tag.find_label();
  if (label == nullptr) return std::nullopt;
  const uint64_t s = tag.integer_stride().value_or(1);
  const std::span<const MultiShapeAxis> axes = axes_of_class(axis_class);
  std::optional<std::size_t> innermost;
  uint64_t best_ratio = 0;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const MultiShapeAxis& axis = axes[k];
    const std::optional<AxisTagLabel> own = axis_label(axis);
    const uint64_t t = axis_tag_stride(axis);
    // Zero strides are dropped here because both serve as divisors below. A fully packed axis
    // cannot hold the beginning of the tag, though the outward walk may pass over one.
    if (!own || *own != *label || t == 0 || s == 0 || t > s || axis.is_fully_packed()) continue;
    const Wide size_extent = Wide{axis.size()} * t;
    // The stride must fall within the size. An axis of size 1 would never pass the strict test at
    // its own stride, so equality is allowed for it. The products are 128 bits wide so that they
    // cannot wrap.
    const bool within = s < size_extent || (s == size_extent && axis.size() == 1);
    if (!within || s % t != 0 || (Wide{axis.volume()} * t) % s != 0) continue;
    const uint64_t ratio = s / t;
    // The smallest ratio means the largest axis stride that still divides the tag's. On a tie the
    // outer axis stays, as the comparison is strict.
    if (!innermost || ratio < best_ratio) {
      innermost = k;
      best_ratio = ratio;
    }
  }
  if (!innermost) return std::nullopt;
  LocatedTag located{{{*innermost, &axes[*innermost]}}, best_ratio};
  for (std::size_t k = *innermost; k > 0; --k) {
    const MultiShapeAxis& last = *located.parts.front().axis;
    const MultiShapeAxis& outer = axes[k - 1];
    // `last` is the outermost part so far. The next axis continues it if it has the same label and
    // begins where `last` ends. Trailing padding in `last` breaks the run unless the outer axis is
    // fully packed.
    const bool continues = axis_label(outer) == axis_label(last) &&
                           Wide{axis_tag_stride(outer)} == Wide{axis_tag_stride(last)} * last.volume() &&
                           (multi_axis::trailing_padding_of(last) == 0 || outer.is_fully_packed());
    if (!continues && !outer.is_fully_packed()) break;
    // Inserting at the front keeps the parts outermost first. Their pointers lead into the class,
    // so a caller that changes the class must copy the axes first.
    located.parts.insert(located.parts.begin(), PositionedAxis{k - 1, &outer});
  }
  return located;
}

// The results follow the order of `tags`, and the first tag that cannot be located fails the whole
// call.
base::Result<std::vector<MultiShape::LocatedTag>, base::Report> MultiShape::find_tags_in_class(
    AxisClass axis_class, std::span<const AxisTag> tags) const {
  std::vector<LocatedTag> found;
  for (const AxisTag& tag : tags) {
    std::optional<LocatedTag> located = locate_tag(axis_class, tag);
    if (!located) return base::unexpected(base::Report(fmt::format("cannot find tag {}", tag)));
    found.push_back(std::move(*located));
  }
  return found;
}

// The axis at `position` keeps its inner `inner_size` positions and moves to `position` + 1, while
// the outer piece takes its old place. The class grows by one axis, so pointers into it from
// before are no longer usable. A position past the end panics, but a split that fails is returned
// as an error and inserts nothing.
base::Result<void, base::Report> MultiShape::split_axis_at(AxisClass axis_class, std::size_t position,
                                                           uint64_t inner_size, std::span<const AxisTagLabel> labels,
                                                           std::optional<AxisTagLabel> outer_label,
                                                           std::optional<AxisTagLabel> inner_label) {
  std::vector<MultiShapeAxis>& axes = *VL_TRY(class_axes_mut(axis_class));
  if (position >= axes.size()) {
    base::panic_index_out_of_bounds(std::to_string(axes.size()), std::to_string(position));
  }
  MultiShapeAxis outer =
      VL_TRY(axes[position].split(inner_size, &packing, labels, std::move(outer_label), std::move(inner_label)));
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(position), std::move(outer));
  return {};
}

// Scans from the outermost axis and gives the first match. Aliases of nested axes are left to
// find_axis_with_alias_deep.
std::optional<MultiShape::PositionedAxis> MultiShape::position_of_alias(AxisClass axis_class,
                                                                        std::string_view label) const {
  const std::span<const MultiShapeAxis> axes = axes_of_class(axis_class);
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (axes[k].has_alias(label, false)) return PositionedAxis{k, &axes[k]};
  }
  return std::nullopt;
}

base::Result<MultiShape::PositionedAxis, base::Report> MultiShape::find_axis_with_alias(AxisClass axis_class,
                                                                                        std::string_view label) const {
  if (std::optional<PositionedAxis> found = position_of_alias(axis_class, label)) return *found;
  return base::unexpected(base::Report(fmt::format("cannot find {}", label)));
}

base::Result<MultiShape::FoundAxis, base::Report> MultiShape::find_axis_with_alias_deep(AxisClass axis_class,
                                                                                        std::string_view label) {
  std::vector<MultiShapeAxis>& axes = *VL_TRY(class_axes_mut(axis_class));
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (axes[k].has_alias(label, true)) return FoundAxis{&axes[k], k, &packing};
  }
  return base::unexpected(base::Report(fmt::format("cannot find {}", label)));
}

// The tags are expected outermost first: the front part sets the limit stride, the back part the
// base stride, and neighbours must touch. A custom volume shortens the range from its outer end
// when it fits evenly.
base::Result<const MultiShapeAxis*, base::Report> MultiShape::pack_range(AxisClass axis_class,
                                                                         std::vector<AxisTag> tags, AxisTagLabel name,
                                                                         PackVolume custom_size) {
  // A volume of 0 would make `want` 0, which is a divisor further down.
  if (custom_size.volume == 0)
    return base::unexpected(base::Report(fmt::format("invalid custom size {}", custom_size)));
  // 1. Where each tag lies; the parts are copied out, the class changes below.
  std::vector<PartItem> parts;
  for (const LocatedTag& found : VL_TRY(find_tags_in_class(axis_class, tags))) {
    const LocatedTag* located = &found;
    for (std::size_t k = 0; k < located->parts.size(); ++k) {
      const MultiShapeAxis& axis = *located->parts[k].axis;
      const uint64_t inner_size = k + 1 == located->parts.size() ? located->ratio : 1;
      parts.push_back({axis, inner_size, VL_TRY(axis_stride(axis_class, axis))});
    }
  }
  if (parts.empty()) return base::unexpected(base::Report("pack_range needs at least one tag"));
  // 2. The parts must follow one another in the class.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    const PartItem& x = parts[k];
    const PartItem& y = parts[k + 1];
    // Neighbouring tags can lie on the same axis, and there is no boundary between two axes to
    // check then.
    if (x.axis == y.axis) continue;
    // A part starting further in than its axis's inner edge would leave positions between itself
    // and the next part.
    if (x.inner_size != 1) {
      return base::unexpected(base::Report(fmt::format("*inner_size ({}) != 1 ({})", x.inner_size, 1)));
    }
    const Wide y_extent = Wide{y.axis.volume()} * y.class_stride;
    if (x.class_stride != y_extent) {
      return base::unexpected(base::Report(
          fmt::format("*x_stride ({}) != y.size() * *y_stride ({})", x.class_stride, static_cast<uint64_t>(y_extent))));
    }
  }
  // 3. The strides at the inner and outer end of the range.
  const std::optional<uint64_t> base_stride = base::checked_mul(parts.back().inner_size, parts.back().class_stride);
  std::optional<uint64_t> limit = base::checked_mul(parts.front().axis.volume(), parts.front().class_stride);
  const std::optional<uint64_t> want = base_stride ? base::checked_mul(custom_size.volume, *base_stride) : std::nullopt;
  if (!base_stride || !limit || !want) return base::unexpected(overflow(*this, axis_class));
  // Checked before the remainders below, because a base stride of 0 makes `want` 0 too.
  if (*base_stride == 0) {
    return base::unexpected(base::Report(
        fmt::format("the tags {} lie on axes without positions", fmt::join(tags.begin(), tags.end(), ", "))));
  }
  if (custom_size.exact && *limit % *want != 0) {
    return base::unexpected(base::Report(fmt::format("invalid custom size {}", custom_size)));
  }
  if (*limit % *want == 0) limit = *want;
  // 4. One unit of a single axis: the axis only takes the name.
  if (*base_stride == *want && parts.size() == 1) {
    for (ClassEntry& entry : shape.entries()) {
      for (MultiShapeAxis& axis : entry.axes) {
        // The parts hold copies, so the axis itself is found again by value.
        if (axis != parts.front().axis) continue;
        // The name goes on both the outer and the inner side, copied first and moved last.
        // Appending can break the order of the aliases, hence the sort.
        axis.aliases().push_back(OuterAlias{name});
        axis.aliases().push_back(InnerAlias{std::move(name)});
        axis.sort_aliases();
        return &axis;
      }
    }
    return base::unexpected(base::Report(fmt::format("cannot find {}", parts.front().axis)));
  }
  return pack_between_strides(*this, axis_class, *base_stride, *limit, std::move(name));
}

// Takes the range as strides instead of tags and skips the search for parts. The base stride is
// checked here because pack_between_strides divides by it, while a zero limit is turned down
// there.
base::Result<const MultiShapeAxis*, base::Report> pack_stride_range(MultiShape& shape, AxisClass axis_class,
                                                                    uint64_t base_stride, uint64_t limit_stride,
                                                                    AxisTagLabel name) {
  if (VL_TRY(shape.class_axes(axis_class)).empty())
    return base::unexpected(base::Report("Trying to pack in empty class"));
  if (base_stride == 0) return base::unexpected(base::Report("the base stride of a packed range is 0"));
  return pack_between_strides(shape, axis_class, base_stride, limit_stride, std::move(name));
}

}  // namespace npu_ir_common
