/*
 * Clamps, copies and clones tensors that are looked up in either a map or a list; both public
 * overloads forward to one template, which picks the path by the operator's kind. Clamping, and
 * copying between differing layouts, run libtorch operators and hand the results to the store,
 * while cloning writes through the layouts without calling libtorch here. Copy and clone first
 * compare type and layout, and return the existing buffer when these agree. The index lists are
 * read without a length check, so their lengths must be settled before the call.
 */
#include "npu-executor-common/aten/internal/aten_entry_kinds.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/panic.h"
#include "npu-executor-common/aten/torch_import.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using BufferList = std::vector<npu_ir_common::IrBuffer>;
namespace aten = npu_ir_aten::aten;

const TorchOperator kClamp{"aten::clamp", ""};
const TorchOperator kEmptyStrided{"aten::empty_strided", ""};
const TorchOperator kCopyInto{"aten::copy_", ""};

// Serves for unequal ranks and also for an axis whose sizes cannot be matched.
constexpr char kRankMismatch[] = "Given shape's length should match with self's length";

// The lowest (or highest) value of an element type, as a Scalar argument.
torch_abi::Arg extreme_of(const npu_ir_common::ElementType& type, bool highest) {
  const auto integer = [&](int64_t low, int64_t high) { return int_arg(highest ? high : low); };
  using enum npu_ir_common::ElementKind;
  switch (type.kind()) {
    case Float32:
    case Bfloat16:
    case Float16:
    case Float64:
      // Infinities, not the largest finite values: a finite limit would pull an infinite element
      // in although no bound was given on that side.
      return double_arg(highest ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
    case Bool: return integer(0, 1);
    case RawInt8:
    case Int8: return integer(INT8_MIN, INT8_MAX);
    case RawUint8:
    case Uint8: return integer(0, UINT8_MAX);
    case RawInt16: return integer(INT16_MIN, INT16_MAX);
    case RawInt32:
    case Int32: return integer(INT32_MIN, INT32_MAX);
    case RawInt64: return integer(INT64_MIN, INT64_MAX);
    default: base::panic_not_implemented();
  }
}

// An absent bound becomes the type's own extreme, so the clamp gets both limits. For Uint8 with
// only a maximum of 10, the limits are 0 and 10. A kind without extremes panics only when a bound
// is absent.
torch_abi::Arg bound_of(const std::optional<npu_ir_aten::ScalarValue>& bound, const TensorLike& input,
                        bool highest) {
  return bound ? import_scalar_value(*bound) : extreme_of(input.element_type, highest);
}

template <class Store>
AtenBuffers clamp_of(const Store& store, std::span<const TensorIndex> inputs, std::span<const TensorIndex> outputs,
                     const aten::Clamp& clamp) {
  const TensorLike* input = VL_TRY(store.get(inputs[0]));
  const torch_abi::Arg low = bound_of(clamp.min, *input, false);
  const torch_abi::Arg high = bound_of(clamp.max, *input, true);
  const TorchTensor imported = VL_TRY(import_tensor(*input));
  const torch_abi::Arg args[] = {imported.arg(), low, high};
  return store.store(outputs, VL_TRY(kClamp(args)), inputs);
}

// The conversion is unchecked, so the values must fit in int64_t.
std::vector<int64_t> int64_list(const std::vector<uint64_t>& values) { return {values.begin(), values.end()}; }

// The first input is the destination and gives only its type, sizes and strides; the elements come
// from the second.
template <class Store>
AtenBuffers copy_of(const Store& store, std::span<const TensorIndex> inputs, std::span<const TensorIndex> outputs) {
  const TensorLike* destination = VL_TRY(store.get(inputs[0]));
  const TensorLike* source = VL_TRY(store.get(inputs[1]));
  if (VL_TRY(destination->same_type_and_layout(*source))) return BufferList{source->buffer};
  const std::optional<torch_abi::ScalarType> type = torch_type_of(destination->element_type);
  if (!type) base::panic_not_implemented();
  const std::vector<int64_t> sizes = int64_list(destination->shape.to_sizes());
  const std::vector<int64_t> strides = int64_list(destination->shape.to_strides());
  torch_abi::Arg made[] = {int_list_arg(sizes), int_list_arg(strides), int_arg(static_cast<int8_t>(*type))};
  // In the schema of `aten::empty_strided`, `dtype` is keyword-only.
  made[0].name = "size";
  made[1].name = "stride";
  made[2].name = "dtype";
  // The new tensor's memory is uninitialised until `copy_` fills it, converting the element type
  // and broadcasting the source where needed: a [1, 3] source fills both rows of a [2, 3]
  // destination.
  const TorchTensor fresh = VL_TRY(kEmptyStrided.one(made));
  const TorchTensor imported = VL_TRY(import_tensor(*source));
  // copy_(self, src, non_blocking)
  const torch_abi::Arg args[] = {fresh.arg(), imported.arg(), bool_arg(false)};
  return store.store(outputs, VL_TRY(kCopyInto(args)), inputs);
}

// The input's layout with its axes of size 1 spread over the output's sizes (stride 0); the
// two must have one rank and agree on every other axis.
base::Result<npu_ir_common::Shape, base::Report> broadcast_source(const TensorLike& input, const TensorLike& output) {
  const std::vector<uint64_t> wanted = output.shape.to_sizes();
  const auto [form, offset] = VL_TRY(input.shape.to_shape_with_stride());
  // No leading axes are added, unlike in libtorch's broadcasting: [3] into [2, 3] is an error.
  if (form.shape.size() != wanted.size()) return base::unexpected(base::Report(kRankMismatch));
  std::vector<uint64_t> strides = form.stride;
  // No strides means a contiguous layout, so they are built from the last axis outwards: [2, 3, 4]
  // gives 12, 4, 1. An axis of size 0 counts as 1, which keeps the outer strides from becoming 0.
  if (strides.empty()) {
    strides.resize(form.shape.size());
    uint64_t step = 1;
    for (size_t axis = form.shape.size(); axis-- > 0;) {
      strides[axis] = step;
      step *= std::max<uint64_t>(form.shape[axis], 1);
    }
  }
  npu_ir_common::StridedShape spread;
  spread.offset = static_cast<int64_t>(offset);
  for (size_t axis = 0; axis < wanted.size(); ++axis) {
    if (form.shape[axis] != wanted[axis] && form.shape[axis] != 1) {
      return base::unexpected(base::Report(kRankMismatch));
    }
    // Stride 0 rereads the same elements along a spread axis: [1, 3] with strides 3, 1 read as [2,
    // 3] gets strides 0, 1.
    const int64_t stride = form.shape[axis] == wanted[axis] ? static_cast<int64_t>(strides[axis]) : 0;
    spread.axes.push_back({npu_ir_common::NoneTag{}, wanted[axis], stride});
  }
  return npu_ir_common::Shape(std::move(spread));
}

template <class Store>
AtenBuffers clone_of(const Store& store, std::span<const TensorIndex> inputs, std::span<const TensorIndex> outputs) {
  const TensorLike* input = VL_TRY(store.get(inputs[0]));
  const TensorLike* output = VL_TRY(store.get(outputs[0]));
  // The output must already have a record in the store, since its type and shape describe the
  // result; its buffer is left out.
  TensorLike fresh = output->clone_without_buffer();
  if (VL_TRY(input->same_type_and_layout(fresh))) return BufferList{input->buffer};
  const npu_ir_common::Shape source = VL_TRY(broadcast_source(*input, fresh));
  VL_TRY(npu_ir_common::assign_from_buffer(fresh, source, input->buffer));
  return BufferList{std::move(fresh).into_buffer()};
}

// Any kind but these three panics, so callers must route only them here.
template <class Store>
AtenBuffers entry_kind_on(const Store& store, std::span<const TensorIndex> inputs,
                          std::span<const TensorIndex> outputs, const npu_ir_aten::AtenOp& op) {
  if (const auto* clamp = op.get_if<aten::Clamp>()) return clamp_of(store, inputs, outputs, *clamp);
  if (op.get_if<aten::Copy>() != nullptr) return copy_of(store, inputs, outputs);
  if (op.get_if<aten::Clone>() != nullptr) return clone_of(store, inputs, outputs);
  base::panic("explicit panic");
}

}  // namespace

// The template is local to this file, so each store type needs an overload of its own.
AtenBuffers calculate_entry_kind(const MapTensors& store, std::span<const TensorIndex> inputs,
                                 std::span<const TensorIndex> outputs, const npu_ir_aten::AtenOp& op) {
  return entry_kind_on(store, inputs, outputs, op);
}

AtenBuffers calculate_entry_kind(const ListTensors& store, std::span<const TensorIndex> inputs,
                                 std::span<const TensorIndex> outputs, const npu_ir_aten::AtenOp& op) {
  return entry_kind_on(store, inputs, outputs, op);
}

}  // namespace npu_executor_common
