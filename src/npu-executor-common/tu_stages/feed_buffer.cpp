#include "npu-executor-common/tu_stages/feed_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-executor-common/routines/alignment.h"
#include "npu-executor-common/tu_stages/dot_product_engine_kernels.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/pad_value.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/element_widths.h"
#include "npu-ir/tu_commands/feed_buffer_shape.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_executor_common {
namespace feed_buffer_detail {
namespace {

using npu_ir_common::ElementKind;

// One less than the elements of the type in 64 bits: the lead pad in front of every row.
uint64_t lead_pad(ElementKind kind) {
  switch (kind) {
    case ElementKind::Bfloat16: return 3;
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::RawInt8:
    case ElementKind::RawInt9:
    case ElementKind::Int8:
    case ElementKind::DoubleInt4: return 7;
    case ElementKind::RawInt4:
    case ElementKind::RawInt5:
    case ElementKind::Int4:
    case ElementKind::Int4Decoded: return 15;
    default: base::panic_unreachable();
  }
}

template <class T>
uint64_t unwrapped(base::Result<T, base::Report> result) {
  if (!result) base::panic(result.error().message());
  return *result;
}

struct Layout {
  std::vector<size_t> dims;
  std::vector<ptrdiff_t> strides;
  ptrdiff_t offset = 0;
};

// The input transpose of dense row-major data over `dims`, whose first tail axis is at
// `first_tail` with the tags of `tail`: that axis split into (n / (C m), C, m), m being
// (mac width / C) / 2 elements, the last two axes of the split layout swapped, and the data
// read again over `dims`.
base::Result<std::vector<std::byte>, base::Report> transposed_channel_blocks(const npu_ir::FeedBuffer& feed_buffer,
                                                                             npu_ir_common::TaggedShape tail,
                                                                             const std::vector<size_t>& dims,
                                                                             std::span<const std::byte> data,
                                                                             size_t element) {
  const uint64_t block = unwrapped(npu_ir::transpose_factor(feed_buffer.element_type));
  const uint64_t lanes = unwrapped(npu_ir::mac_width(feed_buffer.element_type)) / block / 2;
  VL_TRY(tail.split(0, lanes));
  VL_TRY(tail.split(0, block));
  const size_t first_tail = dims.size() - (tail.inner.size() - 2);
  std::vector<size_t> split(dims.begin(), dims.begin() + static_cast<ptrdiff_t>(first_tail));
  for (size_t a = 0; a < 3; ++a) split.push_back(tail.inner[a].size);
  split.insert(split.end(), dims.begin() + static_cast<ptrdiff_t>(first_tail) + 1, dims.end());
  // The split layout walked with its last two axes swapped.
  std::vector<size_t> order(split.size());
  for (size_t a = 0; a < order.size(); ++a) order[a] = a;
  std::swap(order[order.size() - 2], order.back());
  return gather_in_order(data, element, split, row_major_strides(split), order);
}

// Where a shift step's window starts in its padded row: the lead pad less a zero pad, or past
// it by a slice offset.
__int128 window_start(const npu_ir::FeedBufferOperation& operation, uint64_t head) {
  if (const auto* pad = std::get_if<npu_ir::feed_buffer_operation::ZeroPadLeft>(&operation)) {
    return static_cast<__int128>(head) - pad->amount;
  }
  return static_cast<__int128>(head) + std::get<npu_ir::feed_buffer_operation::Slice>(operation).offset;
}

// The innermost axis of a strided layout.
npu_ir_common::StridedAxis last_axis(const npu_ir_common::BufferStridedShape& shape) {
  npu_ir_common::StridedAxis last;
  for (const auto* part : shape.parts()) {
    if (!part->axes.empty()) last = part->axes.back();
  }
  return last;
}

Layout layout_of(const npu_ir_common::BufferStridedShape& shape) {
  Layout layout;
  for (const auto* part : shape.parts()) {
    for (const auto& axis : part->axes) {
      layout.dims.push_back(axis.size);
      layout.strides.push_back(axis.stride);
    }
  }
  layout.offset = static_cast<ptrdiff_t>(shape.offset());
  return layout;
}

}  // namespace
}  // namespace feed_buffer_detail

