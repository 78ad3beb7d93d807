/*
 * Answers size questions about an element type, decodes 4-bit kinds, prints types and reads them
 * back from JSON. The size queries take a width in bits, either from the kind's table row or from
 * size_in_bits, and hand it to two helpers, one turning elements into bytes and the other bytes
 * into elements. Broken invariants and overflowing counts stop the program, while bad JSON comes
 * back as an error. The reader builds its list of names from the same kind table, so a position in
 * one is a position in the other.
 */
#include "npu-ir-common/element/element_type.h"

#include <array>
#include <limits>
#include <string>

#include "base/arith.h"
#include "base/debug.h"
#include "base/float_text.h"
#include "base/json_read.h"
#include "base/panic.h"
#include "npu-ir-common/element/quantization_rules.h"

namespace npu_ir_common {

// quantization_ stays default-built for a plain kind. operator== compares that field for plain
// kinds too, so it must stay untouched for two equal kinds to compare equal.
ElementType::ElementType(ElementKind kind) : kind_(kind) {
  if (kind_info().quantized) base::panic_assertion_failed("!kind.is_quantized()");
}

ElementType::ElementType(ElementKind kind, QuantizationInfo quantization)
    : kind_(kind), quantization_(std::move(quantization)) {
  if (!kind_info().quantized) base::panic_assertion_failed("kind.is_quantized()");
}

// --- sizes -----------------------------------------------------------------------------------

namespace {

// bytes x 8 divided by `bits`; a remainder is a broken invariant of the caller. Counts come
// from model files: computed without forming bytes x 8, which wraps past 2^61 bytes.
uint64_t whole_elements(uint64_t bytes, uint64_t bits) {
  // Only 4-bit widths get here, so the factor is 2: 3 bytes hold 6 elements. A wider width must
  // divide the bytes exactly: at 16 bits, 6 bytes give 3 elements and 7 bytes stop.
  if (bits < 8) return base::strict_mul(bytes, 8 / bits);
  if (bytes % (bits / 8) != 0) base::panic_assertion_failed("bytes * 8 % bits == 0");
  return bytes / (bits / 8);
}

// Elements of `bits` bits: the packed 4-bit ones take ceil(n / 2) bytes. A count of bytes past
// 64 bits stops with the overflow text instead of wrapping to a small one.
uint64_t bytes_of(uint64_t elements, uint64_t bits) {
  // Rounds up without forming elements + 1, which would wrap at the largest count: 5 elements take
  // 5 - 2 = 3 bytes.
  if (bits == 4) return elements - elements / 2;
  return base::strict_mul(elements, bits / 8);
}

}  // namespace

uint64_t ElementType::size_in_bytes() const {
  const ElementKindInfo& info = kind_info();
  // Zero marks a refusal in the table, never a real size, so it must not reach a caller that
  // multiplies or divides by it.
  if (info.size_in_bytes == 0) base::panic(std::string(info.size_refusal));
  return info.size_in_bytes;
}

uint64_t ElementType::size_in_bits() const {
  // The packed kinds have to be answered first, because size_in_bytes stops for them. RawInt5 and
  // RawInt9 still stop below, and Int4Decoded gives 8 since each value fills a byte.
  if (is_packed_int4(kind_)) return 4;
  return size_in_bytes() * 8;
}

uint64_t ElementType::bytes_for(uint64_t elements) const { return bytes_of(elements, size_in_bits()); }
uint64_t ElementType::elements_in_bytes(uint64_t bytes) const { return whole_elements(bytes, size_in_bits()); }
uint64_t ElementType::storage_size(uint64_t elements) const { return bytes_of(elements, storage_bits()); }
uint64_t ElementType::storage_elements_in_bytes(uint64_t bytes) const { return whole_elements(bytes, storage_bits()); }
uint64_t ElementType::codegen_size(uint64_t elements) const { return bytes_of(elements, codegen_bits()); }
uint64_t ElementType::codegen_length_from_bytes(uint64_t bytes) const { return whole_elements(bytes, codegen_bits()); }
// Goes through the element count because the two widths can differ. For RawInt9, 10 codegen bytes
// are 10 elements and 20 storage bytes. For RawInt5, 3 codegen bytes count as 6 elements, even if
// only 5 were meant, and give 6 storage bytes.
uint64_t ElementType::storage_size_of_codegen_bytes(uint64_t bytes) const {
  return storage_size(codegen_length_from_bytes(bytes));
}

// The class follows the value, not its storage: Int4Decoded is FourBits and Bool is OneBit, though
// both are stored in 8 bits.
BitWidth ElementType::bit_width() const {
  const std::optional<BitWidth> width = kind_info().bit_width;
  if (!width) base::panic_assertion_failed("!matches!(self, ElementType::RawInt5 | ElementType::RawInt9)");
  return *width;
}

ElementType ElementType::to_int4_decoded() const {
  // All three kinds have codes from -8 to 7, so the parameters and axes carry over unchanged.
  if (kind_ == ElementKind::Int4 || kind_ == ElementKind::DoubleInt4) {
    return ElementType(ElementKind::Int4Decoded, quantization_);
  }
  return *this;
}

ElementType ElementType::to_int4_decoded_with_raw() const {
  if (kind_ == ElementKind::RawInt4) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    return ElementType(ElementKind::Int4Decoded, QuantizationInfo{{{-kLargest, kLargest}}, {}});
  }
  // DoubleInt4 passes through unchanged here, while to_int4_decoded converts it.
  if (kind_ == ElementKind::Int4) return to_int4_decoded();
  return *this;
}

