#include "npu-executor-common/aten/torch_results.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-executor-common/aten/internal/torch_support.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::Shape;
using npu_ir_common::StridedShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using Buffers = base::Result<std::vector<IrBuffer>, base::Report>;
// The tensor under an index of the operator, a map's entry or a list's position, is found by
// a `Lookup`: a callable from TensorIndex to base::Result<const TensorLike*, base::Report>.

constexpr uint64_t kPage = 4096;

const TorchOperator kToType{"aten::to", "dtype"};
const TorchOperator kContiguous{"aten::contiguous", ""};

base::Result<TorchTensor, base::Report> in_element_type(TorchTensor result, const npu_ir_common::ElementType& type) {
  const std::optional<torch_abi::ScalarType> wanted = torch_type_of(type);
  if (wanted && static_cast<int8_t>(*wanted) == result.type()) return result;
  if (!wanted) {
    const torch_abi::Table* table = VL_TRY(torch_table());
    return base::unexpected(
        base::Report(fmt::format("cannot convert a result of {} into {}", table->type_name(result.type()), type)));
  }
  // to(dtype, non_blocking, copy, memory_format)
  const torch_abi::Arg args[] = {result.arg(), int_arg(static_cast<int8_t>(*wanted)), bool_arg(false), bool_arg(false),
                                 none_arg()};
  return kToType.one(args);
}

StridedShape layout_of(const TorchTensor& result) {
  const std::span<const int64_t> sizes = result.sizes();
  const std::span<const int64_t> strides = result.strides();
  StridedShape layout;
  for (size_t axis = 0; axis < sizes.size(); ++axis) {
    if (strides[axis] < 0) base::panic(fmt::format("a libtorch result with the negative stride {}", strides[axis]));
    layout.axes.push_back({npu_ir_common::NoneTag{}, static_cast<uint64_t>(sizes[axis]), strides[axis]});
  }
  return layout;
}

// The input whose first element the result starts at and whose window holds its `len` bytes,
// or null: a result reaching past the window reads bytes of the block that the input does not
// hold, which only a copy keeps.
template <class Lookup>
const TensorLike* shared_input(const std::byte* start, uint64_t len, std::span<const TensorIndex> inputs,
                               const Lookup& lookup) {
  for (const TensorIndex index : inputs) {
    auto found = lookup(index);
    if (!found) base::panic_unwrap_err(found.error().message());
    const IrBuffer& buffer = (*found)->buffer;
    const npu_ir_common::BufferMemory& memory = buffer.memory();
    if (memory.ptr == nullptr || memory.ptr + buffer.offset() != start) continue;
    if (len <= buffer.len()) return *found;
  }
  return nullptr;
}

void release_heap_copy(std::byte* data, uint64_t) noexcept { ::operator delete(data); }

// The shared block of the input the result starts in, or a copy of the result's `len` bytes.
template <class Lookup>
IrBuffer shared_or_copied(const std::byte* start, uint64_t len, std::span<const TensorIndex> inputs,
                          const Lookup& lookup) {
  if (const TensorLike* input = shared_input(start, len, inputs, lookup)) {
    IrBuffer buffer = input->buffer;
    buffer.set_len(len);
    return buffer;
  }
  // A result shorter than a page is copied to the heap rather than into a page of its own, into
  // a block that the heap's release returns.
  if (len == 0) return IrBuffer::from_vec(std::vector<uint8_t>());
  if (len < kPage) {
    auto* copy = static_cast<std::byte*>(::operator new(len));
    std::memcpy(copy, start, len);
    return IrBuffer::on_memory(
        npu_ir_common::BufferMemory(npu_ir_common::BufferRelease::function(release_heap_copy), copy, len));
  }
  return IrBuffer::from_slice(std::span<const std::byte>(start, len));
}

// The bytes of a result laid out dense and row-major, of no empty axis, with the sizes of an
// unlabeled output whose elements are the result's: the output takes them as they are. Nothing
// for any other result, which the general path lays out or refuses.
std::optional<uint64_t> dense_bytes_for(const TensorLike& graph_tensor, const TorchTensor& result) {
  const auto* unlabeled = graph_tensor.shape.get_if<npu_ir_common::UnlabeledShape>();
  if (unlabeled == nullptr || graph_tensor.element_type.storage_bits() != 8 * uint64_t{result.element_size()}) {
    return std::nullopt;
  }
  const std::span<const int64_t> sizes = result.sizes();
  const std::span<const int64_t> strides = result.strides();
  if (sizes.size() != unlabeled->sizes.size()) return std::nullopt;
  int64_t step = 1;
  for (size_t axis = sizes.size(); axis-- > 0;) {
    if (sizes[axis] <= 0 || strides[axis] != step || static_cast<uint64_t>(sizes[axis]) != unlabeled->sizes[axis]) {
      return std::nullopt;
    }
    step *= sizes[axis];
  }
  return static_cast<uint64_t>(step) * result.element_size();
}

