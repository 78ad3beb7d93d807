/*
 * Works on five-part shapes whose strides run over a logical tensor, as from_buffer_shape sets
 * them up, not over buffer memory. Questions about memory therefore go through to_buffer_shape,
 * which drops the strides and keeps tags, sizes and the tail alignment. Lookups hand out pointers
 * into the axis vectors of the parts, and these go stale once an edit inserts or removes axes
 * there. The edits work in place and can fail partway.
 */
#include "npu-ir-common/shape/placement/projection_shape.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-ir-common/axis/axis_grouping.h"
#include "npu-ir-common/axis/axis_orderings.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_match.h"
#include "npu-ir-common/axis/label_text.h"
#include "npu-ir-common/internal/five_parts.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"

namespace npu_ir_common {

namespace {

// Copies of the axes, so the result stays valid when the shape is edited later.
std::vector<StridedAxis> all_strided_axes(const ProjectionShape& shape) {
  std::vector<StridedAxis> axes;
  for (const StridedAxis* axis : five_parts::all_axes(shape)) axes.push_back(*axis);
  return axes;
}

}  // namespace

// --- axes ----------------------------------------------------------------------------------

std::array<const StridedAxes*, 5> ProjectionShape::parts() const { return five_parts::parts(*this); }
std::size_t ProjectionShape::ndim() const { return five_parts::ndim(*this); }
const StridedAxis* ProjectionShape::get_axis(uint64_t position) const { return five_parts::find_axis(*this, position); }
StridedAxis* ProjectionShape::get_axis_mut(uint64_t position) { return five_parts::find_axis(*this, position); }
void ProjectionShape::remove_axis(uint64_t position) { five_parts::remove_axis(*this, position); }

std::vector<TaggedAxis> ProjectionShape::tagged_axes() const { return tagged_axes_of_strided(all_strided_axes(*this)); }

std::vector<StridedAxis> ProjectionShape::permuted_axes(std::span<const uint8_t> order) const {
  return five_parts::permuted_axes<StridedAxis>(*this, order);
}

// Compares the whole tag, unlike partitioning_axis_for, which goes by the label. With equal tags
// in several places the first position wins.
std::optional<std::size_t> ProjectionShape::position_of(const AxisTag& tag) const {
  const std::vector<const StridedAxis*> axes = five_parts::all_axes(*this);
  const auto found = std::find_if(axes.begin(), axes.end(), [&](const StridedAxis* axis) { return axis->tag == tag; });
  if (found == axes.end()) return std::nullopt;
  return static_cast<std::size_t>(found - axes.begin());
}

// The first in-slice axis counts as the outer one. The pointer refers into this shape and lasts no
// longer than its axis vector stays unchanged.
base::Result<const StridedAxis*, base::Report> ProjectionShape::outer_in_slice_axis() const {
  if (in_slice_shape.axes.empty()) {
    return base::unexpected(
        base::Report(fmt::format("in-slice shape should have at least one axis (shape: {})", *this)));
  }
  return &in_slice_shape.axes.front();
}

base::Result<const StridedAxis*, base::Report> ProjectionShape::partitioning_axis_for(const AxisTag& tag) const {
  const std::optional<uint64_t> stride = tag.integer_stride();
  // A tag without an integer stride is a broken invariant and panics, while an integer stride
  // other than 1, such as 4, is an error the caller can handle.
  if (!stride) base::panic_unwrap_none();
  if (*stride != 1) {
    return base::unexpected(base::Report(fmt::format("inner axis tag should have stride 1(tag: {})", tag)));
  }
  const auto& axes = partitioning_shape.axes;
  // The stride of the found axis's tag does not matter, and the first axis with the label is
  // taken.
  const auto found =
      std::find_if(axes.begin(), axes.end(), [&](const StridedAxis& axis) { return has_same_label(axis.tag, tag); });
  if (found == axes.end()) {
    return base::unexpected(
        base::Report(fmt::format("shape should have outer axis at partitioning position (shape: {})", *this)));
  }
  return &*found;
}

// --- edits -----------------------------------------------------------------------------------

base::Result<int64_t, base::Report> ProjectionShape::split_window(uint64_t position, uint64_t window) {
  const std::optional<std::pair<std::size_t, std::size_t>> at = five_parts::locate(*this, position);
  // A position outside the shape panics; a window that the axis refuses comes back as an error
  // instead.
  if (!at) base::panic_unwrap_none();
  std::vector<StridedAxis>& axes = five_parts::axes_of(*five_parts::parts(*this)[at->first]);
  StridedAxis& axis = axes[at->second];
  // Both tags are built from the axis's tag before the split is called on that axis. A tag that
  // cannot take the suffix is used as it stands.
  AxisTag sliding = with_f_suffix(axis.tag).value_or(axis.tag);
  AxisTag inside = with_w_suffix(axis.tag).value_or(axis.tag);
  StridedAxis window_axis = VL_TRY(axis.split_window(window, std::move(sliding), std::move(inside)));
  // Read after the split and before the insertion: inserting can move the vector's storage and
  // leave the axis reference dangling.
  const int64_t stride = axis.stride;
  // The window axis goes directly behind the split one, so the positions of the axes after it grow
  // by one.
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(at->second) + 1, std::move(window_axis));
  return stride;
}

