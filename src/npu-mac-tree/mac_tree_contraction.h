// Per-position contractions of an einsum over raw float codes (FP8 E4M3, FP8 E5M2, bf16)
// through the MAC tree: each output position gets a lane of `output_len` f32 results from
// its two operand chunks. Both forms shape the rounding of the result: products inside one
// tree call are summed by the tree with its own rounding, tree results are combined in f32
// afterwards.
//
//   TreeContraction: both chunks cut into sub-chunks of `chunk_shape` (whole sub-chunks only;
//     elements past the last one are never read), each pair of sub-chunks, in row-major
//     order of the sub-chunk grid, one tree call; the results folded into `init` by `combine`.
//   ChunkedTreeContraction: both chunks read as flat code sequences in row-major order, cut
//     into pieces of `chunk_size` codes (the last may be shorter), each pair of pieces one
//     tree call; the results folded group by group (`group_size` results per group, each
//     group from `init`) and the group results folded in order.
//
// A request the tree cannot serve stops the evaluation with the tree's text; `check` and
// chunked_tree_einsum find every such request before any work, as an error.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "base/nd_array.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-mac-tree/mac_tree.h"
#include "vod-izodo/einsum_eval.h"

namespace npu_mac_tree {

// acc + x in f32 (nearest even); a subnormal sum becomes the zero of its sign, a NaN sum
// 0x7FC00000. The operands are not flushed.
float flushed_sum(float acc, float x);
// x when acc is NaN or x > acc, else acc: a NaN x never replaces a number, and on equal
// values (+0 and -0 included) acc stays.
float float_maximum(float acc, float x);

template <MacTreeElement T>
struct TreeContraction {
  std::vector<size_t> chunk_shape;  // one length per axis of the operand chunks as they are handed over
  size_t output_len = 0;
  MacTreeOptions tree_flags;
  float init = 0.0F;
  float (*combine)(float acc, float result) = flushed_sum;

  // What every position with chunks of `chunk_extents` will ask of the tree, checked at once.
  base::Result<void, base::Report> check(std::span<const size_t> chunk_extents) const;
  void operator()(const vod_izodo::Chunk<T>& lhs, const vod_izodo::Chunk<T>& rhs, std::span<float> output) const;
};

enum class GroupReduction : uint8_t { FloatMaximum, FlushedSum };
VL_ENUM(GroupReduction, FloatMaximum, FlushedSum)

template <MacTreeElement T>
struct ChunkedTreeContraction {
  size_t chunk_size = 0;
  size_t output_len = 0;
  bool tree_flag = false;  // the tree's contraction_by_max; its other two options stay at their defaults
  size_t group_size = 0;
  float init = 0.0F;
  GroupReduction reduction = GroupReduction::FlushedSum;

  // The tensor-unit contraction's two modes: a flushed sum from 0.0, or the maximum from the
  // lowest finite f32 with the tree contracting by maximum.
  static ChunkedTreeContraction sum(size_t chunk_size, size_t group_size, size_t output_len) {
    return {chunk_size, output_len, false, group_size, 0.0F, GroupReduction::FlushedSum};
  }
  static ChunkedTreeContraction maximum(size_t chunk_size, size_t group_size, size_t output_len) {
    return {
        chunk_size, output_len, true, group_size, std::numeric_limits<float>::lowest(), GroupReduction::FloatMaximum};
  }

  // What every position with `codes` codes per operand chunk will ask, checked at once.
  base::Result<void, base::Report> check(size_t codes) const;
  void operator()(const vod_izodo::Chunk<T>& lhs, const vod_izodo::Chunk<T>& rhs, std::span<float> output) const;
  // The same on the chunks' codes, already read in row-major order.
  void contract_codes(std::span<const T> lhs, std::span<const T> rhs, std::span<float> output) const;
};

// The einsum with a trailing axis of `output_len` results per output position, every
// position computed by `contraction` after its requests were checked. Each operand's chunks
// are read once per distinct chunk (the output axes along which the operand does not move
// share one), not once per position.
template <MacTreeElement T>
base::Result<base::NdArray<float>, base::Report> chunked_tree_einsum(vod_izodo::Einsum<T, T> description,
                                                                     const ChunkedTreeContraction<T>& contraction);

#define VL_MAC_TREE_CONTRACTION_INSTANCES(PREFIX, T)                                       \
  PREFIX template struct TreeContraction<T>;                                               \
  PREFIX template struct ChunkedTreeContraction<T>;                                        \
  PREFIX template base::Result<base::NdArray<float>, base::Report> chunked_tree_einsum<T>( \
      vod_izodo::Einsum<T, T>, const ChunkedTreeContraction<T>&);

VL_MAC_TREE_CONTRACTION_INSTANCES(extern, npu_ir_common::f8_e4)
VL_MAC_TREE_CONTRACTION_INSTANCES(extern, npu_ir_common::f8_e5)
VL_MAC_TREE_CONTRACTION_INSTANCES(extern, npu_ir_common::bf16)

}  // namespace npu_mac_tree
