/*
 * Carries tensor data between placement layouts by matching tagged axes. A reshape drops unit
 * axes, repeats the data along labels the tensor lacks, turns both layouts into projections and
 * hands over to relayout_to_projection. That step goes through a dense scratch buffer over the
 * common axes: elements are gathered from the old layout, then scattered into the new one. The
 * permuting path needs no scratch, since it cuts both shapes into matching axes and reorders them.
 * Quantized axes are worked out separately for a reshape and put back at its end.
 */
#include "npu-ir-common/access/tensor_reshape_layout.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/debug.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/split_common_axes.h"
#include "vod-izodo/permutation.h"

namespace npu_ir_common {

namespace {

// Axes without a label are skipped, and a label carried by several axes appears once.
std::set<std::string> labels_of(const BufferShape& shape) {
  std::set<std::string> labels;
  for (const TaggedAxis* axis : shape.all_axes()) {
    if (const AxisTagLabel* label = axis->tag.find_label()) labels.insert(std::string(label->text()));
  }
  return labels;
}

// The common axes laid out row-major in their order, offset 0.
StridedShape scratch_layout(const std::vector<TaggedAxis>& common) {
  // Sizes {2, 3, 4} give strides {12, 4, 1}, so coordinate (1, 2, 3) sits at 12 + 8 + 3 = 23.
  std::vector<uint64_t> sizes;
  for (const TaggedAxis& axis : common) sizes.push_back(axis.size);
  const std::vector<uint64_t> strides = row_major_strides(sizes);
  StridedShape layout;
  for (std::size_t k = 0; k < common.size(); ++k) {
    layout.axes.push_back(StridedAxis{common[k].tag, common[k].size, static_cast<int64_t>(strides[k])});
  }
  return layout;
}

// Looser than tag equality: tags that share a label but differ otherwise still match, which is how
// a split or merged axis is recognised. Two tags without labels do not match.
bool same_label(const AxisTag& a, const AxisTag& b) {
  const AxisTagLabel* first = a.find_label();
  const AxisTagLabel* second = b.find_label();
  return first != nullptr && second != nullptr && first->text() == second->text();
}

// The tensor's quantization with its quantized axes (positions in `from`, the tensor's layout)
// moved to the positions of the axes with the same tag in `to`. An axis that `to` lacks leaves
// the list (a unit axis squeezed out; a larger one fails the pairing later). An axis whose
// label `to` carries on another tag, or on several axes, is split or merged: its parameters
// cannot follow it.
base::Result<std::optional<QuantizationInfo>, base::Report> moved_quantization(const TensorLike& tensor,
                                                                               const BufferShape& from,
                                                                               const BufferShape& to) {
  const QuantizationInfo* info = tensor.element_type.quantization_info();
  // An empty result means there are no axis numbers to move, and reshape then leaves the
  // quantization as the relayout returns it.
  if (info == nullptr || info->axes.empty()) return std::optional<QuantizationInfo>();
  const std::vector<const TaggedAxis*> old_axes = from.all_axes();
  const std::vector<const TaggedAxis*> new_axes = to.all_axes();
  QuantizationInfo moved{info->quantization_parameters, {}};
  for (const AxisIndex position : info->axes) {
    if (position.value >= old_axes.size()) {
      return base::unexpected(
          base::Report(fmt::format("the quantized axis {} lies past the axes of {}", position.value, from)));
    }
    const AxisTag& tag = old_axes[position.value]->tag;
    std::vector<std::size_t> places;
    bool reshaped = false;
    // The whole list is searched even after a match, so that a second axis with the same tag or
    // label is noticed. A tag found once, at position 2, gives the new axis number 2.
    for (std::size_t k = 0; k < new_axes.size(); ++k) {
      if (new_axes[k]->tag == tag) {
        places.push_back(k);
      } else if (same_label(new_axes[k]->tag, tag)) {
        reshaped = true;
      }
    }
    if (reshaped || places.size() > 1) {
      return base::unexpected(base::Report(
          fmt::format("the quantized axis {} ({}) of {} is split or merged in {}", position.value, tag, from, to)));
    }
    if (places.empty()) continue;
    moved.axes.push_back(AxisIndex{static_cast<uint8_t>(places.front())});
  }
  return std::optional<QuantizationInfo>(std::move(moved));
}

}  // namespace

base::Result<void, base::Report> reshape(TensorLike& tensor, const Shape& new_shape) {
  // The unsqueezed layout is kept beside the squeezed one because the quantized axis numbers count
  // its unit axes too. With sizes {1, 8}, axis 1 is the 8, which squeezing moves to position 0.
  const BufferShape layout = VL_TRY(tensor.shape.to_buffer_shape());
  BufferShape present = layout.squeezed();
  BufferShape wanted = VL_TRY(new_shape.to_buffer_shape());
  wanted.squeeze();
  // Worked out before the tensor is first modified, so a quantized axis that cannot be followed is
  // refused with nothing changed.
  const std::optional<QuantizationInfo> quantization = VL_TRY(moved_quantization(tensor, layout, wanted));
  tensor.shape = Shape(present);

  // Taken once and not extended in the loop, so a new label that the target spreads over two axes
  // has both inserted, each with its own tag.
  const std::set<std::string> known = labels_of(present);
  // Number of axes ahead of the in-slice part: with 1 chip, 1 cluster and 2 partitioning axes it
  // is 4. It stays valid through the loop because each new axis goes in at this same position,
  // pushing the earlier ones back.
  const std::size_t first_in_slice =
      present.chip_shape.inner.size() + present.cluster_shape.inner.size() + present.partitioning_shape.inner.size();
  for (const TaggedAxis* axis : wanted.all_axes()) {
    const AxisTagLabel* label = axis->tag.find_label();
    if (label == nullptr || known.contains(std::string(label->text()))) continue;
    if (first_in_slice > UINT8_MAX) {
      return base::unexpected(
          base::Report(fmt::format("the in-slice part of {} starts past axis {}", present, UINT8_MAX)));
    }
    std::vector<TaggedAxis>& in_slice = present.in_slice_shape.inner;
    // Inserted with size 1 first, which keeps the element count, so the present data still fits
    // the shape. The repeat then grows that axis, for example from 1 to 4.
    in_slice.insert(in_slice.begin(), TaggedAxis{axis->tag, 1});
    VL_TRY(tensor.set_shape(Shape(present)));
    VL_TRY(repeat_along_axis(tensor, static_cast<uint8_t>(first_in_slice), axis->size));
    // Brings the local copy level with the tensor, whose axis the repeat has just grown; the next
    // pass and the projection below start from this copy.
    in_slice.front().size = axis->size;
  }

  const ProjectionShape own = VL_TRY(ProjectionShape::from_buffer_shape(present));
  const ProjectionShape target = VL_TRY(ProjectionShape::from_buffer_shape(wanted));
  VL_TRY(tensor.set_shape(Shape(own)));
  const std::vector<TaggedAxis> common = VL_TRY(own.common_axes(target));
  VL_TRY(relayout_to_projection(tensor, common, target));
  // Fetched only now because the relayout moves the tensor out and back, so a pointer taken
  // earlier could not be relied on.
  QuantizationInfo* own_quantization = tensor.element_type.quantization_info();
  if (quantization && own_quantization != nullptr) *own_quantization = *quantization;
  return {};
}

base::Result<void, base::Report> relayout_to_projection(TensorLike& tensor, const std::vector<TaggedAxis>& common,
                                                        const ProjectionShape& target) {
  // The tensor is emptied into the working copy here, so it has to be refilled on each way out.
  TensorLike decoded = std::move(tensor).into_int4_decoded();
  const StridedShape scratch = scratch_layout(common);
  // The lambda confines early returns: a failed step leaves only the lambda, and the line that
  // moves the working copy back into the tensor still runs.
  base::Result<void, base::Report> outcome = [&]() -> base::Result<void, base::Report> {
    // Has to precede the change of shape, as it finds the elements through the old layout.
    const IrBuffer gathered = VL_TRY(gather_into_layout(decoded, scratch));
    // A fresh zeroed buffer of the target's size: places no common coordinate reaches read as 0.
    decoded.shape = Shape(target);
    decoded.buffer = IrBuffer();
    VL_TRY(fit_buffer(decoded));
    // The same scratch layout served the gathering, so both passes agree on each position: with
    // common sizes {2, 3}, coordinate (1, 2) is scratch element 5 when written and when read.
    ShapeIndexer pairs = VL_TRY(index_pairs(decoded, scratch));
    return copy_by_index_pairs(decoded, gathered, std::move(pairs));
  }();
  tensor = std::move(decoded).into_int4();
  return outcome;
}

base::Result<void, base::Report> permute_to_shape(TensorLike& tensor, const Shape& target) {
  BufferShape source = VL_TRY(tensor.shape.to_buffer_shape());
  BufferShape wanted = VL_TRY(target.to_buffer_shape());
  BufferShapeSplit source_split(source);
  BufferShapeSplit wanted_split(wanted);
  SplitAxes* const shapes[] = {&source_split, &wanted_split};
  // Cuts the axes of both shapes at shared boundaries, so that afterwards one source axis can pair
  // with one target axis.
  VL_TRY(split_common_axes(shapes, {}));
  // Each target axis takes the first source axis not yet taken with an equal tag.
  base::Result<vod_izodo::Permutation, base::Report> order =
      vod_izodo::permutation_between(source.all_axes(), wanted.all_axes(),
                                     [](const TaggedAxis* from, const TaggedAxis* to) { return from->tag == to->tag; });
  if (!order)
    return base::unexpected(std::move(order).error().context(fmt::format("source: {}\ntarget: {}", source, wanted)));
  // The order numbers the cut axes, so the tensor takes the cut form before it is permuted. For
  // source tags a, b, c and target c, a, b the order is {2, 0, 1}.
  tensor.shape = Shape(std::move(source));
  VL_TRY(permute_axes(tensor, *order));
  // Restores the caller's own form of the shape, with its axes uncut, over the data now in that
  // order.
  tensor.shape = target;
  return {};
}

}  // namespace npu_ir_common
