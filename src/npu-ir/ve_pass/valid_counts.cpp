/*
 * Works out which slices hold a partly valid tile and which hold only padding, for the axis that
 * carries the label of the innermost InSlice axis. The tile size comes from the padded shape, the
 * unpadded size from the pass's original shape, and the tile count and stride from the
 * Partitioning axes with that label. These numbers are checked before any division by them, and
 * slice_ranges then turns tile intervals into slice intervals. Nothing is kept between calls, and
 * the first check that fails decides the error.
 */
#include "npu-ir/ve_pass/valid_counts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/arith.h"
#include "npu-config/global_config.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::ElementKind;
using npu_ir_common::MultiShapeAxis;

base::Report fail(std::string message) { return base::Report(std::move(message)); }

// The NaN pattern written into invalid lanes; none for the float types without one here.
std::optional<uint32_t> nan_pattern(ElementKind kind) {
  switch (kind) {
    case ElementKind::Float32: return 0x7FC00000U;
    case ElementKind::Bfloat16: return 0x7FC0U;
    case ElementKind::Float16: return 0x7E00U;
    case ElementKind::Float8e4m3: return 0x7FU;
    case ElementKind::Float8e5m2: return 0x7EU;
    default: return std::nullopt;
  }
}

// Float64 counts as a float although it has no pattern, so it passes the first type check and is
// refused later as not yet implemented, after the shape checks.
bool is_float(ElementKind kind) { return kind == ElementKind::Float64 || nan_pattern(kind).has_value(); }

base::Result<uint64_t, base::Report> volume_product(uint64_t a, uint64_t b) {
  const std::optional<uint64_t> product = base::checked_mul(a, b);
  if (!product) return base::unexpected(fail("the Partitioning volume exceeds 64 bits"));
  return *product;
}

bool carries(const MultiShapeAxis& axis, std::string_view label) {
  const npu_ir_common::AxisTag tag = axis.tag_unchecked();
  const npu_ir_common::AxisTagLabel* own = tag.find_label();
  return own != nullptr && own->text() == label;
}

}  // namespace

// Slices are generated in ascending order, so comparing with the last range is enough to merge
// neighbours. With j = 2, w = 2, p = 4 and tiles 1 to 3 (3 excluded), the first repeat gives
// slices 2 to 5 and the second 10 to 13, hence [2, 6) and [10, 14). An empty tile interval gives
// no ranges, and a full one (0 to p) merges across the repeats into a single range.
std::vector<SliceRange> slice_ranges(uint64_t j, uint64_t w, uint64_t p, uint64_t first, uint64_t end) {
  std::vector<SliceRange> ranges;
  for (uint64_t a = 0; a < j; ++a) {
    for (uint64_t b = first; b < end; ++b) {
      for (uint64_t c = 0; c < w; ++c) {
        const uint64_t slice = (a * p + b) * w + c;
        if (!ranges.empty() && ranges.back().end == slice) {
          ++ranges.back().end;
        } else {
          ranges.push_back({slice, slice + 1});
        }
      }
    }
  }
  return ranges;
}

