#include "npu-ir-common/sym/sym_simplify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/testing/panic_message.h"
#include "npu-ir-common/sym/sym_division.h"
#include "npu-ir-common/testing/sym_builders.h"

namespace npu_ir_common {
namespace {

using namespace sym_test;

std::string folded(SymExpr expr) {
  fold_constants(expr);
  return fmt::format("{}", expr);
}

TEST(SymFoldConstants, Table) {
  const struct {
    SymExpr expr;
    std::string_view text;
  } cases[] = {
      {ceil_div(C(7), C(2)), "4"},
      {ceil_div(C(0), C(5)), "0"},
      {ceil_div(V("n"), C(1)), "n"},
      {ceil_div(V("n"), C(2)), "(n divceil 2)"},
      {ceil_div(C(2) + C(5), C(1) + C(1)), "4"},
      {V("n") * C(0), "0"},
      {C(0) + C(0), "0"},
      {C(2) + C(3), "5"},
      {C(-2) + C(-3), "-5"},
      {C(2) * C(3), "6"},
      {V("n") + C(2), "(2 + n)"},
      {C(1) * V("n"), "n"},
      {(V("n") + C(2)) + (V("m") + C(-2)), "(m + n)"},
      {(V("n") * C(2)) * (V("m") * C(3)), "(6 * (m * n))"},
      // Products are folded inside sums, but sums are not folded inside products.
      {(C(1) + C(2)) * V("n"), "(3 * n)"},
      {C(std::numeric_limits<int64_t>::max()) + C(1), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded(c.expr), c.text) << fmt::format("{}", c.expr);
}

TEST(SymFoldConstants, BrokenInvariantsStop) {
  EXPECT_EQ(base::testing::panic_message([] { folded(ceil_div(C(7), C(0))); }), "attempt to divide by zero");
  // The ceiling quotient is computed on unsigned values: -1 is 2^64 - 1.
  EXPECT_THAT(base::testing::panic_message([] { folded(ceil_div(C(-1), C(1))); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
}

TEST(SymExpand, DistributesProducts) {
  EXPECT_EQ(fmt::format("{}", expand((V("a") + V("b")) * (V("c") + V("d")))),
            "((((a * c) + (a * d)) + (b * c)) + (b * d))");
  EXPECT_EQ(fmt::format("{}", expand(C(2) * (V("n") + C(1)))), "(2 + (2 * n))");
  EXPECT_EQ(fmt::format("{}", expand(ceil_div(C(2) * (V("n") + C(1)), C(4)))), "((2 + (2 * n)) divceil 4)");
  EXPECT_EQ(fmt::format("{}", expand(V("m") * V("n"))), "(m * n)");
  // Like terms combine as a product is distributed (n + n of a sum stays, as in the table below).
  EXPECT_EQ(fmt::format("{}", expand((V("n") + C(1)) * (V("n") + C(1)))), "((1 + (2 * n)) + (n * n))");
  // A factor whose sum collapses to one term once distributed is expanded too.
  EXPECT_EQ(fmt::format("{}", expand(C(3) * (C(-3) + C(3) * (V("n") + C(1))))), "(9 * n)");
}

// Products with a sum factor whose constants cancel only after distributing, and divisions of
// operands that are constant without being constants yet, give normal forms and never stop.
TEST(SymSimplify, FactorsThatCollapseWhenDistributed) {
  const SymExpr e = C(3) * (C(-3) + C(3) * (V("n") + C(1)));
  EXPECT_EQ(fmt::format("{}", simplified(e)), "(9 * n)");
  EXPECT_EQ(fmt::format("{}", simplified(V("n") * (C(2) + C(2) * (V("n") + C(-1))))), "(n * (2 * n))");
  EXPECT_EQ(fmt::format("{}", simplified(e + C(1))), "(1 + (9 * n))");
  EXPECT_EQ(fmt::format("{}", sub(e, V("n"))), "(8 * n)");
  EXPECT_EQ(div_rem(e, V("n")), std::pair(C(9), C(0)));
  EXPECT_EQ(fmt::format("{}", div_ceil(e, C(3))), "(3 * n)");
  EXPECT_EQ(partial_cmp(e, V("n")), std::partial_ordering::greater);
  EXPECT_EQ(div_ceil(C(6), C(1) + C(1)), C(3));
  EXPECT_EQ(div_ceil(C(7), C(1) + C(1)), C(4));
  EXPECT_EQ(div_rem(C(7), C(1) + C(1)), std::pair(C(3), C(1)));
}

// Powers of sums stay polynomial in size: (n + 1)^40 has 41 terms, with binomial coefficients.
TEST(SymSimplify, PowersOfSums) {
  SymExpr power = V("n") + C(1);
  for (int i = 1; i < 40; ++i) power = std::move(power) * (V("n") + C(1));
  const SymExpr normal = simplified(power);
  EXPECT_EQ(operands(normal).size(), 41u);
  EXPECT_EQ(evaluate(normal, {{"n", 1}}), int64_t{1} << 40);
  EXPECT_EQ(evaluate(normal, {{"n", 2}}), evaluate(power, {{"n", 2}}));
}

TEST(SymSimplify, Table) {
  const struct {
    SymExpr expr;
    std::string_view text;
  } cases[] = {
      {V("n") + V("n"), "(2 * n)"},
      {V("n") * V("n"), "(n * n)"},
      {(V("n") + C(1)) * C(2), "(2 + (2 * n))"},
      {sub(C(3) + V("n"), C(3)), "n"},
      {sub(V("n"), V("n")), "0"},
      // A sorted list of leaves chains to the right, (z + (x + y)); a list of nodes to the left.
      {(V("n") + V("m")) * (V("n") + V("m")), "(((m * m) + (n * n)) + (n * (2 * m)))"},
      {(V("a") + C(-1)) * (V("a") + C(1)), "(-1 + (a * a))"},
      // The polynomial form applies to sums without DivCeil only.
      {ceil_div(V("n") + V("n"), C(2)), "((n + n) divceil 2)"},
      {ceil_div(V("n"), C(1)) + C(0), "n"},
      {C(7), "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", simplified(c.expr)), c.text) << fmt::format("{}", c.expr);
}

TEST(SymSimplify, EqualPolynomialsGiveIdenticalTrees) {
  const SymExpr a = (V("x") + C(1)) * (V("y") + C(2));
  const SymExpr b = (C(2) * V("x")) + ((V("y") * V("x")) + (C(2) + V("y")));
  EXPECT_EQ(simplified(a), simplified(b));
}

TEST(SymSimplify, AddSubAndFold) {
  EXPECT_EQ(add(C(std::numeric_limits<int64_t>::max()), C(1)), C(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(fmt::format("{}", sub(V("n"), C(1))), "(-1 + n)");
  const SymExpr sizes[] = {V("n"), C(4), V("m")};
  EXPECT_EQ(fmt::format("{}", fold(SymExprOp::Mul, sizes)), "(n * (4 * m))");
  EXPECT_EQ(fmt::format("{}", fold(SymExprOp::Add, sizes)), "(n + (4 + m))");
  EXPECT_EQ(fold(SymExprOp::Add, {}), C(0));
  EXPECT_EQ(base::testing::panic_message([&] { fold(SymExprOp::DivCeil, sizes); }),
            "assertion failed: self.is_left_associative()");
}

TEST(SymCanonicalizeSum, SortsTermsAndFactors) {
  SymExpr expr = SymExpr(BinOpExpr{BinOp{SymExprOp::Add, {V("b"), V("a")}}});
  canonicalize_sum(expr);
  EXPECT_EQ(fmt::format("{}", expr), "(a + b)");
  SymExpr divided = ceil_div(SymExpr(BinOpExpr{BinOp{SymExprOp::Mul, {V("b"), V("a")}}}), C(2));
  canonicalize_sum(divided);
  EXPECT_EQ(fmt::format("{}", divided), "((a * b) divceil 2)");
}

}  // namespace
}  // namespace npu_ir_common
