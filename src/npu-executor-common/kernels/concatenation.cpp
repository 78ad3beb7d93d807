// The concatenation kernel: the byte path, and the typed path with one instance per host scalar.
#include "npu-executor-common/kernels/concatenation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-ir-common/access/tensor_dequantize.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir-common/buffer/buffer_memory.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"
#include "vod-izodo/parallel_chunks.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::i4;
using npu_ir_common::IrBuffer;
using npu_ir_common::Shape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

base::Report concatenation_error(std::string message) { return base::Report(std::move(message)); }

// Unpartitioned and dense in row-major order. The placed kinds are partitioned or have no
// row-major order of their own (a DRAM or multi-part layout): they take the typed path.
bool is_plain_dense(const Shape& shape) {
  using npu_ir_common::ShapeKind;
  switch (shape.kind()) {
    case ShapeKind::LabeledShape:
    case ShapeKind::UnlabeledShape:
    case ShapeKind::DynamicUnlabeledShape:
    case ShapeKind::TaggedShape:
    case ShapeKind::WrappedScalarShape: return true;
    case ShapeKind::StridedShape:
    case ShapeKind::DynamicStridedShape: return shape.is_standard_layout();
    default: return false;
  }
}

bool takes_byte_path(std::span<const TensorLike> inputs, const Shape& shape, const ElementType& type, uint8_t axis) {
  if (!std::ranges::all_of(inputs, [&](const TensorLike& input) { return input.element_type == type; })) {
    return false;
  }
  const std::vector<uint64_t> sizes = shape.axis_sizes();
  const auto outer = sizes.begin() + std::min<std::ptrdiff_t>(axis, std::ssize(sizes));
  if (!std::all_of(sizes.begin(), outer, [](uint64_t size) { return size == 1; })) return false;
  if (!std::ranges::all_of(inputs, [](const TensorLike& input) { return is_plain_dense(input.shape); })) return false;
  // Bytes laid end to end are the output's elements only where it stores them in row-major
  // order from its start: an output with strides, an offset or gaps between its rows takes the
  // typed path, which writes through its layout.
  if (!stored_densely(shape)) return false;
  // Packed 4-bit data: an odd count leaves half a byte of padding, which must not come between
  // two inputs' values.
  if (!npu_ir_common::is_packed_int4(type.kind()) || inputs.empty()) return true;
  return std::all_of(inputs.begin(), inputs.end() - 1, [](const TensorLike& input) {
    const auto count = input.shape.num_elements();
    return count && *count % 2 == 0;
  });
}

// Every input's bytes, one after the other, filling the output exactly or its own elements ahead
// of an aligned tail.
base::Result<TensorLike, base::Report> join_bytes(std::span<const TensorLike> inputs, Shape shape, ElementType type) {
  // Every byte is written where the join succeeds: the block is not zero-filled first.
  IrBuffer joined = IrBuffer::on_memory(
      npu_ir_common::allocate_block(VL_TRY(shape.size_in_bytes(type)), npu_ir_common::BlockContents::Uninitialised));
  const uint64_t capacity = joined.len();
  uint64_t written = 0;
  for (const TensorLike& input : inputs) {
    const uint64_t count = std::min(input.buffer.len(), capacity - written);
    if (count > 0) joined.copy_from(input.buffer, 0, count, written);
    written += count;
    if (count < input.buffer.len()) return base::unexpected(concatenation_error("failed to write whole buffer"));
  }
  // An aligned tail past the output's own elements is padding: it is zero.
  const base::Result<uint64_t, base::Report> elements = shape.num_elements();
  if (written < capacity && elements && written == type.bytes_for(*elements)) {
    std::fill(joined.as_mut_slice().begin() + static_cast<std::ptrdiff_t>(written), joined.as_mut_slice().end(),
              uint8_t{0});
    written = capacity;
  }
  if (written < capacity) {
    return base::unexpected(
        concatenation_error(fmt::format("the inputs hold {} bytes, the output {}", written, capacity)));
  }
  return TensorLike::with_buffer(std::move(shape), std::move(type), std::move(joined));
}

