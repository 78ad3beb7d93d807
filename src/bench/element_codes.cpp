/*
 * Looks up the element kind of each indexed tensor and translates it to a one-byte code. A kind
 * without a code and an index without a tensor both become an empty optional, so one check stops
 * on either.
 */
#include "bench/element_codes.h"

#include <optional>

#include "base/panic.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace bench {

namespace {

std::optional<uint8_t> element_code(npu_ir_common::ElementKind kind) {
  using enum npu_ir_common::ElementKind;
  switch (kind) {
    case Bool: return 0;
    // Raw and plain kinds of the same storage share a code.
    case RawInt8:
    case Int8: return 1;
    case RawUint8:
    case Uint8: return 2;
    case RawInt16: return 3;
    case RawInt32:
    case Int32: return 5;
    case RawInt64: return 7;
    case Bfloat16: return 9;
    case Float16: return 10;
    case Float32: return 11;
    case Float64: return 12;
    // A kind not listed above ends up here and stops the caller.
    default: return std::nullopt;
  }
}

}  // namespace

std::vector<uint8_t> tensor_element_codes(const npu_ir_common::TensorLikeMap& tensors,
                                          std::span<const npu_ir_common::TensorIndex> indices) {
  std::vector<uint8_t> codes;
  codes.reserve(indices.size());
  for (const npu_ir_common::TensorIndex index : indices) {
    auto tensor = tensors.get(index);
    std::optional<uint8_t> code = tensor ? element_code((*tensor)->element_type.kind()) : std::nullopt;
    if (!code) base::panic("unsupported ir type");
    // Position i belongs to indices[i]; a repeated index repeats its code.
    codes.push_back(*code);
  }
  return codes;
}

}  // namespace bench
