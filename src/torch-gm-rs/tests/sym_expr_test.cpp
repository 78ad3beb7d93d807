#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torch-gm-rs/fx/render.h"
#include "torch-gm-rs/fx/sym_expr.h"

namespace torch_gm_rs::fx {
namespace {

SymExpr c(int64_t value) { return SymExpr::constant(value); }
SymExpr v(std::string name) { return SymExpr::var(std::move(name)); }
SymExpr add(SymExpr a, SymExpr b) { return SymExpr::binop(SymExprOp::Add, std::move(a), std::move(b)); }
SymExpr mul(SymExpr a, SymExpr b) { return SymExpr::binop(SymExprOp::Mul, std::move(a), std::move(b)); }

TEST(SymExprTest, OrdersByVariantThenContent) {
  // Each entry is smaller than the next.
  const std::vector<SymExpr> ascending = {
      c(-5),
      c(3),
      v("s1"),
      v("s10"),
      v("s2"),
      v("z"),
      v("\xc3\xa9"),  // bytes compare unsigned: 0xc3 after 'z'
      add(c(9), v("z")),
      add(v("s0"), c(1)),
      add(v("s0"), c(2)),
      mul(c(0), c(0)),
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << debug_text(ascending[i]) << " < " << debug_text(ascending[i + 1]);
    EXPECT_GT(ascending[i + 1], ascending[i]);
    EXPECT_EQ(ascending[i], SymExpr(ascending[i]));
  }
}

TEST(SymExprTest, CopiesAreDeepAndEqual) {
  SymExpr original = add(v("s0"), mul(v("s1"), c(2)));
  const SymExpr copy = original;
  original = c(0);
  EXPECT_EQ(debug_text(copy),
            R"(BinOp { op: Add, args: (Var("s0"), BinOp { op: Mul, args: (Var("s1"), Const(2)) }) })");
}

TEST(SymExprTest, CanonicalBinopPutsTheSmallerOperandFirst) {
  EXPECT_EQ(canonical_binop(SymExprOp::Mul, v("s0"), c(2)), mul(c(2), v("s0")));
  EXPECT_EQ(canonical_binop(SymExprOp::Add, c(1), v("s0")), add(c(1), v("s0")));
}

TEST(SymExprTest, ExpandsPowersAsNestedProducts) {
  EXPECT_EQ(expand_power(v("s0"), 0), c(1));
  EXPECT_EQ(expand_power(v("s0"), 1), v("s0"));
  EXPECT_EQ(debug_text(expand_power(v("s0"), 3)),
            R"(BinOp { op: Mul, args: (Var("s0"), BinOp { op: Mul, args: (Var("s0"), Var("s0")) }) })");
  // A sum compares below a product, so it stays first.
  const SymExpr sum = add(v("s0"), c(1));
  EXPECT_EQ(expand_power(sum, 3), mul(sum, mul(sum, sum)));
}

TEST(SymExprTest, DebugTextEscapesNames) {
  EXPECT_EQ(debug_text(c(-3)), "Const(-3)");
  EXPECT_EQ(debug_text(v("a\"b\\c\n")), R"(Var("a\"b\\c\n"))");
}

}  // namespace
}  // namespace torch_gm_rs::fx
