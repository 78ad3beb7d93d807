// The vocabulary of the vector engine's ALU: six enumerations of operation kinds, each with
// one table of its printed forms (also the texts of the vector-ops language). The variant
// names are the keys of the serialised IR; the stored-record reader reads them as a string
// or as an object whose first key, in declaration order, names the kind.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/debug.h"
#include "base/reflect.h"

namespace vector_ops_common {

// clang-format off
enum class AluBinaryOp : uint8_t {
  BitAndI, BitOrI, BitXorI, BitAndF, BitOrF, BitXorF,
  LeftShift, LogicRightShift, ArithRightShift,
  AddFxp, AddFxpSat, SubFxp, SubFxpSat, LeftShiftSat, MulFxp, MulInt, ArithRightShiftRound,
  AddF, SubF, MulF, MaskMulF, DivF, MinF, MaxF, AbsMinF, AbsMaxF,
  MinI, MaxI, AbsMinI, AbsMaxI,
};
VL_ENUM(AluBinaryOp, BitAndI, BitOrI, BitXorI, BitAndF, BitOrF, BitXorF, LeftShift, LogicRightShift, ArithRightShift,
        AddFxp, AddFxpSat, SubFxp, SubFxpSat, LeftShiftSat, MulFxp, MulInt, ArithRightShiftRound, AddF, SubF, MulF,
        MaskMulF, DivF, MinF, MaxF, AbsMinF, AbsMaxF, MinI, MaxI, AbsMinI, AbsMaxI)

enum class AluUnaryOp : uint8_t { Exp, NegExp, Sqrt, Tanh, Sigmoid, Erf, Log, Sin, Cos, NegF };
VL_ENUM(AluUnaryOp, Exp, NegExp, Sqrt, Tanh, Sigmoid, Erf, Log, Sin, Cos, NegF)

enum class AluTernaryOp : uint8_t { FmaF, MaskFmaF };
VL_ENUM(AluTernaryOp, FmaF, MaskFmaF)

enum class LocalReduceOp : uint8_t {
  LocalReduceAddFxpSat, LocalReduceAddF, LocalReduceMaxI, LocalReduceMaxF, LocalReduceMinI, LocalReduceMinF,
};
VL_ENUM(LocalReduceOp, LocalReduceAddFxpSat, LocalReduceAddF, LocalReduceMaxI, LocalReduceMaxF, LocalReduceMinI,
        LocalReduceMinF)

enum class GlobalReduceOp : uint8_t {
  GlobalReduceMulF, GlobalReduceMaskMulF, GlobalReduceAddFxp, GlobalReduceAddFxpSat, GlobalReduceAddF,
  GlobalReduceMaxI, GlobalReduceMaxF, GlobalReduceMinI, GlobalReduceMinF,
};
VL_ENUM(GlobalReduceOp, GlobalReduceMulF, GlobalReduceMaskMulF, GlobalReduceAddFxp, GlobalReduceAddFxpSat,
        GlobalReduceAddF, GlobalReduceMaxI, GlobalReduceMaxF, GlobalReduceMinI, GlobalReduceMinF)
// clang-format on

enum class CompareOp : uint8_t { NotEqual, LessOrEqual, GreaterOrEqual, LessOrEqualUnsigned, GreaterOrEqualUnsigned };
VL_ENUM(CompareOp, NotEqual, LessOrEqual, GreaterOrEqual, LessOrEqualUnsigned, GreaterOrEqualUnsigned)

// One row of a kind's table: its printed form, whether the kind works on f32 values,
// whether its form reads back in vector-ops text, and for a reduction the binary kind that
// one step applies.
template <class E>
struct AluKindInfo {
  E kind;
  std::string_view text;
  bool is_float = false;
  bool parsable = true;
  std::optional<AluBinaryOp> step = std::nullopt;
};

namespace alu_ops_detail {

template <class E, size_t N>
constexpr bool in_declaration_order(const std::array<AluKindInfo<E>, N>& table) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].kind) != i) return false;
  }
  return true;
}

using B = AluBinaryOp;
inline constexpr std::array<AluKindInfo<B>, 30> kBinary = {{
    {B::BitAndI, "&_i"},
    {B::BitOrI, "|_i"},
    {B::BitXorI, "^_i"},
    {B::BitAndF, "&_f"},
    {B::BitOrF, "|_f"},
    {B::BitXorF, "^_f"},
    {B::LeftShift, "<<"},
    {B::LogicRightShift, ">>>"},
    {B::ArithRightShift, ">>"},
    {B::AddFxp, "+_fxp"},
    {B::AddFxpSat, "+_fxp_sat"},
    {B::SubFxp, "-_fxp"},
    {B::SubFxpSat, "-_fxp_sat"},
    {B::LeftShiftSat, "<<_sat"},
    {B::MulFxp, "*_fxp"},
    {B::MulInt, "*_i"},
    {B::ArithRightShiftRound, ">>_round"},
    {B::AddF, "+", true},
    {B::SubF, "-", true},
    {B::MulF, "*", true},
    {B::MaskMulF, "*_mask", true, false},
    {B::DivF, "/", true},
    {B::MinF, "min_f", true},
    {B::MaxF, "max_f", true},
    {B::AbsMinF, "|min|_f", true},
    {B::AbsMaxF, "|max|_f", true},
    {B::MinI, "min_i"},
    {B::MaxI, "max_i"},
    {B::AbsMinI, "|min|_i"},
    {B::AbsMaxI, "|max|_i"},
}};

