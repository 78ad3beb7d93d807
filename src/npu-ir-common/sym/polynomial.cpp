/*
 * Converts symbolic expressions to nested coefficient trees, calculates on the trees and converts
 * them back. from_exprs collects one variable list for all its expressions, so that their
 * polynomials share a level; each expression is expanded and its terms are placed in the tree one
 * by one. The operators insist on equal levels, recurse through the tree helpers down to plain
 * integers and trim the result. div_rem is built on those operators and recurses into the leading
 * coefficients, one variable fewer each time. to_sym_expr peels off the variables in the same
 * order as they were put in.
 */
#include "npu-ir-common/sym/polynomial.h"

#include <algorithm>
#include <set>

#include "base/arith.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir_common {

// Null means that the node is an Array, which is how the helpers below tell the two kinds apart.
// The pointer goes into this node and must not outlive it.
const int64_t* Coeffs::if_value() const {
  const auto* v = std::get_if<CoeffValue>(this);
  return v ? &v->value : nullptr;
}

const std::vector<Coeffs>* Coeffs::if_array() const {
  const auto* a = std::get_if<CoeffArray>(this);
  return a ? &a->elements : nullptr;
}

std::vector<Coeffs>* Coeffs::if_array() {
  auto* a = std::get_if<CoeffArray>(this);
  return a ? &a->elements : nullptr;
}

namespace {

[[noreturn]] void panic_mixed_levels(std::string_view operation) {
  base::panic_unreachable(fmt::format("cannot {} different level of coefficients", operation));
}

void assert_equal_levels(const Polynomial& a, const Polynomial& b) {
  if (a.level != b.level) base::panic_assert_eq_failed(fmt::format("{}", a.level), fmt::format("{}", b.level));
}

// The level of a tree read off its first elements: -1 for a Value, 0 for an empty Array.
int64_t tree_level(const Coeffs& tree) {
  const CoeffList* elements = tree.if_array();
  if (elements == nullptr) return -1;
  return elements->empty() ? 0 : tree_level(elements->front()) + 1;
}

// The level of the list's elements, one below that of the Array holding them; an empty list counts
// as holding Values.
int64_t entry_level(const CoeffList& list) { return list.empty() ? -1 : tree_level(list.front()); }

// Recurses by way of add_coefficient_lists, one level per round trip, until both sides are Values.
// A Value against an Array means that the trees have different depths, and panics.
Coeffs add_trees(const Coeffs& a, const Coeffs& b) {
  const int64_t* x = a.if_value();
  const int64_t* y = b.if_value();
  if (x && y) return Coeffs::value(base::wrapping_add(*x, *y));
  if (x || y) panic_mixed_levels("add");
  return Coeffs::array(add_coefficient_lists(*a.if_array(), *b.if_array()));
}

Coeffs subtract_trees(const Coeffs& a, const Coeffs& b) {
  const int64_t* x = a.if_value();
  const int64_t* y = b.if_value();
  if (x && y) return Coeffs::value(base::wrapping_sub(*x, *y));
  if (x || y) panic_mixed_levels("add");
  return Coeffs::array(subtract_coefficient_lists(*a.if_array(), *b.if_array()));
}

// Multiplies each pair of elements and collects the products by the sum of their powers: (1 +
// 2x)(3 + x) is [1, 2] times [3, 1], which gives [3, 1 + 6, 2] = [3, 7, 2].
Coeffs multiply_trees(const Coeffs& a, const Coeffs& b) {
  const int64_t* x = a.if_value();
  const int64_t* y = b.if_value();
  if (x && y) return Coeffs::value(base::wrapping_mul(*x, *y));
  if (x || y) panic_mixed_levels("multiply");
  const CoeffList& left = *a.if_array();
  const CoeffList& right = *b.if_array();
  // Returns before the size calculation below, which would wrap around for two empty lists.
  if (left.empty() || right.empty()) return Coeffs::array({});
  // Each slot starts as a zero tree of the elements' own level, because add_trees panics when a
  // Value meets an Array.
  CoeffList product(left.size() + right.size() - 1, Polynomial::with_level(entry_level(left)));
  for (std::size_t i = 0; i < left.size(); ++i) {
    for (std::size_t j = 0; j < right.size(); ++j) {
      product[i + j] = add_trees(product[i + j], multiply_trees(left[i], right[j]));
    }
  }
  return Coeffs::array(std::move(product));
}

// The operators finish here because equality compares the trees element by element: without
// trimming, [1, 0] and [1] would differ although both are the constant 1.
Polynomial trimmed(int64_t level, Coeffs tree) {
  Polynomial::trim(tree);
  return {level, std::move(tree)};
}

// Adds c to the coefficient of the monomial with these exponents, growing arrays as needed.
void add_monomial(Coeffs& tree, int64_t level, std::span<const std::size_t> exponents, int64_t c) {
  // One exponent is used up per level, so the span is empty by the time a Value is reached.
  if (auto* leaf = std::get_if<CoeffValue>(&tree)) {
    leaf->value = base::wrapping_add(leaf->value, c);
    return;
  }
  CoeffList& elements = *tree.if_array();
  const std::size_t power = exponents.front();
  // Skipped powers are filled with zero trees one level down. Adding c * x0^2 * x1 to a zero tree
  // of level 1 uses the exponents [2, 1] and gives [[0], [0], [0, c]].
  if (elements.size() <= power) elements.resize(power + 1, Polynomial::with_level(level - 1));
  add_monomial(elements[power], level - 1, exponents.subspan(1), c);
}

}  // namespace

