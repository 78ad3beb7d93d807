#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "base/testing/panic_message.h"
#include "test_arrays.h"
#include "vod-izodo/einsum_contractions.h"
#include "vod-izodo/vector_isa.h"

namespace vod_izodo {
namespace {

using testing::array_of;
using testing::elements_of;
using testing::iota_array;
using testing::shape_of;

using Labels = std::vector<Label>;

template <class T>
Einsum<T, T> describe(const base::NdView<T>& lhs, Labels lhs_labels, const base::NdView<T>& rhs, Labels rhs_labels,
                      Labels output) {
  return Einsum<T, T>::make(EinsumOperand<T>::make(lhs, std::move(lhs_labels)),
                            EinsumOperand<T>::make(rhs, std::move(rhs_labels)), std::move(output));
}

// The einsum by its definition: every output index, every contracted index in row-major
// order of the label-size list, one product each, in the fold's accumulator type.
template <class Out, class T, class Fold>
base::NdArray<Out> reference(const Einsum<T, T>& description, const Fold& fold) {
  using Acc = typename Fold::Acc;
  const std::vector<LabelSize> sizes = description.labels_with_sizes();
  const size_t kept = description.output_equation.size();
  base::NdDims out_shape;
  base::NdDims all_shape;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i < kept) out_shape.push_back(sizes[i].size);
    all_shape.push_back(sizes[i].size);
  }
  base::NdArray<Acc> acc = base::NdArray<Acc>::filled(out_shape, static_cast<Acc>(fold.init)).value();
  const auto element = [&](const EinsumOperand<T>& operand, std::span<const size_t> index) {
    base::NdDims at;
    for (const Label label : operand.labels) {
      at.push_back(index[static_cast<size_t>(std::ranges::find(sizes, label, &LabelSize::label) - sizes.begin())]);
    }
    return static_cast<Acc>(operand.view.get(at));
  };
  base::for_each_index(base::row_major_layout(all_shape), [&](std::span<const size_t> index, ptrdiff_t) {
    const std::span<const size_t> position = index.first(kept);
    acc.set(position, fold.combine(acc.get(position),
                                   fold.product(element(description.lhs, index), element(*description.rhs, index))));
  });
  base::NdArray<Out> out = base::NdArray<Out>::filled(out_shape).value();
  for (size_t i = 0; i < out.size(); ++i) out.elements()[i] = static_cast<Out>(acc.elements()[i]);
  return out;
}

template <class T>
std::vector<uint32_t> bits_of(const base::NdArray<T>& array) {
  std::vector<uint32_t> bits;
  for (const T value : array.elements()) bits.push_back(std::bit_cast<uint32_t>(value));
  return bits;
}

template <class T>
uint32_t bits_of_one(T value) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<uint32_t>(value);
  } else {
    return static_cast<uint32_t>(value);
  }
}

TEST(EinsumDescription, LabelSizesListOutputThenContractedLabels) {
  const base::NdArray<int> a = iota_array<int>({2, 3});
  const base::NdArray<int> b = iota_array<int>({3, 4});
  const std::vector<LabelSize> expected{{0, 2}, {2, 4}, {1, 3}};
  EXPECT_EQ(describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 2}).labels_with_sizes(), expected);
  EXPECT_EQ(describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 2}).with_contraction_order({1}).labels_with_sizes(),
            expected);
  EXPECT_EQ(describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 2}).with_contraction_order({2, 1, 0}).labels_with_sizes(),
            expected);
  EXPECT_EQ(describe(a.view(), {0, 1}, b.view(), {1, 2}, {}).labels_with_sizes(),
            (std::vector<LabelSize>{{0, 2}, {1, 3}, {2, 4}}));
  EXPECT_EQ(describe(a.view(), {0, 1}, b.view(), {1, 2}, {2}).labels_with_sizes().front(), (LabelSize{2, 4}));
  // A shared label takes its extent from lhs; the evaluation refuses the disagreement.
  const base::NdArray<int> wider = iota_array<int>({5, 4});
  EXPECT_EQ(describe(a.view(), {0, 1}, wider.view(), {1, 2}, {0, 2}).labels_with_sizes(), expected);

  EXPECT_EQ(describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 2}).debug_text(),
            "Einsum { lhs: [0, 1], rhs: [1, 2], output_equation: [0, 2], contraction_order: None }");
  Einsum<int, int> lhs_only = describe(a.view(), {0, 1}, b.view(), {1, 2}, {0});
  lhs_only.rhs.reset();
  EXPECT_EQ(std::move(lhs_only).with_contraction_order({1}).debug_text(),
            "Einsum { lhs: [0, 1], output_equation: [0], contraction_order: Some([1]) }");
  // An empty label list prints as [].
  Einsum<int, int> transposed = describe(a.view(), {0, 1}, b.view(), {1, 2}, {1, 0});
  transposed.rhs.reset();
  EXPECT_EQ(std::move(transposed).with_contraction_order({}).debug_text(),
            "Einsum { lhs: [0, 1], output_equation: [1, 0], contraction_order: Some([]) }");
}

TEST(EinsumDescription, InvalidDescriptionsStop) {
  const base::NdArray<int> a = iota_array<int>({2, 3});
  const base::NdArray<int> b = iota_array<int>({3, 4});
  EXPECT_EQ(base::testing::panic_message([&] { describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 7}); }),
            "invalid output axis: 7");
  EXPECT_EQ(base::testing::panic_message([&] { EinsumOperand<int>::make(a.view(), {0}); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
  EXPECT_EQ(base::testing::panic_message(
                [&] { describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 2}).with_contraction_order({0, 5}); }),
            "assertion `left == right` failed: invalid Einsum: Einsum { lhs: [0, 1], rhs: [1, 2], "
            "output_equation: [0, 2], contraction_order: None }\n  left: {0, 1, 2}\n right: {0, 2, 5}");
  EXPECT_EQ(base::testing::panic_message([&] {
              Einsum<int, int> description = describe(a.view(), {0, 1}, b.view(), {1, 2}, {0});
              description.rhs.reset();
              (void)einsum<int>(std::move(description), FoldedProduct<int32_t, ReduceMode::Add>{});
            }),
            "rhs must be some");
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)einsum<int>(describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 0}),
                                FoldedProduct<int32_t, ReduceMode::Add>{});
            }),
            "invalid permutation from: [0, 1, 2], to [0, 0, 1, 2]");
}

TEST(EinsumDescription, AlignmentAddsBroadcastAxesAndReorders) {
  const base::NdArray<int> a = iota_array<int>({2, 3});
  EinsumOperand<int> operand = EinsumOperand<int>::make(a.view(), {0, 1});
  operand.align_to(std::vector<LabelSize>{{0, 2}, {2, 5}, {1, 3}});
  EXPECT_EQ(operand.labels, (Labels{0, 2, 1}));
  EXPECT_EQ(shape_of(operand.view), (std::vector<size_t>{2, 5, 3}));
  EXPECT_EQ(std::vector<ptrdiff_t>(operand.view.strides().begin(), operand.view.strides().end()),
            (std::vector<ptrdiff_t>{3, 0, 1}));

  EinsumOperand<int> repeated = EinsumOperand<int>::make(a.view(), {0, 0});
  EXPECT_EQ(base::testing::panic_message([&] { repeated.align_to(std::vector<LabelSize>{{0, 2}}); }),
            "invalid permutation from: [0, 0], to [0]");
}

