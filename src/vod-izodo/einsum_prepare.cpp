/*
 * Turns shapes and strides into the loop nest over contracted axes and the offsets of each work
 * item. Extents are checked and sizes split into kept and contracted ones first; the grid made
 * from the kept sizes must then be the one that decodes items, since item_position inverts its
 * numbering. Nothing here keeps state between calls.
 */
#include "vod-izodo/einsum_prepare.h"

#include <fmt/format.h>

namespace vod_izodo::einsum_detail {

// Extents must be equal, with no broadcasting: 1 against 4 is refused too. The first clash in lhs
// order is the one reported.
base::Result<void, base::Report> check_shared_extents(std::span<const Label> lhs_labels,
                                                      std::span<const size_t> lhs_shape,
                                                      std::span<const Label> rhs_labels,
                                                      std::span<const size_t> rhs_shape) {
  for (size_t i = 0; i < lhs_labels.size(); ++i) {
    for (size_t j = 0; j < rhs_labels.size(); ++j) {
      if (lhs_labels[i] == rhs_labels[j] && lhs_shape[i] != rhs_shape[j]) {
        return base::unexpected(
            base::Report(fmt::format("einsum operands disagree on the extent of label {}: {} in lhs, {} in rhs",
                                     lhs_labels[i], lhs_shape[i], rhs_shape[j])));
      }
    }
  }
  return {};
}

void panic_rhs_missing() { base::panic("rhs must be some"); }

ContractedWalk contracted_walk(std::span<const size_t> shape, std::span<const ptrdiff_t> lhs_strides,
                               std::span<const ptrdiff_t> rhs_strides) {
  ContractedWalk walk;
  // Runs from the innermost axis outwards, so back() is the axis just inside; the reversals at the
  // end restore row-major order. With strides 12, 4, 1 in both operands, shape 2x3x4 becomes one
  // axis of 24.
  for (size_t axis = shape.size(); axis-- > 0;) {
    const size_t length = shape[axis];
    // A zero extent makes the count 0, on which walk_contracted_with takes no step; without
    // contracted axes it stays 1, for one step.
    walk.count *= length;
    if (length == 1) continue;
    if (!walk.shape.empty()) {
      const auto run = static_cast<ptrdiff_t>(walk.shape.back());
      if (lhs_strides[axis] == run * walk.lhs_strides.back() && rhs_strides[axis] == run * walk.rhs_strides.back()) {
        walk.shape.back() *= length;
        continue;
      }
    }
    walk.shape.push_back(length);
    walk.lhs_strides.push_back(lhs_strides[axis]);
    walk.rhs_strides.push_back(rhs_strides[axis]);
  }
  std::ranges::reverse(walk.shape);
  std::ranges::reverse(walk.lhs_strides);
  std::ranges::reverse(walk.rhs_strides);
  return walk;
}

size_t lane_axis(std::span<const size_t> kept, size_t lanes) {
  if (kept.empty()) return kNoAxis;
  // A short last axis would leave tiles mostly empty: the longest axis carries them then.
  const size_t last = kept.size() - 1;
  if (kept[last] >= lanes) return last;
  return static_cast<size_t>(std::ranges::max_element(kept) - kept.begin());
}

OutputGrid output_grid(std::span<const size_t> kept, size_t lane, size_t lanes, size_t row, size_t rows) {
  OutputGrid grid;
  if (lane == kNoAxis) return grid;
  grid.lane = lane;
  grid.lanes = lanes;
  // Rounded up, so the last tile may be short: 20 positions in lanes of 8 make 3 tiles.
  grid.lane_tiles = (kept[lane] + lanes - 1) / lanes;
  if (row != kNoAxis) {
    grid.row = row;
    grid.rows = rows;
    grid.row_tiles = (kept[row] + rows - 1) / rows;
  }
  grid.items = grid.lane_tiles * grid.row_tiles;
  for (size_t axis = 0; axis < kept.size(); ++axis) {
    if (axis != lane && axis != row) grid.items *= kept[axis];
  }
  return grid;
}

ItemPosition item_position(const OutputGrid& grid, size_t item, std::span<const size_t> kept) {
  ItemPosition position;
  position.index.resize(kept.size());
  // Lane tiles vary fastest, then row tiles, then the other axes, last one first; run_tile_groups
  // numbers its items the same way. For kept 3x20 with 8 lanes on axis 1 and no row axis, item 8
  // is lane tile 2 (position 16, 4 lanes left) at index 2 of axis 0.
  const size_t first_lane = (item % grid.lane_tiles) * grid.lanes;
  size_t rest = item / grid.lane_tiles;
  const size_t first_row = (rest % grid.row_tiles) * grid.rows;
  rest /= grid.row_tiles;
  for (size_t axis = kept.size(); axis-- > 0;) {
    if (axis == grid.lane) {
      position.index[axis] = first_lane;
      position.lanes = std::min(grid.lanes, kept[axis] - first_lane);
    } else if (axis == grid.row) {
      position.index[axis] = first_row;
      position.rows = std::min(grid.rows, kept[axis] - first_row);
    } else {
      position.index[axis] = rest % kept[axis];
      rest /= kept[axis];
    }
  }
  return position;
}

ItemStart item_start(const OutputGrid& grid, size_t item, std::span<const size_t> kept,
                     std::span<const ptrdiff_t> output_strides, std::span<const ptrdiff_t> lhs_strides,
                     std::span<const ptrdiff_t> rhs_strides) {
  const ItemPosition position = item_position(grid, item, kept);
  ItemStart start{0, 0, 0, position.lanes, position.rows};
  // Strides may run on into contracted axes; only the leading kept ones are read.
  for (size_t axis = 0; axis < kept.size(); ++axis) {
    const auto at = static_cast<ptrdiff_t>(position.index[axis]);
    start.output += at * output_strides[axis];
    start.lhs += at * lhs_strides[axis];
    start.rhs += at * rhs_strides[axis];
  }
  return start;
}

void split_sizes(std::span<const LabelSize> sizes, size_t kept, base::NdDims& output, base::NdDims& contracted) {
  for (size_t i = 0; i < sizes.size(); ++i) (i < kept ? output : contracted).push_back(sizes[i].size);
}

// Work of 100 gives 163 items; 0 counts as 1, and above 16384 the quotient 0 is raised to 1.
size_t grain_for(size_t work_per_item) { return std::max<size_t>(1, 16384 / std::max<size_t>(work_per_item, 1)); }

void walk_contracted_by_reference(const ContractedWalk& walk, base::FunctionRef<void(ptrdiff_t, ptrdiff_t)> step) {
  // Must not go through walk_contracted, which calls back here in an unoptimised build.
  walk_contracted_with(walk, step);
}

}  // namespace vod_izodo::einsum_detail
