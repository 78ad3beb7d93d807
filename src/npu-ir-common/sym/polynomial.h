// The polynomial form of symbolic sizes: a dense, recursive tree of signed coefficients over a
// list of distinct variables x0 .. xL. It serves the normal form of expressions (like terms
// combine, equal sizes get equal trees) and exact division. Nothing outside the symbolic
// sizes uses it.
//
// A polynomial of level L is read against L + 1 variables. At level -1 the tree is a Value; at
// level L >= 0 it is an Array indexed by the power of x0 whose elements are trees of level
// L - 1 in x1 .. xL. Arrays are never empty; trailing zero elements are allowed (`trim`
// drops them). Coefficient arithmetic wraps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

struct Coeffs;

struct CoeffValue {
  int64_t value = 0;
  friend bool operator==(const CoeffValue&, const CoeffValue&) = default;
};
VL_TUPLE_RECORD(CoeffValue, "Value", value)

struct CoeffArray {
  std::vector<Coeffs> elements;
  friend bool operator==(const CoeffArray&, const CoeffArray&) = default;
};
VL_TUPLE_RECORD(CoeffArray, "Array", elements)

struct Coeffs : std::variant<CoeffValue, CoeffArray> {
  using variant::variant;
  Coeffs() : variant(CoeffValue{}) {}

  static Coeffs value(int64_t v) { return CoeffValue{v}; }
  static Coeffs array(std::vector<Coeffs> elements) { return CoeffArray{std::move(elements)}; }

  const int64_t* if_value() const;
  const std::vector<Coeffs>* if_array() const;
  std::vector<Coeffs>* if_array();

  friend bool operator==(const Coeffs& a, const Coeffs& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

using CoeffList = std::vector<Coeffs>;

// Position-wise sum of two coefficient lists of one level; the longer list's extra entries
// are copied. A Value meeting an Array is a broken invariant.
CoeffList add_coefficient_lists(const CoeffList& left, const CoeffList& right);
// Position-wise difference; an entry only the right list has is negated against the zero of
// the left list's entry level (-1 for an empty left list).
CoeffList subtract_coefficient_lists(const CoeffList& left, const CoeffList& right);

struct Polynomial {
  int64_t level = -1;
  Coeffs coeffs;

  // The zero tree of a level (>= -1).
  static Coeffs with_level(int64_t level);
  static Polynomial zero(int64_t level) { return {level, with_level(level)}; }
  static bool is_zero(const Coeffs& tree);
  // Drops trailing zero elements (keeping one) of every Array, innermost first.
  static void trim(Coeffs& tree);

  // Degree in x0 of the trimmed tree; -1 for zero.
  int64_t degree() const;
  // The coefficient of the highest power of x0, as a polynomial of the same level.
  Polynomial leading_coefficient() const;
  // The single coefficient of a degree-0 polynomial, one level down.
  Polynomial lower() const;

  // The polynomial of an expression without DivCeil over the given distinct variables
  // (untrimmed: cancelled terms leave zero coefficients).
  static Polynomial from_expr(const SymExpr& expr, std::span<const std::string> variables);
  // The same for an expression that `expand` already gave.
  static Polynomial from_expanded(const SymExpr& expanded, std::span<const std::string> variables);
  // The polynomials of several expressions over their common variables, in ascending name
  // order, and that variable list.
  static std::pair<std::vector<Polynomial>, std::vector<std::string>> from_exprs(std::span<const SymExpr> exprs);
  static SymExpr to_sym_expr(const Coeffs& tree, std::span<const std::string> variables);

  // Division with remainder in x0, recursing into the leading coefficients. When they do not
  // divide exactly the division stops early and the remainder keeps the rest.
  static std::pair<Polynomial, Polynomial> div_rem(const Polynomial& dividend, const Polynomial& divisor);

  friend Polynomial operator+(const Polynomial& a, const Polynomial& b);
  friend Polynomial operator-(const Polynomial& a, const Polynomial& b);
  friend Polynomial operator*(const Polynomial& a, const Polynomial& b);
  friend bool operator==(const Polynomial&, const Polynomial&) = default;
};
VL_RECORD(Polynomial, "Polynomial", level, coeffs)

}  // namespace npu_ir_common
