#include "npu-ir-common/sym/sym_simplify.h"

#include <algorithm>
#include <iterator>
#include <map>

#include <boost/container/small_vector.hpp>

#include "base/arith.h"
#include "npu-ir-common/sym/polynomial.h"

namespace npu_ir_common {

namespace {

SymExpr fold_ceil_division(int64_t a, int64_t b) {
  if (b == 0) base::panic_divide_by_zero();
  const auto dividend = static_cast<uint64_t>(a);
  const auto divisor = static_cast<uint64_t>(b);
  return SymExpr::from_size(base::wrapping_sub(base::wrapping_add(dividend, divisor), uint64_t{1}) / divisor);
}

// Folding one chain of Add or Mul at once. Folding node by node, bottom-up, rebuilds every node
// above the first constant, which is quadratic in the chain's length; this gives the same
// tree in one pass. A node without constants among its operands keeps its shape; a node with
// some is rebuilt as (rest op constant) with the rest sorted, and the identities of 0 and 1
// apply. What a subtree passes up is one of:
// - a tree without constants among its operands;
// - the operands of a rebuilt node, unsorted (a parent that is rebuilt too needs them only as
//   a collection), with the constant when the identities left one;
// - a kept node over parts not built yet, so that no rest is sorted before it is final.
// Collections merge smaller into larger, so that a chain of n operands costs O(n log n).
class ChainFold {
 public:
  explicit ChainFold(SymExprOp op) : op_(op), identity_(op == SymExprOp::Add ? 0 : 1) {}

  // The chain's operands of another kind are folded already.
  SymExpr run(SymExpr chain) {
    struct Frame {
      SymExpr* node;
      int visited;  // operands done so far
    };
    sym_detail::WalkStack<Frame> frames = {{&chain, 0}};
    boost::container::small_vector<Part, 4> parts;
    while (!frames.empty()) {
      Frame& frame = frames.top();
      BinOp& node = *frame.node->if_binop();
      if (frame.visited == 2) {
        Part rhs = std::move(parts.back());
        parts.pop_back();
        Part lhs = std::move(parts.back());
        parts.pop_back();
        parts.push_back(combine(std::move(lhs), std::move(rhs)));
        frames.pop();
        continue;
      }
      SymExpr& operand = frame.visited++ == 0 ? node.args.first : node.args.second;
      if (operand.is_op(op_)) {
        frames.push({&operand, 0});
      } else {
        parts.push_back(part_of(std::move(operand)));
      }
    }
    return materialize(std::move(parts.back()));
  }

 private:
  enum class Kind : uint8_t { Tree, Operands, Kept };

  struct Part {
    Kind kind = Kind::Tree;
    SymExpr tree;                   // Tree
    std::vector<SymExpr> operands;  // Operands: all but the constant
    bool has_constant = false;      // Operands: whether the constant `total` is among them
    int64_t total = 0;
    std::size_t lhs = 0;  // Kept: the operands' parts in `kept_`
    std::size_t rhs = 0;
  };

  int64_t combined(int64_t a, int64_t b) const {
    return op_ == SymExprOp::Add ? base::wrapping_add(a, b) : base::wrapping_mul(a, b);
  }

  bool carries_constant(const Part& part) const { return part.kind == Kind::Operands && part.has_constant; }

  Part part_of(SymExpr operand) const {
    Part part;
    if (const int64_t* value = operand.if_const()) {
      part.kind = Kind::Operands;
      part.has_constant = true;
      part.total = *value;
      return part;
    }
    bool constant = false;
    const auto find_constant = [&](const SymExpr& x) { constant = constant || x.if_const(); };
    sym_detail::visit_chain(operand, op_, find_constant);
    if (!constant) {
      part.tree = std::move(operand);
      return part;
    }
    // An operand that folded into a chain of this operator with a constant in it.
    part.kind = Kind::Operands;
    part.total = identity_;
    for (SymExpr& x : take_operands(std::move(operand))) {
      if (const int64_t* value = x.if_const()) {
        part.has_constant = true;
        part.total = combined(part.total, *value);
      } else {
        part.operands.push_back(std::move(x));
      }
    }
    return part;
  }

