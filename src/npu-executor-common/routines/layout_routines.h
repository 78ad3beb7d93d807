// Small steps of the low-level kernels and the command emulation: bytes and offsets of strided
// layouts, buffers split by an execution count, the data position of a gathered element, DMA
// address sequences, tensors gathered from a map with their positions, einsum operand labels,
// and the comparison of axis sequences.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/nd_shape.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/shape_fwd.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "vector-ops-common/alu_ops.h"
#include "vod-izodo/indexer.h"

namespace npu_executor_common {

// Every slice of `from` bytes (the last may be shorter) re-sized to `to` bytes, cut or padded with
// zero bytes, in order: (input slices) x `to` bytes. A `from` of 0 stops.
std::vector<uint8_t> repad_slices(std::span<const uint8_t> bytes, uint64_t from, uint64_t to);

// The byte at base + offset for each offset, in order; a position outside the bytes stops.
std::vector<uint8_t> gather_strided_bytes(std::span<const uint8_t> bytes, int64_t base,
                                          vod_izodo::OffsetIterator& offsets);

// Each element offset plus the layout's own offset, in order.
std::vector<int64_t> absolute_offsets(vod_izodo::BoxedOffsets offsets, int64_t layout_offset);

// A fresh buffer per output, of its length divided by the execution count (rounding down; 0
// stops).
std::vector<npu_ir_common::IrBuffer> allocate_exec_slices(std::span<const npu_ir_common::IrBuffer> outputs,
                                                          uint64_t executions);

// The data position of walked position `walked` over the data axes [start, end): walked[j] before
// `axis`, `value` at it, walked[j + index_rank - 1] after it. A walked position too short stops.
base::NdDims gather_data_position(std::span<const size_t> walked, size_t axis, size_t value, size_t index_rank,
                                  size_t start, size_t end);

// The addresses of one side of a DMA command: an index of one counter per dimension, the first
// fastest, each address the function's value at the index, wrapped by the modulus (0: none).
class DmaAddressSequence {
 public:
  using AddressOf = std::function<int64_t(std::span<const uint16_t>)>;
  DmaAddressSequence(std::vector<uint16_t> limits, AddressOf address_of, int64_t modulus = 0);

  // The next address, or nothing after the last; a negative address stops with "generated
  // address({}) should be positive.".
  std::optional<int64_t> next();

 private:
  std::vector<uint16_t> index_;
  std::vector<uint16_t> limits_;
  AddressOf address_of_;
  uint64_t remaining_;
  int64_t modulus_;
};

// The tensors under the indices with their positions in the list; the first missing one fails
// with "no tensor exists for {}".
base::Result<std::vector<std::pair<size_t, const npu_ir_common::TensorLike*>>, base::Report> get_all_enumerated(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> indices);

// One-letter Label tags for the axes [start, end) of an operand, from its letters in an einsum
// description; an axis the shape lacks or a letter missing stops.
std::vector<npu_ir_common::AxisTag> label_operand_axes(const npu_ir_common::Shape& shape, std::string_view letters,
                                                       size_t start, size_t end);

// How a walk of axis groups against another axis sequence ended.
enum class SequenceStep : uint8_t { GroupsExhausted, AxisDiffers, OtherExhausted };

// Compares the axes of the groups, in order, with the next axes of `other` (from `next_other`
// on, which moves past the compared ones): equal tags and equal sizes.
SequenceStep axis_sequence_step(std::span<const std::vector<npu_ir_common::TaggedAxis>> groups,
                                std::span<const npu_ir_common::TaggedAxis> other, size_t& next_other);

// The positions in `from` of the items of `to` that equal a member of `filter`, each position
// claimed once, in the order of `to`; nothing when such an item finds no unclaimed equal.
std::optional<std::vector<size_t>> claim_filtered_positions(std::span<const npu_ir_common::AxisTag> from,
                                                            std::span<const npu_ir_common::AxisTag> to,
                                                            std::span<const npu_ir_common::AxisTag> filter);

// One word per complete chunk of `chunk_length` words (a shorter rest is left out): the chunk
// folded from `initial`, word by word in order, by the local-reduce operation on binary32 values
// (is_float) or on 32-bit integers. The first operation the evaluator refuses is the error; a
// chunk length of 0 stops.
base::Result<std::vector<uint32_t>, base::Report> reduce_chunks(std::span<const uint32_t> words, size_t chunk_length,
                                                                vector_ops_common::LocalReduceOp op, uint32_t initial,
                                                                bool is_float);

// Buffers built from values: f64 values as their 8-byte patterns, and bytes re-biased by 128
// (b xor 0x80: an unsigned byte with zero point 128 to the signed byte with zero point 0).
npu_ir_common::IrBuffer buffer_from_f64s(std::span<const double> values);
npu_ir_common::IrBuffer buffer_from_bytes_flip_msb(std::span<const uint8_t> bytes);

}  // namespace npu_executor_common