base::Result<ValidCountBranchProgram, base::Report> valid_count_branch_program(const VePass& pass,
                                                                               const npu_ir_common::MultiShape& shape,
                                                                               const npu_ir_common::ElementType& type) {
  if (!pass.is_valid_count_simulated_by_branch)
    return base::unexpected(fail("self.is_valid_count_simulated_by_branch (false) != true (true)"));
  if (!is_float(type.kind())) return base::unexpected(fail("input_element_type.is_float() (false) != true (true)"));
  if (!pass.original_shape) {
    return base::unexpected(
        fail("internal error: entered unreachable code: when is_valid_count_simulated_by_branch "
             "is on, original_shape should be defined"));
  }
  const uint64_t m = type.elements_in_bytes(8);
  const std::span<const MultiShapeAxis> in_slice = shape.axes_of_class(AxisClass::InSlice);
  if (in_slice.empty()) return base::unexpected(fail(fmt::format("the shape {} has no InSlice axis", shape)));
  // The tag stays in a named local because the label below is a view reached through it, which a
  // temporary could leave dangling.
  const npu_ir_common::AxisTag last_tag = in_slice.back().tag_unchecked();
  const npu_ir_common::AxisTagLabel* last = last_tag.find_label();
  if (last == nullptr)
    return base::unexpected(fail(fmt::format("the innermost InSlice axis of {} carries no label", shape)));
  const std::string_view label = last->text();
  const uint64_t h = in_slice.back().size();
  // The unpadded axes are known by their labels alone: one without a label is refused.
  const std::vector<npu_ir_common::TaggedAxis>& unpadded = pass.original_shape->inner;
  if (std::ranges::any_of(unpadded,
                          [](const npu_ir_common::TaggedAxis& axis) { return axis.tag.find_label() == nullptr; })) {
    return base::unexpected(
        fail(fmt::format("the original shape {} has an axis without a label", *pass.original_shape)));
  }
  // Dereferencing the label is valid here only because the check above has refused unlabelled
  // axes. The first axis with a matching label wins.
  const auto original = std::ranges::find_if(
      unpadded, [&](const npu_ir_common::TaggedAxis& axis) { return axis.tag.find_label()->text() == label; });
  if (original == unpadded.end())
    return base::unexpected(fail(fmt::format("the original shape {} has no axis {}", *pass.original_shape, label)));
  const uint64_t l = original->size;

  // The tiles along the Partitioning axes of the label, and the stride of the innermost.
  const std::span<const MultiShapeAxis> partitioning = shape.axes_of_class(AxisClass::Partitioning);
  std::optional<uint64_t> w;
  uint64_t p = 1;
  uint64_t inside = 1;
  // Walks from the innermost axis outward, with inside holding the volume of the axes already
  // passed, so the first match fixes the stride while later matches only enlarge p. For volumes 4
  // (with the label) and 2 (another label, innermost), w becomes 2 and p becomes 4.
  for (std::size_t k = partitioning.size(); k > 0; --k) {
    const MultiShapeAxis& axis = partitioning[k - 1];
    if (carries(axis, label)) {
      if (!w) w = inside;
      p = VL_TRY(volume_product(p, axis.volume()));
    }
    inside = VL_TRY(volume_product(inside, axis.volume()));
  }
  if (!w) return base::unexpected(fail(fmt::format("no Partitioning axis of {} carries {}", shape, label)));
  // Must come before the divisions below: h divides l, and a zero w or p would make the group 0,
  // by which num_slices is then divided.
  if (h == 0 || *w == 0 || p == 0)
    return base::unexpected(
        fail(fmt::format("the tile ({}), stride ({}) and tiles ({}) of {} must not be 0", h, *w, p, label)));
  const std::optional<uint64_t> group = base::checked_mul(*w, p);
  const uint64_t num_slices = npu_config::global_config().num_slices;
  if (!group || num_slices % *group != 0) {
    return base::unexpected(fail(fmt::format("num_slices ({}) is no multiple of w ({}) x P ({})", num_slices, *w, p)));
  }
  const uint64_t j = num_slices / *group;
  // For l = 10 and h = 4, g is 2, valid_in_last is 2 and k is 3: tiles 0 and 1 are full, tile 2 is
  // partly valid and padding starts at tile 3. For l = 8, g and k are both 2 and there is no
  // partly valid tile.
  const uint64_t g = l / h;
  const uint64_t valid_in_last = l % h;
  const uint64_t k = g + (valid_in_last != 0 ? 1 : 0);
  // Keeps k within the tiles, so that both intervals passed to slice_ranges lie inside 0 to p; k
  // equal to p is allowed and leaves the padded ranges empty.
  if (k > p)
    return base::unexpected(fail(fmt::format("{} valid elements of {} exceed {} tiles of {}", l, label, p, h)));
  const std::optional<uint32_t> pattern = nan_pattern(type.kind());
  if (!pattern) return base::unexpected(fail("not yet implemented"));

  ValidCountBranchProgram program;
  if (valid_in_last != 0) {
    // Lanes are counted up to the next multiple of m, not just to h: with h = 5, m = 4 and 2 valid
    // elements, the tile is rounded to 8 and 6 lanes are invalid.
    const uint64_t padded_tile = (h + m - 1) / m * m;
    program.partial_tile =
        PartialTileBranch{slice_ranges(j, *w, p, g, k), valid_in_last, padded_tile - valid_in_last, *pattern};
  }
  program.padded_tiles.ranges = slice_ranges(j, *w, p, k, p);
  program.padded_tiles.nan_pattern = *pattern;
  return program;
}

}  // namespace npu_ir
