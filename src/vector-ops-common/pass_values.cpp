/*
 * Implements the comparisons, magnitude, parsing and printing of the immediates and branch
 * conditions that a vector-engine pass carries. Both orderings go through compare, which rejects
 * mixed kinds before it touches a value and then hands the caller's lambda two plain int32_t or
 * two plain floats. Printing is layered: a declaration list prints its conditions, a condition
 * prints its boundary operand, and an f32 operand prints through f32_lower_exp_text. Values that
 * do not fit come back as error reports, not as truncated numbers, except that the f32 text
 * readers keep the low 32 bits.
 */
#include "vector-ops-common/pass_values.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>

#include "npu-alu/float_functions.h"
#include "npu-ir-aten/serializable_float.h"

namespace vector_ops_common {

namespace {

base::Report mixed_kinds() { return base::Report("pass operands of different kinds (i32 and f32) do not compare"); }

// The values of two operands of one kind, as (i32, i32) or (f32, f32).
template <class F>
base::Result<bool, base::Report> compare(const PassOperand& a, const PassOperand& b, F&& visit) {
  // This check has to come first: the second std::get in each return below relies on both operands
  // holding the same alternative and would throw otherwise.
  if (a.kind() != b.kind()) return base::unexpected(mixed_kinds());
  if (a.kind() == PassOperandKind::I32) return visit(std::get<PoI32>(a).v, std::get<PoI32>(b).v);
  return visit(std::get<PoF32>(a).v.value, std::get<PoF32>(b).v.value);
}

}  // namespace

std::optional<uint32_t> parse_serializable_f32(std::string_view text) {
  const std::optional<uint64_t> bits = npu_ir_aten::parse_serializable_float(text, npu_ir_aten::FloatWidth::F32);
  if (!bits) return std::nullopt;
  return static_cast<uint32_t>(*bits);
}

base::Result<SerializableFloat, base::json::ReadError> read_json(const base::json::Value& value,
                                                                 base::json::Tag<SerializableFloat>) {
  const uint64_t bits = VL_TRY(npu_ir_aten::read_serializable_float(value, npu_ir_aten::FloatWidth::F32));
  // The bits are cast, not converted, so a NaN payload or a subnormal in the text reaches the
  // value unchanged.
  return SerializableFloat{std::bit_cast<float>(static_cast<uint32_t>(bits))};
}

std::string f32_lower_exp_text(float value) {
  // NaN and the infinities are handled first because their printed forms hold no exponent, and the
  // code below relies on finding an 'e'. The sign of a NaN is not printed.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  // Without a precision, to_chars writes the shortest digits that read back to the same float; at
  // most about fifteen characters, so the buffer is ample.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(end - buffer));
  // "1.2345e+03" -> "1.2345e3", "5e-01" -> "5e-1".
  const size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand. Reading the
  // exponent as an int drops its leading zeros: "+03" gives 3 and "-01" gives -1.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  return fmt::format("{}e{}", text.substr(0, e), exponent);
}

base::Result<PassOperandKind, base::Report> pass_operand_kind(const npu_ir_common::ElementType& type) {
  using npu_ir_common::ElementKind;
  switch (type.kind()) {
    case ElementKind::Float32: return PassOperandKind::F32;
    case ElementKind::RawInt32:
    case ElementKind::Int32: return PassOperandKind::I32;
    default: return base::unexpected(base::Report("not supported"));
  }
}

base::Result<bool, base::Report> PassOperand::le(const PassOperand& other) const {
  return compare(*this, other, [](auto a, auto b) {
    // The flush makes the smallest subnormal compare <= 0, as it counts as zero here. ge does not
    // flush, so 0 >= that same subnormal is false; the two are not mirror images near zero.
    if constexpr (std::is_same_v<decltype(a), float>) return npu_alu::flush_f32(a) <= npu_alu::flush_f32(b);
    return a <= b;
  });
}

base::Result<bool, base::Report> PassOperand::ge(const PassOperand& other) const {
  return compare(*this, other, [](auto a, auto b) { return a >= b; });
}

PassOperand PassOperand::abs() const {
  if (const auto* integer = std::get_if<PoI32>(this)) {
    // Negating in unsigned arithmetic avoids signed overflow: -7 becomes 7, and INT32_MIN, whose
    // magnitude has no int32_t, wraps back to itself and stays negative.
    return i32(integer->v < 0 ? static_cast<int32_t>(0U - static_cast<uint32_t>(integer->v)) : integer->v);
  }
  const float v = std::get<PoF32>(*this).v.value;
  if (v >= 0.0F) return *this;
  // Reached by negative values and by NaNs, since a NaN fails the comparison above: 0x7FC00000
  // becomes 0xFFC00000.
  return f32(std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ 0x80000000U));
}