// --- text forms ----------------------------------------------------------------------------

fmt::appender format_display(fmt::appender out, const ElementType& type) {
  const ElementKindInfo& info = type.kind_info();
  out = fmt::format_to(out, "{}", info.printed_name);
  if (!info.quantized) return out;
  const std::vector<QuantizationParameter>& parameters = type.quantization_.quantization_parameters;
  out = fmt::format_to(out, "\n{}\n", type.quantization_);
  if (parameters.empty()) return fmt::format_to(out, "(s: none, o: none) x 0");
  const QuantizationParameter& first = parameters.front();
  // Only the first parameter is spelled out; the count after "x" tells how many there are.
  const double scale = parameter_scale(type.kind_, first);
  out = fmt::format_to(out, "(s: {}, o: ", base::float_display_text(scale));
  // A display never stops: a zero point that cannot be formed shows as "none", so that the
  // message naming the type reaches its reader.
  const ZeroPointOutcome zero_point = try_parameter_zero_point(type.kind_, first);
  if (zero_point.fault == ZeroPointFault::None) {
    out = fmt::format_to(out, "{}", zero_point.zero_point);
  } else {
    out = fmt::format_to(out, "none");
  }
  return fmt::format_to(out, ") x {}", parameters.size());
}

std::string to_string(const ElementType& type) { return fmt::format("{}", type); }

bool debug_fmt(base::DebugWriter& writer, const ElementType& type) {
  const std::string_view name = variant_name(type.kind_);
  if (!type.is_quantized()) return writer.write(name);
  return writer.record(name)
      .field("quantization_info", [&](base::DebugWriter& w) { return base::render_debug(w, type.quantization_); })
      .finish();
}

// --- serialised form -------------------------------------------------------------------------

namespace {

struct QuantizedContent {
  QuantizationInfo quantization_info;
};
VL_RECORD(QuantizedContent, "QuantizedContent", quantization_info)

constexpr auto kVariantNames = [] {
  std::array<base::json::VariantName, kElementKindCount> names{};
  for (std::size_t i = 0; i < kElementKindCount; ++i) {
    // Entry i must describe row i of kElementKinds, since read_json uses the chosen index directly
    // on that table.
    names[i] = {variant_name(kElementKinds[i].kind), kElementKinds[i].quantized};
  }
  return names;
}();

}  // namespace

base::Result<ElementType, base::json::ReadError> read_json(const base::json::Value& value,
                                                           base::json::Tag<ElementType>) {
  const base::json::VariantChoice choice = VL_TRY(base::json::choose_variant(value, kVariantNames));
  const ElementKindInfo& info = kElementKinds[choice.index];
  // A plain kind returns before its content is looked at, so whatever stands beside the name is
  // not read here.
  if (!info.quantized) return ElementType(info.kind);
  QuantizedContent content = VL_TRY(base::json::read<QuantizedContent>(*choice.content));
  return ElementType(info.kind, std::move(content.quantization_info));
}

}  // namespace npu_ir_common