// The result's elements, read through its layout from `result`, at their places in a fresh
// buffer of an output whose first element lies past the buffer's start; the elements before
// it are zero.
base::Result<IrBuffer, base::Report> placed_at_offset(const TensorLike& graph_tensor, const Shape& layout,
                                                      const IrBuffer& result) {
  TensorLike placed = graph_tensor.clone_without_buffer();
  VL_TRY(placed.allocate_buffer());
  VL_TRY(npu_ir_common::assign_from_buffer(placed, layout, result));
  return std::move(placed).into_buffer();
}

template <class Lookup>
base::Result<IrBuffer, base::Report> output_buffer(const TensorLike& graph_tensor, TorchTensor raw_result,
                                                   std::span<const TensorIndex> inputs, const Lookup& lookup) {
  const TorchTensor result = VL_TRY(in_element_type(std::move(raw_result), graph_tensor.element_type));
  if (const std::optional<uint64_t> dense = dense_bytes_for(graph_tensor, result)) {
    return shared_or_copied(result.data(), *dense, inputs, lookup);
  }
  const Shape layout = layout_of(result);
  if (graph_tensor.shape.to_sizes() != layout.to_sizes()) {
    return base::unexpected(
        base::Report(fmt::format("graph_tensor.shape.to_sizes() ({}) != strided_shape.to_sizes() ({})",
                                 graph_tensor.shape.to_sizes(), layout.to_sizes())));
  }
  const uint64_t len = VL_TRY(layout.calculation_size_in_bytes(graph_tensor.element_type));
  IrBuffer buffer = shared_or_copied(result.data(), len, inputs, lookup);
  if (graph_tensor.shape.get_if<npu_ir_common::UnlabeledShape>() != nullptr) {
    if (layout.is_standard_layout()) return buffer;
    TensorLike strided = graph_tensor.clone_without_buffer();
    strided.shape = layout;
    VL_TRY(strided.set_buffer(std::move(buffer)));
    return VL_TRY(strided.to_contiguous()).into_buffer();
  }
  if (const auto* strided = graph_tensor.shape.get_if<StridedShape>()) {
    if (graph_tensor.shape.to_strides() != layout.to_strides()) {
      return base::unexpected(
          base::Report(fmt::format("graph_tensor.shape.to_strides() ({}) != strided_shape.to_strides() ({})",
                                   graph_tensor.shape.to_strides(), layout.to_strides())));
    }
    if (strided->offset <= 0) return buffer;
    return placed_at_offset(graph_tensor, layout, buffer);
  }
  return base::unexpected(
      base::Report(fmt::format("aten calculation for {:?} is not implemented", base::dbg(graph_tensor.shape))));
}

template <class Lookup>
Buffers output_buffers(std::span<const TensorIndex> outputs, TorchResults& results, std::span<const TensorIndex> inputs,
                       const Lookup& lookup) {
  if (results.size() < outputs.size()) {
    return base::unexpected(
        base::Report(fmt::format("the calculation gave {} results for {} outputs", results.size(), outputs.size())));
  }
  std::vector<IrBuffer> buffers;
  buffers.reserve(outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    const TensorLike* graph_tensor = VL_TRY(lookup(outputs[k]));
    buffers.push_back(VL_TRY(output_buffer(*graph_tensor, std::move(results[k]), inputs, lookup)));
  }
  return buffers;
}

}  // namespace

Buffers aten_output_buffers(const npu_ir_common::TensorLikeMap& tensors, std::span<const TensorIndex> outputs,
                            TorchResults&& results, std::span<const TensorIndex> inputs) {
  return output_buffers(outputs, results, inputs, [&](TensorIndex index) { return tensors.get(index); });
}

Buffers aten_output_buffers_at(std::span<const TensorLike> tensors, std::span<const TensorIndex> outputs,
                               TorchResults&& results, std::span<const TensorIndex> inputs) {
  return output_buffers(outputs, results, inputs,
                        [&](TensorIndex position) -> base::Result<const TensorLike*, base::Report> {
                          if (position.value < tensors.size()) return &tensors[position.value];
                          return base::unexpected(position_out_of_bounds(tensors.size(), position));
                        });
}

base::Result<IrBuffer, base::Report> tensor_from_torch(const TorchTensor& result) {
  // contiguous(memory_format = contiguous_format)
  const torch_abi::Arg args[] = {result.arg(), int_arg(0)};
  const TorchTensor dense = VL_TRY(kContiguous.one(args));
  uint64_t len = dense.element_size();
  for (const int64_t size : dense.sizes()) len *= static_cast<uint64_t>(size);
  IrBuffer buffer = IrBuffer::allocate(len);
  if (len != 0) std::memcpy(buffer.as_mut_slice().data(), dense.data(), len);
  return buffer;
}

}  // namespace npu_executor_common