using U = AluUnaryOp;
inline constexpr std::array<AluKindInfo<U>, 10> kUnary = {{
    {U::Exp, "exp", true},
    {U::NegExp, "neg_exp", true},
    {U::Sqrt, "sqrt", true},
    {U::Tanh, "tanh", true},
    {U::Sigmoid, "sigmoid", true},
    {U::Erf, "erf", true},
    {U::Log, "log", true},
    {U::Sin, "sin", true},
    {U::Cos, "cos", true},
    {U::NegF, "neg_f", true},
}};

inline constexpr std::array<AluKindInfo<AluTernaryOp>, 2> kTernary = {{
    {AluTernaryOp::FmaF, "fma", true, false},
    {AluTernaryOp::MaskFmaF, "mask_fma", true, false},
}};

using L = LocalReduceOp;
inline constexpr std::array<AluKindInfo<L>, 6> kLocalReduce = {{
    {L::LocalReduceAddFxpSat, "+_fxp_sat", false, true, B::AddFxpSat},
    {L::LocalReduceAddF, "+", true, true, B::AddF},
    {L::LocalReduceMaxI, "max_i", false, true, B::MaxI},
    {L::LocalReduceMaxF, "max_f", true, true, B::MaxF},
    {L::LocalReduceMinI, "min_i", false, true, B::MinI},
    {L::LocalReduceMinF, "min_f", true, true, B::MinF},
}};

using G = GlobalReduceOp;
inline constexpr std::array<AluKindInfo<G>, 9> kGlobalReduce = {{
    {G::GlobalReduceMulF, "GReduceMulF", true, false, B::MulF},
    {G::GlobalReduceMaskMulF, "GReduceMaskMulF", true, false, B::MaskMulF},
    {G::GlobalReduceAddFxp, "GReduceAddFxp", false, false, B::AddFxp},
    {G::GlobalReduceAddFxpSat, "GReduceAddFxpSat", false, false, B::AddFxpSat},
    {G::GlobalReduceAddF, "GReduceAddF", true, false, B::AddF},
    {G::GlobalReduceMaxI, "GReduceMaxI", false, false, B::MaxI},
    {G::GlobalReduceMaxF, "GReduceMaxF", true, false, B::MaxF},
    {G::GlobalReduceMinI, "GReduceMinI", false, false, B::MinI},
    {G::GlobalReduceMinF, "GReduceMinF", true, false, B::MinF},
}};

using C = CompareOp;
inline constexpr std::array<AluKindInfo<C>, 5> kCompare = {{
    {C::NotEqual, "!="},
    {C::LessOrEqual, "<="},
    {C::GreaterOrEqual, ">="},
    {C::LessOrEqualUnsigned, "<=_unsigned"},
    {C::GreaterOrEqualUnsigned, ">=_unsigned"},
}};

static_assert(in_declaration_order(kBinary) && in_declaration_order(kUnary) && in_declaration_order(kTernary) &&
              in_declaration_order(kLocalReduce) && in_declaration_order(kGlobalReduce) &&
              in_declaration_order(kCompare));

template <class E>
constexpr const auto& table() {
  if constexpr (std::is_same_v<E, AluBinaryOp>)
    return kBinary;
  else if constexpr (std::is_same_v<E, AluUnaryOp>)
    return kUnary;
  else if constexpr (std::is_same_v<E, AluTernaryOp>)
    return kTernary;
  else if constexpr (std::is_same_v<E, LocalReduceOp>)
    return kLocalReduce;
  else if constexpr (std::is_same_v<E, GlobalReduceOp>)
    return kGlobalReduce;
  else
    return kCompare;
}

}  // namespace alu_ops_detail

template <class E>
concept AluKind = std::is_same_v<E, AluBinaryOp> || std::is_same_v<E, AluUnaryOp> || std::is_same_v<E, AluTernaryOp> ||
                  std::is_same_v<E, LocalReduceOp> || std::is_same_v<E, GlobalReduceOp> || std::is_same_v<E, CompareOp>;

template <AluKind E>
constexpr const AluKindInfo<E>& kind_info(E kind) {
  return alu_ops_detail::table<E>()[static_cast<size_t>(kind)];
}

template <AluKind E>
constexpr std::string_view alu_text(E kind) {
  return kind_info(kind).text;
}

// The float kinds AddF to AbsMaxF; the bit kinds BitAndI to BitXorF.
constexpr bool is_float_kind(AluBinaryOp op) { return kind_info(op).is_float; }
constexpr bool is_bit_kind(AluBinaryOp op) { return op <= AluBinaryOp::BitXorF; }

// A kind read from the front of vector-ops text, and the text after it.
template <class E>
struct Parsed {
  E kind;
  std::string_view rest;
  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// The longest printed form that begins `input` (no white space skipped); none when no form
// does, the input then being left for the caller's next alternative. MaskMulF has no text.
template <AluKind E>
  requires(!std::is_same_v<E, GlobalReduceOp> && !std::is_same_v<E, AluTernaryOp>)
constexpr std::optional<Parsed<E>> parse_alu_kind(std::string_view input) {
  std::optional<Parsed<E>> best;
  size_t best_length = 0;
  for (const AluKindInfo<E>& info : alu_ops_detail::table<E>()) {
    if (info.parsable && input.starts_with(info.text) && info.text.size() > best_length) {
      best = Parsed<E>{info.kind, input.substr(info.text.size())};
      best_length = info.text.size();
    }
  }
  return best;
}

// The printed form ("{}"): exactly the table's text; width, fill and alignment are not
// applied. "{:?}" renders the variant name.
template <AluKind E>
fmt::appender format_display(fmt::appender out, E kind) {
  const std::string_view text = alu_text(kind);
  return std::copy(text.begin(), text.end(), out);
}

}  // namespace vector_ops_common
