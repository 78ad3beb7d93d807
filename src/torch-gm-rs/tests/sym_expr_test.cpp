/*
 * Checks the symbolic expression tree: its total order, deep copies, canonical operand order,
 * power expansion and debug text. The order matters beyond sorting, because canonical_binop and
 * expand_power place operands by it. Rendering is compared with a plain recursive version written
 * here on the debug builders, and a tree of 60,000 terms shows that the real operations do not
 * depend on stack depth.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/debug_writer.h"
#include "torch-gm-rs/fx/render.h"
#include "torch-gm-rs/fx/sym_expr.h"

namespace torch_gm_rs::fx {
namespace {

SymExpr c(int64_t value) { return SymExpr::constant(value); }
SymExpr v(std::string name) { return SymExpr::var(std::move(name)); }
// Operands stay in the order given; only canonical_binop sorts them.
SymExpr add(SymExpr a, SymExpr b) { return SymExpr::binop(SymExprOp::Add, std::move(a), std::move(b)); }
SymExpr mul(SymExpr a, SymExpr b) { return SymExpr::binop(SymExprOp::Mul, std::move(a), std::move(b)); }

// Constants come before variables and variables before operations. Names compare bytewise, so
// "s10" falls between "s1" and "s2". Operations compare by operator, then first operand, then
// second: mul(0, 0) follows each sum despite its small operands.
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
  // Only neighbours are compared. Writing the bound as i + 1 avoids subtracting from an unsigned
  // size.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << debug_text(ascending[i]) << " < " << debug_text(ascending[i + 1]);
    EXPECT_GT(ascending[i + 1], ascending[i]);
    EXPECT_EQ(ascending[i], SymExpr(ascending[i]));
  }
}

TEST(SymExprTest, CopiesAreDeepAndEqual) {
  SymExpr original = add(v("s0"), mul(v("s1"), c(2)));
  const SymExpr copy = original;
  // Replacing the original would show up in the copy's text if the two shared nodes.
  original = c(0);
  EXPECT_EQ(debug_text(copy),
            R"(BinOp { op: Add, args: (Var("s0"), BinOp { op: Mul, args: (Var("s1"), Const(2)) }) })");
}

// The first case has to swap, since a constant sorts before a variable; the second is already in
// order and stays as it is.
TEST(SymExprTest, CanonicalBinopPutsTheSmallerOperandFirst) {
  EXPECT_EQ(canonical_binop(SymExprOp::Mul, v("s0"), c(2)), mul(c(2), v("s0")));
  EXPECT_EQ(canonical_binop(SymExprOp::Add, c(1), v("s0")), add(c(1), v("s0")));
}

// Power 0 gives the constant 1, and power 1 the base itself with no product around it. Power 3
// nests to the right, as s0 * (s0 * s0), because the variable sorts before a product.
TEST(SymExprTest, ExpandsPowersAsNestedProducts) {
  EXPECT_EQ(expand_power(v("s0"), 0), c(1));
  EXPECT_EQ(expand_power(v("s0"), 1), v("s0"));
  EXPECT_EQ(debug_text(expand_power(v("s0"), 3)),
            R"(BinOp { op: Mul, args: (Var("s0"), BinOp { op: Mul, args: (Var("s0"), Var("s0")) }) })");
  // A sum compares below a product, so it stays first.
  const SymExpr sum = add(v("s0"), c(1));
  EXPECT_EQ(expand_power(sum, 3), mul(sum, mul(sum, sum)));
}

// The rendering through the record and tuple builders, one call per level: the layouts the
// walk over the tree must give.
bool builder_rendering(base::DebugWriter& writer, const SymExpr& expr) {
  // Recurses once per level, so it suits the small trees compared here and not the deep one below.
  switch (expr.kind()) {
    case SymExpr::Kind::Const:
      return writer.tuple("Const")
          .value([&](base::DebugWriter& w) { return w.write(std::to_string(expr.value())); })
          .finish();
    case SymExpr::Kind::Var:
      return writer.tuple("Var")
          .value([&](base::DebugWriter& w) { return base::write_quoted_text(w, expr.name()); })
          .finish();
    case SymExpr::Kind::BinOp: break;
  }
  return writer.record("BinOp")
      .field("op", [&](base::DebugWriter& w) { return w.write(expr.op() == SymExprOp::Add ? "Add" : "Mul"); })
      .field("args",
             [&](base::DebugWriter& w) {
               // A tuple without a name prints as bare parentheses, as in "(Const(1), Const(2))".
               return w.tuple("")
                   .value([&](base::DebugWriter& v) { return builder_rendering(v, expr.first()); })
                   .value([&](base::DebugWriter& v) { return builder_rendering(v, expr.second()); })
                   .finish();
             })
      .finish();
}

// Both renderers run through this same setup, so a difference in the text comes from the renderer
// alone.
std::string rendered(const SymExpr& expr, bool pretty, bool (*render)(base::DebugWriter&, const SymExpr&)) {
  std::string text;
  base::StringSink sink(text);
  base::DebugSpec spec;
  spec.pretty = pretty;
  base::DebugWriter writer(sink, spec);
  // Nested in a pretty record, so that the outer indentation reaches every line too.
  (void)writer.record("Outer").field("size", [&](base::DebugWriter& w) { return render(w, expr); }).finish();
  return text;
}

TEST(SymExprTest, RendersInTheBuildersLayouts) {
  const std::vector<SymExpr> exprs = {c(-3), v("a\nb"), add(v("s0"), c(1)),
                                      mul(add(c(1), mul(v("s1"), c(2))), add(v("s0"), v("s2")))};
  for (const SymExpr& expr : exprs) {
    for (const bool pretty : {false, true}) {
      EXPECT_EQ(rendered(expr, pretty, debug_fmt), rendered(expr, pretty, builder_rendering))
          << rendered(expr, pretty, builder_rendering);
    }
  }
}

// A sum of many terms folds into a tree as deep as it is long; copies, comparisons, the
// rendering and destruction walk it without a stack frame per level.
TEST(SymExprTest, TreesOfAnyDepthAreCopiedComparedRenderedAndDestroyed) {
  SymExpr deep = v("s0");
  // Moving the tree into its new parent avoids copying the whole of it at each step.
  for (int64_t i = 1; i < 60'000; ++i) deep = add(std::move(deep), c(i));
  const SymExpr copy = deep;
  EXPECT_EQ(copy, deep);
  // The walk follows first operands down both trees until the variable s0 meets the sum s0 + 1,
  // and a variable is the smaller.
  EXPECT_LT(deep, add(copy, c(0)));
  const std::string text = debug_text(copy);
  EXPECT_TRUE(text.starts_with("BinOp { op: Add, args: (BinOp { op: Add,")) << text.substr(0, 80);
  // The outermost sum adds 59999, so that constant closes the text. The substr keeps a failure
  // message to 80 characters.
  EXPECT_TRUE(text.ends_with("Const(59998)) }, Const(59999)) }")) << text.substr(text.size() - 80);
}

TEST(SymExprTest, DebugTextEscapesNames) {
  EXPECT_EQ(debug_text(c(-3)), "Const(-3)");
  EXPECT_EQ(debug_text(v("a\"b\\c\n")), R"(Var("a\"b\\c\n"))");
}

}  // namespace
}  // namespace torch_gm_rs::fx
