/*
 * Checks division, substitution and comparison of symbolic integer expressions, mostly by
 * comparing printed results, so the form of an expression counts as well as its value. Division
 * either finds an exact or partial quotient or leaves the operand whole. Substitution rebuilds and
 * folds the expression around the mapped values. Comparison rests on the sign of a difference,
 * with variables taken to be at least 1, and answers unordered when that sign cannot be settled.
 */
#include "npu-ir-common/sym/sym_division.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "base/testing/panic_message.h"
#include "npu-ir-common/sym/sym_simplify.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"

namespace npu_ir_common {

namespace {

using namespace sym_test;

using shape_test::text;

TEST(SymDivRem, Table) {
  // The parts satisfy a = q * b + r. Constants truncate toward zero, so -7 / 2 is -3 with
  // remainder -1. Polynomials divide where a quotient exists, as (n * n - 1) / (n - 1) = n + 1;
  // otherwise the quotient is 0 and the whole dividend remains.
  const struct {
    SymExpr a, b;
    std::string_view quotient, remainder;
  } cases[] = {
      {C(-7), C(2), "-3", "-1"},
      {C(7), C(-2), "-3", "1"},
      {ceil_div(V("n"), C(2)), C(2), "0", "(n divceil 2)"},
      {V("n"), ceil_div(V("n"), C(2)), "0", "n"},
      {C(2) * V("n") + C(2), C(2), "(1 + n)", "0"},
      {V("n") * V("m") + V("m"), V("n") + C(1), "m", "0"},
      {V("n") * V("n") + C(-1), V("n") + C(-1), "(1 + n)", "0"},
      {V("n") + C(1), V("n"), "1", "1"},
      {V("n"), C(2), "0", "n"},
  };
  for (const auto& c : cases) {
    const auto [q, r] = div_rem(c.a, c.b);
    EXPECT_EQ(text(q), c.quotient) << text(c.a) << " / " << text(c.b);
    EXPECT_EQ(text(r), c.remainder) << text(c.a) << " / " << text(c.b);
  }
  EXPECT_EQ(base::testing::panic_message([] { div_rem(C(1), C(0)); }), "attempt to divide by zero");
  // The true quotient, 2^63, does not fit in int64_t.
  EXPECT_EQ(base::testing::panic_message([] { div_rem(C(std::numeric_limits<int64_t>::min()), C(-1)); }),
            "attempt to divide with overflow");
}

TEST(SymDivCeil, Table) {
  // Constants round up and exact quotients simplify. Anything else stays a divceil node: (n + 1)
  // over n is kept, although div_rem splits it into 1 and 1.
  const struct {
    SymExpr a, b;
    std::string_view result;
  } cases[] = {
      {C(10), C(3), "4"},
      {C(0), C(3), "0"},
      {C(2) * V("n") + C(2), C(2), "(1 + n)"},
      {C(2) * V("n"), C(2), "n"},
      {V("n"), C(2), "(n divceil 2)"},
      {V("n") + C(1), V("n"), "((1 + n) divceil n)"},
      {V("n") * V("m"), V("m"), "n"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(div_ceil(c.a, c.b)), c.result) << text(c.a) << " / " << text(c.b);
  EXPECT_EQ(base::testing::panic_message([] { div_ceil(C(1), C(0)); }), "attempt to divide by zero");
}

TEST(SymSubstitute, ReplacesMappedVariablesOnly) {
  EXPECT_EQ(text(substitute(V("n") + V("m"), {{"n", C(3)}})), "(3 + m)");
  EXPECT_EQ(text(substitute(V("n") * V("m"), {{"n", C(2)}, {"m", C(5)}})), "10");
  // Folding happens after the replacement, so a divisor that becomes 1 disappears.
  EXPECT_EQ(text(substitute(ceil_div(V("n"), V("k")), {{"k", C(1)}})), "n");
  EXPECT_EQ(text(substitute(V("n"), {{"m", C(1)}})), "n");
}

// Each node is rebuilt, folded and canonicalised: a node of a product that folds to one of its
// factors (1 * x, or constants that multiply to 1 in wrapping arithmetic) canonicalises that
// factor, as a mapped sum or ceiling division written out of order; one that keeps a constant
// leaves the factor as mapped.
TEST(SymSubstitute, CanonicalisesAFactorANodeOfAProductLeavesAlone) {
  // The nodes are built directly to keep c ahead of b. In the results, (b + c) therefore shows
  // that a factor was canonicalised and (c + b) that it was left as mapped.
  const SymExpr sum(BinOpExpr{BinOp{SymExprOp::Add, {V("c"), V("b")}}});
  const SymExpr divided(BinOpExpr{BinOp{SymExprOp::DivCeil, {sum, C(2)}}});
  const SymExpr inverse_of_3 = C(-6148914691236517205);  // 3 x this wraps to 1
  // In the third case 3 * k wraps to 1 and vanishes, as the literal 1 does in the first two. In
  // the fourth the 2 remains, and in the last there is no inner product to fold.
  const struct {
    SymExpr expr;
    SymSubstitution map;
    std::string_view result;
  } cases[] = {
      {V("y") * (C(1) * V("a")), {{"a", sum}}, "(y * (b + c))"},
      {V("y") * (C(1) * V("a")), {{"a", divided}}, "(y * ((b + c) divceil 2))"},
      {V("y") * (C(3) * (V("k") * V("a"))), {{"a", sum}, {"k", inverse_of_3}}, "(y * (b + c))"},
      {V("y") * (C(2) * V("a")), {{"a", sum}}, "((c + b) * (2 * y))"},
      {V("y") * V("a"), {{"a", sum}}, "(y * (c + b))"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(substitute(c.expr, c.map)), c.result) << text(c.expr);
}

TEST(SymPartialCmp, Table) {
  using std::partial_ordering;
  // A difference that cannot be negative is reported as greater, so 1 against n is less even
  // though n may equal 1. For 2 against n the sign depends on n, hence unordered.
  const struct {
    SymExpr a, b;
    partial_ordering order;
  } cases[] = {
      {V("n"), V("n"), partial_ordering::equivalent},
      {C(1), C(2), partial_ordering::less},
      {C(1), V("n"), partial_ordering::less},
      {C(2), V("n"), partial_ordering::unordered},
      {V("n"), C(0), partial_ordering::greater},
      {V("n"), C(5), partial_ordering::unordered},
      {V("n"), V("m"), partial_ordering::unordered},
      {V("n") + C(1), V("n"), partial_ordering::greater},
      {V("n"), V("n") + C(1), partial_ordering::less},
      {sub(V("n"), C(1)), C(0), partial_ordering::greater},
      {sub(C(1), V("n")), C(0), partial_ordering::less},
      {sub(V("n"), V("m")), C(0), partial_ordering::unordered},
      {ceil_div(V("n"), C(2)), C(0), partial_ordering::unordered},
      {C(0), V("n") * V("m"), partial_ordering::less},
      {C(2) * V("n"), V("n"), partial_ordering::greater},
      {V("n") * V("m"), V("n"), partial_ordering::greater},
      {V("n") + C(1), ceil_div(V("n"), C(2)), partial_ordering::unordered},
  };
  for (const auto& c : cases) {
    const partial_ordering got = partial_cmp(c.a, c.b);
    EXPECT_TRUE(got == c.order) << text(c.a) << " vs " << text(c.b);
  }
}

TEST(SymSign, ShiftsEveryVariableByOne) {
  // Writing n as n' + 1 with n' at least 0 turns n - 1 into n', which has no negative coefficient.
  EXPECT_EQ(sign(sub(V("n"), C(1))), SymSign::NonNegative);
  // This becomes -n', which is 0 at n = 1, so Negative includes zero.
  EXPECT_EQ(sign(sub(C(1), V("n"))), SymSign::Negative);
  // n' - m' mixes signs, so nothing can be concluded.
  EXPECT_EQ(sign(sub(V("n"), V("m"))), SymSign::Undecided);
  EXPECT_EQ(sign(ceil_div(V("n"), C(2))), SymSign::Undecided);
  EXPECT_EQ(coefficient_sign(C(-2) * V("w")), SymSign::Negative);
  // No shift is applied here: -2 + 3 * w is judged by its mixed coefficients, although shifting w
  // would give 1 + 3 * w'.
  EXPECT_EQ(coefficient_sign(C(-2) + C(3) * V("w")), SymSign::Undecided);
}

}  // namespace
}  // namespace npu_ir_common
