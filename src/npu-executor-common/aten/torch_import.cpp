#include "npu-executor-common/aten/torch_import.h"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>

#include "base/debug.h"
#include "npu-executor-common/aten/internal/torch_support.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

// The address a tensor of no elements wraps when its buffer has no memory.
std::byte kNoElements[1];

// The first element of a scalar's buffer, read as T.
template <class T>
base::Result<T, base::Report> first_element(const TensorLike& tensor) {
  const std::span<const uint8_t> bytes = tensor.buffer.as_slice();
  if (bytes.size() < sizeof(T)) {
    return base::unexpected(base::Report("assertion failed: tensor.has_valid_buffer()"));
  }
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

base::Result<torch_abi::Arg, base::Report> scalar_of(const TensorLike& tensor) {
  switch (tensor.element_type.kind()) {
    case ElementKind::Float32: return double_arg(static_cast<double>(VL_TRY(first_element<float>(tensor))));
    case ElementKind::Float64: return double_arg(VL_TRY(first_element<double>(tensor)));
    case ElementKind::RawInt8: return int_arg(static_cast<int64_t>(VL_TRY(first_element<int8_t>(tensor))));
    case ElementKind::RawInt32: return int_arg(static_cast<int64_t>(VL_TRY(first_element<int32_t>(tensor))));
    case ElementKind::RawInt64: return int_arg(VL_TRY(first_element<int64_t>(tensor)));
    default:
      return base::unexpected(
          base::Report(fmt::format("not implemented: we do not import scalar as {}", tensor.element_type)));
  }
}

base::Result<TorchTensor, base::Report> wrapped_scalar(const TensorLike& tensor) {
  // A scalar is one element: no data is refused before its type is.
  if (tensor.buffer.is_empty()) return base::unexpected(base::Report("assertion failed: tensor.has_valid_buffer()"));
  const torch_abi::Arg scalar = VL_TRY(scalar_of(tensor));
  const torch_abi::Table* table = VL_TRY(torch_table());
  torch_abi::Tensor wrapped;
  if (!table->wrap_scalar(scalar, &wrapped)) return base::unexpected(torch_failure(*table));
  return TorchTensor(wrapped);
}

// The sizes, strides (in elements) and element offset of a layout, as libtorch takes them; a
// row-major layout keeps no strides (libtorch makes them) but the product of its sizes.
struct WrappedLayout {
  // The sizes: an unlabeled shape's own list (sizes up to INT64_MAX have the same bits as
  // int64_t; larger ones are out of range), or `own_sizes`.
  std::span<const int64_t> sizes;
  // Inline for the usual ranks, as libtorch's own size lists: an import allocates nothing of
  // its own beyond the tensor.
  boost::container::small_vector<int64_t, 6> own_sizes;
  boost::container::small_vector<int64_t, 6> strides;
  uint64_t offset = 0;
  // A size, stride or the offset passes the signed 64-bit range.
  bool out_of_range = false;
  // The strides are the row-major ones of the sizes.
  bool row_major = false;
  // For a row-major layout, the product of the sizes, each taken as at least 1.
  uint64_t row_major_span = 1;
};

void add_axis(WrappedLayout& layout, uint64_t size, uint64_t stride) {
  layout.out_of_range = layout.out_of_range || size > uint64_t{INT64_MAX} || stride > uint64_t{INT64_MAX};
  layout.own_sizes.push_back(static_cast<int64_t>(size));
  layout.strides.push_back(static_cast<int64_t>(stride));
  layout.sizes = {layout.own_sizes.data(), layout.own_sizes.size()};
}

// A row-major layout of the sizes already set: its outermost stride must stay in range.
void set_row_major(WrappedLayout& layout) {
  layout.row_major = true;
  layout.strides.clear();
  for (const int64_t size : layout.sizes) {
    layout.out_of_range =
        layout.out_of_range ||
        __builtin_mul_overflow(layout.row_major_span, std::max<uint64_t>(static_cast<uint64_t>(size), 1),
                               &layout.row_major_span) ||
        layout.row_major_span > uint64_t{INT64_MAX};
  }
}

// The unlabeled and strided shapes read directly, every other kind through its strided form;
// filled in place, as the inline lists cost a copy on each move.
base::Result<void, base::Report> fill_layout(const npu_ir_common::Shape& shape, WrappedLayout& layout) {
  if (const auto* unlabeled = shape.get_if<npu_ir_common::UnlabeledShape>()) {
    for (const uint64_t size : unlabeled->sizes)
      layout.out_of_range = layout.out_of_range || size > uint64_t{INT64_MAX};
    layout.sizes = {reinterpret_cast<const int64_t*>(unlabeled->sizes.data()), unlabeled->sizes.size()};
    set_row_major(layout);
    return {};
  }
  if (const auto* strided = shape.get_if<npu_ir_common::StridedShape>()) {
    VL_TRY(strided->check_non_negative_strides());
    if (strided->offset < 0) return base::unexpected(base::Report("Negative strides are not supported."));
    for (const auto& axis : strided->axes) add_axis(layout, axis.size, static_cast<uint64_t>(axis.stride));
    layout.offset = static_cast<uint64_t>(strided->offset);
    return {};
  }
  const auto [form, offset] = VL_TRY(shape.to_shape_with_stride());
  for (size_t axis = 0; axis < form.shape.size(); ++axis) {
    add_axis(layout, form.shape[axis], form.stride.empty() ? 0 : form.stride[axis]);
  }
  if (form.stride.empty()) set_row_major(layout);
  layout.offset = offset;
  return {};
}

// The element count from the first addressed element to one past the last (0 for a layout of
// no elements), or nothing when it passes 64 bits.
std::optional<uint64_t> addressed_elements(const WrappedLayout& layout) {
  if (layout.out_of_range) return std::nullopt;
  if (std::find(layout.sizes.begin(), layout.sizes.end(), 0) != layout.sizes.end()) return 0;
  if (layout.row_major) {
    uint64_t end = 0;
    if (__builtin_add_overflow(layout.offset, layout.row_major_span, &end)) return std::nullopt;
    return end;
  }
  uint64_t last = layout.offset;
  for (size_t axis = 0; axis < layout.sizes.size(); ++axis) {
    uint64_t reach = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(layout.sizes[axis] - 1),
                               static_cast<uint64_t>(layout.strides[axis]), &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      return std::nullopt;
    }
  }
  return last + 1;
}

