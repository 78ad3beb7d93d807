// The DMA command computed on host buffers: each bundle, in order, copies byte runs from the
// input's buffer window to the output buffer at the addresses its two loop nests generate in
// lockstep (dma_side_plan.h, address_generator.h), source side first.
//
// The output starts as the shared input's bytes (its tensor keeps them: the first write copies
// the memory) or as zeros of the output's byte size. The run length of every position is the
// source nest's innermost stride as planned; a run starting at or past the input's end copies
// nothing, one crossing it copies the bytes up to it. Addresses of a `Dram` side are taken
// apart by the device's DRAM (Config::split_dram_address) and put together again with the
// tensor's DRAM bytes per device; those of an `Sram` side by SramLocation, folded back with the
// tensor's bytes per slice (its byte size over the slices of an execution); other memory kinds
// address the buffers directly.
//
// Errors: the planning errors of either side; a negative run length; 5- and 9-bit element types
// of a side that is sized in bytes; an `Sram` side with no slices or a size they do not divide;
// a translated address beyond 64 bits; "generated address({}) should be positive."; a run that
// leaves the output; sides of different position counts. On an error no buffer is returned.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir {
struct DmaCommand;
}  // namespace npu_ir

namespace npu_executor_common {

// The output's new data; only the output's shape and element type are read.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_dma_command(const npu_ir::DmaCommand& command,
                                                                          const npu_ir_common::TensorLike& input,
                                                                          const npu_ir_common::TensorLike* shared_input,
                                                                          const npu_ir_common::TensorLike& output);

}  // namespace npu_executor_common
