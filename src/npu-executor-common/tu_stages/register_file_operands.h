// The operands the vector register-file sequencer reads: the buffers of the present inputs of
// a command in list order, and one operand cut out of every slice's loaded register file at its
// byte position and read into the operand's shape.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_fwd.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_ir {
struct LoadRegisterFile;
struct VectorRegisterFileIndexer;
}  // namespace npu_ir

namespace npu_executor_common {

// The buffers of the indices' tensors, in list order; an index without a tensor is skipped.
std::vector<const npu_ir_common::IrBuffer*> present_buffers(std::span<const npu_ir_common::TensorIndex> indices,
                                                            const npu_ir_common::TensorLikeMap& tensors);

// None for an absent descriptor. Else each of the configured slices' parts of `loaded` (which
// starts at the write's rf_offset) gives the operand's bytes from its byte position on, zeros
// past the part's end, read in the operand's shape. Errors: a byte position outside 16 bits,
// an operand lying before rf_offset or past the loaded part, and the errors of the read. Stops:
// lengths not cut evenly into the slices, an empty operand or loaded part.
base::Result<std::optional<npu_ir_common::IrBuffer>, base::Report> gather_register_file_operand(
    const std::optional<npu_ir::VectorRegisterFileIndexer>& descriptor, const npu_ir::LoadRegisterFile& load,
    const npu_ir_common::IrBuffer& loaded);

}  // namespace npu_executor_common
