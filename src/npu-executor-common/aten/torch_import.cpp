#include "npu-executor-common/aten/torch_import.h"

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/scalar_tensor.h>
#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "base/debug.h"
#include "npu-executor-common/internal/torch_support.h"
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

base::Result<c10::Scalar, base::Report> scalar_of(const TensorLike& tensor) {
  switch (tensor.element_type.kind()) {
    case ElementKind::Float32: return c10::Scalar(static_cast<double>(VL_TRY(first_element<float>(tensor))));
    case ElementKind::Float64: return c10::Scalar(VL_TRY(first_element<double>(tensor)));
    case ElementKind::RawInt8: return c10::Scalar(static_cast<int64_t>(VL_TRY(first_element<int8_t>(tensor))));
    case ElementKind::RawInt32: return c10::Scalar(static_cast<int64_t>(VL_TRY(first_element<int32_t>(tensor))));
    case ElementKind::RawInt64: return c10::Scalar(VL_TRY(first_element<int64_t>(tensor)));
    default:
      return base::unexpected(
          base::Report(fmt::format("not implemented: we do not import scalar as {}", tensor.element_type)));
  }
}

base::Result<at::Tensor, base::Report> wrapped_scalar(const TensorLike& tensor) {
  const c10::Scalar scalar = VL_TRY(scalar_of(tensor));
  try {
    at::Tensor wrapped =
        at::scalar_tensor(scalar, at::TensorOptions().dtype(scalar.isFloatingPoint() ? at::kDouble : at::kLong));
    wrapped.unsafeGetTensorImpl()->set_wrapped_number(true);
    return wrapped;
  } catch (const std::exception& failure) {
    return base::unexpected(torch_error(failure));
  }
}

// The element count from the first addressed element to one past the last, or nothing when
// it passes 64 bits; 0 for a layout of no elements.
std::optional<uint64_t> addressed_elements(const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides,
                                           uint64_t offset) {
  uint64_t last = offset;
  for (size_t axis = 0; axis < sizes.size(); ++axis) {
    if (sizes[axis] == 0) return 0;
    uint64_t reach = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(sizes[axis] - 1), static_cast<uint64_t>(strides[axis]), &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      return std::nullopt;
    }
  }
  return last + 1;
}

