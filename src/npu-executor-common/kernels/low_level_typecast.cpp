// LowLevelTypecast: one table lookup by the pair of element kinds, then one typed body.
#include "npu-executor-common/kernels/low_level_typecast.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/debug.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/kernels/element_conversion.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using Buffer = base::Result<IrBuffer, base::Report>;
using K = ElementKind;

// Every element the buffer holds, in buffer order, each stored value giving `per_value` working
// values through `widen(value, k)` (k counting within the stored value).
template <class Stored, class Working, uint64_t per_value = 1, class Widen>
IrBuffer widen_buffer(const IrBuffer& buffer, Widen widen) {
  const std::span<const uint8_t> bytes = buffer.as_slice();
  // Whole stored values are counted by integer division, so bytes left over at the end that don't
  // fill a Stored are not converted.
  const uint64_t count = bytes.size() / sizeof(Stored);
  IrBuffer result = IrBuffer::allocate(count * per_value * sizeof(Working));
  result.make_mut();
  uint8_t* out = result.as_mut_slice().data();
  for (uint64_t i = 0; i < count; ++i) {
    Stored value;
    // memcpy rather than a pointer cast, here and for the write below, because the byte storage
    // carries no promise of alignment for Stored or Working.
    std::memcpy(&value, bytes.data() + i * sizeof(Stored), sizeof(Stored));
    for (uint64_t k = 0; k < per_value; ++k) {
      const Working working = widen(value, k);
      // The slot is counted in working values: with two per stored value, i = 3 and k = 1 write
      // element 7, which for int32_t starts at byte 28.
      std::memcpy(out + (i * per_value + k) * sizeof(Working), &working, sizeof(Working));
    }
  }
  return result;
}

// Gives one 4-bit two's complement value, half 0 being the low four bits. Byte 0xF3 gives 3 for
// half 0, and for half 1 the nibble 15, which becomes 15 - 16 = -1.
int32_t sign_extend_nibble(uint8_t byte, uint64_t half) {
  const auto nibble = static_cast<int32_t>((byte >> (4 * half)) & 0xF);
  return nibble >= 8 ? nibble - 16 : nibble;
}

Buffer int8_less_zero_point(const TensorLike& input) {
  const npu_ir_common::QuantizationInfo* info = input.element_type.quantization_info();
  // One zero point is subtracted from the whole buffer, so a type with no quantization info, or
  // with several parameters, is refused before the parameter is read.
  if (info == nullptr || info->quantization_parameters.size() != 1) {
    return base::unexpected(
        base::Report(fmt::format("per-tensor quantization({}) should have a single parameter", input.element_type)));
  }
  const int32_t zero_point = VL_TRY(input.element_type.checked_zero_point_and_scale()).first;
  return widen_buffer<int8_t, int32_t>(input.buffer, [zero_point](int8_t q, uint64_t) {
    // The subtraction runs in uint32_t, where overflow wraps, since a signed overflow would be
    // undefined behaviour. In ordinary ranges the result is the plain difference: q = -128 with
    // zero point 3 gives -131.
    return static_cast<int32_t>(static_cast<uint32_t>(q) - static_cast<uint32_t>(zero_point));
  });
}

// The input's whole buffer in its working type; nothing for a kind of the other class.
std::optional<Buffer> widened(const TensorLike& input, ElementKind working) {
  // Two kinds of failure leave this function apart: nullopt means the pair of kinds has no
  // conversion, which the caller words as unsupported, while an error inside the Buffer means the
  // conversion exists but failed, as an Int8 with bad parameters does.
  const IrBuffer& buffer = input.buffer;
  if (working == K::Float32) {
    switch (input.element_type.kind()) {
      case K::Bfloat16:
        return widen_buffer<uint16_t, float>(buffer, [](uint16_t v, uint64_t) { return bf16_to_f32_flushing(v); });
      case K::Float16:
        return widen_buffer<uint16_t, float>(
            buffer, [](uint16_t v, uint64_t) { return npu_ir_common::f16_to_f32(npu_ir_common::f16::from_bits(v)); });
      case K::Float8e4m3:
        return widen_buffer<uint8_t, float>(buffer,
                                            [](uint8_t v, uint64_t) { return npu_ir_common::f8_e4m3_to_f32(v); });
      case K::Float8e5m2:
        return widen_buffer<uint8_t, float>(buffer,
                                            [](uint8_t v, uint64_t) { return npu_ir_common::f8_e5m2_to_f32(v); });
      default: return std::nullopt;
    }
  }
  switch (input.element_type.kind()) {
    case K::Bool:
    case K::RawUint8: return widen_buffer<uint8_t, int32_t>(buffer, [](uint8_t v, uint64_t) { return int32_t{v}; });
    case K::RawInt8: return widen_buffer<int8_t, int32_t>(buffer, [](int8_t v, uint64_t) { return int32_t{v}; });
    case K::RawInt16: return widen_buffer<int16_t, int32_t>(buffer, [](int16_t v, uint64_t) { return int32_t{v}; });
    // The stored value is the whole byte and per_value is 2, so the result has twice as many
    // elements as the buffer has bytes.
    case K::RawInt4: return widen_buffer<uint8_t, int32_t, 2>(buffer, sign_extend_nibble);
    case K::Int8: return int8_less_zero_point(input);
    default: return std::nullopt;
  }
}

// A type whose zero point can't be read counts as not zero, so its error is dropped here and the
// caller goes on to its "not yet implemented" answer.
bool zero_point_is_zero(const ElementType& type) {
  const auto parameter = type.checked_zero_point_and_scale();
  return parameter && parameter->first == 0;
}

}  // namespace

Buffer calculate_low_level_typecast(const npu_ir::op::LowLevelTypecast& typecast,
                                    const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike& input = *VL_TRY(tensors.get(typecast.input));
  const TensorLike& output = *VL_TRY(tensors.get(typecast.output));
  const ElementType& from = input.element_type;
  const ElementType& to = output.element_type;
  // Must stay ahead of the Int32 refusal below: Int32 to an identical Int32 is answered here and
  // would otherwise be rejected.
  if (from == to) return input.buffer;
  const auto unsupported = [&](std::string_view text) {
    return base::unexpected(base::Report(fmt::format("{}{} to {}", text, from, to)));
  };
  // An Int32 of zero point 0 holds its evaluation values (RawInt32) already.
  if (to.kind() == K::RawInt32 && from.kind() == K::Int32 && zero_point_is_zero(from)) return input.buffer;
  // Tested before the widening branch, because widened() knows no Int32 case and would have an
  // Int32 to RawInt32 pair reported as an unsupported conversion instead.
  if (to.kind() == K::Int32 || from.kind() == K::Int32) {
    return unsupported("not yet implemented: LowLevelTypecast: ");
  }
  // Widening keeps the input's buffer order, so the output contributes nothing but its kind; the
  // narrowing below is given the whole output tensor because it also needs its layout.
  if (to.kind() == K::Float32 || to.kind() == K::RawInt32) {
    std::optional<Buffer> result = widened(input, to.kind());
    if (!result) return unsupported("unsupported conversion: ");
    return std::move(*result);
  }
  std::optional<Buffer> result = cast_unit_narrowing(input, output);
  if (!result) return unsupported("unsupported conversion: ");
  return std::move(*result);
}

}  // namespace npu_executor_common
