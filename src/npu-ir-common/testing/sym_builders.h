// Test and benchmark support: short builders of raw (unsimplified) symbolic expressions, and evaluation at
// given variable values with the expressions' own wrapping arithmetic.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "base/arith.h"
#include "npu-ir-common/sym_expr.h"

namespace npu_ir_common {

inline void PrintTo(const SymExpr& expr, std::ostream* out) { *out << fmt::format("{}", expr); }

namespace sym_test {

inline SymExpr C(int64_t value) { return SymExpr::constant(value); }
inline SymExpr V(std::string name) { return SymExpr::var(std::move(name)); }
inline SymExpr operator+(SymExpr a, SymExpr b) { return SymExpr::binary(SymExprOp::Add, std::move(a), std::move(b)); }
inline SymExpr operator*(SymExpr a, SymExpr b) { return SymExpr::binary(SymExprOp::Mul, std::move(a), std::move(b)); }
inline SymExpr ceil_div(SymExpr a, SymExpr b) {
  return SymExpr::binary(SymExprOp::DivCeil, std::move(a), std::move(b));
}

using Values = std::map<std::string, int64_t>;

inline int64_t evaluate(const SymExpr& expr, const Values& values) {
  if (const int64_t* c = expr.if_const()) return *c;
  if (const std::string* name = expr.if_var()) return values.at(*name);
  const BinOp& node = *expr.if_binop();
  const int64_t a = evaluate(node.lhs(), values);
  const int64_t b = evaluate(node.rhs(), values);
  switch (node.op) {
    case SymExprOp::Add:
      return base::wrapping_add(a, b);
    case SymExprOp::Mul:
      return base::wrapping_mul(a, b);
    case SymExprOp::DivCeil:
      break;
  }
  const auto dividend = static_cast<uint64_t>(a);
  const auto divisor = static_cast<uint64_t>(b);
  return static_cast<int64_t>((dividend + divisor - 1) / divisor);
}

}  // namespace sym_test
}  // namespace npu_ir_common
