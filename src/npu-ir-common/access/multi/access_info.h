// The access records through which a stream packing compares a stream shape with a ram shape.
// Each shape is flattened into one record per addressing level: which original axis the level
// walks (or a dummy or tile level), its step in units of that axis, its window (offset, leading
// padding, valid positions, trailing padding) and its step in memory. The packing then aligns
// the two lists (split_by), checks that the stream lies inside the ram (check_contains), trims
// the ram to the stream (trim_to) and, axis by axis, finds where each stream level lies in the
// ram (take_matching, find_dummy, find_tile).
//
// The lists hold values of shapes read from the IR: every product and sum is overflow-checked
// and every divisor tested, so a hostile shape gets an error, never a wrapped value.
//
// Rendered in the record debug form (the containment message prints records that way):
//   AccessInfo { orig_axis: Some(AxisTagLabel { inner: "h" }), named_dummy_axis: None, .. }
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/axis/sparse_axis.h"

namespace npu_ir_common {

struct MultiShapeAxis;
struct Packing;

struct AccessInfo {
  // The original axis this level addresses; none for tile and dummy levels and for fully
  // packed axes.
  std::optional<AxisTagLabel> orig_axis;
  // The label of a pack alias whose label starts with "dummy".
  std::optional<AxisTagLabel> named_dummy_axis;
  bool is_tile = false;
  // The step of the level in units of the original axis.
  uint64_t stride = 0;
  uint64_t offset = 0;
  uint64_t lpad = 0;
  uint64_t valid_size = 0;
  uint64_t rpad = 0;
  // The memory step of one position of the level, in elements.
  uint64_t axis_class_stride = 0;
  AxisClass axis_class = AxisClass::Chip;
  std::optional<SparseAxis> sparse_axis;

  friend bool operator==(const AccessInfo&, const AccessInfo&) = default;
};
VL_RECORD(AccessInfo, "AccessInfo", orig_axis, named_dummy_axis, is_tile, stride, offset, lpad, valid_size, rpad,
          axis_class_stride, axis_class, sparse_axis)

// The records of one shape and the element offset of its first addressed position. Built
// innermost level first; a finished list runs from the outermost level to the innermost.
struct AccessInfoList {
  std::vector<AccessInfo> infos;
  uint64_t base_offset = 0;

  // Splits records of this list so that every labelled level of `other` has a record of the
  // same label and stride here: a record t of that label whose stride divides the other's
  // stride s, and whose reach t.stride * (offset + lpad + valid_size) lies beyond s, is cut
  // into an outer record of stride s (inserted before t) and t as the inner remainder. A zero
  // stride in either list is an error.
  base::Result<void, base::Report> split_by(const AccessInfoList& other);
  // Every labelled stream record lies inside the first ram record of the same label and
  // stride (its valid part; for a write, its padding too):
  //   "info: {:?},\nother_info: {:?}\ninfo.offset({}) <= other_info.offset({}) &&
  //    other_info.offset({}) + other_info.valid_size({}) <= info.offset({}) + info_size({})"
  static base::Result<void, base::Report> check_contains(const AccessInfoList& ram, const AccessInfoList& stream,
                                                         bool write_projection);
  // Moves the start of each labelled record of this (ram) list to the offset of the first
  // stream record of the same label and stride, the base offset following. A stream record
  // that starts before the ram record is "info.offset({}) <= other_info.offset({})"; one that
  // starts past the ram record's valid part is an error too. Changes made before an error
  // stay.
  base::Result<void, base::Report> trim_to(const AccessInfoList& stream);
  // Removes the first record of the label and stride and gives its memory step; none when
  // there is none. When a record of `factor` positions was not the first, the records of one
  // valid position before it whose padded extent divides what remains of the factor go too.
  // A matched record of extent 0 is an error.
  base::Result<std::optional<uint64_t>, base::Report> take_matching(const AxisTagLabel& label, uint64_t stride,
                                                                    uint64_t factor);
  // The memory step at which a dummy level of `extent` positions lies in the padding of a
  // record; a record may be inserted for the repeats. Records of the class (any without one)
  // on the same side of `threshold` as `memory_stride` take part, those named `label` first.
  // "failed to find dummy({})" without a host; an extent or host of size 0 is an error.
  base::Result<uint64_t, base::Report> find_dummy(uint64_t extent, uint64_t memory_stride, uint64_t threshold,
                                                  std::optional<AxisClass> axis_class,
                                                  const std::optional<AxisTagLabel>& label);
  // The memory step of the tile record that best holds a tile of `size` positions, after that
  // record is divided by the size; none when no tile record fits. A size of 0 is an error.
  base::Result<std::optional<uint64_t>, base::Report> find_tile(uint64_t size, uint64_t memory_stride,
                                                                uint64_t threshold, std::optional<AxisClass> axis_class,
                                                                const AxisTagLabel& label);

  friend bool operator==(const AccessInfoList&, const AccessInfoList&) = default;
};
VL_RECORD(AccessInfoList, "AccessInfoList", infos, base_offset)

// What the flattening of one axis receives: the enclosing multiplier of label strides, the
// padding around the axis, the memory step of its innermost position, the packing table its
// pack aliases refer to, the class and the side. The stream side flattens packs as one level
// each and refuses sliding windows; the ram side descends into them.
struct AccessInfoContext {
  uint64_t stride_multiplier = 1;
  uint64_t lpad = 0;
  uint64_t rpad = 0;
  uint64_t axis_class_stride = 1;
  const Packing* packing = nullptr;
  AxisClass axis_class = AxisClass::InSlice;
  bool is_stream = false;

  // Appends the records of the axis to the list (innermost first) and adds the memory offset
  // of its leading pack padding to the list's base offset. Errors: "is_stream ({}) != false
  // ({})" for a sliding window on the stream side, a symbolic size or offset that is not a
  // constant, a plain axis without a label, and arithmetic beyond 64 bits; the records pushed
  // before the error stay.
  base::Result<void, base::Report> push_axis(const MultiShapeAxis& axis, AccessInfoList& list) const;
};

}  // namespace npu_ir_common