  // Appends the operands of `part` (the constant excluded) to `out`.
  void gather(Part&& part, std::vector<SymExpr>& out) {
    sym_detail::WalkStack<Part*> pending = {&part};
    while (!pending.empty()) {
      Part& at = *pending.pop();
      switch (at.kind) {
        case Kind::Tree:
          if (at.tree.is_op(op_)) {
            for (SymExpr& x : take_operands(std::move(at.tree))) out.push_back(std::move(x));
          } else {
            out.push_back(std::move(at.tree));
          }
          break;
        case Kind::Operands:
          if (out.size() < at.operands.size()) std::swap(out, at.operands);
          std::move(at.operands.begin(), at.operands.end(), std::back_inserter(out));
          break;
        case Kind::Kept:
          pending.push(&kept_[at.rhs]);
          pending.push(&kept_[at.lhs]);
          break;
      }
    }
  }

  Part combine(Part lhs, Part rhs) {
    if (!carries_constant(lhs) && !carries_constant(rhs)) {
      Part kept;
      if (lhs.kind == Kind::Tree && rhs.kind == Kind::Tree) {
        kept.tree = BinOpExpr(BinOp{op_, {std::move(lhs.tree), std::move(rhs.tree)}});
        return kept;
      }
      kept.kind = Kind::Kept;
      kept.lhs = kept_.size();
      kept_.push_back(std::move(lhs));
      kept.rhs = kept_.size();
      kept_.push_back(std::move(rhs));
      return kept;
    }
    Part rebuilt;
    rebuilt.kind = Kind::Operands;
    rebuilt.total = identity_;
    for (const Part* part : {&lhs, &rhs}) {
      if (carries_constant(*part)) rebuilt.total = combined(rebuilt.total, part->total);
    }
    gather(std::move(lhs), rebuilt.operands);
    gather(std::move(rhs), rebuilt.operands);
    // (rest op t): with no rest, or a product by 0, a constant; t the identity leaves the rest.
    const bool zero_product = op_ == SymExprOp::Mul && rebuilt.total == 0;
    if (rebuilt.operands.empty() || zero_product) {
      rebuilt.operands.clear();
      rebuilt.has_constant = true;
    } else {
      rebuilt.has_constant = rebuilt.total != identity_;
    }
    return rebuilt;
  }

  SymExpr built(Part&& part) const {
    if (part.kind == Kind::Tree) return std::move(part.tree);
    if (part.has_constant && part.operands.empty()) return SymExpr::constant(part.total);
    SymExpr rest = from_operands(op_, std::move(part.operands));
    if (!part.has_constant) return rest;
    return SymExpr::binary(op_, std::move(rest), SymExpr::constant(part.total));
  }

  // The tree of a part; kept nodes are built once their operands are, operands first.
  SymExpr materialize(Part&& part) {
    if (part.kind != Kind::Kept) return built(std::move(part));
    struct Frame {
      Part* part;
      bool operands_done;
    };
    sym_detail::WalkStack<Frame> frames = {{&part, false}};
    std::vector<SymExpr> trees;
    while (!frames.empty()) {
      const Frame frame = frames.pop();
      if (frame.part->kind != Kind::Kept) {
        trees.push_back(built(std::move(*frame.part)));
      } else if (!frame.operands_done) {
        frames.push({frame.part, true});
        frames.push({&kept_[frame.part->rhs], false});
        frames.push({&kept_[frame.part->lhs], false});
      } else {
        SymExpr rhs = std::move(trees.back());
        trees.pop_back();
        trees.back() = BinOpExpr(BinOp{op_, {std::move(trees.back()), std::move(rhs)}});
      }
    }
    return std::move(trees.back());
  }