std::vector<uint64_t> listed(std::span<const size_t> sizes) { return {sizes.begin(), sizes.end()}; }

// The sizes of the views joined along the axis, checked against each other.
template <class T>
base::Result<base::NdDims, base::Report> joined_sizes(std::span<const base::NdView<T>> views, uint8_t axis) {
  if (views.empty()) return base::unexpected(concatenation_error("nothing to concatenate"));
  const std::span<const size_t> first = views.front().shape();
  if (axis >= first.size()) {
    return base::unexpected(
        concatenation_error(fmt::format("concatenation axis {} is past the rank {}", axis, first.size())));
  }
  base::NdDims sizes(first.begin(), first.end());
  for (const base::NdView<T>& view : views.subspan(1)) {
    const std::span<const size_t> other = view.shape();
    bool agree = other.size() == first.size();
    for (size_t i = 0; agree && i < other.size(); ++i) agree = i == axis || other[i] == first[i];
    if (!agree) {
      return base::unexpected(
          concatenation_error(fmt::format("cannot concatenate sizes {:?} and {:?} along axis {}",
                                          base::dbg(listed(first)), base::dbg(listed(other)), axis)));
    }
    sizes[axis] += other[axis];
  }
  return sizes;
}

// The joined sizes, which must be the output shape's.
template <class T>
base::Result<base::NdDims, base::Report> output_sizes(std::span<const base::NdView<T>> views, const Shape& shape,
                                                      uint8_t axis) {
  base::NdDims sizes = VL_TRY(joined_sizes(views, axis));
  const std::vector<uint64_t> expected = shape.to_sizes();
  if (!std::ranges::equal(sizes, expected)) {
    return base::unexpected(concatenation_error(fmt::format("the inputs join to sizes {:?}, the output has {:?}",
                                                            base::dbg(listed(sizes)), base::dbg(expected))));
  }
  return sizes;
}

// A join of this many elements or more along an inner axis copies bands of outer rows on
// oneTBB's threads.
constexpr size_t kParallelJoin = size_t{1} << 20;

// The views one after another along the axis of `out`, whose sizes are their joined sizes.
template <class T>
void fill_joined(const base::NdViewMut<T>& out, std::span<const base::NdView<T>> views, uint8_t axis) {
  const auto fill = [&](const base::NdViewMut<T>& to, const auto& band) {
    size_t start = 0;
    for (const base::NdView<T>& view : views) {
      const size_t end = start + view.shape()[axis];
      base::assign(to.slice(axis, start, end).value(), band(view));
      start = end;
    }
  };
  if (axis == 0 || out.size() < kParallelJoin || out.shape()[0] < 2) {
    fill(out, [](const base::NdView<T>& view) { return view; });
    return;
  }
  // Every element is copied from its own source element: the same bytes for any threads.
  vod_izodo::parallel_chunks(0, out.shape()[0], 1, [&](size_t first, size_t last) {
    fill(out.slice(0, first, last).value(),
         [&](const base::NdView<T>& view) { return view.slice(0, first, last).value(); });
  });
}

// The views joined along the axis into one owned array of the output's sizes.
template <class T>
base::Result<base::NdArray<T>, base::Report> join_views(std::span<const base::NdView<T>> views, const Shape& shape,
                                                        uint8_t axis) {
  const base::NdDims sizes = VL_TRY(output_sizes(views, shape, axis));
  base::NdResult<base::NdArray<T>> allocated = base::NdArray<T>::for_overwrite(sizes);
  if (!allocated) return base::unexpected(base::Report(allocated.error()));
  fill_joined(allocated->view_mut(), views, axis);
  return std::move(*allocated);
}

template <class T>
std::vector<base::NdView<T>> views_of(std::span<const base::NdArray<T>> arrays) {
  std::vector<base::NdView<T>> views;
  views.reserve(arrays.size());
  for (const base::NdArray<T>& array : arrays) views.push_back(array.view());
  return views;
}