TEST(EinsumExpandShape, LeadingKeptSizesBecomeUnitBlocks) {
  const std::vector<size_t> kept{2, 3};
  const std::vector<size_t> extra{4};
  EXPECT_EQ(einsum_expand_shape(kept, extra, UINT64_MAX), (ExpandedShape{{2, 3, 1}, {1, 1, 1}, {1, 1, 4}}));
  EXPECT_EQ(einsum_expand_shape(kept, extra, 2), (ExpandedShape{{2, 3, 1}, {1, 3, 1}, {1, 3, 4}}));
  EXPECT_EQ(einsum_expand_shape(kept, extra, 1), (ExpandedShape{{2, 3, 1}, {2, 3, 1}, {2, 3, 4}}));
  EXPECT_EQ(einsum_expand_shape(kept, {}, UINT64_MAX).full, kept);
}

struct EvaluationCase {
  const char* name;
  std::vector<size_t> lhs_shape;
  Labels lhs_labels;
  std::vector<size_t> rhs_shape;
  Labels rhs_labels;
  Labels output;
  std::vector<size_t> out_shape;
};

// Operands of random small integers (sums stay exact), in row-major, transposed and
// reversed layouts; the float folds also with zeros, infinities and NaNs among them.
TEST(Einsum, MatchesTheReferenceAcrossShapesAndLayouts) {
  const EvaluationCase cases[] = {
      {"matrix product", {2, 3}, {0, 1}, {3, 4}, {1, 2}, {0, 2}, {2, 4}},
      {"transposed output", {2, 3}, {0, 1}, {3, 4}, {1, 2}, {2, 0}, {4, 2}},
      {"label only in lhs, contracted", {2, 3}, {0, 1}, {2}, {0}, {0}, {2}},
      {"label only in rhs, kept", {3}, {1}, {3, 70}, {1, 2}, {2}, {70}},
      {"empty output", {2, 3}, {0, 1}, {2, 3}, {0, 1}, {}, {}},
      {"nothing contracted", {5, 19}, {0, 1}, {5, 19}, {0, 1}, {0, 1}, {5, 19}},
      {"batched", {3, 4, 5}, {0, 1, 2}, {3, 5, 70}, {0, 2, 3}, {0, 1, 3}, {3, 4, 70}},
      {"outer product", {67}, {0}, {3}, {1}, {1, 0}, {3, 67}},
      {"extent-0 output", {0, 3}, {0, 1}, {3, 4}, {1, 2}, {0, 2}, {0, 4}},
      {"extent-0 contraction", {2, 0}, {0, 1}, {0, 4}, {1, 2}, {0, 2}, {2, 4}},
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> specials{0.0F, -0.0F, inf, -inf, nan, -nan};
  std::mt19937 random(5);
  std::uniform_int_distribution<int> small(-9, 9);
  std::uniform_int_distribution<size_t> pick(0, 20);
  const auto random_array = [&](const std::vector<size_t>& shape, bool with_specials) {
    base::NdArray<float> array = base::NdArray<float>::filled(shape).value();
    for (float& value : array.elements()) {
      const size_t at = with_specials ? pick(random) : specials.size();
      value = at < specials.size() ? specials[at] : static_cast<float>(small(random));
    }
    return array;
  };
  for (const EvaluationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> reversed_axes(c.rhs_shape.size());
    std::iota(reversed_axes.rbegin(), reversed_axes.rend(), 0);
    const auto check_floats = [&](const base::NdArray<float>& a, const base::NdArray<float>& b) {
      const testing::Restrided<float> b_transposed(b, reversed_axes);
      base::NdView<float> a_reversed = a.view();
      if (a.size() != 0) a_reversed = a.view().slice(0, 0, c.lhs_shape[0], -1).value();
      for (const ReduceMode mode : {ReduceMode::Add, ReduceMode::Max}) {
        const auto check = [&](const base::NdView<float>& l, const base::NdView<float>& r) {
          const Einsum<float, float> description = describe(l, c.lhs_labels, r, c.rhs_labels, c.output);
          const base::NdArray<float> result = einsum_fold<float>(description, mode).value();
          EXPECT_EQ(shape_of(result), c.out_shape);
          const base::NdArray<float> expected =
              mode == ReduceMode::Add ? reference<float>(description, FoldedProduct<float, ReduceMode::Add>{})
                                      : reference<float>(description, FoldedProduct<float, ReduceMode::Max>{});
          EXPECT_EQ(bits_of(result), bits_of(expected));
        };
        check(a.view(), b.view());
        check(a.view(), b_transposed.view);
        check(a_reversed, base::NdView<float>(b.view()));
      }
    };
    const base::NdArray<float> lhs = random_array(c.lhs_shape, false);
    const base::NdArray<float> rhs = random_array(c.rhs_shape, false);
    check_floats(lhs, rhs);
    {
      SCOPED_TRACE("with zeros, infinities and NaNs");
      check_floats(random_array(c.lhs_shape, true), random_array(c.rhs_shape, true));
    }

    // The same shapes as 8-bit integers accumulated in wrapping 32-bit sums.
    const auto to_i8 = [](const base::NdArray<float>& array) {
      base::NdArray<int8_t> bytes = base::NdArray<int8_t>::filled(array.shape()).value();
      for (size_t i = 0; i < array.size(); ++i) bytes.elements()[i] = static_cast<int8_t>(array.elements()[i] * 14);
      return bytes;
    };
    const base::NdArray<int8_t> lhs8 = to_i8(lhs);
    const base::NdArray<int8_t> rhs8 = to_i8(rhs);
    const ZeroPointMac mac{-3, 5, -7};
    const Einsum<int8_t, int8_t> bytes = describe(lhs8.view(), c.lhs_labels, rhs8.view(), c.rhs_labels, c.output);
    EXPECT_EQ(einsum<int32_t>(bytes, mac).value(), reference<int32_t>(bytes, mac));
  }
}

// A contracted label of extent 0 leaves every output at the fold's initial value, and each
// position contraction sees empty chunks. The operand that carries the label has no elements,
// while its kept axes have strides: nothing may be addressed through them. Shapes that fold in
// register tiles, along one output axis and one position at a time.
TEST(Einsum, AContractedLabelOfExtentZeroLeavesTheInitialValues) {
  const EvaluationCase cases[] = {
      {"tiles", {64, 0}, {0, 1}, {0, 64}, {1, 2}, {0, 2}, {64, 64}},
      {"lanes along the lhs", {0, 70}, {1, 0}, {0}, {1}, {0}, {70}},
      {"rhs kept axis after the empty one", {3}, {0}, {0, 3}, {1, 0}, {0}, {3}},
      {"empty label in both, batched", {2, 0, 5}, {0, 1, 2}, {0, 5, 40}, {1, 2, 3}, {0, 3}, {2, 40}},
  };
  const auto all_equal = []<class T>(const base::NdArray<T>& result, T value) {
    return std::ranges::all_of(result.elements(),
                               [&](T element) { return bits_of_one(element) == bits_of_one(value); });
  };
  for (const EvaluationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto empty = [&]<class T>(const std::vector<size_t>& shape) {
      return base::NdArray<T>::filled(shape).value();
    };
    const auto f32_lhs = empty.template operator()<float>(c.lhs_shape);
    const auto f32_rhs = empty.template operator()<float>(c.rhs_shape);
    const auto floats = describe(f32_lhs.view(), c.lhs_labels, f32_rhs.view(), c.rhs_labels, c.output);
    const struct {
      ReduceMode mode;
      float init;
    } float_folds[] = {{ReduceMode::Add, 0.0F}, {ReduceMode::Mul, 1.0F}, {ReduceMode::Max, -INFINITY}};
    for (const auto& fold : float_folds) {
      const base::NdArray<float> result = einsum_fold<float>(floats, fold.mode).value();
      EXPECT_EQ(shape_of(result), c.out_shape);
      EXPECT_TRUE(all_equal(result, fold.init)) << static_cast<int>(fold.mode);
    }
    const auto i32_lhs = empty.template operator()<int32_t>(c.lhs_shape);
    const auto i32_rhs = empty.template operator()<int32_t>(c.rhs_shape);
    const auto words = describe(i32_lhs.view(), c.lhs_labels, i32_rhs.view(), c.rhs_labels, c.output);
    EXPECT_TRUE(all_equal(einsum_fold<int32_t>(words, ReduceMode::Max).value(), std::numeric_limits<int32_t>::min()));
    const auto i8_lhs = empty.template operator()<int8_t>(c.lhs_shape);
    const auto i8_rhs = empty.template operator()<int8_t>(c.rhs_shape);
    const auto bytes = describe(i8_lhs.view(), c.lhs_labels, i8_rhs.view(), c.rhs_labels, c.output);
    EXPECT_TRUE(all_equal(einsum<int32_t>(bytes, ZeroPointMac{-3, 5, -7}).value(), -3));
    EXPECT_TRUE(all_equal(einsum<int32_t>(bytes, MaskedMax{-5, 1, -7, 100}).value(), -5));
    // A reducer over no product, and a lane filled with the chunk sizes.
    const auto count = [](ZeroPointProducts<int8_t, int8_t>& products) {
      int32_t n = 0;
      while (products.next()) ++n;
      return n - 9;
    };
    EXPECT_TRUE(all_equal(einsum<int32_t>(bytes, ReducedProducts<decltype(count)>{1, 2, count}).value(), -9));
    const auto sizes = [](const Chunk<int8_t>& l, const Chunk<int8_t>& r, std::span<int32_t> lane) {
      lane[0] = static_cast<int32_t>(l.size());
      lane[1] = static_cast<int32_t>(r.size());
    };
    const base::NdArray<int32_t> lanes = einsum_with_trailing_axis<int32_t>(bytes, sizes, 2).value();
    std::vector<size_t> lane_shape = c.out_shape;
    lane_shape.push_back(2);
    EXPECT_EQ(shape_of(lanes), lane_shape);
    EXPECT_TRUE(all_equal(lanes, 0));
  }
}

TEST(Einsum, OperandsThatDisagreeOnASharedExtentAreRefused) {
  const base::NdArray<float> a = iota_array<float>({2, 3});
  const base::NdArray<float> b = iota_array<float>({5, 4});
  const auto result = einsum_fold<float>(describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 2}), ReduceMode::Add);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "einsum operands disagree on the extent of label 1: 3 in lhs, 5 in rhs");
}

