// The vector engine computing its output on the host: the record's operation over the data
// that reaches the engine and, where the operation takes them, the vector register file's
// buffers the command loaded.
#pragma once

#include <optional>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/vector_engine.h"

namespace npu_ir {

// The output tensor, laid out by the engine's output shape with its element type: Identity
// shares the input buffer; every other operation writes a new buffer of one 4-byte value per
// element (floats for the float operations, signed 32-bit integers otherwise). The binary
// operations pair groups of sram_access_width x group_size elements, even groups on the left
// and odd ones on the right. The register buffers are released when the calculation ends.
//
// Errors, besides a shape that does not fit its buffer: "quantization parameters are not
// specified for quantized value calculation"; register buffers absent or in the wrong number;
// a group size of 0; clip_min above clip_max; operand types that are not quantized with two
// parameters; "`lhs_scale({})` should be greater than or equal to `rhs_scale({})`."; a lane
// parameter table too short; shifts the rescaling cannot take.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_vector_engine(
    const VectorEngine& engine, const npu_ir_common::IrBuffer& input,
    std::optional<std::vector<npu_ir_common::IrBuffer>> register_buffers);

}  // namespace npu_ir
