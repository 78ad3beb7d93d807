// The plain strided description of a tensor or of one part of a composite shape: axes
// (outermost first), each a tag, a size and a stride in elements, and a signed base. The
// element at (i0, .., in-1) lies at base + sum(ik * stridek); no axes address one element, at
// the base. It is the uniform strided form of every shape (OriginalShape), each part of the
// five-part strided shapes, and the signed working form of StridedShape.
//
// Printed as the base, ":" and the axes in brackets: 2:[C_1=4:1, W=8:4]. Stored in the IR as
// {"axes": [...], "base": integer}.
//
// This header holds the record and its label algebra (splits, unit axes, alignment of several
// layouts, projection), its dense constructors and tag replacement, offsets and index
// arithmetic, the scaling between element and byte units, and axis merging. Copies and fills
// are strided_copy.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "vod-izodo/indexer.h"

namespace npu_ir_common {

class ElementType;
class LabelSizeMap;

struct StridedAxes {
  std::vector<StridedAxis> axes;
  int64_t base = 0;

  // --- label algebra ---------------------------------------------------------------------
  // Splits axis `index` into an outer axis (inserted before it) and itself as the inner axis
  // of `inner` positions; nothing happens for an index past the axes or a size that `inner`
  // does not divide. An axis of size 0 or an inner size of 0 is a broken invariant.
  void split_axis(std::size_t index, uint64_t inner);
  // Splits the axis that covers the unit axis (a LabelStride or SparseLabelStride tag with
  // label L, label stride c and size e) so that one axis matches the unit exactly. The covering
  // axis is the first one labelled L whose label stride g is at most c and whose label extent
  // g * size reaches c * e; without one nothing changes.
  base::Result<void, base::Report> isolate_unit_axis(const TaggedAxis& unit);
  // Brings the layouts to the same axes (equal tags and sizes, in one order) by isolating the
  // axes of each in the others, pass after pass, and gives them back in their order. Layouts
  // that a pass leaves unchanged without agreeing cannot be aligned: that is an error, and
  // the layouts keep the splits made so far.
  static base::Result<void, base::Report> align_all(std::span<StridedAxes> layouts);
  // Gives this projection (a layout in the label coordinates of `original_shape`) the memory
  // strides its labels have in the original shape; Broadcast axes get stride 0.
  base::Result<void, base::Report> project_onto(const StridedAxes& original_shape);

  // The axes as a table drawn with box characters: one column per axis, rows tag, size,
  // stride.
  std::string table() const;

  // --- dense layouts and tags ----------------------------------------------------------
  // Dense row-major strides over the sizes, every tag None, base 0. A layout whose strides or
  // element count leave the signed 64-bit range is an error.
  static base::Result<StridedAxes, base::Report> from_sizes(std::span<const uint64_t> sizes);
  // The same with the tags of the tagged axes.
  static base::Result<StridedAxes, base::Report> from_tagged_axes(std::span<const TaggedAxis> axes);
  // The tags replaced, one per axis in order: "expected {} tag(s) but got {} tag(s)" when the
  // counts differ.
  base::Result<StridedAxes, base::Report> with_tags(std::vector<AxisTag> tags) &&;
  // Label tags with the short texts of the entries' labels (their sizes are not read).
  base::Result<StridedAxes, base::Report> with_axis_labels(const LabelSizeMap& entries) &&;
  // Copies of the tags of the tagged axes.
  base::Result<StridedAxes, base::Report> with_tags_of(std::span<const TaggedAxis> tagged) &&;
  // Inserts a stride-0 axis before the position the selector names, or last when it names
  // none.
  void insert_axis(const AxisSelector& position, uint64_t size, AxisTag tag);
  // The same before axis min(index, rank).
  void insert_axis_at(std::size_t index, uint64_t size, AxisTag tag);