// The fold runs in the contraction order, one position after the other: (1e8 + 1) - 1e8
// is 0 in single precision, whereas (1e8 - 1e8) + 1 would be 1.
TEST(Einsum, FloatFoldFollowsTheContractionOrder) {
  const base::NdArray<float> big = array_of<float>({3}, {1e8F, 1.0F, -1e8F});
  const base::NdArray<float> ones = array_of<float>({3}, {1.0F, 1.0F, 1.0F});
  EXPECT_EQ(bits_of(einsum_fold<float>(describe(big.view(), {0}, ones.view(), {0}, {}), ReduceMode::Add).value()),
            bits_of(array_of<float>({}, {0.0F})));

  const base::NdArray<float> grid = array_of<float>({2, 2}, {1e8F, -1e8F, 1.0F, 0.0F});
  const base::NdArray<float> unit = array_of<float>({2, 2}, {1.0F, 1.0F, 1.0F, 1.0F});
  EXPECT_EQ(
      einsum_fold<float>(describe(grid.view(), {0, 1}, unit.view(), {0, 1}, {}), ReduceMode::Add).value().elements()[0],
      1.0F);
  EXPECT_EQ(einsum_fold<float>(describe(grid.view(), {0, 1}, unit.view(), {0, 1}, {}).with_contraction_order({1, 0}),
                               ReduceMode::Add)
                .value()
                .elements()[0],
            0.0F);
}

TEST(Einsum, FoldedProductRules) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto fold = [](ReduceMode mode, std::vector<float> a, std::vector<float> b) {
    const base::NdArray<float> lhs = array_of<float>({a.size()}, a);
    const base::NdArray<float> rhs = array_of<float>({b.size()}, b);
    return einsum_fold<float>(describe(lhs.view(), {0}, rhs.view(), {0}, {}), mode).value().elements()[0];
  };
  EXPECT_EQ(std::bit_cast<uint32_t>(fold(ReduceMode::Add, {0.0F, -0.0F}, {inf, nan})), 0U);
  EXPECT_EQ(std::bit_cast<uint32_t>(fold(ReduceMode::Add, {-0.0F}, {3.0F})), 0U);
  EXPECT_EQ(std::bit_cast<uint32_t>(fold(ReduceMode::Max, {-1.0F, 0.0F}, {0.0F, 5.0F})), 0U);
  EXPECT_TRUE(std::isnan(fold(ReduceMode::Max, {nan, 1.0F}, {2.0F, 8.0F})));
  EXPECT_EQ(fold(ReduceMode::Max, {}, {}), -inf);
  EXPECT_EQ(fold(ReduceMode::Mul, {}, {}), 1.0F);
  // A sum from -0.0 meets the guarded +0.0 of a zero factor, not the plain -0.0 product: in
  // lanes and in tiles alike every output is +0.0.
  for (const std::vector<size_t>& kept : {std::vector<size_t>{1, 1}, std::vector<size_t>{16, 64}}) {
    const base::NdArray<float> zeros = base::NdArray<float>::filled({kept[0], 4}, -0.0F).value();
    const base::NdArray<float> threes = base::NdArray<float>::filled({4, kept[1]}, 3.0F).value();
    const base::NdArray<float> sums =
        einsum<float>(describe(zeros.view(), {0, 2}, threes.view(), {2, 1}, {0, 1}),
                      FoldedProduct<float, ReduceMode::Add>{-0.0F})
            .value();
    EXPECT_EQ(bits_of(sums), std::vector<uint32_t>(sums.size(), 0U)) << kept[1];
  }

  // Integer accumulation wraps.
  const base::NdArray<int32_t> big = array_of<int32_t>({2}, {std::numeric_limits<int32_t>::max(), 1});
  const base::NdArray<int32_t> ones = array_of<int32_t>({2}, {1, 1});
  EXPECT_EQ(
      einsum_fold<int32_t>(describe(big.view(), {0}, ones.view(), {0}, {}), ReduceMode::Add).value().elements()[0],
      std::numeric_limits<int32_t>::min());
  EXPECT_EQ(einsum_fold<int32_t>(describe(big.view(), {0}, big.view(), {0}, {}), ReduceMode::Max).value().elements()[0],
            1);
  const base::NdArray<int16_t> low = array_of<int16_t>({1}, {-32768});
  const base::NdArray<int32_t> wrapped =
      einsum<int32_t>(describe(low.view(), {0}, low.view(), {0}, {}), ZeroPointMac{0, 32767, 32767}).value();
  EXPECT_EQ(wrapped.elements()[0], -131071);
  const base::NdArray<int8_t> bytes = array_of<int8_t>({4}, {127, 127, 127, 127});
  EXPECT_EQ(einsum<int32_t>(describe(bytes.view(), {0}, bytes.view(), {0}, {}), ZeroPointMac{0, -128, -128})
                .value()
                .elements()[0],
            4 * 255 * 255);
  const base::NdArray<int8_t> masks = array_of<int8_t>({3}, {1, 0, 1});
  EXPECT_EQ(einsum<int32_t>(describe(bytes.view().slice(0, 0, 3).value(), {0}, masks.view(), {0}, {}),
                            MaskedMax{-5, 1, -7, 100})
                .value()
                .elements()[0],
            27);
}

