/*
 * Tests integer polynomials in several variables, stored as nested coefficient lists. The position
 * in a list is the power of a variable, the first name belongs to the outermost list, and a level
 * of k means k + 1 nested lists, with -1 for a plain constant. The tests start with sums and
 * differences of raw lists, go on to trimming, degree and conversion from and to symbolic
 * expressions, and end with Polynomial arithmetic and division. Operands must share a level, and a
 * mismatch stops the program.
 */
#include "npu-ir-common/sym/polynomial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "base/testing/panic_message.h"
#include "npu-ir-common/testing/sym_builders.h"

namespace npu_ir_common {

// Both printers stand outside the unnamed namespace because gtest finds them by argument-dependent
// lookup in the namespace of the printed type.
void PrintTo(const Coeffs& tree, std::ostream* out) { *out << fmt::format("{:?}", tree); }
void PrintTo(const Polynomial& p, std::ostream* out) { *out << fmt::format("{:?}", p); }

namespace {

using namespace sym_test;

Coeffs Val(int64_t v) { return Coeffs::value(v); }
Coeffs Arr(std::vector<Coeffs> elements) { return Coeffs::array(std::move(elements)); }

const std::string kMixedLevels = "internal error: entered unreachable code: cannot add different level of coefficients";

TEST(CoefficientLists, Addition) {
  EXPECT_EQ(add_coefficient_lists({}, {}), CoeffList{});
  EXPECT_EQ(add_coefficient_lists({}, {Arr({Val(1)}), Arr({Val(2)})}), (CoeffList{Arr({Val(1)}), Arr({Val(2)})}));
  // Lists are added position by position and the tail of the longer one is kept as it is.
  EXPECT_EQ(add_coefficient_lists({Val(1), Val(2)}, {Val(10), Val(20), Val(30), Val(40), Val(50)}),
            (CoeffList{Val(11), Val(22), Val(30), Val(40), Val(50)}));
  // Coefficient sums wrap around in 64 bits and do not stop.
  EXPECT_EQ(add_coefficient_lists({Val(std::numeric_limits<int64_t>::max())}, {Val(1)}),
            CoeffList{Val(std::numeric_limits<int64_t>::min())});
  // The same rule applies one level down: [1] + [1, 1] is [2, 1], and [1, 2, 3] + [1] is [2, 2,
  // 3].
  EXPECT_EQ(
      add_coefficient_lists({Arr({Val(1)}), Arr({Val(1), Val(2), Val(3)})}, {Arr({Val(1), Val(1)}), Arr({Val(1)})}),
      (CoeffList{Arr({Val(2), Val(1)}), Arr({Val(2), Val(2), Val(3)})}));
  // Zero sums stay in place.
  EXPECT_EQ(add_coefficient_lists({Val(3), Val(0)}, {Val(-3), Val(0)}), (CoeffList{Val(0), Val(0)}));
  // A constant and a list at the same position have no common meaning, so either order of the
  // operands stops.
  EXPECT_EQ(base::testing::panic_message([] { add_coefficient_lists({Val(1)}, {Arr({Val(1)})}); }), kMixedLevels);
  EXPECT_EQ(base::testing::panic_message([] { add_coefficient_lists({Arr({Val(1)})}, {Val(1)}); }), kMixedLevels);
}

TEST(CoefficientLists, Subtraction) {
  EXPECT_EQ(subtract_coefficient_lists({Val(5), Val(7)}, {Val(2)}), (CoeffList{Val(3), Val(7)}));
  // Subtraction is not symmetric in the tail: what is left of the right list is negated, so 7
  // becomes -7, while a left tail is copied.
  EXPECT_EQ(subtract_coefficient_lists({Val(5)}, {Val(2), Val(7)}), (CoeffList{Val(3), Val(-7)}));
  EXPECT_EQ(subtract_coefficient_lists({}, {Val(1), Val(2)}), (CoeffList{Val(-1), Val(-2)}));
  // Negating a leftover nested list reaches its values: [4] becomes [-4]. The 0 from 1 - 1 stays
  // in place.
  EXPECT_EQ(subtract_coefficient_lists({Arr({Val(1), Val(2)})}, {Arr({Val(1)}), Arr({Val(4)})}),
            (CoeffList{Arr({Val(0), Val(2)}), Arr({Val(-4)})}));
  EXPECT_EQ(subtract_coefficient_lists({Val(std::numeric_limits<int64_t>::min())}, {Val(1)}),
            CoeffList{Val(std::numeric_limits<int64_t>::max())});
  // The smallest 64-bit value has no positive counterpart, so negating it wraps back to itself.
  EXPECT_EQ(subtract_coefficient_lists({}, {Val(std::numeric_limits<int64_t>::min())}),
            CoeffList{Val(std::numeric_limits<int64_t>::min())});
  EXPECT_EQ(base::testing::panic_message([] { subtract_coefficient_lists({Val(1)}, {Arr({Val(1)})}); }), kMixedLevels);
  EXPECT_EQ(base::testing::panic_message([] { subtract_coefficient_lists({Arr({Val(1)})}, {Val(1)}); }), kMixedLevels);
  // An empty left list counts as level -1, which an Array on the right does not match.
  EXPECT_EQ(base::testing::panic_message([] { subtract_coefficient_lists({}, {Arr({Val(1)})}); }), kMixedLevels);
}

TEST(Polynomial, ZeroTreesAndTrimming) {
  EXPECT_EQ(Polynomial::with_level(-1), Val(0));
  // Level 1 is two lists deep, and even a zero tree has one element in each list.
  EXPECT_EQ(Polynomial::with_level(1), Arr({Arr({Val(0)})}));
  EXPECT_EQ(base::testing::panic_message([] { Polynomial::with_level(-2); }),
            "level should be larger than or equal to -1, but got -2");
  // Trimming drops trailing zeros but keeps one element, so a zero list never becomes empty.
  Coeffs tree = Arr({Val(0), Val(0)});
  Polynomial::trim(tree);
  EXPECT_EQ(tree, Arr({Val(0)}));
  // Inner lists are trimmed too: [1, 0] becomes [1], and the two zero lists after it vanish from
  // the outer one.
  Coeffs nested = Arr({Arr({Val(1), Val(0)}), Arr({Val(0)}), Arr({Val(0), Val(0)})});
  Polynomial::trim(nested);
  EXPECT_EQ(nested, Arr({Arr({Val(1)})}));
}

TEST(Polynomial, DegreeLeadingCoefficientAndLower) {
  // The tree is 5 + 0n with its trailing zero untrimmed; the degree looks past that zero.
  const Polynomial p{0, Arr({Val(5), Val(0)})};
  EXPECT_EQ(p.degree(), 0);
  EXPECT_EQ(p.leading_coefficient(), (Polynomial{0, Arr({Val(5)})}));
  EXPECT_EQ(p.leading_coefficient().lower(), (Polynomial{-1, Val(5)}));
  // Degree -1 marks the zero polynomial, which keeps it apart from a nonzero constant of degree 0.
  EXPECT_EQ((Polynomial{0, Arr({Val(0), Val(0)})}).degree(), -1);
  EXPECT_EQ((Polynomial{-1, Val(3)}).degree(), 0);
  EXPECT_EQ((Polynomial{-1, Val(0)}).degree(), -1);
  // The leading coefficient belongs to the outermost variable. It keeps its level, wrapped in a
  // list of one, and lower() then removes that list.
  EXPECT_EQ((Polynomial{1, Arr({Arr({Val(1)}), Arr({Val(0), Val(2)})})}).leading_coefficient(),
            (Polynomial{1, Arr({Arr({Val(0), Val(2)})})}));
  EXPECT_EQ(base::testing::panic_message([] { (Polynomial{-1, Val(3)}).lower(); }),
            "cannot convert constant to low level");
  // With two elements there is a power to lose, so lower() accepts a list of exactly one.
  EXPECT_EQ(base::testing::panic_message([] { (Polynomial{0, Arr({Val(1), Val(2)})}).lower(); }),
            "assertion failed: coeffs.len() == 1");
}

TEST(Polynomial, OfExpressions) {
  const std::vector<std::string> n = {"n"};
  const std::vector<std::string> nm = {"n", "m"};
  // Powers ascend from the left: 2n + 3 is [3, 2].
  EXPECT_EQ(Polynomial::from_expr(C(2) * V("n") + C(3), n), (Polynomial{0, Arr({Val(3), Val(2)})}));
  EXPECT_EQ(Polynomial::from_expr(V("n") * V("m"), nm), (Polynomial{1, Arr({Arr({Val(0)}), Arr({Val(0), Val(1)})})}));
  // Cancelled terms leave their slots, so n - n is [0, 0] and not [0]. Code that needs the true
  // degree must call degree() instead of counting elements.
  EXPECT_EQ(Polynomial::from_expr(V("n") + C(-1) * V("n"), n), (Polynomial{0, Arr({Val(0), Val(0)})}));
  EXPECT_EQ(Polynomial::from_expr(V("n") + C(-1) * V("n"), n).degree(), -1);
  EXPECT_EQ(Polynomial::from_expr(C(7), {}), (Polynomial{-1, Val(7)}));
  const std::vector<std::string> twice = {"n", "n"};
  EXPECT_EQ(base::testing::panic_message([&] { Polynomial::from_expr(V("n"), twice); }),
            "variables should be list of unique strings");
  EXPECT_EQ(base::testing::panic_message([&] { Polynomial::from_expr(V("m"), n); }),
            "assertion failed: variables.contains(&var)");
  // A ceiling division is no polynomial term, even though its operand n is a listed variable.
  EXPECT_EQ(base::testing::panic_message([&] { Polynomial::from_expr(ceil_div(V("n"), C(2)), n); }),
            "term_vars should be variables");

  const SymExpr exprs[] = {V("n") * V("m") + V("m"), V("n") + C(1)};
  // The names are gathered over both expressions, so the polynomials share a level and can be
  // combined. n + 1 has no m, yet is stored as [[1, 1]]: power 0 of m, holding 1 + n.
  const auto [polynomials, names] = Polynomial::from_exprs(exprs);
  EXPECT_THAT(names, ::testing::ElementsAre("m", "n"));
  EXPECT_EQ(polynomials[1], (Polynomial{1, Arr({Arr({Val(1), Val(1)})})}));
}

TEST(Polynomial, BackToExpressions) {
  const std::vector<std::string> nm = {"n", "m"};
  // The names passed must match the levels of the tree. Skipping n leaves m for the single list,
  // so [3, 2] reads as 3 + 2m.
  EXPECT_EQ(fmt::format("{}", Polynomial::to_sym_expr(Arr({Val(3), Val(2)}), std::span(nm).subspan(1))),
            "((1 * 3) + (2 * m))");
  EXPECT_EQ(fmt::format("{}", Polynomial::to_sym_expr(Val(-4), {})), "-4");
  // A list needs a name for its variable, and with no names the lookup fails.
  EXPECT_EQ(base::testing::panic_message([] { Polynomial::to_sym_expr(Arr({Val(1)}), {}); }),
            "index out of bounds: the len is 0 but the index is 0");
}

TEST(Polynomial, Arithmetic) {
  const Polynomial a{0, Arr({Val(1), Val(1)})};
  const Polynomial b{0, Arr({Val(-1), Val(1)})};
  // (1 + n)(-1 + n) = -1 + 0n + n^2; the inner zero has to stay because position is power.
  EXPECT_EQ(a * b, (Polynomial{0, Arr({Val(-1), Val(0), Val(1)})}));
  // Subtracting polynomials trims the result to [0], unlike subtract_coefficient_lists, which
  // leaves zeros in place.
  EXPECT_EQ(a - a, (Polynomial{0, Arr({Val(0)})}));
  EXPECT_EQ(a + b, (Polynomial{0, Arr({Val(0), Val(2)})}));
  EXPECT_THAT(base::testing::panic_message([&] { (void)(a + Polynomial{1, Arr({Arr({Val(1)})})}); }),
              ::testing::StartsWith("assertion `left == right` failed\n  left: 0\n right: 1"));
  // Both operands state level 0, so the level comparison passes and the mismatch between 1 and [1]
  // is met inside the multiplication.
  EXPECT_EQ(
      base::testing::panic_message([] { (void)(Polynomial{0, Arr({Val(1)})} * Polynomial{0, Arr({Arr({Val(1)})})}); }),
      "internal error: entered unreachable code: cannot multiply different level of coefficients");
}

// Converting both operands over the same names gives them the same level, which div_rem requires.
std::pair<Polynomial, Polynomial> divide(const SymExpr& a, const SymExpr& b, const std::vector<std::string>& names) {
  return Polynomial::div_rem(Polynomial::from_expr(a, names), Polynomial::from_expr(b, names));
}

TEST(Polynomial, DivisionWithRemainder) {
  const std::vector<std::string> n = {"n"};
  {
    const auto [q, r] = divide(C(2) * V("n") + C(2), C(2), n);
    EXPECT_EQ(q, Polynomial::from_expr(V("n") + C(1), n));
    EXPECT_TRUE(Polynomial::is_zero(r.coeffs));
  }
  {
    // 1 divided by 2 leaves 1: the division stops at once.
    const auto [q, r] = divide(V("n"), C(2), n);
    EXPECT_TRUE(Polynomial::is_zero(q.coeffs));
    EXPECT_EQ(r, Polynomial::from_expr(V("n"), n));
  }
  // Both variable orders are tried because they divide differently. With m outermost, the leading
  // coefficients are themselves polynomials in n, and (1 + n) / (1 + n) must be divided one level
  // down; with n outermost, the first step is m / 1.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"n", "m"}, std::vector<std::string>{"m", "n"}}) {
    const auto [q, r] = divide(V("n") * V("m") + V("m"), V("n") + C(1), names);
    EXPECT_EQ(q, Polynomial::from_expr(V("m"), names)) << names[0];
    EXPECT_TRUE(Polynomial::is_zero(r.coeffs)) << names[0];
  }
  // The divisor n - n is stored as [0, 0]. It is a zero polynomial despite its two elements and is
  // refused.
  EXPECT_EQ(base::testing::panic_message([&] { divide(V("n"), V("n") + C(-1) * V("n"), n); }), "division by zero");
  // Two bare constants cannot be divided here: the divisor needs at least one variable level.
  EXPECT_EQ(base::testing::panic_message([] { Polynomial::div_rem(Polynomial{-1, Val(4)}, Polynomial{-1, Val(2)}); }),
            "assertion failed: divisor.level > -1");
  EXPECT_THAT(base::testing::panic_message(
                  [] { Polynomial::div_rem(Polynomial{0, Arr({Val(4)})}, Polynomial{1, Arr({Arr({Val(2)})})}); }),
              ::testing::StartsWith("assertion `left == right` failed"));
  // The smallest 64-bit value divided by -1 does not fit in 64 bits. Division stops here, while
  // addition and subtraction wrap.
  EXPECT_EQ(base::testing::panic_message([] {
              Polynomial::div_rem(Polynomial{0, Arr({Val(std::numeric_limits<int64_t>::min())})},
                                  Polynomial{0, Arr({Val(-1)})});
            }),
            "attempt to divide with overflow");
}

}  // namespace
}  // namespace npu_ir_common
