// Keys by axis label for ordering the axes and shapes of the five-part layouts, and the
// resolution of logical axes against a buffer shape's memory layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_ir_common {

struct BufferShape;

// The label prefixes (the texts before their first "/") compare bytewise, a proper prefix
// first: a/1 and a/2 are not less than each other, a is less than b/0.
bool label_prefix_less(std::string_view a, std::string_view b);

// The smallest stride among the axes of the parts whose label prefix is the label; none for an
// absent label or when no axis carries it. Shapes are sorted by it, largest first.
std::optional<int64_t> min_stride_of_label(std::span<const StridedAxes* const> parts,
                                           std::optional<std::string_view> label);

// Where the positions of one logical axis lie in a buffer: its pieces, outermost first, each
// with its memory stride and the logical positions one step of it covers. Position x lies at
// the sum over the pieces of stride * (x / divisor), x taking x % divisor after each piece.
struct SelectionPieces {
  std::vector<uint64_t> strides;
  std::vector<uint64_t> divisors;
  friend bool operator==(const SelectionPieces&, const SelectionPieces&) = default;
};
VL_RECORD(SelectionPieces, "SelectionPieces", strides, divisors)

// The pieces of a logical axis {tag, size} among the parts of a dense buffer layout. The halves
// of a split axis (labels L/o and L/i) are its pieces in their order, each covering the
// positions of the halves inside it. Otherwise the axes of the tag's label whose tag stride t
// lies in [s, s * size), s the tag's own stride, are its pieces, the larger t first, each
// covering t / s positions.
SelectionPieces resolve_selection(std::span<const StridedAxes* const> parts, const TaggedAxis& selection);

// The pieces of each logical axis over the dense layout of the buffer shape, in order; the
// error of the buffer's strided form.
base::Result<std::vector<SelectionPieces>, base::Report> build_projection(const BufferShape& buffer,
                                                                          std::span<const TaggedAxis> selections);

}  // namespace npu_ir_common