// Outputs folded in register tiles, by the copy for every processor and by the AVX2 and
// AVX-512 copies where the processor has them, with shared panels for all outer positions at
// once and for one at a time, with the still panels packed a row tile at a time, and with each
// worker's own moving panels: bit for bit the reference, for finite floats, floats with zeros,
// infinities and NaNs, 8-bit integers whose shifted values fit 16 bits and 16-bit integers
// whose shifted values do not.
TEST(Einsum, TilesMatchTheReference) {
  const EvaluationCase cases[] = {
      // Rows past a tile and a panel, lanes past a panel, contracted positions past a
      // chunk of floats and of 16-bit pairs, odd.
      {"long contraction", {41, 521}, {0, 1}, {521, 3}, {1, 2}, {0, 2}, {41, 3}},
      {"lhs moves along the lanes", {70, 13}, {0, 1}, {13, 9}, {1, 2}, {0, 2}, {70, 9}},
      {"batched, rhs shared by the batch", {3, 12, 33}, {0, 1, 2}, {33, 20}, {2, 3}, {0, 1, 3}, {3, 12, 20}},
      {"contracted axes stored in another order", {9, 5, 7}, {0, 1, 3}, {7, 11, 5}, {3, 2, 1}, {0, 2}, {9, 11}},
      {"contracted label of rhs only", {7, 5}, {0, 1}, {5, 9, 4}, {1, 2, 3}, {0, 2}, {7, 9}},
      {"nothing contracted", {13}, {0}, {29}, {1}, {0, 1}, {13, 29}},
      // Three row tiles (the last partial) per outer position, lanes past a tile.
      {"batched, rows past two tiles", {2, 100, 7}, {0, 1, 2}, {7, 70}, {2, 3}, {0, 1, 3}, {2, 100, 70}},
      // A last row panel of 5 rows and one of 1 (fewer rows folded than a panel holds), each
      // outer position's sums kept where the one before kept its own.
      {"batched, rows past a panel", {2, 41, 5}, {0, 1, 2}, {5, 70}, {2, 3}, {0, 1, 3}, {2, 41, 70}},
      {"batched, one row past a panel", {3, 13, 6}, {0, 1, 2}, {6, 17}, {2, 3}, {0, 1, 3}, {3, 13, 17}},
      // Lane tiles of whole panels, packed a row of the moving operand at a time.
      {"batched, lanes of two tiles", {2, 7, 9}, {0, 1, 2}, {9, 96}, {2, 3}, {0, 1, 3}, {2, 7, 96}},
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> specials{0.0F, -0.0F, inf, -inf, nan, 1.5F, -3.0F};
  std::mt19937 random(11);
  std::uniform_int_distribution<int> small(-9, 9);
  std::uniform_int_distribution<size_t> pick(0, 40);
  std::vector<einsum_detail::TileOptions> options;
  for (const VectorIsa isa : {VectorIsa::Base, VectorIsa::Avx2, VectorIsa::Avx512}) {
    if (isa > vector_isa()) break;
    options.push_back({isa, einsum_detail::default_panel_bytes(), false, false});
    options.push_back({isa, 1, false, false});
    options.push_back({isa, einsum_detail::default_panel_bytes(), false, true});
    options.push_back({isa, 1, false, true});
    options.push_back({isa, einsum_detail::default_panel_bytes(), true, false});
  }
  std::vector<size_t> out_shape;
  const auto check = [&]<class Out, class T, class Fold>(const Einsum<T, T>& description, const Fold& fold) {
    const std::vector<uint32_t> expected = bits_of(reference<Out>(description, fold));
    const auto operands = einsum_detail::align_operands(description).value();
    for (const einsum_detail::TileOptions& option : options) {
      SCOPED_TRACE(::testing::Message() << "instruction set: " << static_cast<int>(option.isa) << ", panel bytes: "
                                        << option.panel_bytes << ", own panels: " << option.own_panels
                                        << ", still by row tile: " << option.still_by_row_tile);
      base::NdArray<Out> result = base::NdArray<Out>::filled(operands.kept).value();
      einsum_detail::evaluate_folds(fold, operands, result, option);
      EXPECT_EQ(bits_of(result), expected);
      EXPECT_EQ(shape_of(result), out_shape);
    }
  };
  for (const EvaluationCase& c : cases) {
    SCOPED_TRACE(c.name);
    out_shape = c.out_shape;
    const auto filled = [&]<class T>(const std::vector<size_t>& shape, auto value) {
      base::NdArray<T> array = base::NdArray<T>::filled(shape).value();
      for (T& element : array.elements()) element = static_cast<T>(value());
      return array;
    };
    const auto finite = [&] { return static_cast<float>(small(random)); };
    const auto special = [&] {
      const size_t at = pick(random);
      return at < specials.size() ? specials[at] : static_cast<float>(small(random));
    };
    const auto describe_as = [&](const auto& lhs, const auto& rhs) {
      return describe(lhs.view(), c.lhs_labels, rhs.view(), c.rhs_labels, c.output);
    };
    const auto lhs = filled.template operator()<float>(c.lhs_shape, finite);
    const auto rhs = filled.template operator()<float>(c.rhs_shape, finite);
    check.template operator()<float>(describe_as(lhs, rhs), FoldedProduct<float, ReduceMode::Add>{});
    const auto lhs_special = filled.template operator()<float>(c.lhs_shape, special);
    const auto rhs_special = filled.template operator()<float>(c.rhs_shape, special);
    check.template operator()<float>(describe_as(lhs_special, rhs_special), FoldedProduct<float, ReduceMode::Add>{});
    check.template operator()<float>(describe_as(lhs_special, rhs_special), FoldedProduct<float, ReduceMode::Mul>{});
    const auto bytes = [&] { return small(random) * 14; };
    const auto lhs8 = filled.template operator()<int8_t>(c.lhs_shape, bytes);
    const auto rhs8 = filled.template operator()<int8_t>(c.rhs_shape, bytes);
    check.template operator()<int32_t>(describe_as(lhs8, rhs8), ZeroPointMac{-3, 5, -7});
    const auto words = [&] { return small(random) * 3640; };
    const auto lhs16 = filled.template operator()<int16_t>(c.lhs_shape, words);
    const auto rhs16 = filled.template operator()<int16_t>(c.rhs_shape, words);
    check.template operator()<int32_t>(describe_as(lhs16, rhs16), ZeroPointMac{7, 300, -200});
  }
}

// Where two NaNs meet, a product keeps the left factor's and a sum the accumulator's, in
// every kernel that may fold an einsum (shared panels, still panels a row tile at a time, own
// moving panels, each instruction set) and so on one thread as on several: NaNs of payloads of
// their own and the default NaN of a sum of infinities of both signs, against the fold
// written out with those rules.
TEST(Einsum, TwoNaNsKeepTheAccumulatorsAndTheLeftFactorsOnAnyKernel) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto nan = [](uint32_t payload) { return std::bit_cast<float>(0x7FC00000U | payload); };
  // 13 rows (a tile of 6 and a part), 70 lanes (panels past a tile), 9 contracted positions.
  const size_t rows = 13, lanes = 70, steps = 9;
  base::NdArray<float> lhs = iota_array<float>({rows, steps});
  base::NdArray<float> rhs = iota_array<float>({steps, lanes});
  for (float& value : lhs.elements()) value = std::fmod(value, 7.0F) - 2.5F;
  for (float& value : rhs.elements()) value = std::fmod(value, 5.0F) + 0.5F;
  const auto at = [](base::NdArray<float>& array, size_t r, size_t c) -> float& {
    return array.elements()[r * array.view().shape()[1] + c];
  };
  for (size_t r = 0; r < rows; r += 2) at(lhs, r, 2) = nan(0x100 + static_cast<uint32_t>(r));
  for (size_t c = 0; c < lanes; c += 3) at(rhs, 2, c) = nan(0x200 + static_cast<uint32_t>(c));
  for (size_t r = 1; r < rows; r += 4) at(lhs, r, 5) = nan(0x300 + static_cast<uint32_t>(r));
  for (size_t c = 1; c < lanes; c += 5) at(rhs, 7, c) = nan(0x400 + static_cast<uint32_t>(c));
  // Rows 3 and 11: +inf then -inf, so that a sum turns to the default NaN before a NaN of a
  // payload comes.
  for (const size_t r : {size_t{3}, size_t{11}}) {
    at(lhs, r, 0) = inf;
    at(lhs, r, 1) = -inf;
  }
  std::vector<uint32_t> expected;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < lanes; ++c) {
      float acc = 0.0F;
      for (size_t k = 0; k < steps; ++k) {
        const float a = at(lhs, r, k);
        const float b = at(rhs, k, c);
        const float p = a == 0.0F || b == 0.0F ? 0.0F : std::isnan(a) ? a : std::isnan(b) ? b : a * b;
        if (std::isnan(acc)) continue;
        acc = std::isnan(p)                                     ? p
              : std::isinf(acc) && std::isinf(p) && acc != p ? std::bit_cast<float>(0xFFC00000U)
                                                                : acc + p;
      }
      expected.push_back(std::bit_cast<uint32_t>(acc));
    }
  }
  // The rules meet: two payloads in one product, a sum's NaN and a product's, the default NaN
  // and a product's.
  EXPECT_EQ(expected[0 * lanes + 0], 0x7FC00100U);
  EXPECT_EQ(expected[1 * lanes + 1], 0x7FC00301U);
  EXPECT_EQ(expected[3 * lanes + 1], 0xFFC00000U);
  const Einsum<float, float> description = describe(lhs.view(), {0, 1}, rhs.view(), {1, 2}, {0, 2});
  const FoldedProduct<float, ReduceMode::Add> fold{};
  const auto operands = einsum_detail::align_operands(description).value();
  for (const VectorIsa isa : {VectorIsa::Base, VectorIsa::Avx2, VectorIsa::Avx512}) {
    if (isa > vector_isa()) break;
    for (const auto& [own_panels, still_by_row_tile] : {std::pair{false, false}, {false, true}, {true, false}}) {
      SCOPED_TRACE(::testing::Message() << "instruction set: " << static_cast<int>(isa) << ", own panels: "
                                        << own_panels << ", still by row tile: " << still_by_row_tile);
      base::NdArray<float> result = base::NdArray<float>::filled(operands.kept).value();
      einsum_detail::evaluate_folds(fold, operands, result,
                                    {isa, einsum_detail::default_panel_bytes(), own_panels, still_by_row_tile});
      EXPECT_EQ(bits_of(result), expected);
    }
  }
  for (const int threads : {1, 3}) {
    tbb::task_arena arena(threads);
    EXPECT_EQ(bits_of(arena.execute([&] { return einsum_fold<float>(description, ReduceMode::Add).value(); })),
              expected)
        << threads << " threads";
  }
  // Items along one axis (no tiles) keep the same NaNs.
  const base::NdArray<float> row = array_of<float>({3}, {nan(1), inf, 2.0F});
  const base::NdArray<float> column = array_of<float>({3}, {nan(2), -inf, nan(3)});
  EXPECT_EQ(std::bit_cast<uint32_t>(
                einsum_fold<float>(describe(row.view(), {0}, column.view(), {0}, {}), ReduceMode::Add).value().elements()[0]),
            0x7FC00001U);
}