base::Result<void, base::Report> ProjectionShape::isolate_unit_axes(std::span<const TaggedAxis> units) {
  for (const TaggedAxis& unit : units) {
    // Collected anew for each unit, because isolating the previous unit can change the axis
    // vectors and leave older pointers stale.
    const std::vector<const StridedAxis*> axes = five_parts::all_axes(std::as_const(*this));
    // A unit already present with the same tag and size, in whichever part, needs no work. The
    // same tag with another size does not count as present.
    const bool held = std::any_of(axes.begin(), axes.end(), [&](const StridedAxis* axis) {
      return axis->tag == unit.tag && axis->size == unit.size;
    });
    if (held) continue;
    // Every part is offered the unit. An error returns at once, and what earlier parts or units
    // have changed stays changed.
    for (StridedAxes* part : five_parts::parts(*this)) VL_TRY(part->isolate_unit_axis(unit));
  }
  return {};
}

base::Result<void, base::Report> ProjectionShape::project_onto(const StridedShape& original) {
  const StridedShape squeezed = original.squeeze();
  // The original is squeezed once and its offset becomes the base, so the five parts are projected
  // onto the same axes. An error in a later part leaves the earlier ones already projected.
  const StridedAxes original_axes{squeezed.axes, squeezed.offset};
  for (StridedAxes* part : five_parts::parts(*this)) VL_TRY(part->project_onto(original_axes));
  return {};
}

// --- the buffer it lies in ---------------------------------------------------------------------

BufferShape ProjectionShape::to_buffer_shape() const {
  // Strides and bases are left behind, because those of a projection describe the logical tensor
  // and say nothing about where elements lie in the buffer.
  const auto tagged = [](const StridedAxes& part) { return TaggedShape{tagged_axes_of_strided(part.axes)}; };
  return BufferShape{tagged(chip_shape),     tagged(cluster_shape), tagged(partitioning_shape),
                     tagged(in_slice_shape), tagged(tail_shape),    tail_shape_alignment};
}

// The strides returned are the ones the buffer shape derives, not the ones stored in this
// projection.
base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> ProjectionShape::dense_shape_with_stride() const {
  return to_buffer_shape().to_shape_with_stride();
}

base::Result<uint64_t, base::Report> ProjectionShape::volume_per_chip() const {
  return to_buffer_shape().volume_per_chip();
}

base::Result<std::vector<uint64_t>, base::Report> ProjectionShape::buffer_sizes() const {
  // Tested before the aligned tail volume is asked for, so an alignment of 0 ends in this error,
  // which names the projection.
  if (tail_shape_alignment == 0) {
    return base::unexpected(base::Report(fmt::format("the projection {} has no tail alignment (0)", *this)));
  }
  const BufferShape buffer = to_buffer_shape();
  std::vector<uint64_t> sizes = BufferShape::part_sizes(
      std::array{&buffer.chip_shape, &buffer.cluster_shape, &buffer.partitioning_shape, &buffer.in_slice_shape});
  // The tail goes last and is computed apart from the other four parts, since the alignment
  // concerns it alone.
  sizes.push_back(VL_TRY(buffer.aligned_tail_volume()));
  return sizes;
}

// --- logical axes --------------------------------------------------------------------------------

std::vector<TaggedAxis> ProjectionShape::logical_axes() const {
  const std::vector<StridedAxis> axes = all_strided_axes(*this);
  // Axes without a label are gathered under the empty key, which is looked up last below.
  const auto groups = group_tagged_axes_by_base_label(tagged_axes_of_strided(axes));
  std::vector<TaggedAxis> logical;
  const auto append = [&](const std::vector<TaggedAxis>* group) {
    if (group == nullptr) return;
    const std::vector<TaggedAxis> merged = merge_label_group(*group);
    logical.insert(logical.end(), merged.begin(), merged.end());
  };
  // The order of the labels is decided from the strided axes, while the merging works on tags and
  // sizes. Unlabelled axes follow after the labelled ones.
  for (const std::string& label : labels_outer_first(axes)) append(groups.find(AxisTagLabel::owned(label)));
  append(groups.find(std::nullopt));
  return logical;
}