base::Report short_buffer(const TensorLike& tensor, uint64_t reached) {
  if (tensor.buffer.is_empty()) return base::Report("assertion failed: tensor.has_valid_buffer()");
  const auto form = tensor.shape.to_shape_with_stride();
  return base::Report(fmt::format("shape range({}) exceeds the buffer({}):\n{:?}", reached, tensor.buffer.len(),
                                  base::dbg(form ? form->first : npu_ir_common::ShapeWithStride{})));
}

base::Result<TorchTensor, base::Report> wrapped_memory(const TensorLike& tensor) {
  const std::optional<torch_abi::ScalarType> type = torch_type_of(tensor.element_type);
  if (!type) return base::unexpected(base::Report("not implemented"));
  WrappedLayout layout;
  VL_TRY(fill_layout(tensor.shape, layout));
  const std::optional<uint64_t> elements = addressed_elements(layout);
  // Elements or bytes past 64 bits reach past any buffer.
  uint64_t reached = UINT64_MAX;
  if (elements) {
    const auto bytes = npu_ir_common::element_bytes(tensor.element_type, *elements, npu_ir_common::ByteCount::Storage);
    if (bytes) reached = *bytes;
  }
  if (reached > tensor.buffer.len()) return base::unexpected(short_buffer(tensor, reached));
  std::byte* data = tensor.buffer.memory().ptr;
  data =
      data == nullptr ? kNoElements : data + tensor.buffer.offset() + tensor.element_type.storage_size(layout.offset);
  const torch_abi::Table* table = VL_TRY(torch_table());
  torch_abi::Tensor wrapped;
  if (!table->wrap_memory(data, static_cast<int8_t>(*type), static_cast<uint32_t>(layout.sizes.size()),
                          layout.sizes.data(), layout.row_major ? nullptr : layout.strides.data(), &wrapped)) {
    return base::unexpected(torch_failure(*table));
  }
  return TorchTensor(wrapped);
}

// Each entry through `import_one`, in order; the first failure ends the list.
template <class Entry, class Import>
auto import_each(std::span<const Entry> entries, Import import_one)
    -> base::Result<std::vector<typename std::invoke_result_t<Import, const Entry&>::value_type>, base::Report> {
  std::vector<typename std::invoke_result_t<Import, const Entry&>::value_type> imported;
  imported.reserve(std::max<size_t>(entries.size(), 4));
  for (const Entry& entry : entries) imported.push_back(VL_TRY(import_one(entry)));
  return imported;
}

base::Result<const TensorLike*, base::Report> at_position(std::span<const TensorLike> tensors, TensorIndex position) {
  if (position.value >= tensors.size()) return base::unexpected(position_out_of_bounds(tensors.size(), position));
  return &tensors[position.value];
}

}  // namespace