// Halves each value, and makes those of magnitude 8 or more infinite: a transform that turns
// finite panels into infinite ones.
void halve_or_overflow(std::span<float> values) {
  for (float& value : values) {
    value = std::fabs(value) >= 8.0F ? std::copysign(std::numeric_limits<float>::infinity(), value) : value * 0.5F;
  }
}

// An operand with a transform folds as the transformed operand would, in tiles of every
// instruction set, in items along one axis, and on one thread as on many; the view itself is
// left as it is.
TEST(Einsum, TransformedOperandsFoldAsTheirTransformedCopies) {
  const EvaluationCase cases[] = {
      {"tiles, lhs moves", {70, 13}, {0, 1}, {13, 9}, {1, 2}, {0, 2}, {70, 9}},
      {"tiles, batched, transposed contraction", {9, 5, 7}, {0, 1, 3}, {7, 11, 5}, {3, 2, 1}, {0, 2}, {9, 11}},
      {"items, both move along the output", {37, 5}, {0, 1}, {37, 5}, {0, 1}, {0}, {37}},
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> specials{0.0F,     -0.0F,    inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                                    1.0e-40F, -1.0e-40F};
  std::mt19937 random(5);
  std::uniform_int_distribution<int> small(-9, 9);
  std::uniform_int_distribution<size_t> pick(0, 60);
  std::vector<einsum_detail::TileOptions> options;
  for (const VectorIsa isa : {VectorIsa::Base, VectorIsa::Avx2, VectorIsa::Avx512}) {
    if (isa > vector_isa()) break;
    options.push_back({isa, einsum_detail::default_panel_bytes(), false, false});
    options.push_back({isa, einsum_detail::default_panel_bytes(), false, true});
    options.push_back({isa, einsum_detail::default_panel_bytes(), true, false});
  }
  const auto filled = [&](const std::vector<size_t>& shape, bool with_specials) {
    base::NdArray<float> array = base::NdArray<float>::filled(shape).value();
    for (float& element : array.elements()) {
      const size_t at = pick(random);
      element = with_specials && at < specials.size() ? specials[at] : static_cast<float>(small(random));
    }
    return array;
  };
  const auto transformed = [](const base::NdArray<float>& array) {
    base::NdArray<float> copy = base::NdArray<float>::copy_of(array.view());
    halve_or_overflow(copy.elements());
    return copy;
  };
  for (const EvaluationCase& c : cases) {
    for (const bool with_specials : {false, true}) {
      const base::NdArray<float> lhs = filled(c.lhs_shape, with_specials);
      const base::NdArray<float> rhs = filled(c.rhs_shape, with_specials);
      const std::vector<uint32_t> lhs_before = bits_of(lhs);
      for (const auto [lhs_transformed, rhs_transformed] : {std::pair{true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", specials: " << with_specials
                                          << ", transformed: " << lhs_transformed << rhs_transformed);
        const base::NdArray<float> lhs_copy =
            lhs_transformed ? transformed(lhs) : base::NdArray<float>::copy_of(lhs.view());
        const base::NdArray<float> rhs_copy =
            rhs_transformed ? transformed(rhs) : base::NdArray<float>::copy_of(rhs.view());
        for (const ReduceMode mode : {ReduceMode::Add, ReduceMode::Max}) {
          const auto expected = bits_of(
              einsum_fold<float>(describe(lhs_copy.view(), c.lhs_labels, rhs_copy.view(), c.rhs_labels, c.output), mode)
                  .value());
          Einsum<float, float> description = describe(lhs.view(), c.lhs_labels, rhs.view(), c.rhs_labels, c.output);
          if (lhs_transformed) description.lhs.transform = &halve_or_overflow;
          if (rhs_transformed) description.rhs->transform = &halve_or_overflow;
          tbb::task_arena single(1);
          EXPECT_EQ(bits_of(single.execute([&] { return einsum_fold<float>(description, mode).value(); })), expected);
          EXPECT_EQ(bits_of(einsum_fold<float>(description, mode).value()), expected);
          if (mode != ReduceMode::Add) continue;
          const auto operands = einsum_detail::align_operands(description).value();
          for (const einsum_detail::TileOptions& option : options) {
            SCOPED_TRACE(::testing::Message()
                         << "instruction set: " << static_cast<int>(option.isa) << ", own panels: " << option.own_panels
                         << ", still by row tile: " << option.still_by_row_tile);
            base::NdArray<float> result = base::NdArray<float>::filled(operands.kept).value();
            einsum_detail::evaluate_folds(FoldedProduct<float, ReduceMode::Add>{}, operands, result, option);
            EXPECT_EQ(bits_of(result), expected);
          }
        }
      }
      EXPECT_EQ(bits_of(lhs), lhs_before);
    }
  }
}

// A thread's next call takes the panel memory of its last one where it is large enough; a
// call made while another holds that memory, and memory past the kept size, are its own.
TEST(Einsum, PanelMemoryIsKeptForTheThreadsNextCall) {
  using einsum_detail::PanelMemory;
  const std::byte* kept = nullptr;
  {
    const PanelMemory memory(PanelMemory::kKeptPanelBytes);
    kept = memory.as<std::byte>();
  }
  {
    const PanelMemory smaller(1024);
    EXPECT_EQ(smaller.as<std::byte>(), kept);
    const PanelMemory nested(1024);
    EXPECT_NE(nested.as<std::byte>(), kept);
  }
  {
    const PanelMemory beyond(PanelMemory::kKeptPanelBytes + 1);
    EXPECT_NE(beyond.as<std::byte>(), kept);
  }
  const PanelMemory again(16);
  EXPECT_EQ(again.as<std::byte>(), kept);
}

// A panel transposed from rows of words equals its definition word for word, rows past `rows`
// as zeros, nothing written past the panel; widths of the tiles' panels and others, steps in
// whole blocks of eight and not, and an infinity or NaN in a block or in the last steps seen.
TEST(Einsum, PanelTranspositionMatchesItsDefinition) {
  struct Case {
    size_t rows, steps, width;
  };
  const Case cases[] = {{6, 64, 6},  {2, 64, 6},  {16, 128, 16}, {6, 128, 16}, {11, 21, 16}, {8, 13, 8},
                        {5, 40, 12}, {12, 9, 12}, {3, 19, 3},    {4, 16, 4},   {1, 7, 6},    {20, 33, 24}};
  constexpr uint32_t kGuard = 0xA5A5A5A5;
  constexpr uint32_t kInfinity = 0x7F800000;
  for (const Case& c : cases) {
    const auto steps = static_cast<ptrdiff_t>(c.steps);
    for (const ptrdiff_t stride : {steps + 3, -steps}) {
      SCOPED_TRACE(::testing::Message() << "rows " << c.rows << ", steps " << c.steps << ", width " << c.width
                                        << ", row stride " << stride);
      const size_t span = (c.rows - 1) * static_cast<size_t>(std::abs(stride)) + c.steps;
      std::vector<uint32_t> words(span);
      for (size_t i = 0; i < span; ++i) words[i] = static_cast<uint32_t>(i * 2654435761U) & 0x3FFFFFFF;
      const uint32_t* from = words.data() + (stride < 0 ? span - c.steps : 0);
      const auto word_at = [&](size_t row, size_t step) {
        return from[static_cast<ptrdiff_t>(row) * stride + static_cast<ptrdiff_t>(step)];
      };
      std::vector<uint32_t> expected(c.steps * c.width + 8, kGuard);
      for (size_t step = 0; step < c.steps; ++step) {
        for (size_t r = 0; r < c.width; ++r) expected[step * c.width + r] = r < c.rows ? word_at(r, step) : 0;
      }
      std::vector<uint32_t> panel(expected.size(), kGuard);
      EXPECT_FALSE(einsum_detail::transpose_rows_into_panel(from, stride, c.rows, c.steps, c.width, panel.data()));
      EXPECT_EQ(panel, expected);
      // One special word, at the first step, in a middle block, at the last step.
      for (const size_t step : {size_t{0}, c.steps / 2, c.steps - 1}) {
        const size_t row = c.rows - 1;
        uint32_t& word = words[static_cast<size_t>(from - words.data() + static_cast<ptrdiff_t>(row) * stride) + step];
        const uint32_t kept = word;
        for (const uint32_t special : {kInfinity, kInfinity | 0x80400000}) {
          word = special;
          EXPECT_TRUE(einsum_detail::transpose_rows_into_panel(from, stride, c.rows, c.steps, c.width, panel.data()))
              << "special at step " << step;
        }
        word = kept;
      }
    }
  }
}

// A panel copied from rows of consecutive words equals its definition word for word, the
// entries' words past `filled` and past the panel untouched; whole vectors of words and
// others, rows apart, backwards and all alike, and an infinity or NaN seen in any vector or in
// the last words.
TEST(Einsum, PanelRowCopyMatchesItsDefinition) {
  struct Case {
    size_t filled, steps, width;
  };
  const Case cases[] = {{16, 9, 16}, {8, 5, 8}, {6, 7, 16}, {13, 4, 16}, {1, 3, 8}, {24, 3, 24}};
  constexpr uint32_t kGuard = 0xA5A5A5A5;
  constexpr uint32_t kInfinity = 0x7F800000;
  for (const Case& c : cases) {
    const auto filled = static_cast<ptrdiff_t>(c.filled);
    for (const ptrdiff_t stride : {filled + 5, -filled - 2, ptrdiff_t{0}}) {
      SCOPED_TRACE(::testing::Message() << "filled " << c.filled << ", steps " << c.steps << ", width " << c.width
                                        << ", step stride " << stride);
      const size_t span = (c.steps - 1) * static_cast<size_t>(std::abs(stride)) + c.filled;
      std::vector<uint32_t> words(span);
      for (size_t i = 0; i < span; ++i) words[i] = static_cast<uint32_t>(i * 2654435761U) & 0x3FFFFFFF;
      const ptrdiff_t first = stride < 0 ? static_cast<ptrdiff_t>(span - c.filled) : 0;
      const auto at = [&](size_t step, size_t i) {
        return static_cast<size_t>(first + static_cast<ptrdiff_t>(step) * stride + static_cast<ptrdiff_t>(i));
      };
      std::vector<uint32_t> expected(c.steps * c.width + 8, kGuard);
      for (size_t step = 0; step < c.steps; ++step) {
        for (size_t i = 0; i < c.filled; ++i) expected[step * c.width + i] = words[at(step, i)];
      }
      std::vector<uint32_t> panel(expected.size(), kGuard);
      EXPECT_FALSE(
          einsum_detail::copy_rows_into_panel(words.data() + first, stride, c.steps, c.filled, c.width, panel.data()));
      EXPECT_EQ(panel, expected);
      for (const auto [step, i] :
           {std::pair{size_t{0}, size_t{0}}, {c.steps - 1, c.filled - 1}, {c.steps / 2, c.filled / 2}}) {
        uint32_t& word = words[at(step, i)];
        const uint32_t kept = word;
        for (const uint32_t special : {kInfinity, kInfinity | 0x80400000}) {
          word = special;
          EXPECT_TRUE(einsum_detail::copy_rows_into_panel(words.data() + first, stride, c.steps, c.filled, c.width,
                                                          panel.data()))
              << "special at step " << step << ", word " << i;
        }
        word = kept;
      }
    }
  }
}

// Panels are checked for infinities and NaNs as they are packed, from either operand and
// along either order of reading: one infinity among finite values, facing a zero, keeps the
// fold on the guarded product (+0.0, not NaN): every tile of the call where the panels are
// shared, the tiles of its row tile where the still panels are packed a row tile at a time.
TEST(Einsum, OneInfinityInAnyPanelKeepsTheZeroGuard) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Placement {
    const char* name;
    bool in_lhs;
    bool transposed;
  };
  const Placement placements[] = {
      {"lhs, rows read along the contraction", true, false},
      {"lhs, rows read across the contraction", true, true},
      {"rhs, lanes read across the contraction", false, false},
      {"rhs, lanes read along the contraction", false, true},
  };
  // 50 rows (a last partial tile of rows), 20 contracted positions, 70 lanes (a last
  // partial panel of lanes); the infinity lies in the last block of its operand.
  const base::NdArray<float> lhs_values = iota_array<float>({50, 20});
  const base::NdArray<float> rhs_values = iota_array<float>({20, 70});
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    base::NdArray<float> lhs = base::NdArray<float>::copy_of(lhs_values.view());
    base::NdArray<float> rhs = base::NdArray<float>::copy_of(rhs_values.view());
    for (float& value : lhs.elements()) value = std::fmod(value, 7.0F) - 3.0F;
    for (float& value : rhs.elements()) value = std::fmod(value, 5.0F) - 2.0F;
    // Contracted position 19: the infinity on one side, zeros on the other.
    if (placement.in_lhs) {
      lhs.elements()[49 * 20 + 19] = inf;
      for (size_t c = 0; c < 70; ++c) rhs.elements()[19 * 70 + c] = 0.0F;
    } else {
      rhs.elements()[19 * 70 + 66] = inf;
      for (size_t r = 0; r < 50; ++r) lhs.elements()[r * 20 + 19] = 0.0F;
    }
    // The same values stored column by column.
    const testing::Restrided<float> lhs_t(lhs, {1, 0});
    const testing::Restrided<float> rhs_t(rhs, {1, 0});
    const Einsum<float, float> description = placement.transposed
                                                 ? describe(lhs_t.view, {0, 1}, rhs_t.view, {1, 2}, {0, 2})
                                                 : describe(lhs.view(), {0, 1}, rhs.view(), {1, 2}, {0, 2});
    const std::vector<uint32_t> expected =
        bits_of(reference<float>(description, FoldedProduct<float, ReduceMode::Add>{}));
    const auto operands = einsum_detail::align_operands(description).value();
    for (const VectorIsa isa : {VectorIsa::Base, VectorIsa::Avx2, VectorIsa::Avx512}) {
      if (isa > vector_isa()) break;
      for (const auto [own_panels, still_by_row_tile] : {std::pair{false, false}, {false, true}, {true, false}}) {
        SCOPED_TRACE(::testing::Message() << "instruction set: " << static_cast<int>(isa) << ", own panels: "
                                          << own_panels << ", still by row tile: " << still_by_row_tile);
        base::NdArray<float> result = base::NdArray<float>::filled(operands.kept).value();
        einsum_detail::evaluate_folds(FoldedProduct<float, ReduceMode::Add>{}, operands, result,
                                      {isa, einsum_detail::default_panel_bytes(), own_panels, still_by_row_tile});
        EXPECT_EQ(bits_of(result), expected);
      }
    }
  }
}

