// Scaling of StridedAxes between element units and byte units.
#include <fmt/format.h>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_ir_common {

namespace {

// (x * w) / 8, truncated toward zero.
int64_t to_bit_units(int64_t x, uint32_t bit_width) {
  // The product is taken before the division so that 4-bit counts keep their precision: 6 elements
  // give 24 / 8 = 3 bytes.
  return base::wrapping_mul(x, static_cast<int64_t>(bit_width)) / 8;
}

int64_t to_signed_count(uint64_t n) {
  const std::optional<int64_t> count = base::checked_cast<int64_t>(n);
  if (!count) base::panic_unwrap_err("TryFromIntError(())");
  return *count;
}

}  // namespace

uint32_t element_bit_width(const ElementType& element_type) {
  // The packed kinds are answered first because a size in whole bytes cannot express half a byte.
  if (is_packed_int4(element_type.kind())) return 4;
  return static_cast<uint32_t>(8 * element_type.size_in_bytes());
}

void StridedAxes::to_byte_strides(const ElementType& element_type) { scale_to_bits(element_bit_width(element_type)); }

// For 4-bit elements, base 16 with sizes 3, 8 and strides 8, 1 becomes base 8 with sizes 3, 4 and
// strides 4, 1; the rank stays the same. For 32-bit elements, size 8 with stride 1 becomes sizes
// 8, 4 with strides 4, 1, one axis more.
void StridedAxes::scale_to_bits(uint32_t bit_width) {
  base = to_bit_units(base, bit_width);
  for (StridedAxis& axis : axes) axis.stride = to_bit_units(axis.stride, bit_width);
  if (bit_width < 8) {
    if (axes.empty()) base::panic("a layout of sub-byte elements needs an innermost axis to fold into bytes");
    StridedAxis& innermost = axes.back();
    const unsigned __int128 bits = static_cast<unsigned __int128>(innermost.size) * bit_width;
    if (bits % 8 != 0) {
      base::panic(
          fmt::format("the innermost axis {} does not fill whole bytes of {}-bit elements", innermost, bit_width));
    }
    innermost.size = static_cast<uint64_t>(bits / 8);
    // Set anew because the scaling above truncates a 4-bit stride of 1 to 0.
    innermost.stride = 1;
    return;
  }
  if (bit_width % 8 != 0) base::panic(fmt::format("elements of {} bits are no whole bytes", bit_width));
  axes.push_back(StridedAxis{NoneTag{}, bit_width / 8, 1});
}

uint32_t StridedAxes::strides_in_bytes(const ElementType& element_type) {
  const uint32_t bit_width = element_bit_width(element_type);
  // Unlike scale_to_bits, this leaves the base in elements and adds or folds no axis.
  for (StridedAxis& axis : axes) axis.stride = to_bit_units(axis.stride, bit_width);
  return bit_width;
}

void StridedAxes::scale(int64_t factor) {
  base = base::wrapping_mul(base, factor);
  for (StridedAxis& axis : axes) axis.stride = base::wrapping_mul(axis.stride, factor);
}

void StridedAxes::split_elements(uint64_t n) {
  // Scaling must precede the new axis, whose stride stays 1. A count beyond the signed range
  // panics instead of turning into a negative factor.
  scale(to_signed_count(n));
  axes.push_back(StridedAxis{NoneTag{}, n, 1});
}

}  // namespace npu_ir_common
