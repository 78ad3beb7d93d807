// The axes of a tensor-unit contraction, laid out over the sixteen levels of the unit's
// hierarchy from the chips down to the latency tile (the `inner` record of the low-level
// contraction operator), and the queries over them: the fold and window factor sizes of a
// sliding-window split, the tile roles of each label and the output-tile axes.
//
// Two walks visit the lists, each list front to back: the accumulation walk (outer_acc to lat)
// and the full walk (split, chip, cluster, then slice_dummy to lat).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_ir {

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

}  // namespace npu_ir