CoeffList add_coefficient_lists(const CoeffList& left, const CoeffList& right) {
  CoeffList sum;
  sum.reserve(std::max<std::size_t>({left.size(), right.size(), 4}));
  for (std::size_t k = 0; k < std::max(left.size(), right.size()); ++k) {
    if (k < left.size() && k < right.size()) {
      sum.push_back(add_trees(left[k], right[k]));
    } else {
      sum.push_back(k < left.size() ? left[k] : right[k]);
    }
  }
  return sum;
}

CoeffList subtract_coefficient_lists(const CoeffList& left, const CoeffList& right) {
  CoeffList difference;
  difference.reserve(std::max(left.size(), right.size()));
  for (std::size_t k = 0; k < std::max(left.size(), right.size()); ++k) {
    if (k < left.size() && k < right.size()) {
      difference.push_back(subtract_trees(left[k], right[k]));
    } else if (k < left.size()) {
      difference.push_back(left[k]);
    } else {
      // An entry found on the right alone has to change sign, so it cannot be copied as in the
      // sum: [1] - [1, 5] is [0, -5].
      difference.push_back(subtract_trees(Polynomial::with_level(entry_level(left)), right[k]));
    }
  }
  return difference;
}

Coeffs Polynomial::with_level(int64_t level) {
  if (level < -1) base::panic(fmt::format("level should be larger than or equal to -1, but got {}", level));
  Coeffs tree = Coeffs::value(0);
  // Wraps the 0 in one Array per level from 0 up: level -1 stays a Value, level 0 is [0] and level
  // 1 is [[0]].
  for (int64_t l = 0; l <= level; ++l) tree = Coeffs::array({std::move(tree)});
  return tree;
}

bool Polynomial::is_zero(const Coeffs& tree) {
  if (const int64_t* value = tree.if_value()) return *value == 0;
  const CoeffList& elements = *tree.if_array();
  return std::all_of(elements.begin(), elements.end(), [](const Coeffs& e) { return is_zero(e); });
}

// Turns [[1, 0], [0, 0]] into [[1]]. The last remaining element of an Array stays even when it is
// zero, so a zero polynomial keeps its depth.
void Polynomial::trim(Coeffs& tree) {
  CoeffList* elements = tree.if_array();
  if (elements == nullptr) return;
  for (Coeffs& element : *elements) trim(element);
  while (elements->size() > 1 && is_zero(elements->back())) elements->pop_back();
}

int64_t Polynomial::degree() const {
  if (const int64_t* value = coeffs.if_value()) return *value != 0 ? 0 : -1;
  if (is_zero(coeffs)) return -1;
  // Trims a copy, since the method is const and the stored tree may still have trailing zeros, as
  // from_expanded can leave them.
  Coeffs copy = coeffs;
  trim(copy);
  return static_cast<int64_t>(copy.if_array()->size()) - 1;
}

Polynomial Polynomial::leading_coefficient() const {
  const int64_t d = degree();
  const CoeffList* elements = coeffs.if_array();
  // Zero and plain Values are returned unchanged. Otherwise d is a valid index into the untrimmed
  // list as well, because trimming removes elements from the back alone: [3, 7, 0] has degree 1
  // and gives [7].
  if (d < 0 || elements == nullptr) return *this;
  return {level, Coeffs::array({(*elements)[static_cast<std::size_t>(d)]})};
}