bool PassOperand::is_nan() const {
  const auto* real = std::get_if<PoF32>(this);
  return real != nullptr && std::isnan(real->v.value);
}

base::Result<float, base::Report> PassOperand::as_f32() const {
  // The value is returned as stored, without a flush; an i32 operand is refused, never converted.
  if (const auto* real = std::get_if<PoF32>(this)) return real->v.value;
  return base::unexpected(
      base::Report(fmt::format("the i32 pass operand {}i is not an f32", std::get<PoI32>(*this).v)));
}

fmt::appender format_display(fmt::appender out, const PassOperand& operand) {
  if (const auto* integer = std::get_if<PoI32>(&operand)) return fmt::format_to(out, "{}i", integer->v);
  return fmt::format_to(out, "{}f", f32_lower_exp_text(std::get<PoF32>(operand).v.value));
}

fmt::appender format_display(fmt::appender out, const BranchCondition& condition) {
  namespace bc = branch_condition;
  return std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, bc::True>) {
          return fmt::format_to(out, "true");
        } else if constexpr (std::is_same_v<C, bc::LessOrEqualUnsigned>) {
          return fmt::format_to(out, "<= abs({})", c.boundary);
        } else if constexpr (std::is_same_v<C, bc::GreaterOrEqualUnsigned>) {
          return fmt::format_to(out, ">= abs({})", c.boundary);
        } else {
          // The three signed comparisons share this branch, and ">=" is the fallback. A new
          // condition with a boundary needs its own case, or it would print as ">=".
          constexpr std::string_view sign = std::is_same_v<C, bc::NotEqual>      ? "!="
                                            : std::is_same_v<C, bc::LessOrEqual> ? "<="
                                                                                 : ">=";
          return fmt::format_to(out, "{} {}", sign, c.boundary);
        }
      },
      static_cast<const BranchCondition::variant&>(condition));
}

std::string branch_decls_text(const BranchDecls& decls, bool alternate) {
  std::string text;
  for (const BranchDecl& decl : decls.decls) {
    // The separator goes before each declaration but the first. Testing the text for emptiness is
    // enough because a printed declaration always holds at least its colon. An empty list gives an
    // empty text.
    if (!text.empty()) text += alternate ? "\n" : ", ";
    fmt::format_to(std::back_inserter(text), "{}: {}", decl.id.value, decl.cmp);
  }
  return text;
}

base::Result<AluId, base::Report> AluId::try_from(uint64_t n) {
  // Checked at full width, before the cast to eight bits: 256 would otherwise narrow to the valid
  // index 0. 30 is the last index accepted.
  if (n > 30) return base::unexpected(base::Report(fmt::format("AluId({}) is not alu id", n)));
  return AluId{static_cast<uint8_t>(n)};
}

base::Result<uint32_t, base::Report> narrow_u32(uint64_t value) {
  // 4294967295 passes; 4294967296 would narrow to 0 and is reported instead.
  if (value > UINT32_MAX) return base::unexpected(base::Report(fmt::format("{} is out of the u32 range", value)));
  return static_cast<uint32_t>(value);
}

}  // namespace vector_ops_common
