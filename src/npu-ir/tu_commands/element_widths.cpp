/*
 * Scales the two configured widths by the class of an element kind and converts byte counts into
 * element counts. mac_width and feed_buffer_width differ only in the configuration field they pass
 * to scaled_width, while lane_offset_range uses the same classes with fixed lane counts.
 * elements_in_bytes stands apart: it works from the type's size in bits and not from a class.
 */
#include "npu-ir/tu_commands/element_widths.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "base/debug.h"
#include "npu-config/global_config.h"

namespace npu_ir {
namespace {

using npu_ir_common::ElementKind;

// Elements of the type per byte of width, as a fraction: 1/2, 1 or 2.
enum class WidthClass : uint8_t { Half, One, Double };

// A kind outside the three classes gives nullopt, which each caller turns into an error. RawInt5
// and RawInt9 are classed with the 4-bit and 8-bit kinds.
std::optional<WidthClass> width_class(ElementKind kind) {
  switch (kind) {
    case ElementKind::Bfloat16: return WidthClass::Half;
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::RawInt8:
    case ElementKind::RawInt9:
    case ElementKind::Int8:
    case ElementKind::DoubleInt4: return WidthClass::One;
    case ElementKind::RawInt4:
    case ElementKind::RawInt5:
    case ElementKind::Int4: return WidthClass::Double;
    default: return std::nullopt;
  }
}

base::Result<uint64_t, base::Report> scaled_width(const npu_ir_common::ElementType& type, uint32_t width,
                                                  const char* name) {
  const std::optional<WidthClass> scale = width_class(type.kind());
  if (!scale) {
    return base::unexpected(base::Report(fmt::format(
        "internal error: entered unreachable code: {} is not defined for {}", name, base::debug_string(type))));
  }
  // A width of 7 gives 3, 7 or 14. The value is widened to 64 bits before the doubling, so a large
  // 32-bit setting cannot wrap.
  switch (*scale) {
    case WidthClass::Half: return uint64_t{width} / 2;
    case WidthClass::One: return uint64_t{width};
    case WidthClass::Double: return uint64_t{width} * 2;
  }
  return uint64_t{width};
}

}  // namespace

base::Result<uint64_t, base::Report> mac_width(const npu_ir_common::ElementType& type) {
  return scaled_width(type, npu_config::global_config().mac_width, "mac_width");
}

base::Result<uint64_t, base::Report> feed_buffer_width(const npu_ir_common::ElementType& type) {
  return scaled_width(type, npu_config::global_config().shift_register_width, "feed_buffer_width");
}

base::Result<std::pair<int64_t, uint64_t>, base::Report> lane_offset_range(const npu_ir_common::ElementType& type) {
  const std::optional<WidthClass> scale = width_class(type.kind());
  if (!scale) return base::unexpected(base::Report("internal error: entered unreachable code"));
  // Int4 has 16 lanes and so the range (-15, 16); Bfloat16 has 4 and (-3, 4).
  const uint64_t lanes = *scale == WidthClass::Half ? 4 : *scale == WidthClass::One ? 8 : 16;
  return std::pair<int64_t, uint64_t>{-static_cast<int64_t>(lanes - 1), lanes};
}

base::Result<uint64_t, base::Report> elements_in_bytes(uint64_t bytes, const npu_ir_common::ElementType& type) {
  const npu_ir_common::ElementKind kind = type.kind();
  if (kind == npu_ir_common::ElementKind::RawInt5 || kind == npu_ir_common::ElementKind::RawInt9) {
    return base::unexpected(base::Report(fmt::format("{} has no single width in bits", base::debug_string(kind))));
  }
  const uint64_t bits = type.size_in_bits();
  // The first test has to come before the multiplication, which could wrap; both cases share one
  // message. With 16-bit elements, 4 bytes give 2, while 3 bytes leave 24 % 16 = 8 and are
  // refused.
  if (bytes > std::numeric_limits<uint64_t>::max() / 8 || bytes * 8 % bits != 0) {
    return base::unexpected(
        base::Report(fmt::format("{} bytes are not a whole number of {} elements", bytes, base::debug_string(kind))));
  }
  return bytes * 8 / bits;
}

}  // namespace npu_ir
