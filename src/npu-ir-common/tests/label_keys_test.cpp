// Label keys of axis orderings and the pieces of logical axes in a buffer layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/label_keys.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;

// Keys compare by the text before the slash, so "a/1" and "a/2" are equal in this order and
// neither is less.
TEST(LabelKeys, PrefixOrderAndSmallestStride) {
  EXPECT_FALSE(label_prefix_less("a/1", "a/2"));
  EXPECT_FALSE(label_prefix_less("a/2", "a/1"));
  EXPECT_TRUE(label_prefix_less("a", "b/0"));
  EXPECT_FALSE(label_prefix_less("b/0", "a"));
  EXPECT_TRUE(label_prefix_less("a/9", "ab"));

  const StridedAxes outer{{{L("h/0"), 4, 8}, {LS("w", 1), 2, 4}}, 0};
  const StridedAxes inner{{{LS("h/1", 1), 2, 2}, {None(), 2, 1}}, 0};
  const std::vector<const StridedAxes*> parts = {&outer, &inner};
  // h occurs with stride 8 in one part and 2 in the other, and the smaller one counts across
  // parts.
  EXPECT_EQ(min_stride_of_label(parts, "h"), std::optional<int64_t>(2));
  EXPECT_EQ(min_stride_of_label(parts, "w"), std::optional<int64_t>(4));
  EXPECT_EQ(min_stride_of_label(parts, "c"), std::nullopt);
  // Asking for no label does not find the unlabelled axis of stride 1.
  EXPECT_EQ(min_stride_of_label(parts, std::nullopt), std::nullopt);
}

// Position x of the pieces.
uint64_t offset_at(const SelectionPieces& pieces, uint64_t x) {
  uint64_t offset = 0;
  for (std::size_t j = 0; j < pieces.strides.size(); ++j) {
    // Each piece takes its whole steps and leaves the remainder to the next, so divisors must be
    // nonzero and run from large to small. With strides [72, 1] and divisors [4, 1], x = 6 gives
    // 72 * 1 + 1 * 2 = 74.
    offset += pieces.strides[j] * (x / pieces.divisors[j]);
    x %= pieces.divisors[j];
  }
  return offset;
}

TEST(LabelKeys, BuildProjectionFindsThePiecesOfEachLogicalAxis) {
  // h is split over the partitioning part (stride 4 in h) and the tail; c into halves.
  BufferShape buffer;
  // Counted from the tail outwards, the dense strides are 1 for the h tail, 4 for c/i, 12 for w,
  // 36 for c/o and 72 for the partitioning part of h.
  buffer.partitioning_shape = TaggedShape{{{LS("h", 4), 2}}};
  buffer.in_slice_shape = TaggedShape{{{L("c/o"), 2}, {LS("w", 1), 3}, {L("c/i"), 3}}};
  buffer.tail_shape = TaggedShape{{{LS("h", 1), 4}}};
  buffer.tail_shape_alignment = 4;
  // h covers 2 * 4 positions and c covers 2 * 3. No axis of the buffer carries k, so it gets no
  // pieces and adds nothing to an offset.
  const std::vector<TaggedAxis> selections = {{LS("h", 1), 8}, {L("c"), 6}, {LS("w", 1), 3}, {LS("k", 1), 5}};
  const auto resolved = build_projection(buffer, selections);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(fmt::format("{:?}", base::dbg(*resolved)),
            "[SelectionPieces { strides: [72, 1], divisors: [4, 1] }, SelectionPieces { strides: [36, 4], divisors: "
            "[3, 1] }, SelectionPieces { strides: [12], divisors: [1] }, SelectionPieces { strides: [], divisors: [] "
            "}]");
  // Every position lands where the dense layout holds it.
  for (uint64_t x = 0; x < 8; ++x) EXPECT_EQ(offset_at((*resolved)[0], x), x / 4 * 72 + x % 4) << x;
  for (uint64_t x = 0; x < 6; ++x) EXPECT_EQ(offset_at((*resolved)[1], x), x / 3 * 36 + x % 3 * 4) << x;
  EXPECT_TRUE(build_projection(buffer, {}).value().empty());
}

}  // namespace
}  // namespace npu_ir_common
