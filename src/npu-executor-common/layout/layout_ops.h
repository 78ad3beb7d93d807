// Layout operations of the dispatch: kinds that cut or re-describe a tensor's data rather than
// compute on it. Each looks its tensors up in the order given (a missing one is "no tensor
// exists for {}"), works on copies and returns the output's data; the map is only read.
//
// Slice (slice.cpp): the output's sizes taken from the input starting at `offset` with
// `steps`, axis by axis as far as the shortest of the three lists reaches; a strided input is
// made dense first. Starts past an axis, zero steps, selections that leave an axis, more axes
// than the input has, and sliced sizes other than the output's are errors; so are the slicing
// service's own ("sliced size must be smaller or equal to original size", ...).
//
// Reshape (reshape.cpp): between two shapes neither of which is strided the input's data is
// shared (shapes of different element counts are an error); otherwise the input's elements, in
// row-major order, are written into the output's layout ("Given shape's length should match
// with self's length" for other counts). Packed 4-bit data moves one value a byte and is
// packed again.
// LowLevelSplit (slice.cpp): the output's sizes from the input at `offset` along `axis` and
// from 0 along the others ("invalid slice axis({})" for an axis past the output's), with the
// checks of Slice. Bridge (slice.cpp): equal shapes share the data; otherwise the leading
// block of the output's sizes, a crop that does not fit being a broken invariant.
//
// LowLevelReshape (reshape.cpp): both tensors' data seen as slices of their in-slice volume;
// the slice counts must agree ("tensor size should be a multiple of its slice size", or the
// two counts); equal slice sizes share the data, otherwise each slice is cut to the output's
// slice size or padded with zero bytes.
// LowLevelSlice (low_level_slice.cpp): both tensors in the buffer layout, one block per
// cluster; in block k the axis `axis` (counted over the output's axes) keeps the output's size
// from entry k of `offsets_per_cluster`, one block per entry. Shapes without a buffer layout
// are an error, so is an axis naming a chip or cluster axis; a window leaving the axis stops
// ("cannot slice {} by {}..{}").
// TacticRestride, LowLevelRestride (restride.cpp): equal strided forms share the data;
// otherwise the data is re-laid into the output's strided form, matched by axis labels.
// TacticRestride moves between an unlabeled side and a laid-out one; two laid-out sides are a
// broken invariant. AlignedRepartition, SingleDimRepartition (restride.cpp): the input's data
// moved into the output's placement.
// Unpack (transfer.cpp): the input's elements at the origin of a fresh buffer of the output's
// layout, the rest of it zero; an input that does not fit inside the output is an error.
// HostToDram, DramToHost (transfer.cpp): the input's data, laid out by its strided form,
// written into a fresh buffer of the output's layout along the axes' labels.
// ClusterSwap (cluster_swap.cpp): the input in the output's placement with the two positions
// of its outermost cluster axis exchanged. A placement without cluster axes is an error; a
// shape of no placement kind stops ("not implemented: {} does not support
// cluster_outermost_index").
// Lower, Unlower (lower.cpp): Lower writes the input, laid out by its logical strided form,
// into a fresh buffer of the output's placement (a split or buffer shape, matched by axis
// labels; a projection shape reads its elements at its own strided form); Unlower reads a
// placed input (projection, buffer, multi-part or split shape) at the positions of the
// output's logical form. Other shape kinds stop ("not implemented"). 4-bit data moves a value
// a byte; Unlower packs its result two values a byte.
// LowLevelTailCrop (tail_crop.cpp): both tensors in the buffer layout; output tail block r
// takes the output's valid tail bytes from input block r, starting at the element
// `offsets`[s], s the row's position among the input rows (its coordinates at the
// `broadcast_axes` positions left out). The rest of each output block is zero. Unsorted
// broadcast axes, block counts that differ, an offset index past the list and a window leaving
// its block are errors.
// InterChipExchange (chip_exchange.cpp): the input, laid out by its DRAM shape's layout over
// all chips, written into a fresh buffer of the output's layout along the axes' labels ("tensor
// shape({}) should be a dram shape." for another input shape); 4-bit data moves a value a byte.
// ChipShuffle (chip_exchange.cpp): the input in the output's buffer layout, chip d's part of
// the output taken from chip `source_chips`[d] of the input. One source chip per chip, each
// below the chip count, or an error.
// HaloExchange (halo_exchange.cpp): both tensors projection-shaped, their partitions of the
// split axis laid end to end; output partition p's frame position n takes the input's row
// p * S + n - lpad of the full axis (S the stride of the output's partition axis tag) when that
// lies in [0, original_axis_size), and stays zero otherwise. An input row of one element fills
// the whole output row. Packed 4-bit data, a partition axis without a stride, input rows of
// another length and an input shorter than the axis are errors.
// Coalesce (coalesce.cpp): input i, laid out by its original shape, written into a zero
// output buffer through a placement of its own axes at element `offset`[i] / clusters, its
// leading axes taking the strides of the output's chip axes when there are two clusters or
// more (the output then a DRAM shape: "tensor shape({}) should be a dram shape."). `limits`[i]
// limits labels to their first positions. The output's window is kept whole across the
// inputs. An offset that is not a multiple of the clusters, an input of fewer axes than the
// chip axes and missing limits are errors.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_slice(const npu_ir::op::Slice& slice,
                                                                    const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_reshape(const npu_ir::op::Reshape& reshape,
                                                                      const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_split(
    const npu_ir::op::LowLevelSplit& split, const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_bridge(const npu_ir::op::Bridge& bridge,
                                                                     const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_slice(
    const npu_ir::op::LowLevelSlice& slice, const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_reshape(
    const npu_ir::op::LowLevelReshape& reshape, const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_restride(const npu_ir::op::TacticRestride& restride,
                                                                       const npu_ir_common::TensorLikeMap& tensors);
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_restride(const npu_ir::op::LowLevelRestride& restride,
                                                                       const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_repartition(npu_ir_common::TensorIndex input,
                                                                          npu_ir_common::TensorIndex output,
                                                                          const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_unpack(const npu_ir::op::Unpack& unpack,
                                                                     const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_dram_transfer(
    npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex output, const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_cluster_swap(const npu_ir::op::ClusterSwap& swap,
                                                                           const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_lower(const npu_ir::op::Lower& lower,
                                                                    const npu_ir_common::TensorLikeMap& tensors);
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_unlower(const npu_ir::op::Unlower& unlower,
                                                                      const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_tail_crop(
    const npu_ir::op::LowLevelTailCrop& crop, const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_inter_chip_exchange(
    const npu_ir::op::InterChipExchange& exchange, const npu_ir_common::TensorLikeMap& tensors);
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_chip_shuffle(const npu_ir::op::ChipShuffle& shuffle,
                                                                           const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_halo_exchange(
    const npu_ir::op::HaloExchange& halo, const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_coalesce(const npu_ir::op::Coalesce& coalesce,
                                                                       const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
