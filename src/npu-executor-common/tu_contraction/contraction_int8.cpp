// The 8-bit integer path: one einsum over the tile axes, every tile position an einsum label,
// the output keeping the positions of its own axes (those it repeats set aside). A sum is
// exact in wrapping 32-bit arithmetic whatever the order of its terms, so the fold may run in
// vector tiles; the maximum takes each output position's products in row-major order.
#include <cstddef>
#include <numeric>
#include <vector>

#include "base/panic.h"
#include "npu-executor-common/routines/contraction_reductions.h"
#include "npu-executor-common/tu_contraction/contraction_paths.h"
#include "npu-executor-common/tu_contraction/tile_operands.h"
#include "vod-izodo/einsum_contractions.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TensorLike;

// The largest product of a position; a position without products stops.
struct LargestProduct {
  int32_t operator()(vod_izodo::ZeroPointProducts<int8_t, int8_t>& products) const {
    std::vector<int32_t> values;
    while (const std::optional<int32_t> product = products.next()) values.push_back(*product);
    const base::Result<int32_t, base::Report> largest = reduce_max_i32(values);
    if (!largest) base::panic(largest.error().message());
    return *largest;
  }
};

}  // namespace

base::Result<TensorLike, base::Report> contract_int8(ContractionOperands operands, int32_t input_zero_point,
                                                     int32_t filter_zero_point) {
  const TileAxes& tiles = operands.tiles;
  VL_TRY(drop_unit_axes(operands.input, tiles));
  const base::NdView<int8_t> input = VL_TRY(tile_view<int8_t>(operands.input, tiles, OperandSide::Input));
  const base::NdView<int8_t> filter = VL_TRY(tile_view<int8_t>(operands.filter, tiles, OperandSide::Filter));
  const std::vector<std::size_t> repeated = tiles.broadcast_positions();
  const npu_ir_common::ProjectionShape* output = VL_TRY(operands.result.shape.as_projection_shape());
  const std::vector<std::size_t> kept = shape_positions_by_tag(output->parts(), repeated, tiles);

  std::vector<vod_izodo::Label> labels(tiles.axes.size());
  std::iota(labels.begin(), labels.end(), vod_izodo::Label{0});
  auto description = vod_izodo::Einsum<int8_t, int8_t>::make(vod_izodo::EinsumOperand<int8_t>::make(input, labels),
                                                             vod_izodo::EinsumOperand<int8_t>::make(filter, labels),
                                                             {kept.begin(), kept.end()});
  const base::NdArray<int32_t> values =
      operands.mode == npu_ir::tensor_kernel::ReduceKind::Add
          ? VL_TRY(vod_izodo::einsum<int32_t>(std::move(description),
                                              vod_izodo::ZeroPointMac{0, input_zero_point, filter_zero_point}))
          : VL_TRY(vod_izodo::einsum<int32_t>(std::move(description), vod_izodo::ReducedProducts<LargestProduct>{
                                                                          input_zero_point, filter_zero_point, {}}));
  VL_TRY(write_repeated(operands.result, values.view(), repeated, tiles));
  return std::move(operands.result);
}

}  // namespace npu_executor_common
