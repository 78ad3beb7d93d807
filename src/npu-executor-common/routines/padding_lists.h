// The per-axis padding lists that tensor padding (npu_ir_common::pad) works from, and the index
// ranges of a trim. Builders leave out the axes that gain nothing; the list of (before, after)
// pairs in axis order is npu_ir_common::paddings_from_pairs, whose empty pairs pad() drops.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/access/tensor_pad.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_executor_common {

// The entry, or nothing when it adds nothing.
std::optional<npu_ir_common::AxisPadding> single_padding(uint64_t before, uint8_t axis, uint64_t after);

// What pads an axis of `size` at its end up to a multiple of `alignment` (0 stops).
std::optional<npu_ir_common::AxisPadding> padding_to_multiple(uint8_t axis, uint64_t size, uint64_t alignment);

// A window axis: the part [offset, offset + size) of the axis with the tag.
using WindowAxis = std::pair<npu_ir_common::AxisTag, std::pair<uint64_t, uint64_t>>;

// What places a window's data at its place in the full axes of `layout`: per window axis,
// (offset, the position of the first axis with its tag, full - offset - size), left out when
// the window covers the whole axis. A window axis reaching past its axis is the error "window
// of {} (offset {}, size {}) passes its axis of size {}"; a tag the layout lacks stops.
base::Result<std::vector<npu_ir_common::AxisPadding>, base::Report> window_paddings(
    std::span<const WindowAxis> window, const npu_ir_common::BufferShape& layout);

// The entries that add in front of their axis, and those that add behind it.
std::vector<const npu_ir_common::AxisPadding*> paddings_with_before(std::span<const npu_ir_common::AxisPadding> list);
std::vector<const npu_ir_common::AxisPadding*> paddings_with_after(std::span<const npu_ir_common::AxisPadding> list);

// One axis of a multi-index product: the current range [next, end), and [start, stop), the
// range it restarts from when a slower axis advances.
struct ProductRange {
  uint64_t next = 0;
  uint64_t end = 0;
  uint64_t start = 0;
  uint64_t stop = 0;
  friend bool operator==(const ProductRange&, const ProductRange&) = default;
};

// Axis k from starts[k] to the size of axis k: the positions of a trim past its starts. Lists of
// different lengths stop.
std::vector<ProductRange> trim_ranges(std::span<const uint64_t> starts,
                                      std::span<const npu_ir_common::TaggedAxis> axes);

// The product's first index, each range moved past it; nothing when a range is empty.
std::optional<std::vector<uint64_t>> first_product_index(std::span<ProductRange> ranges);

}  // namespace npu_executor_common
