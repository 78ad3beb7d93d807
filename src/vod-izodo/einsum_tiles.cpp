#include "vod-izodo/einsum_tiles.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace vod_izodo::einsum_detail {

namespace {

struct KeptPanels {
  std::unique_ptr<std::byte[]> bytes;
  size_t size = 0;
};
thread_local KeptPanels kept_panels;

}  // namespace

PanelMemory::PanelMemory(size_t bytes) {
  if (kept_panels.bytes && kept_panels.size >= bytes) {
    bytes_ = std::move(kept_panels.bytes);
    size_ = std::exchange(kept_panels.size, 0);
  } else {
    bytes_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
    size_ = bytes;
  }
}

PanelMemory::~PanelMemory() {
  if (size_ > kKeptPanelBytes || (kept_panels.bytes && kept_panels.size >= size_)) return;
  kept_panels.bytes = std::move(bytes_);
  kept_panels.size = size_;
}

std::optional<TilePlan> tile_plan(std::span<const size_t> kept, std::span<const ptrdiff_t> lhs_strides,
                                  std::span<const ptrdiff_t> rhs_strides) {
  std::optional<TilePlan> best;
  const auto rank = [&](const TilePlan& plan) { return std::tuple(kept[plan.lane], kept[plan.row], plan.lane); };
  for (size_t lane = 0; lane < kept.size(); ++lane) {
    const bool lhs_moves = lhs_strides[lane] != 0;
    if (kept[lane] < 2 || lhs_moves == (rhs_strides[lane] != 0)) continue;
    const std::span<const ptrdiff_t> moving = lhs_moves ? lhs_strides : rhs_strides;
    for (size_t row = 0; row < kept.size(); ++row) {
      if (row == lane || kept[row] < 2 || moving[row] != 0) continue;
      const TilePlan plan{lane, row, lhs_moves};
      if (!best || rank(plan) > rank(*best)) best = plan;
    }
  }
  return best;
}

TileLayout tile_layout(std::span<const size_t> kept, std::span<const size_t> contracted, const TilePlan& plan,
                       const PanelForm& form, size_t entry_bytes, size_t panel_bytes) {
  const size_t lanes = kept[plan.lane];
  const size_t rows = kept[plan.row];
  const size_t tile_rows = form.rows * kRowPanels;
  TileLayout layout;
  layout.still_grid = output_grid(kept, plan.lane, lanes, plan.row, tile_rows);
  layout.moving_grid = output_grid(kept, plan.lane, kTileLanes, plan.row, rows);
  layout.grid = output_grid(kept, plan.lane, kTileLanes, plan.row, tile_rows);
  layout.row_panels = (rows + form.rows - 1) / form.rows;
  layout.lane_panels = (lanes + form.lanes - 1) / form.lanes;
  layout.steps = 1;
  for (const size_t extent : contracted) layout.steps *= extent;
  layout.entries = (layout.steps + form.depth - 1) / form.depth;
  layout.still_size = layout.entries * form.rows * form.depth;
  layout.moving_size = layout.entries * form.lanes * form.depth;
  layout.tiles_per_outer = layout.grid.row_tiles * layout.grid.lane_tiles;
  layout.outers = layout.grid.items / layout.tiles_per_outer;
  const size_t outer_bytes = std::max<size_t>(
      (layout.row_panels * layout.still_size + layout.lane_panels * layout.moving_size) * entry_bytes, 1);
  layout.group = std::clamp<size_t>(panel_bytes / outer_bytes, 1, layout.outers);
  layout.blocks_per_outer = layout.grid.row_tiles + layout.grid.lane_tiles;
  return layout;
}

void run_tile_groups(TileLayout& job, std::span<const uint8_t> finite, bool finite_form, size_t tile_rows,
                     base::FunctionRef<void(TilePhase, size_t, size_t, size_t)> phase) {
  const size_t work = std::max<size_t>(job.steps, 1);
  for (size_t first = 0; first < job.outers; first += job.group) {
    const size_t count = std::min(job.group, job.outers - first);
    const size_t blocks = count * job.blocks_per_outer;
    job.first_outer = first;
    job.still_blocks = count * job.grid.row_tiles;
    phase(TilePhase::Pack, 0, blocks, work * kTileLanes);
    const bool finite_blocks =
        finite_form && std::all_of(finite.begin(), finite.begin() + static_cast<ptrdiff_t>(blocks),
                                   [](uint8_t flag) { return flag != 0; });
    phase(finite_blocks ? TilePhase::FoldFinite : TilePhase::Fold, first * job.tiles_per_outer,
          (first + count) * job.tiles_per_outer, work * kTileLanes * tile_rows);
  }
}

}  // namespace vod_izodo::einsum_detail
