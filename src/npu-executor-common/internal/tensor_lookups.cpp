/*
 * Walks a list of tensor indices over the map and turns the record of each into a pointer, a copy,
 * a buffer or a table entry. The four plain lookups share one loop and differ only in the function
 * they hand it. The output side works in two steps: allocate_output_buffers gives buffers in list
 * order, and outputs_with_buffers pairs buffers with indices by position, so both need the same
 * list in the same order.
 */
#include "npu-executor-common/internal/tensor_lookups.h"

#include "base/panic.h"

namespace npu_executor_common {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

namespace {

// The value `make` gives for each index's record, in list order, or the first lookup error.
template <class Make>
auto gather(const TensorLikeMap& tensors, TensorIndices indices, Make make)
    -> base::Result<std::vector<decltype(make(std::declval<const TensorLike&>()))>, base::Report> {
  // The element type is whatever `make` returns, so a lambda returning `&tensor` gives pointers
  // and one returning `tensor` gives copies.
  std::vector<decltype(make(std::declval<const TensorLike&>()))> values;
  values.reserve(indices.size());
  for (const npu_ir_common::TensorIndex index : indices) {
    const TensorLike* tensor = VL_TRY(tensors.get(index));
    values.push_back(make(*tensor));
  }
  return values;
}

}  // namespace

base::Result<std::vector<const TensorLike*>, base::Report> get_all(const TensorLikeMap& tensors,
                                                                   TensorIndices indices) {
  // The pointers refer to records the map holds, so they must not be used once those records are
  // gone.
  return gather(tensors, indices, [](const TensorLike& tensor) { return &tensor; });
}

base::Result<std::vector<TensorLike>, base::Report> get_all_owned(const TensorLikeMap& tensors, TensorIndices indices) {
  return gather(tensors, indices, [](const TensorLike& tensor) { return tensor; });
}

base::Result<std::vector<TensorLike>, base::Report> get_all_without_buffer(const TensorLikeMap& tensors,
                                                                           TensorIndices indices) {
  return gather(tensors, indices, [](const TensorLike& tensor) { return tensor.clone_without_buffer(); });
}

base::Result<std::vector<IrBuffer>, base::Report> get_all_buffers(const TensorLikeMap& tensors, TensorIndices indices) {
  return gather(tensors, indices, [](const TensorLike& tensor) { return tensor.buffer; });
}

base::Result<void, base::Report> copy_into_table(const TensorLikeMap& tensors, TensorIndices indices,
                                                 TensorTable& table) {
  for (const npu_ir_common::TensorIndex index : indices) {
    const TensorLike* tensor = VL_TRY(tensors.get(index));
    // An index listed twice is assigned twice and leaves one entry, so the table can grow by less
    // than the list's length.
    table.insert_or_assign(index.value, *tensor);
  }
  return {};
}

base::Result<std::vector<IrBuffer>, base::Report> allocate_output_buffers(const TensorLikeMap& tensors,
                                                                          TensorIndices indices) {
  std::vector<IrBuffer> buffers;
  buffers.reserve(indices.size());
  for (const npu_ir_common::TensorIndex index : indices) {
    const TensorLike* tensor = VL_TRY(tensors.get(index));
    // Either step may fail, the lookup or the size calculation, and the buffers made so far are
    // then released with the vector. A repeated index gets a separate buffer each time.
    buffers.push_back(IrBuffer::allocate(VL_TRY(tensor->shape.calculation_size_in_bytes(tensor->element_type))));
  }
  return buffers;
}

base::Result<std::vector<TensorLike>, base::Report> outputs_with_buffers(const TensorLikeMap& tensors,
                                                                         TensorIndices indices,
                                                                         std::vector<IrBuffer> buffers) {
  // Checked before the loop, which would read past `buffers` if there were fewer of them than
  // indices.
  if (indices.size() != buffers.size()) {
    base::panic_assert_eq_failed(std::to_string(indices.size()), std::to_string(buffers.size()),
                                 "one buffer per output");
  }
  std::vector<TensorLike> outputs;
  outputs.reserve(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    // Indices {7, 9} with buffers {a, b} give record 7 holding a, then record 9 holding b.
    outputs.push_back(VL_TRY(tensors.get_owned(indices[i], std::move(buffers[i]))));
  }
  return outputs;
}

}  // namespace npu_executor_common