Polynomial Polynomial::lower() const {
  if (level < 0) base::panic("cannot convert constant to low level");
  const CoeffList* elements = coeffs.if_array();
  if (elements == nullptr) base::panic_unreachable("should be filtered by level check");
  // With more than one element, taking the front would silently lose the higher powers.
  // leading_coefficient gives a one-element Array for a nonzero polynomial of level 0 or above,
  // which is why div_rem can chain the two.
  if (elements->size() != 1) base::panic_assertion_failed("coeffs.len() == 1");
  return {level - 1, elements->front()};
}

Polynomial operator+(const Polynomial& a, const Polynomial& b) {
  assert_equal_levels(a, b);
  return trimmed(a.level, add_trees(a.coeffs, b.coeffs));
}

Polynomial operator-(const Polynomial& a, const Polynomial& b) {
  assert_equal_levels(a, b);
  return trimmed(a.level, subtract_trees(a.coeffs, b.coeffs));
}

Polynomial operator*(const Polynomial& a, const Polynomial& b) {
  assert_equal_levels(a, b);
  return trimmed(a.level, multiply_trees(a.coeffs, b.coeffs));
}

// from_expanded accepts just a sum of products of constants and variables, so the expression is
// expanded first.
Polynomial Polynomial::from_expr(const SymExpr& expr, std::span<const std::string> variables) {
  return from_expanded(expand(expr), variables);
}

Polynomial Polynomial::from_expanded(const SymExpr& expanded, std::span<const std::string> variables) {
  // The lookup below stops at the first match, so a repeated name would add a level whose exponent
  // stays 0.
  if (std::set<std::string>(variables.begin(), variables.end()).size() != variables.size()) {
    base::panic("variables should be list of unique strings");
  }
  const auto level = static_cast<int64_t>(variables.size()) - 1;
  Polynomial polynomial = zero(level);
  std::vector<std::size_t> exponents(variables.size());
  const auto add_term = [&](const SymExpr& term) {
    // The exponent buffer is shared by all terms and has to be cleared for each one.
    std::fill(exponents.begin(), exponents.end(), 0);
    int constants = 0;
    int64_t c = 1;
    const auto add_factor = [&](const SymExpr& factor) {
      if (const int64_t* value = factor.if_const()) {
        // Assigned and not multiplied in, which is right only while a term holds at most one
        // constant; the assertion after the factors checks that. A term without a constant keeps
        // the 1.
        c = *value;
        ++constants;
        return;
      }
      const std::string* name = factor.if_var();
      if (name == nullptr) base::panic("term_vars should be variables");
      const auto it = std::find(variables.begin(), variables.end(), *name);
      if (it == variables.end()) base::panic_assertion_failed("variables.contains(&var)");
      // Repeated factors add up: over [x, y], the term 3 * x * x gives c = 3 and the exponents [2,
      // 0].
      ++exponents[static_cast<std::size_t>(it - variables.begin())];
    };
    if (term.is_op(SymExprOp::Mul)) {
      visit_operands(term, add_factor);
    } else {
      add_factor(term);
    }
    if (constants >= 2) base::panic_assertion_failed("term_consts.len() < 2");
    add_monomial(polynomial.coeffs, level, exponents, c);
  };
  if (expanded.is_op(SymExprOp::Add)) {
    visit_operands(expanded, add_term);
  } else {
    // An expression that is not a sum is a single term, just as a term that is not a product is a
    // single factor.
    add_term(expanded);
  }
  return polynomial;
}

std::pair<std::vector<Polynomial>, std::vector<std::string>> Polynomial::from_exprs(std::span<const SymExpr> exprs) {
  std::set<std::string> names;
  for (const SymExpr& expr : exprs) names.merge(variables(expr));
  std::vector<std::string> list(names.begin(), names.end());
  std::vector<Polynomial> polynomials;
  polynomials.reserve(exprs.size());
  // Every expression is read against the full list, even for variables it lacks, so the results
  // pass the level check of the operators and of div_rem.
  for (const SymExpr& expr : exprs) polynomials.push_back(from_expr(expr, list));
  return {std::move(polynomials), std::move(list)};
}

