// The einsum contractions through the MAC tree: sub-chunk and piece cutting, folding order,
// the checks made before any work, and the stops of a contraction called without them.
#include "npu-mac-tree/mac_tree_contraction.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "base/testing/panic_message.h"

namespace npu_mac_tree {
namespace {

using base::testing::panic_message;
using npu_ir_common::bf16;
using npu_ir_common::f8_e4;
using vod_izodo::Chunk;

std::vector<bf16> bf16_values(std::initializer_list<float> values) {
  std::vector<bf16> out;
  for (const float v : values) out.push_back(bf16{static_cast<uint16_t>(std::bit_cast<uint32_t>(v) >> 16)});
  return out;
}

// A chunk view that owns its shape and strides.
template <class T>
struct Strided {
  const T* data;
  std::vector<size_t> shape;
  std::vector<ptrdiff_t> strides;
  operator Chunk<T>() const { return {data, shape, strides}; }
};

template <class T>
Strided<T> flat(const std::vector<T>& codes, std::vector<size_t> shape, std::vector<ptrdiff_t> strides) {
  return {codes.data(), std::move(shape), std::move(strides)};
}

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

TEST(MacTreeContraction, FlushedSumAndFloatMaximum) {
  EXPECT_EQ(bits(flushed_sum(1e-40F, 0.0F)), 0U);
  EXPECT_EQ(bits(flushed_sum(-1e-40F, -0.0F)), 0x80000000U);
  EXPECT_EQ(flushed_sum(0x1p-127F, 0x1p-127F), 0x1p-126F);  // subnormal operands are kept
  EXPECT_EQ(bits(flushed_sum(INFINITY, -INFINITY)), 0x7FC00000U);
  EXPECT_EQ(float_maximum(1.0F, NAN), 1.0F);
  EXPECT_EQ(float_maximum(NAN, -5.0F), -5.0F);
  EXPECT_EQ(bits(float_maximum(-0.0F, 0.0F)), 0x80000000U);
  EXPECT_EQ(float_maximum(1.0F, 2.0F), 2.0F);
}

// Sub-chunk results 1, 2, 3, 4 folded by acc x 10 + result show the row-major grid order.
float digits(float acc, float result) { return acc * 10 + result; }

TEST(TreeContraction, SubChunksInRowMajorOrderWithRemaindersIgnored) {
  // 2 x 5 chunks in sub-chunks of 1 x 2: the fifth column is never read.
  const std::vector<bf16> lhs = bf16_values({1, 0, 2, 0, 99, 3, 0, 4, 0, 99});
  const std::vector<bf16> rhs = bf16_values({1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  const TreeContraction<bf16> contraction{{1, 2}, 1, {}, 0.0F, digits};
  float out = -1;
  contraction(flat(lhs, {2, 5}, {5, 1}), flat(rhs, {2, 5}, {5, 1}), {&out, 1});
  EXPECT_EQ(out, 1234.0F);
  // Chunks shorter than a sub-chunk: the tree is never asked, the lane is `init`.
  const TreeContraction<bf16> wide{{1, 6}, 2, {}, 7.5F, flushed_sum};
  std::vector<float> lane(2);
  wide(flat(lhs, {2, 5}, {5, 1}), flat(rhs, {2, 5}, {5, 1}), lane);
  EXPECT_EQ(lane, (std::vector<float>{7.5F, 7.5F}));
  EXPECT_TRUE(wide.check(std::vector<size_t>{2, 5}));
}

TEST(TreeContraction, RequestsAndStops) {
  const std::vector<bf16> codes = bf16_values({1, 1, 1, 1});
  const auto chunk = flat(codes, {4}, {1});
  const TreeContraction<bf16> too_many_outputs{{4}, 33, {}, 0.0F, flushed_sum};
  std::vector<float> lane(33);
  EXPECT_EQ(panic_message([&] { too_many_outputs(chunk, chunk, lane); }),
            "assertion failed: output_len <= FP_ACC_WIDTH");
  EXPECT_EQ(too_many_outputs.check(std::vector<size_t>{4}).error().message(),
            "assertion failed: output_len <= FP_ACC_WIDTH");
  const TreeContraction<bf16> short_lane{{4}, 2, {}, 0.0F, flushed_sum};
  std::vector<float> one(1);
  EXPECT_EQ(panic_message([&] { short_lane(chunk, chunk, one); }),
            "source slice length (2) does not match destination slice length (1)");
  const TreeContraction<bf16> wrong_rank{{2, 2}, 1, {}, 0.0F, flushed_sum};
  EXPECT_EQ(panic_message([&] { wrong_rank(chunk, chunk, one); }),
            "assertion `left == right` failed\n  left: 1\n right: 2");
  EXPECT_EQ(wrong_rank.check(std::vector<size_t>{4}).error().message(), "chunk_shape has 2 axes, the operand chunks 1");
  const TreeContraction<bf16> empty_axis{{0}, 1, {}, 0.0F, flushed_sum};
  EXPECT_EQ(panic_message([&] { empty_axis(chunk, chunk, one); }), "attempt to divide by zero");
  // Different numbers of sub-chunks stop the lock-step walk.
  const auto longer = flat(codes, {4}, {1});
  const auto shorter = flat(codes, {2}, {1});
  const TreeContraction<bf16> pairs{{2}, 1, {}, 0.0F, flushed_sum};
  EXPECT_EQ(panic_message([&] { pairs(longer, shorter, one); }),
            "sequences walked in lock-step differ in length: 2 and 1");
}

TEST(ChunkedTreeContraction, PiecesAndGroups) {
  // 10 codes in pieces of 4, 4 and 2: with two outputs every piece is a valid request.
  const std::vector<f8_e4> ones(10, f8_e4{0x38});
  const auto chunk = flat(ones, {10}, {1});
  std::vector<float> lane(2);
  ChunkedTreeContraction<f8_e4>::sum(4, 8, 2)(chunk, chunk, lane);
  EXPECT_EQ(lane, (std::vector<float>{2 + 2 + 1, 2 + 2 + 1}));
  EXPECT_TRUE(ChunkedTreeContraction<f8_e4>::sum(4, 8, 2).check(10));
  // Four outputs: the last piece of 2 codes is refused, before any work or in the call.
  const auto four = ChunkedTreeContraction<f8_e4>::sum(4, 1, 4);
  EXPECT_EQ(four.check(10).error().message(), "the input length 2 is not a multiple of output_len 4");
  std::vector<float> lane4(4);
  EXPECT_EQ(panic_message([&] { four(chunk, chunk, lane4); }), "the input length 2 is not a multiple of output_len 4");
  // Groups of one result each start from `init`, which enters once per group.
  ChunkedTreeContraction<f8_e4> from_one = ChunkedTreeContraction<f8_e4>::sum(4, 1, 2);
  from_one.init = 1.0F;
  from_one(chunk, chunk, lane);
  EXPECT_EQ(lane, (std::vector<float>{3 + 3 + 2, 3 + 3 + 2}));
  // 8 codes against 12: the third piece has no partner.
  const std::vector<f8_e4> twelve(12, f8_e4{0x38});
  EXPECT_EQ(panic_message([&] {
              ChunkedTreeContraction<f8_e4>::sum(4, 1, 2)(flat(ones, {8}, {1}), flat(twelve, {12}, {1}), lane);
            }),
            "sequences walked in lock-step differ in length: 2 and 3");
  EXPECT_EQ(ChunkedTreeContraction<f8_e4>::sum(0, 1, 2).check(8).error().message(), "chunk_size must not be 0");
  EXPECT_EQ(ChunkedTreeContraction<f8_e4>::sum(4, 0, 2).check(8).error().message(), "group_size must not be 0");
  EXPECT_EQ(panic_message([&] { ChunkedTreeContraction<f8_e4>::sum(0, 1, 2)(chunk, chunk, lane); }),
            "chunk size must be non-zero");
  EXPECT_EQ(panic_message([&] { ChunkedTreeContraction<f8_e4>::sum(4, 0, 2)(chunk, chunk, lane); }),
            "assertion failed: group_size != 0");
}

TEST(ChunkedTreeContraction, MaximumMode) {
  // Values 1.0, -2.0, 0.5, 448 with 448 masked out: the maximum over pieces is 1.0.
  const std::vector<f8_e4> values = {f8_e4{0x38}, f8_e4{0xC0}, f8_e4{0x30}, f8_e4{0x7E}};
  const std::vector<f8_e4> mask = {f8_e4{1}, f8_e4{1}, f8_e4{1}, f8_e4{0}};
  float out = 0;
  ChunkedTreeContraction<f8_e4>::maximum(2, 1, 1)(flat(values, {4}, {1}), flat(mask, {4}, {1}), {&out, 1});
  EXPECT_EQ(out, 1.0F);
  // Every value masked: the tree gives -infinity and the maximum stays at `init`.
  const std::vector<f8_e4> none(4, f8_e4{0});
  ChunkedTreeContraction<f8_e4>::maximum(2, 1, 1)(flat(values, {4}, {1}), flat(none, {4}, {1}), {&out, 1});
  EXPECT_EQ(out, std::numeric_limits<float>::lowest());
}

TEST(ChunkedTreeContraction, EinsumWithATrailingAxisOfResults) {
  // lhs [2, 8] (labels 0, 1) against rhs [8] (label 1), output label 0: each row of lhs is
  // contracted with rhs in pieces of 4 codes, two outputs per piece.
  std::vector<bf16> lhs_codes;
  for (int i = 0; i < 16; ++i) lhs_codes.push_back(bf16_values({static_cast<float>(i)})[0]);
  const std::vector<bf16> rhs_codes = bf16_values({1, 1, 1, 1, 2, 2, 2, 2});
  const auto lhs = base::NdArray<bf16>::from_elements({2, 8}, lhs_codes).value();
  const auto rhs = base::NdArray<bf16>::from_elements({8}, rhs_codes).value();
  const auto description = [&] {
    return vod_izodo::Einsum<bf16, bf16>::make(vod_izodo::EinsumOperand<bf16>::make(lhs.view(), {0, 1}),
                                               vod_izodo::EinsumOperand<bf16>::make(rhs.view(), {1}), {0});
  };
  const auto result = chunked_tree_einsum(description(), ChunkedTreeContraction<bf16>::sum(4, 2, 2));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(std::vector<size_t>(result->shape().begin(), result->shape().end()), (std::vector<size_t>{2, 2}));
  // Row 0: (0 + 1) + (4 + 5) x 2 and (2 + 3) + (6 + 7) x 2; row 1: (8 + 9) + (12 + 13) x 2 and
  // (10 + 11) + (14 + 15) x 2.
  EXPECT_EQ(std::vector<float>(result->elements().begin(), result->elements().end()),
            (std::vector<float>{19, 31, 67, 79}));
  EXPECT_EQ(chunked_tree_einsum(description(), ChunkedTreeContraction<bf16>::sum(4, 2, 3)).error().message(),
            "the input length 4 is not a multiple of output_len 3");
}

// Random codes of every class: mostly ordinary values, some zeros, subnormals, infinities and
// NaNs.
template <class T>
std::vector<T> random_codes(std::mt19937& rng, size_t count) {
  std::vector<T> codes(count);
  for (T& code : codes) {
    const auto draw = static_cast<uint32_t>(rng());
    using Bits = decltype(T::bits);
    const Bits any = static_cast<Bits>(draw >> 8);
    // A bf16 code of the binades around 1 (f8 codes take their low byte).
    const Bits ordinary = static_cast<Bits>((draw >> 8 & 0x807F) | (0x3C00 + ((draw >> 24) % 8 << 7)));
    code = T{draw % 16 == 0 ? any : ordinary};
  }
  return codes;
}

// The chunked contraction by its definition: pieces of `chunk_size` codes, one tree call
// each, results folded group by group from `init`, the groups folded in order.
template <class T>
std::vector<float> chunked_by_definition(const ChunkedTreeContraction<T>& contraction, std::span<const T> lhs,
                                         std::span<const T> rhs) {
  const auto reduce = [&](float acc, float x) {
    return contraction.reduction == GroupReduction::FlushedSum ? flushed_sum(acc, x) : float_maximum(acc, x);
  };
  std::vector<float> total;
  std::vector<float> group;
  for (size_t k = 0; k * contraction.chunk_size < lhs.size(); ++k) {
    const size_t first = k * contraction.chunk_size;
    const size_t length = std::min(contraction.chunk_size, lhs.size() - first);
    const MacTreeOutput results = mac_tree<T>(lhs.subspan(first, length), rhs.subspan(first, length),
                                              contraction.output_len, {contraction.tree_flag, false, {}})
                                      .value();
    if (k % contraction.group_size == 0) group.assign(contraction.output_len, contraction.init);
    for (size_t j = 0; j < contraction.output_len; ++j) group[j] = reduce(group[j], results[j]);
    const bool last = first + length == lhs.size();
    if (k % contraction.group_size + 1 != contraction.group_size && !last) continue;
    if (total.empty()) {
      total = group;
    } else {
      for (size_t j = 0; j < contraction.output_len; ++j) total[j] = reduce(total[j], group[j]);
    }
  }
  return total;
}

// Requests of many whole pieces (more than the tree takes in one batch) and a shorter last
// one, eight outputs and others, groups of one, of several and of all pieces, both modes.
TEST(ChunkedTreeContraction, CodesFoldAsTheirDefinition) {
  struct Case {
    size_t codes;
    size_t chunk_size;
    size_t group_size;
    size_t output_len;
  };
  const Case cases[] = {
      {70 * 16, 16, 2, 8}, {140 * 4, 4, 3, 4}, {67 * 8 + 4, 8, 1, 4}, {200 * 2, 2, 500, 1}, {64 * 32 + 32, 32, 5, 32},
  };
  std::mt19937 rng(0xC0DE);
  const auto compare = [&]<class T>(T, const Case& c) {
    const std::vector<T> lhs = random_codes<T>(rng, c.codes);
    const std::vector<T> rhs = random_codes<T>(rng, c.codes);
    for (ChunkedTreeContraction<T> contraction :
         {ChunkedTreeContraction<T>::sum(c.chunk_size, c.group_size, c.output_len),
          ChunkedTreeContraction<T>::maximum(c.chunk_size, c.group_size, c.output_len)}) {
      contraction.init = contraction.reduction == GroupReduction::FlushedSum ? 0.25F : contraction.init;
      std::vector<float> lane(c.output_len);
      contraction.contract_codes(lhs, rhs, lane);
      const std::vector<float> expected = chunked_by_definition<T>(contraction, lhs, rhs);
      for (size_t j = 0; j < c.output_len; ++j) {
        ASSERT_EQ(bits(lane[j]), bits(expected[j]))
            << c.codes << " codes, pieces of " << c.chunk_size << ", groups of " << c.group_size << ", output " << j;
      }
    }
  };
  for (const Case& c : cases) {
    compare(bf16{}, c);
    compare(f8_e4{}, c);
    compare(npu_ir_common::f8_e5{}, c);
  }
}

// The einsum evaluation, which reads each distinct operand chunk once, against the
// contraction called position by position on strided chunks: lhs [3, 4, 10] over labels
// (0, 2, 3) read transposed, rhs [10, 5] over labels (3, 1), output labels (0, 1, 2); pieces
// of 4 codes (the last one shorter), groups of 2.
TEST(ChunkedTreeContraction, EinsumEqualsTheContractionPerPosition) {
  std::mt19937 rng(0x7EE);
  const auto compare = [&]<class T>(T, ChunkedTreeContraction<T> contraction) {
    const auto lhs = base::NdArray<T>::from_elements({10, 4, 3}, random_codes<T>(rng, 120)).value();
    const auto rhs = base::NdArray<T>::from_elements({10, 5}, random_codes<T>(rng, 50)).value();
    const auto description = [&] {
      return vod_izodo::Einsum<T, T>::make(
          vod_izodo::EinsumOperand<T>::make(lhs.view().permute({2, 1, 0}).value(), {0, 2, 3}),
          vod_izodo::EinsumOperand<T>::make(rhs.view(), {3, 1}), {0, 1, 2});
    };
    const auto gathered = chunked_tree_einsum(description(), contraction);
    ASSERT_TRUE(gathered.has_value()) << gathered.error().message();
    const auto per_position =
        vod_izodo::einsum_with_trailing_axis<float>(description(), contraction, contraction.output_len).value();
    ASSERT_EQ(gathered->shape().size(), 4U);
    ASSERT_EQ(gathered->size(), 3U * 5 * 4 * contraction.output_len);
    for (size_t i = 0; i < gathered->size(); ++i) {
      ASSERT_EQ(bits(gathered->elements()[i]), bits(per_position.elements()[i])) << "element " << i;
    }
  };
  for (int round = 0; round < 20; ++round) {
    compare(bf16{}, ChunkedTreeContraction<bf16>::sum(4, 2, 2));
    compare(bf16{}, ChunkedTreeContraction<bf16>::sum(2, 3, 1));
    compare(bf16{}, ChunkedTreeContraction<bf16>::maximum(4, 2, 2));
    compare(f8_e4{}, ChunkedTreeContraction<f8_e4>::sum(4, 2, 2));
  }
}

}  // namespace
}  // namespace npu_mac_tree