// Uint8, Int8 and Int4Decoded: joined by value, requantized with the output's parameters.
base::Result<TensorLike, base::Report> join_by_value(std::span<const TensorLike> inputs, TensorLike result,
                                                     uint8_t axis) {
  std::vector<base::NdArray<double>> values;
  values.reserve(inputs.size());
  for (const TensorLike& input : inputs) values.push_back(VL_TRY(npu_ir_common::to_dequantized_array(input)));
  const std::vector<base::NdView<double>> views = views_of<double>(values);
  const base::NdArray<double> joined = VL_TRY(join_views<double>(views, result.shape, axis));
  VL_TRY(npu_ir_common::from_dequantized_array(result, joined.view()));
  return result;
}

// Every other kind: the stored values of the host scalar T, borrowed where the tensor's own
// buffer can be viewed and unpacked into owned arrays for packed 4-bit data.
template <class T>
base::Result<TensorLike, base::Report> join_stored(std::span<const TensorLike> inputs, TensorLike result,
                                                   uint8_t axis) {
  std::vector<base::NdArray<T>> unpacked;
  std::vector<base::NdView<T>> views;
  views.reserve(inputs.size());
  if constexpr (std::is_same_v<T, i4>) {
    unpacked.reserve(inputs.size());
    for (const TensorLike& input : inputs) unpacked.push_back(VL_TRY(npu_ir_common::read_array<i4>(input)));
    views = views_of<i4>(unpacked);
  } else {
    for (const TensorLike& input : inputs) views.push_back(VL_TRY(input.view<T>()));
  }
  // A row-major result of the same host scalar is joined into a block of its own, which is not
  // zero-filled first (every element is written).
  if (is_plain_dense(result.shape) && !npu_ir_common::is_packed_int4(result.element_type.kind()) &&
      npu_ir_common::check_view_element_type<T>(result.element_type)) {
    VL_TRY(output_sizes(std::span<const base::NdView<T>>(views), result.shape, axis));
    result.buffer = IrBuffer::on_memory(
        npu_ir_common::allocate_block(VL_TRY(result.size_in_bytes()), npu_ir_common::BlockContents::Uninitialised));
    fill_joined(VL_TRY(result.view_mut<T>()), std::span<const base::NdView<T>>(views), axis);
    VL_TRY(result.check_per_tensor_quantization());
    return result;
  }
  const base::NdArray<T> joined = VL_TRY(join_views<T>(views, result.shape, axis));
  VL_TRY(result.write_array(joined.view()));
  return result;
}

base::Result<TensorLike, base::Report> join_typed(std::span<const TensorLike> inputs, TensorLike result, uint8_t axis) {
  if (inputs.empty()) return base::unexpected(concatenation_error("nothing to concatenate"));
  const ElementKind kind = inputs.front().element_type.kind();
  switch (kind) {
    case ElementKind::Int4: base::panic_not_implemented("concatenate for i4");
    case ElementKind::DoubleInt4: base::panic_not_implemented("concatenate for double i4");
    case ElementKind::RawInt5:
    case ElementKind::RawInt9: base::panic_unreachable();
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int4Decoded: return join_by_value(inputs, std::move(result), axis);
    default: break;
  }
  return npu_ir_common::visit_element_type(
      kind, [&]<class T>(std::type_identity<T>) { return join_stored<T>(inputs, std::move(result), axis); });
}

}  // namespace

base::Result<TensorLike, base::Report> calculate_concatenation(std::span<const TensorLike> inputs, Shape shape,
                                                               ElementType type, uint8_t axis) {
  if (takes_byte_path(inputs, shape, type, axis)) return join_bytes(inputs, std::move(shape), std::move(type));
  return join_typed(inputs, TensorLike(std::move(shape), std::move(type)), axis);
}

base::Result<IrBuffer, base::Report> calculate_concatenation_op(std::span<const TensorIndex> inputs, TensorIndex output,
                                                                uint8_t axis, const TensorLikeMap& tensors) {
  const TensorLike* out = VL_TRY(tensors.get(output));
  std::vector<TensorLike> sources;
  sources.reserve(inputs.size());
  for (const TensorIndex index : inputs) sources.push_back(*VL_TRY(tensors.get(index)));
  TensorLike joined = VL_TRY(calculate_concatenation(sources, out->shape, out->element_type, axis));
  return std::move(joined).into_buffer();
}

}  // namespace npu_executor_common
