/*
 * Works out the axes a read yields by running its paddings, slides, strides and tiles over a copy
 * of the input's axes, and wraps the result in a descriptor. Overloaded helpers do the size
 * arithmetic for integers and for symbolic expressions, so the walk is written once; they return
 * no value where a size can't be formed, and the walk turns that into an error. A separate
 * function builds the replacement axes for a reduction.
 */
#include "npu-ir/tensor_kernel/read_derivations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/sym/sym_division.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir::tensor_kernel {

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::SymExpr;

// The size arithmetic of the two forms; none where the integer form leaves its range.
std::optional<uint64_t> padded(uint64_t size, uint64_t left, uint64_t right) {
  // Each addition is checked on its own, since size + left may already overflow before right is
  // added.
  const std::optional<uint64_t> with_left = base::checked_add(size, left);
  return with_left ? base::checked_add(*with_left, right) : std::nullopt;
}
std::optional<SymExpr> padded(const SymExpr& size, const SymExpr& left, const SymExpr& right) {
  return npu_ir_common::add(npu_ir_common::add(size, left), right);
}

// n - window + 1 window positions; a window one longer than the axis fits nowhere.
std::optional<uint64_t> window_positions(uint64_t n, uint64_t window) {
  // For n = 5, a window of 3 gives 3 positions, a window of 6 gives 0 and a window of 7 gives
  // none. Testing window > n first keeps the unsigned n - window from wrapping.
  if (window > n) return window - n == 1 ? std::optional<uint64_t>(0) : std::nullopt;
  return base::checked_add(n - window, uint64_t{1});
}
std::optional<SymExpr> window_positions(const SymExpr& n, const SymExpr& window) {
  // Adding the 1 before subtracting means a window of n + 1 comes to 0 with no negative value in
  // between.
  return npu_ir_common::sub(npu_ir_common::add(n, SymExpr::constant(1)), window);
}

// Rounds up because a partial last step still holds an element: size 7 with step 2 keeps positions
// 0, 2, 4 and 6, so 4.
std::optional<uint64_t> stepped(uint64_t size, uint64_t step) { return base::checked_div_ceil(size, step); }
std::optional<SymExpr> stepped(const SymExpr& size, const SymExpr& step) {
  // Catches only a step that is the constant 0; other expressions go on to the division.
  if (step.is_const(0)) return std::nullopt;
  return npu_ir_common::div_ceil(size, step);
}

base::Report step_error(std::string message) { return base::Report(std::move(message)); }

// The position of the first axis tagged like the step's axis.
template <class Axis, class Step>
base::Result<std::size_t, base::Report> find_axis(const std::vector<Axis>& axes, const Step& step) {
  // Compares the whole tag, so once a slide has renamed w, a later step has to name the "/f" or
  // "/w" axis to reach it.
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].tag == step.axis) return i;
  }
  return base::unexpected(step_error(fmt::format("{} names no axis of [{}]", step, fmt::join(axes, ", "))));
}

// Splits one axis in two: [h=4, w=5] with "slide w, 3" becomes [h=4, w/f=3, w/w=3].
template <class Axis, class Size>
base::Result<void, base::Report> apply_slide(std::vector<Axis>& axes, const BasicSlide<Size>& slide) {
  const std::size_t position = VL_TRY(find_axis(axes, slide));
  const AxisTag& tag = axes[position].tag;
  // A tag with no integer stride passes this check; the label check below still applies to it.
  if (const std::optional<uint64_t> stride = tag.integer_stride(); stride && *stride != 1) {
    return base::unexpected(step_error(fmt::format("slide axis should have stride 1 (axis: {})", tag)));
  }
  // Both new tags are made before the axis is overwritten, because `tag` refers into that axis.
  std::optional<AxisTag> fold_tag = npu_ir_common::with_f_suffix(tag);
  std::optional<AxisTag> window_tag = npu_ir_common::with_w_suffix(tag);
  if (!fold_tag || !window_tag) {
    return base::unexpected(step_error(fmt::format("slide axis should have a label (axis: {})", tag)));
  }
  std::optional<Size> positions = window_positions(axes[position].size, slide.window);
  if (!positions) {
    return base::unexpected(
        step_error(fmt::format("{}: the window is longer than the axis {} plus one", slide, axes[position])));
  }
  axes[position] = Axis{std::move(*fold_tag), std::move(*positions)};
  // The insertion may move the elements, so no reference into `axes` may be used after it.
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(position) + 1, Axis{std::move(*window_tag), slide.window});
  return {};
}

}  // namespace

