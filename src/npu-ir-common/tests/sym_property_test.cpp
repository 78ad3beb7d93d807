// Properties of the symbolic algebra checked against evaluation: random expressions over a few
// variables, evaluated at random values >= 1 (a fixed seed, small values so that nothing
// overflows).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "base/testing/panic_message.h"
#include "npu-ir-common/sym/sym_division.h"
#include "npu-ir-common/sym/sym_simplify.h"
#include "npu-ir-common/testing/sym_builders.h"

namespace npu_ir_common {
namespace {

using namespace sym_test;

constexpr int kExpressions = 300;
constexpr int kPoints = 12;

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // A sum or product tree; `signed_constants` allows negative constants.
  SymExpr polynomial(int depth, bool signed_constants = true) {
    if (depth == 0 || pick(4) == 0) return leaf(signed_constants);
    SymExpr a = polynomial(depth - 1, signed_constants);
    SymExpr b = polynomial(depth - 1, signed_constants);
    return pick(2) == 0 ? std::move(a) + std::move(b) : std::move(a) * std::move(b);
  }

  // Like `polynomial`, with ceiling divisions of non-negative sizes by positive ones.
  SymExpr with_divisions(int depth) {
    if (depth > 0 && pick(4) == 0) {
      SymExpr divisor = pick(2) == 0 ? V(variable()) : C(1 + static_cast<int64_t>(pick(4)));
      return ceil_div(polynomial(depth - 1, false), std::move(divisor));
    }
    if (depth == 0 || pick(4) == 0) return leaf(true);
    SymExpr a = with_divisions(depth - 1);
    SymExpr b = with_divisions(depth - 1);
    return pick(2) == 0 ? std::move(a) + std::move(b) : std::move(a) * std::move(b);
  }

  Values point() {
    Values values;
    for (const char* name : {"a", "b", "c"}) values[name] = 1 + static_cast<int64_t>(pick(6));
    return values;
  }

 private:
  SymExpr leaf(bool signed_constants) {
    if (pick(2) == 0) return V(variable());
    return C(signed_constants ? static_cast<int64_t>(pick(9)) - 4 : static_cast<int64_t>(pick(5)));
  }

