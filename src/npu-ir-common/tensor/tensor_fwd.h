// The names of the tensor record and its buffer, for headers that only pass them along
// (references, the parameters and results of declared functions). The definitions:
// tensor/tensor_like.h and buffer/ir_buffer.h.
#pragma once

namespace npu_ir_common {

class IrBuffer;
struct TensorLike;

}  // namespace npu_ir_common
