// Valid counts simulated by branches. A tensor whose innermost dimension was padded to the tile
// size holds data only in the first elements of its last tile; the vector engine cannot count
// them, so a pass with is_valid_count_simulated_by_branch finds the slices that hold the partly
// valid tile and the fully padded tiles, whose invalid lanes its branches overwrite with the
// element type's NaN pattern.
//
// With l the unpadded size (the original shape's axis of the last label, the label of the
// innermost InSlice axis), h that axis's size (the tile), P the tiles (the volume of the
// Partitioning axes of the label), w the stride of the innermost of them and J the
// num_slices / (w x P) repeats: tile b lies in the slices (a x P + b) x w + c for a < J, c < w.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir/ve_pass/pass_records.h"

namespace npu_ir {

// The label the fetch sequencer gives its innermost axis for the padded tiles.
inline constexpr std::string_view kLastAxis = "last_axis";

// Slices [start, end).
struct SliceRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};
VL_RECORD(SliceRange, "SliceRange", start, end)

// The slices of the tiles first..end (end excluded) in slice order, consecutive slices merged.
// The caller keeps (J x P + P) x w within 64 bits.
std::vector<SliceRange> slice_ranges(uint64_t j, uint64_t w, uint64_t p, uint64_t first, uint64_t end);

// The partly valid tile G = l / h: its slices, its valid lanes l mod h and its invalid lanes (h
// rounded up to the elements in 8 bytes, less the valid ones), and the type's NaN pattern.
struct PartialTileBranch {
  std::vector<SliceRange> ranges;
  uint64_t valid_in_last = 0;
  uint64_t invalid_in_last = 0;
  uint64_t nan_pattern = 0;
  friend bool operator==(const PartialTileBranch&, const PartialTileBranch&) = default;
};
VL_RECORD(PartialTileBranch, "PartialTileBranch", ranges, valid_in_last, invalid_in_last, nan_pattern)

// The tiles K = ceil(l / h) to P - 1, which hold no data, on the axis labelled "last_axis",
// overwritten with the NaN pattern widened to 32 bits.
struct PaddedTilesBranch {
  std::string axis_label{kLastAxis};
  std::vector<SliceRange> ranges;
  uint32_t nan_pattern = 0;
  friend bool operator==(const PaddedTilesBranch&, const PaddedTilesBranch&) = default;
};
VL_RECORD(PaddedTilesBranch, "PaddedTilesBranch", axis_label, ranges, nan_pattern)

struct ValidCountBranchProgram {
  std::optional<PartialTileBranch> partial_tile;  // none when the last tile is full
  PaddedTilesBranch padded_tiles;
  friend bool operator==(const ValidCountBranchProgram&, const ValidCountBranchProgram&) = default;
};
VL_RECORD(ValidCountBranchProgram, "ValidCountBranchProgram", partial_tile, padded_tiles)

// The branch program of the pass for an input of `shape` and `type`. Errors: the flag off, a
// type other than a float, no original shape, a shape without a labelled innermost InSlice
// axis, a last label the original shape or the Partitioning class does not hold, a tile or
// stride of 0, a num_slices that is no multiple of w x P (or an overflowing w x P), more valid
// tiles than tiles, and Float64 ("not yet implemented").
base::Result<ValidCountBranchProgram, base::Report> valid_count_branch_program(const VePass& pass,
                                                                               const npu_ir_common::MultiShape& shape,
                                                                               const npu_ir_common::ElementType& type);

}  // namespace npu_ir