base::Result<npu_ir_common::TensorLike, base::Report> calculate_feed_buffer(const npu_ir::FeedBuffer& feed_buffer,
                                                                            const npu_ir_common::IrBuffer& stream) {
  using namespace feed_buffer_detail;
  const uint64_t width = unwrapped(npu_ir::feed_buffer_width(feed_buffer.element_type));
  const npu_ir_common::BufferShape output_shape = VL_TRY(npu_ir::output_shape(feed_buffer));
  const npu_ir_common::BufferStridedShape reading = VL_TRY(npu_ir::strided_output_shape(feed_buffer));
  npu_ir_common::TensorLike input =
      VL_TRY(npu_ir_common::TensorLike::with_buffer(feed_buffer.input_shape, feed_buffer.element_type, stream));
  input = std::move(input).into_int4_decoded();
  if (feed_buffer.operations.empty()) base::panic_unwrap_none();
  const npu_ir_common::ElementType& type = input.element_type;
  const size_t element = type.storage_size(1);
  const uint64_t head = lead_pad(type.kind());
  const uint64_t register_length = VL_TRY(npu_ir::input_width(feed_buffer));
  const uint64_t alignment = feed_buffer.input_shape.tail_shape_alignment;

  // The input's rows, each cut to the feed-buffer width and padded: `head` zeros in front, zeros
  // behind to the register length plus the largest slice offset, then to the alignment.
  const auto [sizes, first] = VL_TRY(input.shape.as_buffer_shape())->to_shape_with_stride().value();
  const std::vector<size_t> dims(sizes.shape.begin(), sizes.shape.end());
  std::vector<ptrdiff_t> strides(sizes.stride.begin(), sizes.stride.end());
  if (dims.empty()) base::panic_unwrap_none();
  // A stream shorter than the input layout reaches is refused before any row is read.
  unsigned __int128 reach = 0;
  if (std::ranges::find(dims, size_t{0}) == dims.end()) {
    reach = 1;
    for (size_t a = 0; a < dims.size(); ++a) reach += static_cast<unsigned __int128>(dims[a] - 1) * sizes.stride[a];
  }
  const unsigned __int128 bytes = (reach + first) * element;
  if (bytes > input.buffer.len()) {
    return base::unexpected(base::Report(fmt::format("shape range({}) exceeds the buffer({}):\n{:?}",
                                                     static_cast<uint64_t>(bytes), input.buffer.len(),
                                                     base::dbg(sizes))));
  }
  const std::span<const std::byte> source_bytes = std::as_bytes(input.buffer.as_slice()).subspan(first * element);
  std::vector<std::byte> logical = gather_in_order(source_bytes, element, dims, strides, [&] {
    std::vector<size_t> order(dims.size());
    for (size_t a = 0; a < order.size(); ++a) order[a] = a;
    return order;
  }());
  uint64_t row_length = dims.back();
  const uint64_t kept = std::min(row_length, width);
  if (feed_buffer.input_transpose) {
    // The rows cut to the feed-buffer width first, then their channel blocks transposed.
    const uint64_t cut_rows = row_length == 0 ? 0 : logical.size() / element / row_length;
    std::vector<std::byte> cut(cut_rows * kept * element);
    for (uint64_t r = 0; r < cut_rows; ++r) {
      std::memcpy(cut.data() + r * kept * element, logical.data() + r * row_length * element, kept * element);
    }
    npu_ir_common::TaggedShape tail = feed_buffer.input_shape.tail_shape;
    if (!tail.inner.empty()) tail.inner.back().size = kept;
    std::vector<size_t> cut_dims = dims;
    cut_dims.back() = kept;
    logical = VL_TRY(transposed_channel_blocks(feed_buffer, std::move(tail), cut_dims, cut, element));
    row_length = kept;
  }
  uint64_t largest_offset = 0;
  for (const npu_ir::FeedBufferOperation& operation : feed_buffer.operations) {
    if (const auto* slice = std::get_if<npu_ir::feed_buffer_operation::Slice>(&operation)) {
      largest_offset = std::max(largest_offset, slice->offset);
    }
  }
  const uint64_t behind = (register_length > kept ? register_length - kept : 0) + largest_offset;
  const uint64_t padded_row = align_up(head + kept + behind, std::max<uint64_t>(alignment, 1));
  const uint64_t rows = row_length == 0 ? 0 : logical.size() / element / row_length;
  const npu_ir_common::PadValue zero(npu_ir_common::PadZero{});
  std::vector<std::byte> zero_element(element);
  if (element == 1) {
    zero_element[0] = std::byte{type.pad_bits_1b(zero)};
  } else if (element == 2) {
    const uint16_t bits = type.pad_bits_2b(zero);
    std::memcpy(zero_element.data(), &bits, 2);
  }
  std::vector<std::byte> padded(rows * padded_row * element);
  for (uint64_t e = 0; e < rows * padded_row; ++e)
    std::memcpy(padded.data() + e * element, zero_element.data(), element);
  for (uint64_t r = 0; r < rows; ++r) {
    std::memcpy(padded.data() + (r * padded_row + head) * element, logical.data() + r * row_length * element,
                kept * element);
  }

  // The reading layout steps over padded rows where it steps over whole register rows.
  Layout source = layout_of(reading);
  const uint64_t q = align_up(register_length, std::max<uint64_t>(alignment, 1));
  // A register of no length has no rows to step over: the record is broken.
  if (q == 0) base::panic_remainder_by_zero();
  for (ptrdiff_t& stride : source.strides) {
    if (stride % static_cast<ptrdiff_t>(q) == 0)
      stride = stride / static_cast<ptrdiff_t>(q) * static_cast<ptrdiff_t>(padded_row);
  }
  if (source.offset % static_cast<ptrdiff_t>(q) == 0) {
    source.offset = source.offset / static_cast<ptrdiff_t>(q) * static_cast<ptrdiff_t>(padded_row);
  }
  const Layout target = layout_of(VL_TRY(output_shape.to_buffer_strided_shape()));
  const size_t rank = target.dims.size();
  const size_t outer = output_shape.chip_shape.inner.size() + output_shape.cluster_shape.inner.size() +
                       output_shape.partitioning_shape.inner.size();
  const size_t shift_axis = feed_buffer.initial_shift_dim
                                ? outer + *feed_buffer.initial_shift_dim
                                : rank - feed_buffer.tilings.size() - feed_buffer.sliding.frame_sizes.size() - 2;
  if (shift_axis >= rank || source.dims.size() != rank)
    base::panic_index_out_of_bounds(std::to_string(rank), std::to_string(shift_axis));

  // Every shift step reads its window inside the padded rows' last axis, made a whole number of
  // rows long: a zero pad past the lead pad would start it in the row before, and stops instead.
  const uint64_t window = target.dims.back();
  npu_ir_common::StridedAxis row_axis = last_axis(reading);
  row_axis.size = align_up(source.dims.back(), padded_row);
  row_axis.stride = source.strides.back();
  for (size_t n = 0; n < std::min<size_t>(target.dims[shift_axis], feed_buffer.operations.size()); ++n) {
    const __int128 start = window_start(feed_buffer.operations[n], head);
    if (start < 0 || start + window > row_axis.size) {
      base::panic(fmt::format("cannot slice {} by {}..{}", row_axis, static_cast<int64_t>(start),
                              static_cast<int64_t>(start + window)));
    }
  }

  const npu_ir_common::ElementType& output_type = type;
  npu_ir_common::IrBuffer result = npu_ir_common::IrBuffer::allocate(VL_TRY(output_shape.size_in_bytes(output_type)));
  const std::span<uint8_t> out = result.as_mut_slice();
  size_t count = 1;
  for (const size_t d : target.dims) count *= d;
  std::vector<size_t> index(rank, 0);
  for (size_t done = 0; done < count; ++done) {
    const npu_ir::FeedBufferOperation& operation =
        feed_buffer.operations[index[shift_axis] % feed_buffer.operations.size()];
    const auto start = static_cast<ptrdiff_t>(window_start(operation, head));
    ptrdiff_t from = source.offset + start * source.strides[rank - 1];
    ptrdiff_t to = target.offset;
    for (size_t a = 0; a < rank; ++a) {
      from += static_cast<ptrdiff_t>(index[a]) * source.strides[a];
      to += static_cast<ptrdiff_t>(index[a]) * target.strides[a];
    }
    if (from < 0 || static_cast<size_t>(from) * element + element > padded.size()) {
      base::panic(fmt::format("cannot slice the padded rows of {} elements at {}", padded.size() / element, from));
    }
    std::memcpy(out.data() + static_cast<size_t>(to) * element, padded.data() + static_cast<size_t>(from) * element,
                element);
    for (size_t a = rank; a-- > 0;) {
      if (++index[a] < target.dims[a]) break;
      index[a] = 0;
    }
  }
  npu_ir_common::TensorLike fed =
      VL_TRY(npu_ir_common::TensorLike::with_buffer(output_shape, output_type, std::move(result)));
  return std::move(fed).into_int4();
}

}  // namespace npu_executor_common
