// The small values a vector-engine pass carries beside its ALU kinds: 32-bit immediate
// operands (integer or float), branch declarations, the options of some pass ops and the
// index of an ALU, with their readers from the serialised IR and their printed forms.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "vector-ops-common/branch_id.h"

namespace vector_ops_common {

// An f32 written in the serialised IR as text: "NaN", "INFINITY", "NEG_INFINITY" or "0x"
// and the hexadecimal bit pattern (low 32 bits kept, no flush, NaN payloads kept).
struct SerializableFloat {
  float value = 0.0F;

  friend bool operator==(const SerializableFloat& a, const SerializableFloat& b) {
    return std::bit_cast<uint32_t>(a.value) == std::bit_cast<uint32_t>(b.value);
  }
  friend bool debug_fmt(base::DebugWriter& writer, const SerializableFloat& v) {
    return base::render_debug(writer, v.value);
  }
  friend base::Result<SerializableFloat, base::json::ReadError> read_json(const base::json::Value& value,
                                                                          base::json::Tag<SerializableFloat>);
};

// The bits of an f32 text of the serialised IR, or none for a malformed text.
std::optional<uint32_t> parse_serializable_f32(std::string_view text);

// The shortest digits that read back to the same f32, in lower-case exponential notation
// without a plus sign or leading zeros in the exponent: 1e0, 5e-1, 1.2345e3, -0e0, inf, NaN.
std::string f32_lower_exp_text(float value);

enum class PassOperandKind : uint8_t { I32, F32 };
VL_ENUM(PassOperandKind, I32, F32)

// Float32 gives F32; RawInt32 and Int32 give I32; any other type is "not supported".
base::Result<PassOperandKind, base::Report> pass_operand_kind(const npu_ir_common::ElementType& type);

struct PoI32 {
  int32_t v = 0;
  friend bool operator==(const PoI32&, const PoI32&) = default;
};
VL_RECORD(PoI32, "PoI32", v)

struct PoF32 {
  SerializableFloat v;
  friend bool operator==(const PoF32&, const PoF32&) = default;
};
VL_RECORD(PoF32, "PoF32", v)

// A 32-bit immediate operand. Comparisons take two operands of one kind; operands of
// different kinds are an error.
class PassOperand : public std::variant<PoI32, PoF32> {
 public:
  using variant::variant;
  static PassOperand i32(int32_t v) { return PoI32{v}; }
  static PassOperand f32(float v) { return PoF32{{v}}; }

  PassOperandKind kind() const { return index() == 0 ? PassOperandKind::I32 : PassOperandKind::F32; }
  // F32: flush_f32(self) <= flush_f32(other), false with a NaN; I32: signed.
  base::Result<bool, base::Report> le(const PassOperand& other) const;
  // F32: self >= other on the values as they are (no flush), false with a NaN; I32: signed.
  base::Result<bool, base::Report> ge(const PassOperand& other) const;
  // F32: the value when it compares >= 0 (so -0 stays), else its sign bit inverted (NaNs
  // included); I32: the wrapping negation of a negative value.
  PassOperand abs() const;
  bool is_nan() const;
  base::Result<float, base::Report> as_f32() const;

  friend bool operator==(const PassOperand&, const PassOperand&) = default;
  // The value and "i", or the exponential form and "f": -7i, 1e0f.
  friend fmt::appender format_display(fmt::appender out, const PassOperand& operand);
};

namespace branch_condition {
struct NotEqual {
  PassOperand boundary;
  friend bool operator==(const NotEqual&, const NotEqual&) = default;
};
VL_RECORD(NotEqual, "NotEqual", boundary)
struct LessOrEqual {
  PassOperand boundary;
  friend bool operator==(const LessOrEqual&, const LessOrEqual&) = default;
};
VL_RECORD(LessOrEqual, "LessOrEqual", boundary)
struct GreaterOrEqual {
  PassOperand boundary;
  friend bool operator==(const GreaterOrEqual&, const GreaterOrEqual&) = default;
};
VL_RECORD(GreaterOrEqual, "GreaterOrEqual", boundary)
// The Unsigned variants compare magnitudes.
struct LessOrEqualUnsigned {
  PassOperand boundary;
  friend bool operator==(const LessOrEqualUnsigned&, const LessOrEqualUnsigned&) = default;
};
VL_RECORD(LessOrEqualUnsigned, "LessOrEqualUnsigned", boundary)
struct GreaterOrEqualUnsigned {
  PassOperand boundary;
  friend bool operator==(const GreaterOrEqualUnsigned&, const GreaterOrEqualUnsigned&) = default;
};
VL_RECORD(GreaterOrEqualUnsigned, "GreaterOrEqualUnsigned", boundary)
struct True {
  friend bool operator==(const True&, const True&) = default;
};
VL_RECORD(True, "True")
}  // namespace branch_condition

class BranchCondition : public std::variant<branch_condition::NotEqual, branch_condition::LessOrEqual,
                                            branch_condition::GreaterOrEqual, branch_condition::LessOrEqualUnsigned,
                                            branch_condition::GreaterOrEqualUnsigned, branch_condition::True> {
 public:
  using variant::variant;
  friend bool operator==(const BranchCondition&, const BranchCondition&) = default;
  // "!= 1i", "<= 2e0f", "<= abs(3i)", ">= abs(3i)", "true".
  friend fmt::appender format_display(fmt::appender out, const BranchCondition& condition);
};

struct BranchDecl {
  BranchId id;
  BranchCondition cmp;
  friend bool operator==(const BranchDecl&, const BranchDecl&) = default;
};
VL_RECORD(BranchDecl, "BranchDecl", id, cmp)

// Printed as "id: condition" joined by ", "; the alternate form ("{:#}") joins by line breaks.
struct BranchDecls {
  std::vector<BranchDecl> decls;
  friend bool operator==(const BranchDecls&, const BranchDecls&) = default;
};
VL_RECORD(BranchDecls, "BranchDecls", decls)

std::string branch_decls_text(const BranchDecls& decls, bool alternate);

enum class BufferingMode : uint8_t { Bypass, Buffering };
VL_ENUM(BufferingMode, Bypass, Buffering)

enum class StoreMode : uint8_t { Blocking, Snoop };
VL_ENUM(StoreMode, Blocking, Snoop)

namespace cache_alloc_type {
struct Auto {
  friend bool operator==(const Auto&, const Auto&) = default;
};
VL_RECORD(Auto, "Auto")
struct Custom {
  uint64_t base = 0;
  friend bool operator==(const Custom&, const Custom&) = default;
};
VL_RECORD(Custom, "Custom", base)
}  // namespace cache_alloc_type

class CacheAllocType : public std::variant<cache_alloc_type::Auto, cache_alloc_type::Custom> {
 public:
  using variant::variant;
  friend bool operator==(const CacheAllocType&, const CacheAllocType&) = default;
};

// The index of a vector-engine ALU, 0 to 30.
struct AluId {
  uint8_t value = 0;
  static base::Result<AluId, base::Report> try_from(uint64_t n);
  friend bool operator==(const AluId&, const AluId&) = default;
};
VL_TUPLE_RECORD(AluId, "AluId", value)

// A 64-bit count narrowed for the pass code; above 2^32 - 1 is an error.
base::Result<uint32_t, base::Report> narrow_u32(uint64_t value);

}  // namespace vector_ops_common

template <>
struct fmt::formatter<vector_ops_common::BranchDecls> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') alternate = (++it, true);
    return it;
  }
  auto format(const vector_ops_common::BranchDecls& decls, fmt::format_context& ctx) const {
    const std::string text = vector_ops_common::branch_decls_text(decls, alternate);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