std::optional<torch_abi::ScalarType> torch_type_of(const npu_ir_common::ElementType& type) {
  using torch_abi::ScalarType;
  switch (type.kind()) {
    case ElementKind::Float32: return ScalarType::Float;
    case ElementKind::Bfloat16: return ScalarType::BFloat16;
    case ElementKind::Float16: return ScalarType::Half;
    case ElementKind::Float8e4m3: return ScalarType::Float8e4m3fn;
    case ElementKind::Float8e5m2: return ScalarType::Float8e5m2;
    case ElementKind::Float64: return ScalarType::Double;
    case ElementKind::Bool: return ScalarType::Bool;
    case ElementKind::RawInt5:
    case ElementKind::RawInt8:
    case ElementKind::Int8: return ScalarType::Char;
    case ElementKind::RawInt9:
    case ElementKind::RawInt16: return ScalarType::Short;
    case ElementKind::RawUint8:
    case ElementKind::Uint8: return ScalarType::Byte;
    case ElementKind::RawInt32:
    case ElementKind::Int32: return ScalarType::Int;
    case ElementKind::RawInt64: return ScalarType::Long;
    default: return std::nullopt;
  }
}

base::Report position_out_of_bounds(size_t len, TensorIndex position) {
  return base::Report(
      fmt::format("index out of bounds: the len is {} but the index is {:?}", len, base::dbg(position)));
}

base::Result<TorchTensor, base::Report> import_tensor(const TensorLike& tensor) {
  if (tensor.shape.kind() == npu_ir_common::ShapeKind::WrappedScalarShape) return wrapped_scalar(tensor);
  return wrapped_memory(tensor);
}

base::Result<TorchTensor, base::Report> import_writable_tensor(TensorLike& tensor) {
  if (!tensor.buffer.is_empty()) tensor.buffer.make_mut();
  return import_tensor(tensor);
}

base::Result<std::optional<TorchTensor>, base::Report> import_optional_tensor(
    const npu_ir_common::TensorLikeMap& tensors, std::optional<TensorIndex> index) {
  if (!index) return std::optional<TorchTensor>();
  const TensorLike* tensor = VL_TRY(tensors.get(*index));
  return std::optional<TorchTensor>(VL_TRY(import_tensor(*tensor)));
}

torch_abi::Arg import_scalar_value(const npu_ir_aten::ScalarValue& value) {
  if (const auto* integer = std::get_if<npu_ir_aten::ScalarInt>(&value)) return int_arg(integer->value);
  if (const auto* real = std::get_if<npu_ir_aten::ScalarFloat>(&value)) return double_arg(real->value);
  return int_arg(std::get<npu_ir_aten::ScalarBool>(value).value ? 1 : 0);
}

base::Result<std::vector<TorchTensor>, base::Report> import_tensor_list(const npu_ir_common::TensorLikeMap& tensors,
                                                                        std::span<const TensorIndex> indices) {
  return import_each(indices, [&](TensorIndex index) -> base::Result<TorchTensor, base::Report> {
    const TensorLike* tensor = VL_TRY(tensors.get(index));
    return import_tensor(*tensor);
  });
}

base::Result<std::vector<std::optional<TorchTensor>>, base::Report> import_optional_tensors(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const std::optional<TensorIndex>> indices) {
  return import_each(indices,
                     [&](const std::optional<TensorIndex>& index) { return import_optional_tensor(tensors, index); });
}

base::Result<std::vector<TorchTensor>, base::Report> import_tensors(std::span<const TensorLike> tensors,
                                                                    std::span<const TensorIndex> positions) {
  return import_each(positions, [&](TensorIndex position) -> base::Result<TorchTensor, base::Report> {
    const TensorLike* tensor = VL_TRY(at_position(tensors, position));
    return import_tensor(*tensor);
  });
}

base::Result<std::vector<std::optional<TorchTensor>>, base::Report> import_optional_tensors(
    std::span<const TensorLike> tensors, std::span<const std::optional<TensorIndex>> positions) {
  return import_each(
      positions,
      [&](const std::optional<TensorIndex>& position) -> base::Result<std::optional<TorchTensor>, base::Report> {
        if (!position) return std::optional<TorchTensor>();
        const TensorLike* tensor = VL_TRY(at_position(tensors, *position));
        return std::optional<TorchTensor>(VL_TRY(import_tensor(*tensor)));
      });
}

}  // namespace npu_executor_common
