// The axis lists of a tensor-unit contraction: the sixteen levels of its `inner` record read
// in tile order (split, chip, cluster, then slice_dummy to lat, each level front to back), the
// position of every axis in that order, the contraction set and the axes an output repeats,
// and the lists the contraction derives from them.
//
// Level ranges of the tile order: the outer levels split to mac_rows and the inner (lane)
// levels dpe_reg_tile to lat; the levels slice_dummy to lat hold the contracted axes; the window
// levels outer_acc to lat hold a sliding window's axes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "npu-executor-common/routines/contraction_axis_set.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir/tu_contraction/contraction_axes.h"

namespace npu_executor_common {

// Indices of the levels in tile order.
inline constexpr std::size_t kSplitLevel = 0;
inline constexpr std::size_t kSliceDummyLevel = 3;
inline constexpr std::size_t kGatLevel = 6;
inline constexpr std::size_t kOuterAccLevel = 7;
inline constexpr std::size_t kMacRowsLevel = 12;
inline constexpr std::size_t kLaneLevel = 13;
inline constexpr std::size_t kLevelCount = npu_ir::TuContractionAxes::kListCount;

struct TileAxes {
  std::array<ContractionAxisList, kLevelCount> levels;
  // Every axis in tile order, with the index of its level.
  std::vector<const npu_ir::ContractionAxis*> axes;
  std::vector<std::size_t> level_of;

  explicit TileAxes(const npu_ir::TuContractionAxes& inner);

  // The levels [first, last).
  AxisSequence range(std::size_t first, std::size_t last) const {
    return std::span(levels).subspan(first, last - first);
  }
  // The tile position of the tag (the last axis carrying it); a tag no axis carries stops
  // with the report of an absent value.
  std::size_t position_of(const npu_ir_common::AxisTag& tag) const;
  // The axes of the levels slice_dummy to lat whose contraction flag is set.
  ContractionAxisSet contraction_set() const;
  // The positions of the axes of slice_dummy to lat that are contracted and repeated along
  // the output, in tile order.
  std::vector<std::size_t> broadcast_positions() const;
};

// The tile positions of the axes of the parts, part by part, but those whose tag is the tag of
// an axis at one of the excluded positions.
std::vector<std::size_t> shape_positions_by_tag(std::span<const npu_ir_common::StridedAxes* const> parts,
                                                std::span<const std::size_t> excluded, const TileAxes& tiles);

// The first list followed by the second.
std::vector<std::size_t> concat_positions(std::vector<std::size_t> first, std::vector<std::size_t> second);

// The axes of the window levels whose tag has the label of `tag` with "/f", then those with
// "/w", each half in walk order, as (tag, size). A tag without a label stops at the first axis
// compared.
std::vector<npu_ir_common::TaggedAxis> sliding_tile_axes(const TileAxes& tiles, const npu_ir_common::AxisTag& tag);

}  // namespace npu_executor_common
