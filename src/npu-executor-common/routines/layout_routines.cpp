#include "npu-executor-common/routines/layout_routines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-config/locations.h"
#include "vector-ops-common/alu_eval.h"
#include "vod-izodo/permutation.h"

namespace npu_executor_common {

using npu_ir_common::AxisTag;
using npu_ir_common::IrBuffer;

std::vector<uint8_t> repad_slices(std::span<const uint8_t> bytes, uint64_t from, uint64_t to) {
  if (from == 0) base::panic("chunk size must be non-zero");
  const uint64_t slices = bytes.size() / from + (bytes.size() % from != 0 ? 1 : 0);
  const std::optional<uint64_t> size = base::checked_mul(slices, to);
  if (!size) base::panic_overflow("multiply");
  std::vector<uint8_t> resized(*size);
  for (uint64_t k = 0; k < slices; ++k) {
    const uint64_t count = std::min({from, to, bytes.size() - k * from});
    std::memcpy(resized.data() + k * to, bytes.data() + k * from, count);
  }
  return resized;
}

std::vector<uint8_t> gather_strided_bytes(std::span<const uint8_t> bytes, int64_t base,
                                          vod_izodo::OffsetIterator& offsets) {
  std::vector<uint8_t> gathered;
  gathered.reserve(offsets.size_hint().lower);
  while (const std::optional<ptrdiff_t> offset = offsets.next()) {
    const int64_t position = base + *offset;
    if (position < 0 || static_cast<uint64_t>(position) >= bytes.size()) base::panic_unwrap_none();
    gathered.push_back(bytes[static_cast<size_t>(position)]);
  }
  return gathered;
}

std::vector<int64_t> absolute_offsets(vod_izodo::BoxedOffsets offsets, int64_t layout_offset) {
  std::vector<int64_t> absolute;
  absolute.reserve(offsets->size_hint().lower);
  while (const std::optional<ptrdiff_t> offset = offsets->next()) absolute.push_back(*offset + layout_offset);
  return absolute;
}

std::vector<IrBuffer> allocate_exec_slices(std::span<const IrBuffer> outputs, uint64_t executions) {
  if (executions == 0) base::panic_divide_by_zero();
  std::vector<IrBuffer> slices;
  slices.reserve(outputs.size());
  for (const IrBuffer& output : outputs) slices.push_back(IrBuffer::allocate(output.len() / executions));
  return slices;
}

base::NdDims gather_data_position(std::span<const size_t> walked, size_t axis, size_t value, size_t index_rank,
                                  size_t start, size_t end) {
  const auto at = [&](size_t position) {
    if (position >= walked.size()) {
      base::panic_index_out_of_bounds(std::to_string(walked.size()), std::to_string(position));
    }
    return walked[position];
  };
  base::NdDims position;
  for (size_t j = start; j < end; ++j)
    position.push_back(j == axis ? value : j < axis ? at(j) : at(j + index_rank - 1));
  return position;
}

DmaAddressSequence::DmaAddressSequence(std::vector<uint16_t> limits, AddressOf address_of, int64_t modulus)
    : limits_(std::move(limits)), address_of_(std::move(address_of)), remaining_(1), modulus_(modulus) {
  for (const uint16_t limit : limits_) remaining_ *= limit;
}

std::optional<int64_t> DmaAddressSequence::next() {
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  if (index_.empty()) {
    index_.assign(limits_.size(), 0);
  } else {
    for (size_t d = 0; d < index_.size(); ++d) {
      if (++index_[d] < limits_[d]) break;
      index_[d] = 0;
    }
  }
  return npu_config::wrap_address(address_of_(index_), modulus_);
}

base::Result<std::vector<std::pair<size_t, const npu_ir_common::TensorLike*>>, base::Report> get_all_enumerated(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> indices) {
  std::vector<std::pair<size_t, const npu_ir_common::TensorLike*>> found;
  found.reserve(indices.size());
  for (size_t position = 0; position < indices.size(); ++position) {
    found.emplace_back(position, VL_TRY(tensors.get(indices[position])));
  }
  return found;
}

std::vector<AxisTag> label_operand_axes(const npu_ir_common::Shape& shape, std::string_view letters, size_t start,
                                        size_t end) {
  std::vector<AxisTag> tags;
  for (size_t axis = start; axis < end; ++axis) {
    (void)shape.index(npu_ir_common::AxisIndex{static_cast<uint8_t>(axis)});
    if (axis >= letters.size()) base::panic_unwrap_none();
    tags.push_back(AxisTag::new_label(letters.substr(axis, 1)));
  }
  return tags;
}

SequenceStep axis_sequence_step(std::span<const std::vector<npu_ir_common::TaggedAxis>> groups,
                                std::span<const npu_ir_common::TaggedAxis> other, size_t& next_other) {
  for (const std::vector<npu_ir_common::TaggedAxis>& group : groups) {
    for (const npu_ir_common::TaggedAxis& axis : group) {
      if (next_other >= other.size()) return SequenceStep::OtherExhausted;
      const npu_ir_common::TaggedAxis& compared = other[next_other++];
      if (!(compared.tag == axis.tag && compared.size == axis.size)) return SequenceStep::AxisDiffers;
    }
  }
  return SequenceStep::GroupsExhausted;
}

std::optional<std::vector<size_t>> claim_filtered_positions(std::span<const AxisTag> from, std::span<const AxisTag> to,
                                                            std::span<const AxisTag> filter) {
  std::vector<AxisTag> kept;
  for (const AxisTag& tag : to) {
    if (std::ranges::find(filter, tag) != filter.end()) kept.push_back(tag);
  }
  // The strict search, which allows `from` to keep unclaimed items: only its first failure
  // ("incompatible sequences") means an item found no partner.
  auto candidates = vod_izodo::numbered_entries(from);
  return vod_izodo::take_matching_axes(kept, candidates);
}

base::Result<std::vector<uint32_t>, base::Report> reduce_chunks(std::span<const uint32_t> words, size_t chunk_length,
                                                                vector_ops_common::LocalReduceOp op, uint32_t initial,
                                                                bool is_float) {
  if (chunk_length == 0) base::panic_assertion_failed("size != 0");
  std::vector<uint32_t> reduced;
  reduced.reserve(words.size() / chunk_length);
  for (size_t first = 0; first + chunk_length <= words.size(); first += chunk_length) {
    uint32_t accumulated = initial;
    for (const uint32_t word : words.subspan(first, chunk_length)) {
      accumulated = VL_TRY(vector_ops_common::eval(op, accumulated, word, is_float));
    }
    reduced.push_back(accumulated);
  }
  return reduced;
}

IrBuffer buffer_from_f64s(std::span<const double> values) {
  return IrBuffer::from_vec(std::vector<double>(values.begin(), values.end()));
}

IrBuffer buffer_from_bytes_flip_msb(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> flipped(bytes.size());
  std::ranges::transform(bytes, flipped.begin(), [](uint8_t byte) { return static_cast<uint8_t>(byte ^ 0x80); });
  return IrBuffer::from_vec(std::move(flipped));
}

}  // namespace npu_executor_common