  SymExprOp op_;
  int64_t identity_;
  std::vector<Part> kept_;
};

SymExpr fold_chain(SymExpr chain, SymExprOp op) { return ChainFold(op).run(std::move(chain)); }

// A term of an expanded sum: a coefficient and its other factors (variables and ceiling
// divisions), sorted.
struct Term {
  int64_t coefficient = 1;
  std::vector<SymExpr> factors;
};

Term term_of(const SymExpr& product) {
  Term term;
  const auto add_factor = [&](const SymExpr& factor) {
    if (const int64_t* value = factor.if_const()) {
      term.coefficient = base::wrapping_mul(term.coefficient, *value);
    } else {
      term.factors.push_back(factor);
    }
  };
  sym_detail::visit_chain(product, SymExprOp::Mul, add_factor);
  std::sort(term.factors.begin(), term.factors.end());
  return term;
}

// A sum of terms in which like terms (equal factors) are combined as they are added.
using TermSum = std::map<std::vector<SymExpr>, int64_t>;

void add_term(TermSum& sum, Term term) {
  const auto [it, added] = sum.try_emplace(std::move(term.factors), term.coefficient);
  if (!added) it->second = base::wrapping_add(it->second, term.coefficient);
}

TermSum terms_of_sum(const SymExpr& sum) {
  TermSum terms;
  visit_operands(sum, [&](const SymExpr& term) { add_term(terms, term_of(term)); });
  return terms;
}

TermSum multiply(const TermSum& a, const TermSum& b) {
  TermSum product;
  for (const auto& [x, cx] : a) {
    for (const auto& [y, cy] : b) {
      Term term{base::wrapping_mul(cx, cy), {}};
      term.factors.reserve(x.size() + y.size());
      std::merge(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(term.factors));
      add_term(product, std::move(term));
    }
  }
  return product;
}

// The raw sum of the terms; folding and canonicalising give it its normal shape (a term of
// coefficient 0 folds away).
SymExpr sum_of_terms(TermSum terms) {
  std::vector<SymExpr> out;
  out.reserve(terms.size());
  for (auto& [factors, coefficient] : terms) {
    out.push_back(SymExpr::binary(SymExprOp::Mul, SymExpr::constant(coefficient),
                                  from_operands(SymExprOp::Mul, std::vector<SymExpr>(factors))));
  }
  return from_operands(SymExprOp::Add, std::move(out));
}

// Products distributed over sums: the product of the expanded factors when none is a sum,
// else the sum of every product of one term from each, like terms combined as they come.
SymExpr expand_product(const SymExpr& expr) {
  std::vector<SymExpr> sums;
  std::vector<SymExpr> rest;
  rest.reserve(4);
  visit_operands(expr, [&](const SymExpr& factor) {
    SymExpr expanded = expand(factor);
    (expanded.is_op(SymExprOp::Add) ? sums : rest).push_back(std::move(expanded));
  });
  if (sums.empty()) return from_operands(SymExprOp::Mul, std::move(rest));
  if (sums.size() == 1) {
    // One sum times the rest: its terms stay as distinct as they were.
    const SymExpr w = from_operands(SymExprOp::Mul, std::move(rest));
    std::vector<SymExpr> terms;
    visit_operands(sums.front(), [&](const SymExpr& t) { terms.push_back(SymExpr::binary(SymExprOp::Mul, w, t)); });
    return from_operands(SymExprOp::Add, std::move(terms));
  }
  TermSum product;
  if (rest.empty()) {
    product = terms_of_sum(sums.front());
    sums.erase(sums.begin());
  } else {
    add_term(product, term_of(from_operands(SymExprOp::Mul, std::move(rest))));
  }
  for (const SymExpr& sum : sums) product = multiply(product, terms_of_sum(sum));
  return sum_of_terms(std::move(product));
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
  BinOp* node = expr.if_binop();
  if (node == nullptr) return;
  if (node->op != SymExprOp::DivCeil) {
    // Folds the chain's other operands first; a chain in which none became (or was) a
    // constant or a chain of the same operator keeps its shape and needs no rebuilding.
    const SymExprOp op = node->op;
    bool rebuild = false;
    sym_detail::WalkStack<SymExpr*> pending = {&expr};
    while (!pending.empty()) {
      SymExpr& at = *pending.pop();
      if (BinOp* link = at.if_binop(); link != nullptr && link->op == op) {
        pending.push(&link->args.second);
        pending.push(&link->args.first);
        continue;
      }
      fold_constants(at);
      rebuild = rebuild || at.if_const() || at.is_op(op);
    }
    if (rebuild) expr = fold_chain(std::move(expr), op);
    return;
  }
  fold_constants(node->args.first);
  fold_constants(node->args.second);
  const int64_t* a = node->lhs().if_const();
  const int64_t* b = node->rhs().if_const();
  if (a && b) {
    expr = fold_ceil_division(*a, *b);
  } else if (node->rhs().is_const(1)) {
    expr = SymExpr(std::move(node->args.first));
  }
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
    case SymExprOp::Mul: result = expand_product(expr); break;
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