// Where each worker packs its own moving panels and reads the still operand in place, each
// item decides alone on the finite product: an infinity in one item's still rows and a NaN
// in another item's moving lanes, each facing zeros, keep the guard in those items only, on
// one thread and on several, with rows and lanes past whole panels and items; calls in a
// row on other values of the same shape pack their own panels.
TEST(Einsum, OwnPanelsGuardOnlyTheItemsThatMeetInfinities) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 110 rows (an item of 96 and one of 14), 70 lanes (four panels of 16 and one of 6), 9
  // contracted.
  base::NdArray<float> lhs = iota_array<float>({110, 9});
  base::NdArray<float> rhs = iota_array<float>({9, 70});
  for (float& value : lhs.elements()) value = std::fmod(value, 7.0F) - 3.0F;
  for (float& value : rhs.elements()) value = std::fmod(value, 5.0F) - 2.0F;
  // Row 100 (the second item of rows) meets zeros at contracted position 4; lane 20 (the
  // second panel) at contracted position 7.
  lhs.elements()[100 * 9 + 4] = inf;
  for (size_t c = 0; c < 70; ++c) rhs.elements()[4 * 70 + c] = 0.0F;
  rhs.elements()[7 * 70 + 20] = nan;
  for (size_t r = 0; r < 110; ++r) lhs.elements()[r * 9 + 7] = 0.0F;
  base::NdArray<float> other_rhs = base::NdArray<float>::copy_of(rhs.view());
  for (float& value : other_rhs.elements()) value = -value;
  const Einsum<float, float> descriptions[] = {describe(lhs.view(), {0, 1}, rhs.view(), {1, 2}, {0, 2}),
                                               describe(lhs.view(), {0, 1}, other_rhs.view(), {1, 2}, {0, 2})};
  std::vector<std::vector<uint32_t>> expected;
  for (const auto& description : descriptions) {
    expected.push_back(bits_of(reference<float>(description, FoldedProduct<float, ReduceMode::Add>{})));
    for (const uint32_t bits : expected.back()) ASSERT_FALSE(std::isnan(std::bit_cast<float>(bits)));
  }
  for (const int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    // Other instruction sets share their panels.
    for (const VectorIsa isa : {VectorIsa::Base, VectorIsa::Avx2}) {
      if (isa > vector_isa()) break;
      SCOPED_TRACE(::testing::Message() << "threads: " << threads << ", instruction set: " << static_cast<int>(isa));
      for (size_t call = 0; call < 4; ++call) {
        const auto operands = einsum_detail::align_operands(descriptions[call % 2]).value();
        base::NdArray<float> result = base::NdArray<float>::filled(operands.kept).value();
        arena.execute([&] {
          einsum_detail::evaluate_folds(FoldedProduct<float, ReduceMode::Add>{}, operands, result,
                                        {isa, einsum_detail::default_panel_bytes(), true, false});
        });
        EXPECT_EQ(bits_of(result), expected[call % 2]) << "call " << call;
      }
    }
  }
}

