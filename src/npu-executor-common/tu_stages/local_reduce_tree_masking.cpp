/*
 * Builds a copy of the input words in which padded positions carry a caller-chosen fill, using the
 * validity flags derived from the record's input layout and original shape.
 */
#include "npu-executor-common/tu_stages/local_reduce_tree_masking.h"

#include <algorithm>
#include <bit>
#include <span>
#include <vector>

#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir/tu_commands/local_vector_reduce_tree.h"
#include "npu-ir/tu_commands/valid_count_generator.h"

namespace npu_executor_common {

template <class T>
  requires(sizeof(T) == 4)
base::Result<npu_ir_common::IrBuffer, base::Report> mask_invalid_elements(const npu_ir::LocalVectorReduceTree& tree,
                                                                          const npu_ir_common::IrBuffer& input,
                                                                          T fill) {
  const npu_ir::ValidCountGenerator layout =
      VL_TRY(npu_ir::to_buffer_strided_shape(tree.input_shape, tree.original_shape.inner, false));
  const std::vector<uint8_t> valid = VL_TRY(layout.validity_mask());
  const std::span<const uint32_t> words = input.as_typed_slice<uint32_t>();
  // The fill is compared and stored as raw bits, so no numeric conversion takes place: a fill of
  // negative infinity is written as 0xFF800000.
  const uint32_t fill_bits = std::bit_cast<uint32_t>(fill);
  // The shorter length bounds both reads in the loop: 10 words against 8 flags give 8 results.
  std::vector<uint32_t> masked(std::min(words.size(), valid.size()));
  for (size_t i = 0; i < masked.size(); ++i) masked[i] = valid[i] != 0 ? words[i] : fill_bits;
  return npu_ir_common::IrBuffer::from_vec(std::move(masked));
}

// The template body is visible only in this source file, so a further fill type needs an
// instantiation here and a matching extern declaration in the header.
template base::Result<npu_ir_common::IrBuffer, base::Report> mask_invalid_elements<float>(
    const npu_ir::LocalVectorReduceTree&, const npu_ir_common::IrBuffer&, float);
template base::Result<npu_ir_common::IrBuffer, base::Report> mask_invalid_elements<int32_t>(
    const npu_ir::LocalVectorReduceTree&, const npu_ir_common::IrBuffer&, int32_t);

}  // namespace npu_executor_common
