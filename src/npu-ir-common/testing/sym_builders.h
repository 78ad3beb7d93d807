// Test and benchmark support: short builders of raw (unsimplified) symbolic expressions, and evaluation at
// given variable values with the expressions' own wrapping arithmetic.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "npu-ir-common/sym/sym_expr.h"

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

// Walks with a stack of its own, so that long chains evaluate too.
inline int64_t evaluate(const SymExpr& expr, const Values& values) {
  std::vector<std::pair<const SymExpr*, bool>> pending = {{&expr, false}};  // (node, operands done)
  std::vector<int64_t> results;
  while (!pending.empty()) {
    const auto [at, operands_done] = pending.back();
    pending.pop_back();
    if (const int64_t* c = at->if_const()) {
      results.push_back(*c);
      continue;
    }
    if (const std::string* name = at->if_var()) {
      results.push_back(values.at(*name));
      continue;
    }
    const BinOp& node = *at->if_binop();
    if (!operands_done) {
      pending.emplace_back(at, true);
      pending.emplace_back(&node.rhs(), false);
      pending.emplace_back(&node.lhs(), false);
      continue;
    }
    const int64_t b = results.back();
    results.pop_back();
    const int64_t a = results.back();
    switch (node.op) {
      case SymExprOp::Add: results.back() = base::wrapping_add(a, b); break;
      case SymExprOp::Mul: results.back() = base::wrapping_mul(a, b); break;
      case SymExprOp::DivCeil:
        results.back() =
            static_cast<int64_t>((static_cast<uint64_t>(a) + static_cast<uint64_t>(b) - 1) / static_cast<uint64_t>(b));
        break;
    }
  }
  return results.back();
}

}  // namespace sym_test
}  // namespace npu_ir_common