// With subnormal results flushed to zero a sum can become -0.0, after which adding the
// guarded +0.0 product differs from adding a -0.0 one: the guard stays in force. Work runs
// with the floating-point settings its arena captured when it was made.
TEST(Einsum, FlushToZeroKeepsTheZeroGuard) {
  const base::NdArray<float> lhs = array_of<float>({2, 3}, {-1.5e-38F, 1.2e-38F, 0.0F, -1.5e-38F, 1.2e-38F, 0.0F});
  const base::NdArray<float> rhs = array_of<float>({3, 2}, {1.0F, 1.0F, 1.0F, 1.0F, -1.0F, -1.0F});
  const Einsum<float, float> description = describe(lhs.view(), {0, 1}, rhs.view(), {1, 2}, {0, 2});
  constexpr unsigned kFlushToZero = 1U << 15;
  const unsigned control = _mm_getcsr();
  _mm_setcsr(control | kFlushToZero);
  tbb::task_arena single(1);
  single.initialize();
  const base::NdArray<float> result =
      single.execute([&] { return einsum_fold<float>(description, ReduceMode::Add).value(); });
  const base::NdArray<float> expected = reference<float>(description, FoldedProduct<float, ReduceMode::Add>{});
  _mm_setcsr(control);
  EXPECT_EQ(bits_of(result), bits_of(expected));
  EXPECT_EQ(bits_of(result), std::vector<uint32_t>(4, 0U));
}

