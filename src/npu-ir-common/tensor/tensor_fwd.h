// Forward declarations of the tensor data model's buffer, tensor and tensor map, for headers
// that only pass them along.
#pragma once

namespace npu_ir_common {
class IrBuffer;
struct TensorLike;
struct TensorLikeMap;
}  // namespace npu_ir_common
