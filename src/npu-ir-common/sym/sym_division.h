// Division, substitution and comparison of symbolic sizes. Every variable is taken to denote a
// size of at least 1; what cannot be decided under that rule stays undecided.
#pragma once

#include <compare>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/reflect.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

// Quotient and remainder: truncating for two constants (or two operands without variables,
// such as 1 + 1), through polynomial division otherwise; (0, a) when either side holds a
// DivCeil.
std::pair<SymExpr, SymExpr> div_rem(const SymExpr& a, const SymExpr& b);
// The quotient when b divides a exactly, else the simplified (a divceil b); constants give
// their ceiling quotient.
SymExpr div_ceil(const SymExpr& a, const SymExpr& b);

using SymSubstitution = std::unordered_map<std::string, SymExpr>;
// Variables replaced by the map's expressions; every rebuilt node is folded and canonicalised.
SymExpr substitute(const SymExpr& expr, const SymSubstitution& map);

// less, equivalent (structurally equal), greater, or unordered when undecided.
std::partial_ordering partial_cmp(const SymExpr& a, const SymExpr& b);

enum class SymSign : uint8_t { NonNegative, Negative, Undecided };
VL_ENUM(SymSign, NonNegative, Negative, Undecided)

// The sign of an expression after every variable v is written 1 + v_minus1 (v_minus1 >= 0).
SymSign sign(const SymExpr& expr);
// The sign read off the coefficients of a simplified expression.
SymSign coefficient_sign(const SymExpr& expr);

}  // namespace npu_ir_common
