#include "vod-izodo/einsum_tiles.h"

#include <tuple>

namespace vod_izodo::einsum_detail {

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

TileIsa tile_isa() {
  static const TileIsa isa = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? TileIsa::Avx2 : TileIsa::Base;
  }();
  return isa;
}

}  // namespace vod_izodo::einsum_detail
