/*
 * Checks that an IoBuffer, built from owned bytes or from a segment list, reports consistent
 * segments, capacities and length.
 */
#include "hal2/io_buffer.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/testing/panic_message.h"

namespace hal2 {
namespace {

TEST(IoBuffer, OneSegmentOverOwnedBytes) {
  std::vector<std::byte> bytes(5, std::byte{7});
  IoBuffer buffer = IoBuffer::from_bytes(std::move(bytes));
  ASSERT_EQ(buffer.segments().size(), 1u);
  EXPECT_EQ(buffer.segments()[0].iov_len, 5u);
  EXPECT_EQ(buffer.capacities()[0], 5u);
  EXPECT_EQ(buffer.total_length(), 5u);
  EXPECT_EQ(static_cast<const std::byte*>(buffer.segments()[0].iov_base)[4], std::byte{7});
  const IoBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.total_length(), 5u);
}

TEST(IoBuffer, SegmentsAndCapacitiesPairUp) {
  std::byte storage[8];
  // The length adds up the segments, 2 + 3 = 5, and not the capacities, 4 + 4 = 8.
  const IoBuffer two({{storage, 2}, {storage + 4, 3}}, {4, 4}, nullptr);
  EXPECT_EQ(two.total_length(), 5u);
  // One segment with no capacity panics in the constructor, and the message gives both counts.
  EXPECT_EQ(base::testing::panic_message([&] { IoBuffer({{storage, 2}}, {}, nullptr); }),
            "assertion `left == right` failed: one capacity per segment\n  left: 1\n right: 0");
}

}  // namespace
}  // namespace hal2