  std::string variable() { return std::string(1, static_cast<char>('a' + pick(3))); }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  std::mt19937_64 rng_;
};

TEST(SymProperties, SimplificationKeepsTheValue) {
  Generator gen(1);
  for (int i = 0; i < kExpressions; ++i) {
    const SymExpr expr = gen.with_divisions(4);
    const SymExpr normal = simplified(expr);
    EXPECT_EQ(simplified(normal), normal) << fmt::format("{}", expr);
    for (int k = 0; k < kPoints; ++k) {
      const Values at = gen.point();
      ASSERT_EQ(evaluate(normal, at), evaluate(expr, at)) << fmt::format("{} -> {}", expr, normal);
    }
  }
}

// Constants near the ends of the 64-bit range and variables of any 64-bit value: sums and
// products wrap, and as wrapping is a ring homomorphism, the normal form and the difference
// must keep the value modulo 2^64 (a coefficient that wraps to 0 must vanish, not linger).
TEST(SymProperties, WrappingArithmeticKeepsTheValue) {
  std::mt19937_64 rng(4);
  const auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  const auto constant = [&]() -> int64_t {
    switch (pick(4)) {
      case 0: return static_cast<int64_t>(rng());
      case 1: return static_cast<int64_t>(pick(5)) - 2;
      case 2: return std::numeric_limits<int64_t>::min() + static_cast<int64_t>(pick(3));
      default: return std::numeric_limits<int64_t>::max() - static_cast<int64_t>(pick(3));
    }
  };
  const std::function<SymExpr(int)> wide = [&](int depth) {
    if (depth == 0 || pick(4) == 0) return pick(2) == 0 ? V(std::string(1, static_cast<char>('a' + pick(3)))) : C(constant());
    SymExpr a = wide(depth - 1);
    SymExpr b = wide(depth - 1);
    return pick(2) == 0 ? std::move(a) + std::move(b) : std::move(a) * std::move(b);
  };
  for (int i = 0; i < kExpressions; ++i) {
    const SymExpr a = wide(5);
    const SymExpr b = wide(3);
    const SymExpr normal = simplified(a);
    const SymExpr difference = sub(a, b);
    for (int k = 0; k < 4; ++k) {
      const Values at = {{"a", static_cast<int64_t>(rng())}, {"b", static_cast<int64_t>(rng())},
                         {"c", static_cast<int64_t>(pick(7))}};
      ASSERT_EQ(evaluate(normal, at), evaluate(a, at)) << fmt::format("{} -> {}", a, normal);
      ASSERT_EQ(evaluate(difference, at), base::wrapping_sub(evaluate(a, at), evaluate(b, at)))
          << fmt::format("{} - {} -> {}", a, b, difference);
    }
  }
}

TEST(SymProperties, SubtractionAndDivisionKeepTheValue) {
  Generator gen(2);
  for (int i = 0; i < kExpressions; ++i) {
    const SymExpr a = gen.polynomial(3);
    const SymExpr b = gen.polynomial(2);
    const SymExpr difference = sub(a, b);
    for (int k = 0; k < kPoints; ++k) {
      const Values at = gen.point();
      ASSERT_EQ(evaluate(difference, at), evaluate(a, at) - evaluate(b, at))
          << fmt::format("{} - {} -> {}", a, b, difference);
    }
    // Division takes simplified sizes (a sum of constants is no polynomial of any level).
    const SymExpr dividend = simplified(a);
    const SymExpr divisor = simplified(b);
    if (divisor == C(0)) continue;
    const SymExpr product = simplified(dividend * divisor);
    // a == q * b + r, and a multiple of b divides exactly.
    const auto [q, r] = div_rem(dividend, divisor);
    const auto [exact, rest] = div_rem(product, divisor);
    EXPECT_EQ(rest, C(0)) << fmt::format("({}) / ({})", product, divisor);
    for (int k = 0; k < kPoints; ++k) {
      const Values at = gen.point();
      ASSERT_EQ(evaluate(q, at) * evaluate(b, at) + evaluate(r, at), evaluate(a, at))
          << fmt::format("({}) / ({}) -> {}, {}", a, b, q, r);
      ASSERT_EQ(evaluate(exact, at), evaluate(a, at)) << fmt::format("({}) / ({}) -> {}", product, b, exact);
    }
  }
}

// The comparison is not strict: every variable may be 1, so "less" means "never greater".
TEST(SymProperties, ComparisonHoldsAtEveryPoint) {
  Generator gen(3);
  int decided = 0;
  for (int i = 0; i < kExpressions * 3; ++i) {
    const SymExpr a = gen.with_divisions(3);
    const SymExpr b = gen.polynomial(2);
    const std::partial_ordering order = partial_cmp(a, b);
    if (order == std::partial_ordering::unordered) continue;
    ++decided;
    for (int k = 0; k < kPoints; ++k) {
      const Values at = gen.point();
      const int64_t x = evaluate(a, at);
      const int64_t y = evaluate(b, at);
      if (order == std::partial_ordering::less) {
        ASSERT_LE(x, y) << fmt::format("{} < {}", a, b);
      } else if (order == std::partial_ordering::greater) {
        ASSERT_GE(x, y) << fmt::format("{} > {}", a, b);
      } else {
        ASSERT_EQ(x, y) << fmt::format("{} == {}", a, b);
      }
    }
  }
  EXPECT_GT(decided, kExpressions / 4);
}

// Rewrites that keep the polynomial: operands swapped, a constant factor k written as
// k + k * (t - 1), a term added and taken away again, a product distributed over a sum.
class Rewriter {
 public:
  explicit Rewriter(uint64_t seed) : rng_(seed) {}

