/*
 * Contracts an input with a filter and returns a new tensor in the output's shape. The entry point
 * first casts float operands, then picks the path from the element kind that results, and hands
 * both paths the same bundle of operands, tile axes and reduce mode. The float path describes an
 * einsum whose labels are tile positions, lets the MAC tree reduce it, and rearranges the values
 * from tile order to output order before writing them. The integer path needs zero points, which
 * are settled here before the call.
 */
#include "npu-executor-common/tu_contraction/contraction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "base/panic.h"
#include "npu-executor-common/tu_contraction/contraction_paths.h"
#include "npu-executor-common/tu_contraction/float_kinds.h"
#include "npu-executor-common/tu_contraction/tile_operands.h"
#include "npu-ir-common/access/tensor_cast.h"
#include "npu-mac-tree/mac_tree_contraction.h"

namespace npu_executor_common {

namespace {

using npu_ir::tensor_kernel::ReduceKind;
using npu_ir_common::ElementKind;
using npu_ir_common::TensorLike;
using Contracted = base::Result<TensorLike, base::Report>;

std::vector<std::size_t> all_positions(std::size_t first, std::size_t last) {
  std::vector<std::size_t> positions(last - first);
  std::iota(positions.begin(), positions.end(), first);
  return positions;
}

// The float path. Output positions are the outer axes outside the contraction set; each one
// contracts the outer contracted axes and then every lane axis, in that order, so that its
// operand lanes are blocks of the lane levels' elements; the tree gives one f32 per lane
// position outside the set.
template <npu_mac_tree::MacTreeElement T>
Contracted contract_float(ContractionOperands operands) {
  const TileAxes& tiles = operands.tiles;
  // Changes the caller's input through the reference, and has to come before tile_view, which
  // matches the input's axes against the tile axes.
  VL_TRY(drop_unit_axes(operands.input, tiles));
  const base::NdView<T> input = VL_TRY(tile_view<T>(operands.input, tiles, OperandSide::Input));
  const base::NdView<T> filter = VL_TRY(tile_view<T>(operands.filter, tiles, OperandSide::Filter));

  const ContractionAxisSet set = tiles.contraction_set();
  const AxisSequence outer = tiles.range(kSplitLevel, kLaneLevel);
  const AxisSequence lanes = tiles.range(kLaneLevel, kLevelCount);
  // Inside and outside split the outer axes between them, so the two counts add up to the number
  // of outer axes, which is the tile position of the first lane axis.
  const std::size_t first_lane = positions_outside(set, outer).size() + positions_inside(set, outer).size();
  const std::vector<std::size_t> kept = positions_outside(set, outer);
  const std::vector<std::size_t> order =
      concat_positions(positions_inside(set, outer), all_positions(first_lane, tiles.axes.size()));
  // With a contracted lane axis of 8 and a kept one of 4, lane_length is 4 and block_length is 4 x
  // 8 = 32.
  const uint64_t lane_length = VL_TRY(product_outside(set, lanes));
  const uint64_t block_length = lane_length * VL_TRY(product_inside(set, lanes));
  // The + 1 makes the half-open range include mac_rows. These levels are the innermost of the
  // outer ones, so a group is a run of consecutive blocks: contracted sizes 5 at gat and 3 at
  // outer_acc give 15 blocks in 5 groups of 3.
  const uint64_t group_length = VL_TRY(product_inside(set, tiles.range(kOuterAccLevel, kMacRowsLevel + 1)));

  // Both views have one axis per tile axis, so they share the labels 0, 1, 2 and so on. A label
  // therefore equals its tile position, which is why kept and order can be passed as labels
  // unchanged.
  std::vector<vod_izodo::Label> labels(tiles.axes.size());
  std::iota(labels.begin(), labels.end(), vod_izodo::Label{0});
  auto description =
      vod_izodo::Einsum<T, T>::make(vod_izodo::EinsumOperand<T>::make(input, labels),
                                    vod_izodo::EinsumOperand<T>::make(filter, labels), {kept.begin(), kept.end()})
          .with_contraction_order({order.begin(), order.end()});
  using Contraction = npu_mac_tree::ChunkedTreeContraction<T>;
  // Every mode other than Add takes the maximum, Mul included.
  const Contraction contraction = operands.mode == ReduceKind::Add
                                      ? Contraction::sum(block_length, group_length, lane_length)
                                      : Contraction::maximum(block_length, group_length, lane_length);
  const base::NdArray<float> values = VL_TRY(npu_mac_tree::chunked_tree_einsum(std::move(description), contraction));

  // The lane results in tile order, then in the output's axis order.
  const AxisSequence all = tiles.range(kSplitLevel, kLevelCount);
  // The einsum yields the kept outer axes followed by the flat lane results; since the lane levels
  // come last in tile order, a reshape is enough to give each kept lane axis its own dimension.
  const std::vector<uint64_t> sizes = sizes_outside(set, all);
  const base::NdView<float> in_tile_order = VL_TRY(values.view().reshape(sizes));
  const std::vector<std::size_t> outside = positions_outside(set, all);
  const std::vector<std::size_t> repeated = tiles.broadcast_positions();
  const npu_ir_common::ProjectionShape* output = VL_TRY(operands.result.shape.as_projection_shape());
  std::vector<std::size_t> axis_order;
  for (const std::size_t position : shape_positions_by_tag(output->parts(), repeated, tiles)) {
    // Translates a tile position into an index among the kept axes: with outside 0, 2, 5 and
    // output positions 5, 0, 2, axis_order is 2, 0, 1. A contracted axis that the output names
    // without being marked as repeated is not found and stops.
    const auto found = std::ranges::find(outside, position);
    if (found == outside.end()) base::panic_unwrap_none();
    axis_order.push_back(static_cast<std::size_t>(found - outside.begin()));
  }
  const base::NdView<float> in_output_order = VL_TRY(in_tile_order.permute(axis_order));
  VL_TRY(write_repeated(operands.result, in_output_order, repeated, tiles));
  return std::move(operands.result);
}

// A given zero point wins, and the element type is then not consulted, so its lookup cannot fail
// the call.
base::Result<int32_t, base::Report> zero_point_of(const std::optional<int32_t>& given, const TensorLike& operand) {
  if (given) return *given;
  return VL_TRY(operand.element_type.checked_zero_point_and_scale()).first;
}

}  // namespace

Contracted calculate_tu_contraction(TensorLike input, TensorLike filter, const TensorLike& output,
                                    const npu_ir::TuContractionAxes& inner, ContractionZeroPoints zero_points,
                                    ReduceKind mode) {
  // Each operand is tested by its own kind, and the casts must precede the reading of kind below,
  // because the path depends on the converted type. Integer operands pass through untouched.
  if (is_contraction_float_kind(input.element_type.kind()))
    VL_TRY(npu_ir_common::cast_to(input, inner.dpe_element_type));
  if (is_contraction_float_kind(filter.element_type.kind()))
    VL_TRY(npu_ir_common::cast_to(filter, inner.trf_element_type));

  const ElementKind kind = input.element_type.kind();
  const bool integer = kind == ElementKind::RawInt8 || kind == ElementKind::Int8;
  const bool float_path =
      kind == ElementKind::Bfloat16 || kind == ElementKind::Float8e4m3 || kind == ElementKind::Float8e5m2;
  // The kinds must be identical, so RawInt8 against Int8 is refused although both are integer
  // kinds.
  if (kind != filter.element_type.kind() || (!integer && !float_path)) {
    return base::unexpected(
        base::Report(fmt::format("unsupported input types for LowLevelTuContraction (input: {}, "
                                 "filter: {})",
                                 input.element_type, filter.element_type)));
  }
  TensorLike result = output.clone_without_buffer();
  result.set_element_type(integer ? ElementKind::RawInt32 : ElementKind::Float32);
  const TileAxes tiles(inner);
  // The bundle refers to input, filter and tiles, which live in this function until the chosen
  // path returns; only result is owned by it.
  ContractionOperands operands{input, filter, std::move(result), tiles, mode};
  switch (kind) {
    case ElementKind::Bfloat16: return contract_float<npu_ir_common::bf16>(std::move(operands));
    case ElementKind::Float8e4m3: return contract_float<npu_ir_common::f8_e4>(std::move(operands));
    case ElementKind::Float8e5m2: return contract_float<npu_ir_common::f8_e5>(std::move(operands));
    // Only RawInt8 and Int8 get here, as the check above returned for the rest. Zero points given
    // with float operands are ignored.
    default: {
      const int32_t input_zero_point = VL_TRY(zero_point_of(zero_points.input, input));
      const int32_t filter_zero_point = VL_TRY(zero_point_of(zero_points.filter, filter));
      return contract_int8(std::move(operands), input_zero_point, filter_zero_point);
    }
  }
}

}  // namespace npu_executor_common
