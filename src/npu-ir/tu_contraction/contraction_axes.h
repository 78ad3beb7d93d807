// The axes of a tensor-unit contraction, laid out over the sixteen levels of the unit's
// hierarchy from the chips down to the latency tile (the `inner` record of the low-level
// contraction operator), and the queries over them: the fold and window factor sizes of a
// sliding-window split, the tile roles of each label and the output-tile axes.
//
// Two walks visit the lists, each list front to back: the accumulation walk (outer_acc to lat)
// and the full walk (split, chip, cluster, then slice_dummy to lat). Level groups of the walk
// name the lists the functional model of the contraction visits.
//
// Printed (also as its debug form) in four parts:
//   dpe: f32, trf: bf16
//   cast_types: c/f=BDD, k=BBC          (per label: input B/D, filter B/D, contraction C/D)
//   output_broadcast: [c/f]             (the output tiles' tags in full-walk order)
//   Pe=[c/f=4], Lat=[k=2]               (non-empty levels; "{:#?}" puts each on its own line)
// and a final line break.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include <utility>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_ir {

// The levels of the unit's hierarchy, outermost first; printed by name.
VL_ENUM_CLASS(TilingLevel, uint8_t, Chip, Cluster, Split, SliceDummy, Pe, Slice, Gat, OuterAcc, Acc, ShiftReuseAcc,
              FeedReuse, FeedReuseAcc, MacRows, DpeRegTile, DpeElementwise, Lat)

struct ContractionAxis {
  npu_ir_common::AxisTag tag;
  uint64_t size = 0;
  bool is_input_tile = false;
  bool is_filter_tile = false;
  bool is_contraction = false;
  bool is_output_tile = false;
  friend bool operator==(const ContractionAxis&, const ContractionAxis&) = default;
};
VL_RECORD(ContractionAxis, "ContractionAxis", tag, size, is_input_tile, is_filter_tile, is_contraction, is_output_tile)

// The tile roles of the axis that carries a label.
struct TileRoles {
  bool is_input_tile = false;
  bool is_filter_tile = false;
  bool is_contraction = false;
  friend bool operator==(const TileRoles&, const TileRoles&) = default;
};
VL_RECORD(TileRoles, "TileRoles", is_input_tile, is_filter_tile, is_contraction)

// The extent of a sliding window over the accumulation walk: the output positions (the "/f"
// tiles of the tag), the kernel positions (its "/w" tiles) and the input extent they cover,
// output * stride + kernel - 1.
struct SlidingExtent {
  uint64_t output = 1;
  uint64_t kernel = 1;
  uint64_t extent = 1;
  friend bool operator==(const SlidingExtent&, const SlidingExtent&) = default;
};
VL_RECORD(SlidingExtent, "SlidingExtent", output, kernel, extent)

// The axes of one level, stored as {"axes": [...]}.
struct ContractionAxisList {
  std::vector<ContractionAxis> axes;
  friend bool operator==(const ContractionAxisList&, const ContractionAxisList&) = default;
};
VL_RECORD(ContractionAxisList, "ContractionAxisList", axes)

struct TuContractionAxes {
  using Axes = std::vector<ContractionAxis>;
  static constexpr std::size_t kListCount = 16;

  npu_ir_common::ElementType dpe_element_type;
  npu_ir_common::ElementType trf_element_type;
  ContractionAxisList chip;
  ContractionAxisList cluster;
  ContractionAxisList split;
  ContractionAxisList slice_dummy;
  ContractionAxisList pe;
  ContractionAxisList slice;
  ContractionAxisList gat;
  ContractionAxisList outer_acc;
  ContractionAxisList acc;
  ContractionAxisList shift_reuse_acc;
  ContractionAxisList feed_reuse;
  ContractionAxisList feed_reuse_acc;
  ContractionAxisList mac_rows;
  ContractionAxisList dpe_reg_tile;
  ContractionAxisList dpe_elementwise;
  ContractionAxisList lat;

  friend bool operator==(const TuContractionAxes&, const TuContractionAxes&) = default;

  // The product of the sizes of the accumulation walk's axes whose tag is a fold tag (a
  // labelled tag whose label ends in "/f") sharing the label root of `target`; window tags
  // ("/w") alike. 1 when no axis counts. Error: a product beyond 64 bits.
  base::Result<uint64_t, base::Report> fold_factor_size(const npu_ir_common::AxisTag& target) const;
  base::Result<uint64_t, base::Report> window_factor_size(const npu_ir_common::AxisTag& target) const;

  // The tile roles by label text: the last axis of the full walk that carries a label decides.
  // Axes without a label have no entry.
  std::unordered_map<std::string, TileRoles> tile_roles() const;

  // The list at position `i` of the full walk (0 to 15).
  const Axes& list_in_full_walk(std::size_t i) const;
  // The list of a level.
  const Axes& list_at_level(TilingLevel level) const;

  // The tiles of the full walk with their levels; in_split_axes the levels below Split.
  using LevelledAxis = std::pair<const ContractionAxis*, TilingLevel>;
  std::vector<LevelledAxis> all_axes() const;
  std::vector<LevelledAxis> in_split_axes() const;
  // Lazy views of the tiles of a run of levels, valid while the record lives: first to last;
  // slice_dummy to gat; outer_acc to lat; outer_acc to mac_rows; dpe_reg_tile to lat.
  auto levels(TilingLevel first, TilingLevel last) const {
    return std::views::iota(static_cast<std::size_t>(first), static_cast<std::size_t>(last) + 1) |
           std::views::transform(
               [this](std::size_t level) -> const Axes& { return list_at_level(static_cast<TilingLevel>(level)); }) |
           std::views::join;
  }
  auto slice_axes() const { return levels(TilingLevel::SliceDummy, TilingLevel::Gat); }
  auto accumulation_axes() const { return levels(TilingLevel::OuterAcc, TilingLevel::Lat); }
  auto reuse_axes() const { return levels(TilingLevel::OuterAcc, TilingLevel::MacRows); }
  auto dpe_axes() const { return levels(TilingLevel::DpeRegTile, TilingLevel::Lat); }

  // The sliding window of `tag` over the accumulation walk (fold_factor_size and
  // window_factor_size); a stride of 0, a product of 0 and an extent beyond 64 bits are errors.
  base::Result<SlidingExtent, base::Report> sliding_extent(const npu_ir_common::AxisTag& tag, uint64_t stride) const;

  friend fmt::appender format_display(fmt::appender out, const TuContractionAxes& axes);
  // The same text; the pretty layout ("{:#?}") puts the levels on lines of their own.
  friend bool debug_fmt(base::DebugWriter& writer, const TuContractionAxes& axes);

  // The axes whose output-tile flag is set, in full-walk order, as a lazy view valid while the
  // record lives.
  auto output_tile_axes() const {
    return std::views::iota(std::size_t{0}, kListCount) |
           std::views::transform([this](std::size_t i) -> const Axes& { return list_in_full_walk(i); }) |
           std::views::join | std::views::filter([](const ContractionAxis& axis) { return axis.is_output_tile; });
  }
};
VL_RECORD(TuContractionAxes, "TuContractionAxes", dpe_element_type, trf_element_type, chip, cluster, split, slice_dummy,
          pe, slice, gat, outer_acc, acc, shift_reuse_acc, feed_reuse, feed_reuse_acc, mac_rows, dpe_reg_tile,
          dpe_elementwise, lat)

// The printed form; with `alternate` the levels go on lines of their own.
std::string contraction_tiling_text(const TuContractionAxes& axes, bool alternate);

}  // namespace npu_ir
