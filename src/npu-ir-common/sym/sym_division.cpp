#include "npu-ir-common/sym/sym_division.h"

#include "base/arith.h"
#include "npu-ir-common/sym/polynomial.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir_common {

std::pair<SymExpr, SymExpr> div_rem(const SymExpr& a, const SymExpr& b) {
  const int64_t* x = a.if_const();
  const int64_t* y = b.if_const();
  if (x && y) return {SymExpr::constant(base::strict_div(*x, *y)), SymExpr::constant(base::strict_rem(*x, *y))};
  if (contains_div_ceil(a) || contains_div_ceil(b)) return {SymExpr::constant(0), a};
  const SymExpr pair[] = {a, b};
  const auto [polynomials, names] = Polynomial::from_exprs(pair);
  // Operands without variables that are not constants yet, such as (1 + 1), divide as their
  // values: no polynomial division has a variable to work on.
  if (names.empty()) return div_rem(simplified(a), simplified(b));
  const auto [quotient, remainder] = Polynomial::div_rem(polynomials[0], polynomials[1]);
  return {simplified(Polynomial::to_sym_expr(quotient.coeffs, names)),
          simplified(Polynomial::to_sym_expr(remainder.coeffs, names))};
}

SymExpr div_ceil(const SymExpr& a, const SymExpr& b) {
  if (a.if_const() && b.if_const()) return simplified(SymExpr::binary(SymExprOp::DivCeil, a, b));
  auto [quotient, remainder] = div_rem(a, b);
  simplify(remainder);
  if (remainder.is_const(0)) return simplified(std::move(quotient));
  return simplified(SymExpr::binary(SymExprOp::DivCeil, a, b));
}

// Each rebuilt node is folded and canonicalised. For a chain of Add or Mul that leaves the
// same tree as doing it once for the whole chain (both depend only on the chain's operands),
// so chains are rebuilt whole: node by node would be quadratic in their length.
SymExpr substitute(const SymExpr& expr, const SymSubstitution& map) {
  if (const std::string* name = expr.if_var()) {
    const auto it = map.find(*name);
    return it != map.end() ? it->second : expr;
  }
  const BinOp* node = expr.if_binop();
  if (node == nullptr) return expr;
  const auto substituted = [&](const SymExpr& operand) {
    SymExpr out = substitute(operand, map);
    fold_constants(out);
    return out;
  };
  SymExpr rebuilt;
  if (node->op == SymExprOp::DivCeil) {
    rebuilt = BinOpExpr(BinOp{node->op, {substituted(node->lhs()), substituted(node->rhs())}});
  } else {
    std::vector<SymExpr> operands;
    visit_operands(expr, [&](const SymExpr& operand) { operands.push_back(substituted(operand)); });
    rebuilt = std::move(operands.front());
    for (auto it = operands.begin() + 1; it != operands.end(); ++it) {
      rebuilt = BinOpExpr(BinOp{node->op, {std::move(rebuilt), std::move(*it)}});
    }
  }
  fold_constants(rebuilt);
  canonicalize_sum(rebuilt);
  return rebuilt;
}

namespace {

std::partial_ordering from_sign(SymSign s, bool sign_of_left) {
  switch (s) {
    case SymSign::NonNegative: return sign_of_left ? std::partial_ordering::greater : std::partial_ordering::less;
    case SymSign::Negative: return sign_of_left ? std::partial_ordering::less : std::partial_ordering::greater;
    case SymSign::Undecided: break;
  }
  return std::partial_ordering::unordered;
}

}  // namespace

std::partial_ordering partial_cmp(const SymExpr& a, const SymExpr& b) {
  if (a == b) return std::partial_ordering::equivalent;
  const int64_t* x = a.if_const();
  const int64_t* y = b.if_const();
  if (x && y) return *x <=> *y;
  if (x && b.if_var()) return *x < 2 ? std::partial_ordering::less : std::partial_ordering::unordered;
  if (a.if_var() && y) return *y < 2 ? std::partial_ordering::greater : std::partial_ordering::unordered;
  if (a.if_var() && b.if_var()) return std::partial_ordering::unordered;
  if (b.is_const(0)) return from_sign(sign(a), true);
  if (a.is_const(0)) return from_sign(sign(b), false);
  const SymExpr difference = sub(a, b);
  if (contains_div_ceil(difference)) return std::partial_ordering::unordered;
  return partial_cmp(difference, SymExpr::constant(0));
}

SymSign sign(const SymExpr& expr) {
  if (contains_div_ceil(expr)) return SymSign::Undecided;
  SymSubstitution shifted;
  for (const std::string& name : variables(expr)) {
    shifted.emplace(name,
                    simplified(SymExpr::binary(SymExprOp::Add, SymExpr::constant(1), SymExpr::var(name + "_minus1"))));
  }
  return coefficient_sign(simplified(substitute(expr, shifted)));
}

SymSign coefficient_sign(const SymExpr& expr) {
  if (const int64_t* value = expr.if_const()) return *value >= 0 ? SymSign::NonNegative : SymSign::Negative;
  if (expr.if_var()) return SymSign::NonNegative;
  if (expr.is_op(SymExprOp::Mul)) {
    // The first factor that is not non-negative decides.
    SymSign product = SymSign::NonNegative;
    visit_operands(expr, [&](const SymExpr& factor) {
      if (product == SymSign::NonNegative) product = coefficient_sign(factor);
    });
    return product;
  }
  if (expr.is_op(SymExprOp::Add)) {
    bool all_non_negative = true;
    bool all_negative = true;
    visit_operands(expr, [&](const SymExpr& term) {
      const SymSign s = coefficient_sign(term);
      all_non_negative = all_non_negative && s == SymSign::NonNegative;
      all_negative = all_negative && s == SymSign::Negative;
    });
    if (all_non_negative) return SymSign::NonNegative;
    if (all_negative) return SymSign::Negative;
  }
  return SymSign::Undecided;
}

}  // namespace npu_ir_common
