// Sets of contraction axes, the selections of a sequence's axes inside and outside a set, and
// the two 32-bit reductions of the contraction.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "npu-executor-common/routines/contraction_axis_set.h"
#include "npu-executor-common/routines/contraction_reductions.h"

namespace npu_executor_common {
namespace {

using npu_ir::ContractionAxis;
using npu_ir_common::AxisTag;
using AxisPositions = std::vector<std::size_t>;

// Only the contraction flag can be chosen here and the other flags start false, so a test that
// needs a tile flag sets it on the returned axis.
ContractionAxis contraction_axis(std::string_view label, uint64_t size, bool contraction = false) {
  return {AxisTag::new_label(label), size, false, false, contraction, false};
}

// Folds the value and the error message into one string, so a single comparison covers both
// outcomes and a failed product shows its message instead of being dereferenced.
std::string product_outcome(const base::Result<uint64_t, base::Report>& product) {
  return product ? std::to_string(*product) : product.error().message();
}

TEST(ContractionAxisSet, PositionsCountAcrossTheChainedLists) {
  const std::vector<ContractionAxis> first{contraction_axis("a", 2), contraction_axis("b", 3)};
  const std::vector<ContractionAxis> second{contraction_axis("c", 4), contraction_axis("d", 5),
                                            contraction_axis("e", 6)};
  const std::array<ContractionAxisList, 2> lists{first, second};
  ContractionAxisSet set;
  // Positions run on from one list to the next: the two axes of the first list take 0 and 1, so
  // index 1 of the second list is position 2 + 1 = 3.
  set.insert(second[1]);
  EXPECT_EQ(positions_inside(set, lists), (AxisPositions{3}));
  EXPECT_EQ(positions_outside(set, lists), (AxisPositions{0, 1, 2, 4}));
  EXPECT_EQ(sizes_outside(set, lists), (std::vector<uint64_t>{2, 3, 4, 6}));
  EXPECT_EQ(first_position_outside(set, lists), 0u);
  // 2 * 3 * 4 * 6 = 144 leaves out only the member's size, 5.
  EXPECT_EQ(product_outcome(product_outside(set, lists)), "144");
  EXPECT_EQ(product_outcome(product_inside(set, lists)), "5");

  // With nothing in the set every axis is outside.
  const ContractionAxisSet empty;
  EXPECT_EQ(positions_outside(empty, lists), (AxisPositions{0, 1, 2, 3, 4}));
  EXPECT_TRUE(positions_inside(empty, lists).empty());
  // A product over no axes is 1, the neutral factor, not 0 or an error.
  EXPECT_EQ(product_outcome(product_inside(empty, lists)), "1");
  EXPECT_EQ(product_outcome(product_outside(empty, lists)), "720");
  EXPECT_EQ(product_outcome(product_outside(empty, {})), "1");
  EXPECT_EQ(first_position_outside(empty, {}), std::nullopt);
}

TEST(ContractionAxisSet, MembersMatchInEveryField) {
  const ContractionAxis member = contraction_axis("k", 8, true);
  ContractionAxisSet set;
  set.insert(member);
  // Inserting an equal axis again leaves the set unchanged.
  set.insert(member);
  EXPECT_EQ(set.size(), 1u);
  ContractionAxis other_flag = member;
  other_flag.is_output_tile = true;
  ContractionAxis other_tag = member;
  other_tag.tag = AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned("k"), 1);
  // Each axis after the first differs from the member in one field: the size, the output tile
  // flag, then the tag, which has the same label but is built as a label with stride 1.
  const std::vector<ContractionAxis> axes{member, contraction_axis("k", 4, true), other_flag, other_tag};
  const std::array<ContractionAxisList, 1> lists{axes};
  EXPECT_EQ(positions_inside(set, lists), (AxisPositions{0}));
  EXPECT_EQ(first_position_outside(set, lists), 1u);
  const std::array<ContractionAxisList, 1> only_member{std::span(axes).first(1)};
  EXPECT_EQ(first_position_outside(set, only_member), std::nullopt);
}

TEST(ContractionAxisSet, CollectsTheContractionAxesWhole) {
  std::vector<ContractionAxis> axes{contraction_axis("m", 2), contraction_axis("k", 8, true), contraction_axis("n", 4),
                                    contraction_axis("j", 3, true)};
  // The flag must survive collection: as members match in every field, a set holding this axis
  // without it would miss position 3.
  axes[3].is_filter_tile = true;
  const std::array<ContractionAxisList, 1> lists{axes};
  ContractionAxisSet set;
  collect_contraction_axes(lists, set);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(positions_inside(set, lists), (AxisPositions{1, 3}));
}

TEST(ContractionAxisSet, SizeProductsPast64BitsAreErrors) {
  const std::vector<ContractionAxis> axes{contraction_axis("a", uint64_t{1} << 32),
                                          contraction_axis("b", uint64_t{1} << 32), contraction_axis("c", 0)};
  const std::array<ContractionAxisList, 1> lists{axes};
  // The first two sizes already multiply to 2^64, one past the largest uint64_t, yet the zero
  // after them makes the whole product 0. Reporting overflow as soon as a partial product is too
  // large would fail here.
  EXPECT_EQ(product_outcome(product_outside(ContractionAxisSet(), lists)), "0");
  ContractionAxisSet set;
  // With the zero axis in the set, only the two sizes of 2^32 remain outside, and their product is
  // an error.
  set.insert(axes[2]);
  EXPECT_EQ(product_outcome(product_outside(set, lists)), "the product of the axis sizes exceeds 64 bits");
  EXPECT_EQ(product_outcome(product_inside(set, lists)), "0");
}

TEST(ContractionReductions, WrappingSumAndMaximum) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The sum wraps in two's complement; plain int32_t addition would be undefined behaviour here.
  EXPECT_EQ(reduce_sum_i32(std::vector<int32_t>{kMax, 1}), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(reduce_sum_i32({}), 0);
  // All values are negative, so a maximum that started from 0 would wrongly give 0.
  EXPECT_EQ(reduce_max_i32(std::vector<int32_t>{-5, -5, -7}).value(), -5);
  EXPECT_EQ(reduce_max_i32(std::vector<int32_t>{-7, 3, 9}).value(), 9);
  EXPECT_EQ(reduce_max_i32(std::vector<int32_t>{4}).value(), 4);
  // Unlike the sum, which is 0 for no values, the maximum has no result to give and returns an
  // error.
  EXPECT_EQ(reduce_max_i32({}).error().message(), "the maximum of no values");
}

}  // namespace
}  // namespace npu_executor_common
