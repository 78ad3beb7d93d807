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

namespace {

// A node of a product as the node-by-node rebuild folds it: its factors other than constants
// (how many, and the one when there is one) and the product of its constants, with whether a
// constant stays in the folded node.
struct FoldedProduct {
  std::size_t count = 0;
  int64_t product = 1;
  bool has_constant = false;
  SymExpr* single = nullptr;
  bool single_canonical = false;  // canonicalised by a node below already
};

// A substituted and folded factor: a constant, a folded product (whose factors join the chain
// that holds it), or any other expression.
FoldedProduct folded_factor(SymExpr& factor) {
  if (const int64_t* value = factor.if_const()) return {0, *value, true, nullptr};
  if (!factor.is_op(SymExprOp::Mul)) return {1, 1, false, &factor};
  FoldedProduct folded;
  sym_detail::WalkStack<SymExpr*> pending = {&factor};
  while (!pending.empty()) {
    SymExpr& at = *pending.pop();
    if (BinOp* node = at.if_binop(); node != nullptr && node->op == SymExprOp::Mul) {
      pending.push(&node->args.second);
      pending.push(&node->args.first);
    } else if (const int64_t* value = at.if_const()) {
      folded.product = base::wrapping_mul(folded.product, *value);
      folded.has_constant = true;
    } else {
      folded.single = ++folded.count == 1 ? &at : nullptr;
    }
  }
  return folded;
}

// A node below the top of the chain folds as a node of its own: a product of 0 is 0, and
// constants that multiply to 1 leave (x * 1 = x), after which the node's canonicalisation
// applies to a single factor left alone.
FoldedProduct fold_node(const FoldedProduct& lhs, const FoldedProduct& rhs) {
  FoldedProduct node{lhs.count + rhs.count, base::wrapping_mul(lhs.product, rhs.product),
                     lhs.has_constant || rhs.has_constant};
  if (node.count == 1) {
    const FoldedProduct& side = lhs.count == 1 ? lhs : rhs;
    node.single = side.single;
    node.single_canonical = side.single_canonical;
  }
  if (!node.has_constant || node.count == 0) return node;
  if (node.product == 0) return {0, 0, true};
  if (node.product != 1) return node;
  // Canonicalising is idempotent: once is enough however many nodes above leave the factor too.
  if (node.single != nullptr && !node.single_canonical) {
    canonicalize_sum(*node.single);
    node.single_canonical = true;
  }
  node.has_constant = false;
  return node;
}

// Canonicalises the factors of a product that a node of its chain leaves alone when the chain
// is rebuilt node by node: 1 * (c + b) inside y * (1 * (c + b)) is the sum (b + c). The
// factors are the chain's operands, substituted and folded, left to right.
void canonicalize_exposed_factors(const SymExpr& chain, std::vector<SymExpr>& factors) {
  struct Frame {
    const BinOp* node;
    int visited;  // operands done so far
  };
  sym_detail::WalkStack<Frame> frames = {{chain.if_binop(), 0}};
  std::vector<FoldedProduct> parts;
  std::size_t next = 0;
  while (!frames.empty()) {
    Frame& frame = frames.top();
    if (frame.visited == 2) {
      const FoldedProduct rhs = parts.back();
      parts.pop_back();
      const FoldedProduct lhs = parts.back();
      parts.pop_back();
      frames.pop();
      if (frames.empty()) return;  // the top node is folded with the whole chain
      parts.push_back(fold_node(lhs, rhs));
      continue;
    }
    const SymExpr& operand = frame.visited++ == 0 ? frame.node->lhs() : frame.node->rhs();
    if (operand.is_op(SymExprOp::Mul)) {
      frames.push({operand.if_binop(), 0});
    } else {
      parts.push_back(folded_factor(factors[next++]));
    }
  }
}

}  // namespace

// Each rebuilt node is folded and canonicalised. For a chain of Add or Mul that leaves the
// same tree as doing it once for the whole chain (both depend only on the chain's operands),
// but for a factor that a node of a product leaves alone, which that node canonicalises; so
// chains are rebuilt whole: node by node would be quadratic in their length.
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
    if (node->op == SymExprOp::Mul) canonicalize_exposed_factors(expr, operands);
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