TEST(Einsum, IdenticalBytesForOneThreadAndMany) {
  std::mt19937 random(9);
  std::normal_distribution<float> normal(0.0F, 100.0F);
  const auto random_array = [&](base::SizeList shape) {
    base::NdArray<float> array = base::NdArray<float>::filled(shape).value();
    for (float& value : array.elements()) value = normal(random);
    return array;
  };
  const base::NdArray<float> lhs = random_array({19, 21, 3});
  const base::NdArray<float> rhs = random_array({21, 3, 67});
  const auto run = [&] {
    return einsum_fold<float>(describe(lhs.view(), {0, 1, 2}, rhs.view(), {1, 2, 3}, {0, 3}), ReduceMode::Add).value();
  };
  tbb::task_arena single(1);
  const base::NdArray<float> one = single.execute(run);
  const base::NdArray<float> many = run();
  EXPECT_EQ(bits_of(one), bits_of(many));
  EXPECT_EQ(bits_of(one), bits_of(reference<float>(describe(lhs.view(), {0, 1, 2}, rhs.view(), {1, 2, 3}, {0, 3}),
                                                   FoldedProduct<float, ReduceMode::Add>{})));
}

TEST(Einsum, PositionContractionsSeeTheChunksOfTheirPosition) {
  const base::NdArray<int8_t> lhs = array_of<int8_t>({2, 3}, {1, 2, 3, -4, -5, -6});
  const base::NdArray<int8_t> rhs = array_of<int8_t>({3}, {1, 1, 2});
  const auto largest = [](ZeroPointProducts<int8_t, int8_t>& products) {
    int32_t best = std::numeric_limits<int32_t>::min();
    while (const std::optional<int32_t> p = products.next()) best = std::max(best, *p);
    return best;
  };
  const base::NdArray<int32_t> reduced = einsum<int32_t>(describe(lhs.view(), {0, 1}, rhs.view(), {1}, {0}),
                                                         ReducedProducts<decltype(largest)>{1, 0, largest})
                                             .value();
  EXPECT_EQ(elements_of(reduced), (std::vector<int32_t>{4, -5}));

  // Each call fills one lane: here the chunk's sum times 1, 2, 3.
  const base::NdArray<int> a = iota_array<int>({2, 4});
  const base::NdArray<int> b = iota_array<int>({4, 5});
  const auto lanes = [](const Chunk<int>& l, const Chunk<int>& r, std::span<int> lane) {
    std::vector<int> right;
    r.for_each([&](int value) { right.push_back(value); });
    int sum = 0;
    size_t k = 0;
    l.for_each([&](int value) { sum += value * right[k++]; });
    for (size_t i = 0; i < lane.size(); ++i) lane[i] = sum * static_cast<int>(i + 1);
  };
  const base::NdArray<int> lanes_result =
      einsum_with_trailing_axis<int>(describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 2}), lanes, 3).value();
  ASSERT_EQ(shape_of(lanes_result), (std::vector<size_t>{2, 5, 3}));
  const base::NdArray<int> sums =
      einsum<int>(describe(a.view(), {0, 1}, b.view(), {1, 2}, {0, 2}), FoldedProduct<int32_t, ReduceMode::Add>{})
          .value();
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 5; ++j) {
      for (size_t k = 0; k < 3; ++k) EXPECT_EQ(lanes_result.get({i, j, k}), sums.get({i, j}) * static_cast<int>(k + 1));
    }
  }
}

}  // namespace
}  // namespace vod_izodo