base::Result<std::vector<TaggedAxis>, base::Report> ProjectionShape::common_axes(const ProjectionShape& other) const {
  const std::vector<TaggedAxis> mine = logical_axes();
  const std::vector<TaggedAxis> theirs = other.logical_axes();
  std::vector<TaggedAxis> common;
  // Runs to the longer length, so a surplus axis on either side is reported: with 3 and 2 axes, i
  // = 2 fails. The length tests stand before the tag comparison to keep both indices in range.
  for (std::size_t i = 0; i < std::max(mine.size(), theirs.size()); ++i) {
    if (i >= mine.size() || i >= theirs.size() || mine[i].tag != theirs[i].tag) {
      return base::unexpected(base::Report(fmt::format("invalid axis match between {} and {}", *this, other)));
    }
    common.push_back(TaggedAxis{mine[i].tag, std::min(mine[i].size, theirs[i].size)});
  }
  return common;
}

base::Result<ProjectionShape, base::Report> ProjectionShape::from_buffer_shape(const BufferShape& shape) {
  std::vector<TaggedAxis> axes;
  for (const TaggedAxis* axis : shape.all_axes()) {
    // Logical strides are assigned label by label below, so an axis without a label would never
    // receive one.
    if (!axis->tag.is_labelled()) {
      return base::unexpected(
          base::Report(fmt::format("the buffer shape {} has the unlabelled axis {}: no logical tensor", shape, *axis)));
    }
    axes.push_back(*axis);
  }
  // The labels with their extents, by base label (stable), each a dimension of the logical
  // tensor: the first innermost.
  std::vector<std::pair<AxisTagLabel, uint64_t>> labels = VL_TRY(label_group_volumes(group_tagged_axes_by_label(axes)));
  // Stable, so labels with the same prefix, such as a/1 and a/2, keep the order in which the
  // grouping gave them.
  stable_sort_by(labels,
                 [](const auto& a, const auto& b) { return base_label(a.first.text()) < base_label(b.first.text()); });

  // The strided form supplies the parts, their bases and the alignment; its memory strides are
  // overwritten in the loop below.
  const BufferStridedShape strided = VL_TRY(shape.to_buffer_strided_shape());
  ProjectionShape projection{strided.chip_shape,     strided.cluster_shape, strided.partitioning_shape,
                             strided.in_slice_shape, strided.tail_shape,    strided.tail_shape_alignment};
  // Pointers into the projection's own vectors. The loop changes strides but adds and removes no
  // axis, so they stay valid.
  std::vector<StridedAxis*> all = five_parts::all_axes(projection);
  uint64_t logical_stride = 1;
  for (const auto& [label, extent] : labels) {
    std::vector<StridedAxis*> carrying;
    std::copy_if(all.begin(), all.end(), std::back_inserter(carrying),
                 [&](const StridedAxis* axis) { return axis->tag.label() == label; });
    // Innermost first, as the stride grows with the sizes already passed. When the label starts at
    // stride 1, tag strides 1 and 4 with sizes 4 and 3 get strides 1 and 4; with the label's
    // extent of 12, the next label starts at stride 12.
    stable_sort_by(carrying, InnerFirstByTagStride{});
    uint64_t stride = logical_stride;
    for (StridedAxis* axis : carrying) {
      const std::optional<int64_t> signed_stride = base::checked_cast<int64_t>(stride);
      const std::optional<uint64_t> next = base::checked_mul(stride, axis->size);
      // The stride itself must fit the signed field, while the product after it need only fit 64
      // unsigned bits. A size of 0 passes both tests and gives the label's further axes stride 0.
      if (!signed_stride || !next) {
        return base::unexpected(base::Report(
            fmt::format("the logical tensor of the buffer shape {} exceeds the signed 64-bit range", shape)));
      }
      axis->stride = *signed_stride;
      stride = *next;
    }
    // The next label starts from the extent computed by the grouping, not from the stride the
    // inner loop ended with.
    const std::optional<uint64_t> next_label = base::checked_mul(logical_stride, extent);
    if (!next_label) {
      return base::unexpected(
          base::Report(fmt::format("the logical tensor of the buffer shape {} exceeds 64 bits", shape)));
    }
    logical_stride = *next_label;
  }
  return projection;
}

fmt::appender format_display(fmt::appender out, const ProjectionShape& shape) {
  // The error messages here embed this text: the parts in their fixed order, parted by bars, with
  // the tail alignment in parentheses at the end.
  return fmt::format_to(out, "{} | {} | {} | {} | {}({})", shape.chip_shape, shape.cluster_shape,
                        shape.partitioning_shape, shape.in_slice_shape, shape.tail_shape, shape.tail_shape_alignment);
}

bool debug_fmt(base::DebugWriter& writer, const ProjectionShape& shape) {
  return writer.write(fmt::format("{}", shape));
}

}  // namespace npu_ir_common