SymExpr Polynomial::to_sym_expr(const Coeffs& tree, std::span<const std::string> variables) {
  if (const int64_t* value = tree.if_value()) return SymExpr::constant(*value);
  if (variables.empty()) base::panic_index_out_of_bounds("0", "0");
  const CoeffList& elements = *tree.if_array();
  std::vector<SymExpr> terms;
  terms.reserve(elements.size());
  std::vector<SymExpr> power;
  for (const Coeffs& coefficient : elements) {
    SymExpr monomial = simplified(from_operands(SymExprOp::Mul, power));
    terms.push_back(
        SymExpr::binary(SymExprOp::Mul, to_sym_expr(coefficient, variables.subspan(1)), std::move(monomial)));
    // Grows after each element, so the element at index k is multiplied by k copies of the first
    // variable.
    power.push_back(SymExpr::var(variables.front()));
  }
  return from_operands(SymExprOp::Add, std::move(terms));
}

namespace {

// The quotient of two leading coefficients of level-0 polynomials, as values at level -1.
std::pair<Polynomial, Polynomial> divide_values(const Polynomial& remainder_lead, const Polynomial& divisor_lead) {
  const int64_t* r = remainder_lead.coeffs.if_value();
  if (r == nullptr) base::panic_unreachable("remainder leading coefficient should be value");
  const int64_t* b = divisor_lead.coeffs.if_value();
  if (b == nullptr) base::panic_unreachable("divisor leading coefficient should be value");
  // div_rem calls this with a nonzero divisor, having checked the degree. For 7 and 2 it gives 3
  // and 1, and that 1 makes div_rem stop.
  return {{-1, Coeffs::value(base::strict_div(*r, *b))}, {-1, Coeffs::value(base::strict_rem(*r, *b))}};
}

// t times x0 to the given power.
Polynomial shift_up(Polynomial t, int64_t power) {
  if (t.level < 0) base::panic("cannot increase degree of polynomial without variable");
  // Shifting a zero would only add more zero elements.
  if (Polynomial::is_zero(t.coeffs)) return t;
  CoeffList* elements = t.coeffs.if_array();
  if (elements == nullptr) base::panic_unreachable("should be filtered by level check");
  // Moves each coefficient up by `power` places: [5] shifted by 2 becomes [0, 0, 5].
  elements->insert(elements->begin(), static_cast<std::size_t>(power), Polynomial::with_level(t.level - 1));
  return t;
}

}  // namespace

// Long division that keeps dividend = quotient * divisor + remainder after each pass, up to
// wrapping. For [2, 3, 1] by [1, 1], that is x^2 + 3x + 2 by x + 1, the first pass takes x and
// leaves [2, 2], the second takes 2 and leaves [0], so the quotient is [2, 1].
std::pair<Polynomial, Polynomial> Polynomial::div_rem(const Polynomial& dividend, const Polynomial& divisor) {
  assert_equal_levels(dividend, divisor);
  const int64_t level = divisor.level;
  if (level <= -1) base::panic_assertion_failed("divisor.level > -1");
  const int64_t divisor_degree = divisor.degree();
  if (divisor_degree < 0) base::panic("division by zero");
  Polynomial quotient = zero(level);
  Polynomial remainder = dividend;
  const int64_t dividend_degree = dividend.degree();
  if (dividend_degree < divisor_degree) return {std::move(quotient), std::move(remainder)};
  const Polynomial divisor_lead = divisor.leading_coefficient().lower();
  // Each full pass removes the remainder's top power, so the difference in degrees plus one passes
  // are enough.
  for (int64_t k = 0; k <= dividend_degree - divisor_degree; ++k) {
    const Polynomial remainder_lead = remainder.leading_coefficient().lower();
    auto [q, r] = level > 0 ? div_rem(remainder_lead, divisor_lead) : divide_values(remainder_lead, divisor_lead);
    // Leaves before quotient and remainder are changed, so they still match: 3x by 2 ends with
    // quotient 0 and remainder 3x.
    if (!is_zero(r.coeffs)) break;
    // q lies one level down, so it is wrapped in a one-element Array to become a degree-0
    // polynomial at the divisor's level.
    const Polynomial t{q.level + 1, Coeffs::array({std::move(q.coeffs)})};
    const Polynomial s = shift_up(t, remainder.degree() - divisor_degree);
    quotient = quotient + s;
    remainder = remainder - divisor * s;
    const int64_t remainder_degree = remainder.degree();
    if (remainder_degree < divisor_degree) break;
    if (remainder_degree >= dividend_degree) base::panic("remainder degree should decrease");
  }
  return {std::move(quotient), std::move(remainder)};
}

}  // namespace npu_ir_common
