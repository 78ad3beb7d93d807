/*
 * Collects the buffers of a command's present inputs and cuts one operand out of the loaded
 * register file. The cut works in bytes, slice by slice, on the range that the load and the
 * operand share, and npu_ir::read then shapes the result. The operand's position is absolute in
 * the register file while the loaded part begins at the write's rf_offset, so the position is
 * rebased before anything is copied.
 */
#include "npu-executor-common/tu_stages/register_file_operands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/tu_commands/register_file_reads.h"
#include "npu-ir/tu_commands/register_file_records.h"
#include "npu-ir/tu_commands/vector_register_file_unit.h"

namespace npu_executor_common {

using npu_ir_common::IrBuffer;

std::vector<const IrBuffer*> present_buffers(std::span<const npu_ir_common::TensorIndex> indices,
                                             const npu_ir_common::TensorLikeMap& tensors) {
  std::vector<const IrBuffer*> buffers;
  for (const npu_ir_common::TensorIndex index : indices) {
    // The pointers are borrowed from the tensors and hold only as long as those do. A skipped
    // index leaves no gap, so places in the result need not match places in `indices`.
    if (const auto tensor = tensors.get(index)) buffers.push_back(&(*tensor)->buffer);
  }
  return buffers;
}

base::Result<std::optional<IrBuffer>, base::Report> gather_register_file_operand(
    const std::optional<npu_ir::VectorRegisterFileIndexer>& descriptor, const npu_ir::LoadRegisterFile& load,
    const IrBuffer& loaded) {
  if (!descriptor) return std::optional<IrBuffer>();
  const npu_ir::Sequencer& sequencer = descriptor->sequencer;
  const uint64_t position = VL_TRY(npu_ir::base_address(*descriptor));
  const uint64_t rf_offset = load.write_to_rf.rf_offset;
  const uint64_t size = VL_TRY(sequencer.source_shape.size_in_bytes(sequencer.element_type));
  const uint64_t slices = npu_config::global_config().num_slices;
  if (slices == 0) base::panic_divide_by_zero();
  if (loaded.len() % slices != 0 || size % slices != 0) base::panic_unwrap_none();
  const uint64_t from_len = loaded.len() / slices;
  const uint64_t to_len = size / slices;
  if (from_len == 0 || to_len == 0) base::panic("chunk size must be non-zero");
  // Where the operand lies is looked at once the parts are cut.
  const std::optional<uint64_t> start = base::checked_sub(position, rf_offset);
  if (!start) {
    return base::unexpected(base::Report(fmt::format(
        "the register-file operand at byte {} lies before the loaded data at byte {}", position, rf_offset)));
  }
  // A start equal to from_len passes: nothing is copied and the operand's bytes stay zero.
  if (*start > from_len) {
    return base::unexpected(
        base::Report(fmt::format("the register-file operand at byte {} lies past the {} bytes loaded from byte {}",
                                 position, from_len, rf_offset)));
  }
  // With rf_offset 64, position 96 and both lengths 128, start is 32 and 96 bytes are copied; the
  // last 32 keep the vector's initial zeros.
  const uint64_t copied = std::min(to_len, from_len - *start);
  std::vector<uint8_t> gathered(size);
  const std::span<const uint8_t> from = loaded.as_slice();
  for (uint64_t s = 0; s < slices; ++s) {
    std::memcpy(gathered.data() + s * to_len, from.data() + s * from_len + *start, copied);
  }
  npu_ir_common::TensorLike operand = VL_TRY(npu_ir::read(*descriptor, IrBuffer::from_vec(std::move(gathered))));
  return std::optional<IrBuffer>(std::move(operand).into_buffer());
}

}  // namespace npu_executor_common
