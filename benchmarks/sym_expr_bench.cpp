// Symbolic sizes: the normal form (simplify), the comparison of sizes (partial_cmp) and exact
// ceiling division on a few expressions of the kind shape code builds, in ns per operation,
// and on large ones: powers of a sum, whose expansion combines like terms, and long chains.
// Baselines in the same run: a deep copy of the expression and its evaluation at one point,
// the floor of any operation that walks the tree.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "npu-ir-common/sym/sym_division.h"
#include "npu-ir-common/sym/sym_simplify.h"
#include "npu-ir-common/testing/sym_builders.h"

namespace {

using npu_ir_common::SymExpr;

using namespace npu_ir_common::sym_test;

struct Case {
  const char* name;
  SymExpr expr;
};

// The raw product of k copies of a sum.
SymExpr power(const SymExpr& base, int k) {
  SymExpr product = base;
  for (int i = 1; i < k; ++i) product = std::move(product) * base;
  return product;
}

// The raw sum of n operands, as a fold over a list builds it.
template <class F>
SymExpr chain(int n, F operand) {
  SymExpr sum = C(0);
  for (int i = 0; i < n; ++i) sum = std::move(sum) + operand(i);
  return sum;
}

// Raw (unsimplified) expressions as the shape code builds them before normalising.
std::vector<Case> cases() {
  return {
      // The element count of a [batch, seq, heads, 64] tensor.
      {"volume", ((V("batch") * V("seq")) * V("heads")) * C(64)},
      // A padded row: seq rounded to tiles of 32, plus a 16-element tail.
      {"padded", (ceil_div(V("seq"), C(32)) * C(32)) + C(16)},
      // A strided extent: (seq - 1) * stride + window, with stride 2 and window 3.
      {"extent", ((V("seq") + C(-1)) * C(2)) + C(3)},
      // A key-value cache: batch * (past + seq) * 2 heads of 128.
      {"kv_cache", (V("batch") * (V("past") + V("seq"))) * (C(2) * C(128))},
      {"power12", power(V("seq") + C(1), 12)},
      {"power20", power(V("seq") + C(1), 20)},
      // (batch + seq + heads + 1)^6: 84 terms in three variables.
      {"power6_of_4_terms", power(((V("batch") + V("seq")) + V("heads")) + C(1), 6)},
      {"chain50k_leaves", chain(50'000, [](int i) { return i % 3 == 0 ? C(i) : V(i % 3 == 1 ? "seq" : "batch"); })},
      {"chain50k_products", chain(50'000, [](int i) { return C(i % 7) * V(i % 2 == 0 ? "seq" : "heads"); })},
  };
}

void BM_Copy(benchmark::State& state, std::size_t index) {
  const SymExpr expr = cases()[index].expr;
  for (auto _ : state) {
    SymExpr copy = expr;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Evaluate(benchmark::State& state, std::size_t index) {
  const SymExpr expr = cases()[index].expr;
  const Values at = {{"batch", 4}, {"seq", 1000}, {"heads", 32}, {"past", 300}};
  for (auto _ : state) benchmark::DoNotOptimize(evaluate(expr, at));
}

void BM_Simplify(benchmark::State& state, std::size_t index) {
  const SymExpr expr = cases()[index].expr;
  for (auto _ : state) benchmark::DoNotOptimize(npu_ir_common::simplified(expr));
}

// Pairs the shape code compares: a size against a smaller one, a size against a multiple of
// itself, and two sizes of different variables (undecided).
std::vector<std::pair<SymExpr, SymExpr>> comparisons() {
  return {
      {V("seq") + C(1), V("seq")},
      {npu_ir_common::simplified(C(2) * V("seq")), V("seq")},
      {npu_ir_common::simplified((V("batch") * V("seq")) * C(64)), npu_ir_common::simplified(V("seq") * C(64))},
      {V("seq"), V("past")},
  };
}

void BM_PartialCmp(benchmark::State& state, std::size_t index) {
  const auto [a, b] = comparisons()[index];
  for (auto _ : state) benchmark::DoNotOptimize(npu_ir_common::partial_cmp(a, b));
}

void BM_DivCeilExact(benchmark::State& state) {
  const SymExpr a = npu_ir_common::simplified((V("seq") * C(64)) + C(128));
  const SymExpr b = C(64);
  for (auto _ : state) benchmark::DoNotOptimize(npu_ir_common::div_ceil(a, b));
}

void register_all() {
  const std::vector<Case> all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    benchmark::RegisterBenchmark((std::string("baseline_copy/") + all[i].name).c_str(), BM_Copy, i);
    benchmark::RegisterBenchmark((std::string("baseline_evaluate/") + all[i].name).c_str(), BM_Evaluate, i);
    benchmark::RegisterBenchmark((std::string("simplify/") + all[i].name).c_str(), BM_Simplify, i);
  }
  const char* pair_names[] = {"n+1_vs_n", "2n_vs_n", "64bs_vs_64s", "s_vs_p_undecided"};
  for (std::size_t i = 0; i < std::size(pair_names); ++i) {
    benchmark::RegisterBenchmark((std::string("partial_cmp/") + pair_names[i]).c_str(), BM_PartialCmp, i);
  }
  benchmark::RegisterBenchmark("div_ceil/exact_64s+128_by_64", BM_DivCeilExact);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