// Traced for w=5: padding (1, 1) gives 7, a slide of 3 gives w/f=5 and w/w=3, a stride of 2 on w/f
// gives 3, and a tile c of 4 yields [w/f=3, w/w=3, c=4].
template <KernelSize Size>
base::Result<std::vector<KernelAxis<Size>>, base::Report> output_axes(const BasicRead<Size>& read) {
  std::vector<KernelAxis<Size>> axes = read.input.shape.inner;
  for (const BasicPadding<Size>& padding : read.paddings) {
    // The reference stays valid because padding changes sizes but never the length of the list.
    KernelAxis<Size>& axis = axes[VL_TRY(find_axis(axes, padding))];
    std::optional<Size> size = padded(axis.size, padding.left, padding.right);
    if (!size)
      return base::unexpected(step_error(fmt::format("{}: padding the axis {} leaves 64 bits", padding, axis)));
    axis.size = std::move(*size);
  }
  for (const BasicSlide<Size>& slide : read.slides) VL_TRY(apply_slide(axes, slide));
  for (const BasicStride<Size>& stride : read.strides) {
    KernelAxis<Size>& axis = axes[VL_TRY(find_axis(axes, stride))];
    std::optional<Size> size = stepped(axis.size, stride.step);
    if (!size) return base::unexpected(step_error(fmt::format("stride step should not be 0 (axis: {})", axis.tag)));
    axis.size = std::move(*size);
  }
  // Tiles skip the lookup, so a tile tagged like an existing axis is appended beside it.
  for (const BasicTile<Size>& tile : read.tiles) axes.push_back(KernelAxis<Size>{tile.axis, tile.size});
  return axes;
}

template <KernelSize Size>
base::Result<BasicTensorDescriptor<Size>, base::Report> output_descriptor(const BasicRead<Size>& read) {
  using npu_ir_common::ElementKind;
  // Relies on the order of the enumerators: each kind up to Float64 counts as float, so a kind
  // inserted before it would too.
  const bool is_float = read.input.element_type.kind() <= ElementKind::Float64;
  return BasicTensorDescriptor<Size>{{VL_TRY(output_axes(read))},
                                     is_float ? ElementKind::Float32 : ElementKind::RawInt32};
}

std::vector<AxisSubstitution> reducible_axes(std::vector<npu_ir_common::MultiShapeAxis> axes) {
  std::vector<AxisSubstitution> entries;
  entries.reserve(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    // The volume has to be read before the axis is moved into the entry below.
    const uint64_t volume = axes[i].volume();
    // The index keeps the labels distinct even for equal axes: volumes 4 and 4 become REDUCIBLE<0>
    // and REDUCIBLE<1>.
    AxisTag tag = AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(fmt::format("REDUCIBLE<{}>", i)), 1);
    entries.emplace_back(std::move(axes[i]),
                         npu_ir_common::MultiShapeAxis::new_axis(npu_ir_common::OrigKind{}, std::move(tag), 0, volume));
  }
  return entries;
}

template base::Result<std::vector<KernelAxis<uint64_t>>, base::Report> output_axes(const Read&);
template base::Result<std::vector<KernelAxis<SymExpr>>, base::Report> output_axes(const SymRead&);
template base::Result<TensorDescriptor, base::Report> output_descriptor(const Read&);
template base::Result<SymTensorDescriptor, base::Report> output_descriptor(const SymRead&);

}  // namespace npu_ir::tensor_kernel