  // --- offsets and index arithmetic ----------------------------------------------------
  // The walk over the offsets relative to the base (row-major, last axis fastest), and the
  // base. A layout with an empty axis yields nothing.
  std::pair<vod_izodo::BoxedOffsets, int64_t> offsets() const;
  // The walk over absolute offsets in which the axis the selector names contributes
  // table[i] at position i instead of i * stride. The selector must name an axis, and the
  // table must hold a value for every position of it.
  vod_izodo::BoxedOffsets offsets_with_lookup(const AxisSelector& position, std::vector<uint16_t> table) const;
  // base + sum(indices[k] * strides[k]); one index per axis, each below its size.
  int64_t offset_of(std::span<const uint64_t> indices) const;
  // The indices of the element at `position` in a standard layout (each stride at least the
  // span of the axes inside it). A zero stride, a position the layout does not reach, and a
  // layout that is not standard are errors.
  base::Result<std::vector<uint64_t>, base::Report> unravel(uint64_t position) const;
  // 1 + sum((size - 1) * stride), the base left out; 0 for a layout with an empty axis. A
  // negative stride is a broken invariant; an overflow is an error.
  base::Result<uint64_t, base::Report> span() const;
  // Every axis (after the leading ones of size 1) steps over the axis inside it exactly.
  bool is_nested_dense() const;
  // The number of axes outside the dense innermost run (stride 1, each outer stride the
  // extent of the axis inside).
  std::size_t contiguous_suffix_start() const;
  // One past the position of the last SparseLabelStride axis, 0 without one.
  std::size_t sparse_prefix_len() const;

  // --- element and byte units ----------------------------------------------------------
  // Byte units for elements of the type: base and strides times width / 8; a 4-bit type
  // folds the innermost axis into bytes, wider types append an axis of width / 8 bytes.
  void to_byte_strides(const ElementType& element_type);
  void scale_to_bits(uint32_t bit_width);
  // The strides (only) in byte units; returns the bit width used.
  uint32_t strides_in_bytes(const ElementType& element_type);
  // Base and strides times the factor (wrapping).
  void scale(int64_t factor);
  // Every element becomes n consecutive smaller elements: a new innermost axis of n.
  void split_elements(uint64_t n);

  // --- tags and merging (strided_copy.cpp) ---------------------------------------------
  // Every tag None except the first axis whose tag equals `keep` (which must exist).
  void retain_tag(const std::optional<AxisTag>& keep);
  // Drops the axes of size 0 and 1 and, with `merge`, fuses neighbours that walk memory
  // contiguously, up to `cap` positions (kDefaultFusionLimit when absent). The axis tagged
  // `keep` stays apart: the axes inside it and those outside it are merged separately.
  void merge_axes(bool merge, const std::optional<AxisTag>& keep, std::optional<uint64_t> cap);
  // The same over the axes start..end; `keep_units` keeps the axes of size 0 and 1.
  void merge_range(std::size_t start, std::size_t end, bool merge, bool keep_units, std::optional<uint64_t> cap);
  // Cuts the layout down to the block of its innermost n elements (whole inner axes, the
  // next one cut short) at base 0. False when n is not a multiple of the inner axes it takes
  // whole; the layout is then left with the axes it did not take, to be discarded.
  bool keep_innermost(uint64_t n);

  friend bool operator==(const StridedAxes&, const StridedAxes&) = default;
  // "2:[C_1=4:1, W=8:4]".
  friend fmt::appender format_display(fmt::appender out, const StridedAxes& layout);
  friend bool debug_fmt(base::DebugWriter& writer, const StridedAxes& layout);
};
VL_RECORD(StridedAxes, "OriginalShape", axes, base)

// The uniform strided form of a shape, and the signed working form of a StridedShape.
using OriginalShape = StridedAxes;
using SignedStridedShape = StridedAxes;

// The bits of one element of the type in a host buffer: 4 for the packed 4-bit kinds, else
// eight times its byte size (a broken invariant for the kinds without one).
uint32_t element_bit_width(const ElementType& element_type);

}  // namespace npu_ir_common