  SymExpr rewrite(const SymExpr& expr) {
    const BinOp* node = expr.if_binop();
    if (node == nullptr) return pick(6) == 0 ? (expr + V("b")) + (C(-1) * V("b")) : expr;
    SymExpr lhs = rewrite(node->lhs());
    SymExpr rhs = rewrite(node->rhs());
    if (node->op == SymExprOp::Mul && pick(2) == 0) {
      if (const int64_t* k = node->lhs().if_const()) return C(*k) + C(*k) * (std::move(rhs) + C(-1));
      if (node->rhs().is_op(SymExprOp::Add)) {
        const BinOp& sum = *node->rhs().if_binop();
        return lhs * rewrite(sum.lhs()) + lhs * rewrite(sum.rhs());
      }
    }
    // Built directly, so that the operands may stand in either order.
    if (pick(2) == 0) std::swap(lhs, rhs);
    return BinOpExpr(BinOp{node->op, {std::move(lhs), std::move(rhs)}});
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  std::mt19937_64 rng_;
};

TEST(SymProperties, EqualPolynomialsSimplifyToIdenticalTrees) {
  Generator gen(4);
  Rewriter rewriter(5);
  for (int i = 0; i < kExpressions; ++i) {
    const SymExpr a = gen.polynomial(1 + i % 6);
    const SymExpr b = rewriter.rewrite(a);
    const Values at = gen.point();
    ASSERT_EQ(evaluate(a, at), evaluate(b, at)) << fmt::format("{} vs {}", a, b);
    ASSERT_EQ(simplified(a), simplified(b)) << fmt::format("{} vs {}", a, b);
  }
}

// Every operation on sizes of any shape gives an answer: none stops on a broken invariant.
TEST(SymProperties, NoOperationStops) {
  Generator gen(6);
  for (int i = 0; i < kExpressions; ++i) {
    const SymExpr e = gen.with_divisions(1 + i % 6);
    const std::string message = base::testing::panic_message([&] {
      simplified(e);
      add(e, C(1));
      sub(e, V("a"));
      div_rem(e, V("a"));
      div_ceil(e, C(3));
      partial_cmp(e, V("a"));
    });
    ASSERT_EQ(message, "<no panic>") << fmt::format("{}", e);
  }
}

// Chains of 60,000 operands (recursion overflowed the stack at about 50,000), nested to the
// right (leaves) and to the left (products): every walk over them keeps its own stack, and
// folding and substitution are linear in their length.
TEST(SymProperties, LongChains) {
  constexpr int kOperands = 60'000;
  SymExpr leaves = C(0);
  SymExpr products = C(0);
  for (int i = 0; i < kOperands; ++i) {
    leaves = SymExpr::binary(SymExprOp::Add, std::move(leaves), i % 3 == 0 ? C(1) : V(i % 3 == 1 ? "a" : "b"));
    products = SymExpr::binary(SymExprOp::Add, std::move(products), C(2) * V("a"));
  }
  const SymExpr copy = leaves;
  EXPECT_EQ(copy, leaves);
  EXPECT_NE(copy, products);
  EXPECT_LT(leaves, products);
  EXPECT_EQ(base::WordHash{}(copy), base::WordHash{}(leaves));
  // "(" "0" per node and " + " "(2 * a)" ")" per operand.
  EXPECT_EQ(fmt::format("{}", products).size(), 1 + kOperands * 12u);
  EXPECT_EQ(fmt::format("{}", simplified(leaves)), "((20000 + (20000 * a)) + (20000 * b))");
  EXPECT_EQ(fmt::format("{}", simplified(products)), "(120000 * a)");
  SymExpr folded = products;
  fold_constants(folded);
  EXPECT_EQ(operands(folded).size(), size_t{kOperands});
  const SymSubstitution map = {{"a", C(1) + V("c")}};
  EXPECT_EQ(fmt::format("{}", simplified(substitute(leaves, map))), "((40000 + (20000 * b)) + (20000 * c))");
  EXPECT_EQ(partial_cmp(leaves, V("b")), std::partial_ordering::greater);
}

}  // namespace
}  // namespace npu_ir_common