base::Result<at::Tensor, base::Report> wrapped_memory(const TensorLike& tensor) {
  const std::optional<c10::ScalarType> type = torch_type_of(tensor.element_type);
  if (!type) return base::unexpected(base::Report("not implemented"));
  const auto [layout, offset] = VL_TRY(tensor.shape.to_shape_with_stride());
  std::vector<int64_t> sizes(layout.shape.begin(), layout.shape.end());
  std::vector<int64_t> strides(sizes.size());
  bool in_range = true;
  if (layout.stride.empty()) {
    int64_t step = 1;
    for (size_t axis = sizes.size(); axis-- > 0;) {
      strides[axis] = step;
      in_range = in_range && !__builtin_mul_overflow(step, std::max<int64_t>(sizes[axis], 1), &step);
    }
  } else {
    for (size_t axis = 0; axis < sizes.size(); ++axis) {
      in_range = in_range && layout.stride[axis] <= static_cast<uint64_t>(INT64_MAX);
      strides[axis] = static_cast<int64_t>(layout.stride[axis]);
    }
  }
  for (const uint64_t size : layout.shape) in_range = in_range && size <= static_cast<uint64_t>(INT64_MAX);
  const std::optional<uint64_t> elements = in_range ? addressed_elements(sizes, strides, offset) : std::nullopt;
  const uint64_t reached = elements ? tensor.element_type.storage_size(*elements) : UINT64_MAX;
  if (reached > tensor.buffer.len()) {
    if (tensor.buffer.is_empty()) return base::unexpected(base::Report("assertion failed: tensor.has_valid_buffer()"));
    return base::unexpected(base::Report(
        fmt::format("shape range({}) exceeds the buffer({}):\n{:?}", reached, tensor.buffer.len(), base::dbg(layout))));
  }
  std::byte* data = tensor.buffer.memory().ptr;
  data = data == nullptr ? kNoElements : data + tensor.buffer.offset() + tensor.element_type.storage_size(offset);
  try {
    return at::from_blob(data, sizes, strides, at::TensorOptions().dtype(*type));
  } catch (const std::exception& failure) {
    return base::unexpected(torch_error(failure));
  }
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

std::optional<c10::ScalarType> torch_type_of(const npu_ir_common::ElementType& type) {
  switch (type.kind()) {
    case ElementKind::Float32: return at::kFloat;
    case ElementKind::Bfloat16: return at::kBFloat16;
    case ElementKind::Float16: return at::kHalf;
    case ElementKind::Float8e4m3: return at::kFloat8_e4m3fn;
    case ElementKind::Float8e5m2: return at::kFloat8_e5m2;
    case ElementKind::Float64: return at::kDouble;
    case ElementKind::Bool: return at::kBool;
    case ElementKind::RawInt5:
    case ElementKind::RawInt8:
    case ElementKind::Int8: return at::kChar;
    case ElementKind::RawInt9:
    case ElementKind::RawInt16: return at::kShort;
    case ElementKind::RawUint8:
    case ElementKind::Uint8: return at::kByte;
    case ElementKind::RawInt32:
    case ElementKind::Int32: return at::kInt;
    case ElementKind::RawInt64: return at::kLong;
    default: return std::nullopt;
  }
}

base::Report torch_error(const std::exception& failure) {
  const auto* error = dynamic_cast<const c10::Error*>(&failure);
  return base::Report(
      fmt::format("Internal torch error: {}", error != nullptr ? error->what_without_backtrace() : failure.what()));
}

base::Report position_out_of_bounds(size_t len, TensorIndex position) {
  return base::Report(
      fmt::format("index out of bounds: the len is {} but the index is {:?}", len, base::dbg(position)));
}

base::Result<at::Tensor, base::Report> import_tensor(const TensorLike& tensor) {
  if (tensor.shape.kind() == npu_ir_common::ShapeKind::WrappedScalarShape) return wrapped_scalar(tensor);
  return wrapped_memory(tensor);
}

base::Result<at::Tensor, base::Report> import_writable_tensor(TensorLike& tensor) {
  if (!tensor.buffer.is_empty()) tensor.buffer.make_mut();
  return import_tensor(tensor);
}

base::Result<std::optional<at::Tensor>, base::Report> import_optional_tensor(
    const npu_ir_common::TensorLikeMap& tensors, std::optional<TensorIndex> index) {
  if (!index) return std::optional<at::Tensor>();
  const TensorLike* tensor = VL_TRY(tensors.get(*index));
  return std::optional<at::Tensor>(VL_TRY(import_tensor(*tensor)));
}

c10::Scalar import_scalar_value(const npu_ir_aten::ScalarValue& value) {
  if (const auto* integer = std::get_if<npu_ir_aten::ScalarInt>(&value)) return c10::Scalar(integer->value);
  if (const auto* real = std::get_if<npu_ir_aten::ScalarFloat>(&value)) return c10::Scalar(real->value);
  return c10::Scalar(int64_t{std::get<npu_ir_aten::ScalarBool>(value).value ? 1 : 0});
}

base::Result<std::vector<at::Tensor>, base::Report> import_tensor_list(const npu_ir_common::TensorLikeMap& tensors,
                                                                       std::span<const TensorIndex> indices) {
  return import_each(indices, [&](TensorIndex index) -> base::Result<at::Tensor, base::Report> {
    const TensorLike* tensor = VL_TRY(tensors.get(index));
    return import_tensor(*tensor);
  });
}

base::Result<std::vector<std::optional<at::Tensor>>, base::Report> import_optional_tensors(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const std::optional<TensorIndex>> indices) {
  return import_each(indices,
                     [&](const std::optional<TensorIndex>& index) { return import_optional_tensor(tensors, index); });
}

base::Result<std::vector<at::Tensor>, base::Report> import_tensors_at(std::span<const TensorLike> tensors,
                                                                      std::span<const TensorIndex> positions) {
  return import_each(positions, [&](TensorIndex position) -> base::Result<at::Tensor, base::Report> {
    const TensorLike* tensor = VL_TRY(at_position(tensors, position));
    return import_tensor(*tensor);
  });
}

base::Result<std::vector<std::optional<at::Tensor>>, base::Report> import_optional_tensors_at(
    std::span<const TensorLike> tensors, std::span<const std::optional<TensorIndex>> positions) {
  return import_each(
      positions,
      [&](const std::optional<TensorIndex>& position) -> base::Result<std::optional<at::Tensor>, base::Report> {
        if (!position) return std::optional<at::Tensor>();
        const TensorLike* tensor = VL_TRY(at_position(tensors, *position));
        return std::optional<at::Tensor>(VL_TRY(import_tensor(*tensor)));
      });
}

}  // namespace npu_executor_common
