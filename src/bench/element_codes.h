// The one-byte element codes with which the benchmark builds host tensors around its input
// buffers (quantized kinds take the code of their storage).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_ir_common {
struct TensorLikeMap;
}  // namespace npu_ir_common

namespace bench {

// One code per index; an index without a tensor, or a type without a code (8-bit floats and
// the 4-, 5- and 9-bit kinds), stops with "unsupported ir type".
std::vector<uint8_t> tensor_element_codes(const npu_ir_common::TensorLikeMap& tensors,
                                          std::span<const npu_ir_common::TensorIndex> indices);

}  // namespace bench
