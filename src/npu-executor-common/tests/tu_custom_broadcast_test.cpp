// LowLevelCustomBroadcast through the fetch network and the commit unit: every slice receives
// the input's slices, 4-bit data comes back packed, unequal tails are refused; and the packed
// input layout with its tail cut into pieces of the fetch granule's common divisor.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tu_stages/low_level_custom_broadcast.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using testing::byte_ramp;
using testing::bytes_of;

TaggedAxis axis(const char* label, uint64_t size) { return TaggedAxis::with_label_stride(label, 1, size); }

// The four slices p, each a row of `columns` elements w.
BufferShape spread(uint64_t columns, uint64_t alignment) {
  return BufferShape{{}, {}, TaggedShape{{axis("p", 4)}}, {}, TaggedShape{{axis("w", columns)}}, alignment};
}

// All four rows in every slice q.
BufferShape gathered(uint64_t columns, uint64_t alignment) {
  return BufferShape{
      {}, {}, TaggedShape{{axis("q", 4)}}, TaggedShape{{axis("p", 4)}}, TaggedShape{{axis("w", columns)}}, alignment};
}

std::string broadcast(ElementKind kind, const BufferShape& from, const BufferShape& to, std::vector<uint8_t> data,
                      std::vector<uint8_t>* bytes = nullptr) {
  TensorLikeMap tensors;
  TensorLike input(from, kind);
  input.buffer = IrBuffer::from_vec(std::move(data));
  tensors.insert(TensorIndex{1}, std::move(input));
  tensors.insert(TensorIndex{2}, TensorLike(to, kind));
  const auto result = calculate_inner(npu_ir::op::LowLevelCustomBroadcast{TensorIndex{1}, TensorIndex{2}}, tensors);
  if (!result) return result.error().message();
  if (bytes != nullptr) *bytes = bytes_of(*result);
  return "broadcast";
}

TEST(LowLevelCustomBroadcast, EverySliceReceivesTheInputsSlices) {
  const npu_config::testing::ScopedConfigOverride configured(testing::sliced_config(1, 4));
  const std::vector<uint8_t> rows = byte_ramp(128);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(broadcast(ElementKind::Float32, spread(8, 8), gathered(8, 8), rows, &bytes), "broadcast");
  std::vector<uint8_t> expected;
  for (int q = 0; q < 4; ++q) expected.insert(expected.end(), rows.begin(), rows.end());
  EXPECT_EQ(bytes, expected);

  // Int4 rows of 16 values (8 bytes) are moved one value a byte and packed again.
  const std::vector<uint8_t> nibbles = byte_ramp(32, 0x10);
  ASSERT_EQ(broadcast(ElementKind::RawInt4, spread(16, 8), gathered(16, 8), nibbles, &bytes), "broadcast");
  expected.clear();
  for (int q = 0; q < 4; ++q) expected.insert(expected.end(), nibbles.begin(), nibbles.end());
  EXPECT_EQ(bytes, expected);

  EXPECT_EQ(broadcast(ElementKind::Float32, spread(8, 8), gathered(16, 8), rows),
            "CustomBroadcast: input/output tail shape and alignment should be the same");
}

TEST(LowLevelCustomBroadcast, TheTailIsCutIntoPiecesOfTheGranule) {
  // T = 12 with a granule of 8: align_up(12, 8) = 16 and gcd(16, 12) = 4, so the packed tail
  // becomes pieces of 4 inside an in-slice axis of 3.
  const auto [shape, packing] = custom_broadcast_input(spread(12, 4), 8).value();
  ASSERT_EQ(shape.tail_shape.inner.size(), 1U);
  EXPECT_EQ(shape.tail_shape.inner[0].size, 4U);
  ASSERT_EQ(shape.in_slice_shape.inner.size(), 1U);
  EXPECT_EQ(shape.in_slice_shape.inner[0].size, 3U);
  EXPECT_EQ(shape.tail_shape_alignment, 4U);
  EXPECT_FALSE(packing.map.empty());
  // A tail of whole granules stays one piece, and the outer axis of one position is left out.
  const auto [whole, unused] = custom_broadcast_input(spread(16, 8), 8).value();
  EXPECT_EQ(whole.tail_shape.inner[0].size, 16U);
  EXPECT_TRUE(whole.in_slice_shape.inner.empty());
  EXPECT_EQ(whole.tail_shape_alignment, 8U);
}

}  // namespace
}  // namespace npu_executor_common
