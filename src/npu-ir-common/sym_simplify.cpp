#include "npu-ir-common/sym_simplify.h"


#include "base/arith.h"
#include "npu-ir-common/polynomial.h"

namespace npu_ir_common {

namespace {

SymExpr fold_ceil_division(int64_t a, int64_t b) {
  if (b == 0) base::panic_divide_by_zero();
  const auto dividend = static_cast<uint64_t>(a);
  const auto divisor = static_cast<uint64_t>(b);
  return SymExpr::from_size(base::wrapping_sub(base::wrapping_add(dividend, divisor), uint64_t{1}) / divisor);
}

// Combines the constant operands of an Add or Mul chain into one constant operand.
void fold_chain_constants(SymExpr& expr, SymExprOp op) {
  bool has_constant = false;
  visit_operands(expr, [&](const SymExpr& operand) { has_constant = has_constant || operand.if_const(); });
  if (!has_constant) return;
  std::vector<SymExpr> rest;
  rest.reserve(4);
  int64_t total = op == SymExprOp::Add ? 0 : 1;
  for (SymExpr& operand : take_operands(std::move(expr))) {
    if (const int64_t* value = operand.if_const()) {
      total = op == SymExprOp::Add ? base::wrapping_add(total, *value) : base::wrapping_mul(total, *value);
    } else {
      rest.push_back(std::move(operand));
    }
  }
  expr = SymExpr::binary(op, from_operands(op, std::move(rest)), SymExpr::constant(total));
}

// 0 and 1 as operands of the node as it now stands.
void apply_identities(SymExpr& expr) {
  const BinOp* node = expr.if_binop();
  if (node == nullptr) return;
  const SymExpr& lhs = node->lhs();
  const SymExpr& rhs = node->rhs();
  if (node->op == SymExprOp::Mul) {
    if (rhs.is_const(0) || lhs.is_const(0)) {
      expr = SymExpr::constant(0);
    } else if (rhs.is_const(1)) {
      expr = SymExpr(lhs);
    } else if (lhs.is_const(1)) {
      expr = SymExpr(rhs);
    }
  } else if (node->op == SymExprOp::Add) {
    if (rhs.is_const(0)) {
      expr = SymExpr(lhs);
    } else if (lhs.is_const(0)) {
      expr = SymExpr(rhs);
    }
  }
}

BinOp& node_of(SymExpr& expr) { return *std::get<BinOpExpr>(expr).inner; }

SymExpr multiply_sums(const SymExpr& a, const SymExpr& b) {
  std::vector<SymExpr> terms;
  terms.reserve(8);
  visit_operands(a, [&](const SymExpr& x) {
    visit_operands(b, [&](const SymExpr& y) { terms.push_back(SymExpr::binary(SymExprOp::Mul, x, y)); });
  });
  return from_operands(SymExprOp::Add, std::move(terms));
}

SymExpr expand_product(const SymExpr& expr) {
  std::vector<SymExpr> sums;
  std::vector<SymExpr> rest;
  rest.reserve(4);
  visit_operands(expr, [&](const SymExpr& factor) {
    SymExpr expanded = expand(factor);
    (expanded.is_op(SymExprOp::Add) ? sums : rest).push_back(std::move(expanded));
  });
  if (sums.empty()) return expr;
  SymExpr product = std::move(sums.front());
  if (!rest.empty()) {
    const SymExpr w = from_operands(SymExprOp::Mul, std::move(rest));
    std::vector<SymExpr> terms;
    for (SymExpr& term : take_operands(std::move(product))) {
      terms.push_back(SymExpr::binary(SymExprOp::Mul, w, std::move(term)));
    }
    product = from_operands(SymExprOp::Add, std::move(terms));
  }
  for (auto it = sums.begin() + 1; it != sums.end(); ++it) product = multiply_sums(product, *it);
  return product;
}

SymExpr canonical_term(SymExpr term) {
  BinOp* node = term.if_binop();
  if (node == nullptr) return term;
  if (node->op == SymExprOp::Mul) return from_operands(SymExprOp::Mul, take_operands(std::move(term)));
  if (node->op == SymExprOp::DivCeil) {
    SymExpr lhs = std::move(node->args.first);
    SymExpr rhs = std::move(node->args.second);
    canonicalize_sum(lhs);
    canonicalize_sum(rhs);
    return SymExpr::binary(SymExprOp::DivCeil, std::move(lhs), std::move(rhs));
  }
  return term;
}

}  // namespace

void fold_constants(SymExpr& expr) {
  if (expr.if_binop() == nullptr) return;
  BinOp& node = node_of(expr);
  fold_constants(node.args.first);
  fold_constants(node.args.second);
  if (node.op == SymExprOp::DivCeil) {
    const int64_t* a = node.lhs().if_const();
    const int64_t* b = node.rhs().if_const();
    if (a && b) {
      expr = fold_ceil_division(*a, *b);
    } else if (node.rhs().is_const(1)) {
      expr = SymExpr(std::move(node.args.first));
    }
    return;
  }
  fold_chain_constants(expr, node.op);
  apply_identities(expr);
}

SymExpr expand(const SymExpr& expr) {
  const BinOp* node = expr.if_binop();
  if (node == nullptr) return expr;
  SymExpr result;
  switch (node->op) {
    case SymExprOp::Add: {
      std::vector<SymExpr> terms;
      terms.reserve(4);
      visit_operands(expr, [&](const SymExpr& term) { terms.push_back(expand(term)); });
      result = from_operands(SymExprOp::Add, std::move(terms));
      break;
    }
    case SymExprOp::Mul:
      result = expand_product(expr);
      break;
    case SymExprOp::DivCeil:
      result = SymExpr::binary(SymExprOp::DivCeil, expand(node->lhs()), expand(node->rhs()));
      break;
  }
  fold_constants(result);
  canonicalize_sum(result);
  return result;
}

void canonicalize_sum(SymExpr& expr) {
  std::vector<SymExpr> terms;
  if (expr.is_op(SymExprOp::Add)) {
    terms = take_operands(std::move(expr));
  } else {
    terms.push_back(std::move(expr));
  }
  for (SymExpr& term : terms) term = canonical_term(std::move(term));
  expr = from_operands(SymExprOp::Add, std::move(terms));
}

void simplify(SymExpr& expr) {
  fold_constants(expr);
  SymExpr expanded = expand(expr);
  if (expanded.is_op(SymExprOp::Add) && !contains_div_ceil(expr)) {
    // The polynomial of `expr` over its variables; its expansion is at hand.
    const std::set<std::string> names = variables(expr);
    const std::vector<std::string> list(names.begin(), names.end());
    expr = Polynomial::to_sym_expr(Polynomial::from_expanded(expanded, list).coeffs, list);
  } else {
    expr = std::move(expanded);
  }
  expr = expand(expr);
}

SymExpr simplified(SymExpr expr) {
  simplify(expr);
  return expr;
}

SymExpr add(SymExpr a, SymExpr b) { return simplified(SymExpr::binary(SymExprOp::Add, std::move(a), std::move(b))); }

SymExpr sub(SymExpr a, SymExpr b) {
  SymExpr negated = simplified(SymExpr::binary(SymExprOp::Mul, SymExpr::constant(-1), std::move(b)));
  return simplified(SymExpr::binary(SymExprOp::Add, std::move(a), std::move(negated)));
}

SymExpr fold(SymExprOp op, std::span<const SymExpr> exprs) {
  if (op == SymExprOp::DivCeil) base::panic_assertion_failed("self.is_left_associative()");
  SymExpr accumulator = SymExpr::constant(op == SymExprOp::Add ? 0 : 1);
  for (const SymExpr& expr : exprs) accumulator = SymExpr::binary(op, std::move(accumulator), expr);
  return simplified(std::move(accumulator));
}

}  // namespace npu_ir_common
