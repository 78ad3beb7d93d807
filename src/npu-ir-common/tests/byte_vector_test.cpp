/*
 * Checks when turning a buffer into a byte vector hands over the original storage and when it
 * copies. Handing over needs a block that came from a byte vector, a single holder and a window
 * starting at the block's beginning; otherwise the bytes of the window are copied. The buffer is
 * moved in, so the block's release can happen during the call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "npu-ir-common/buffer/ir_buffer.h"
#include "tensor_test_support.h"

namespace npu_ir_common {
namespace {

using tensor_test::bytes_of;

TEST(IntoVec, ByteVectorBlockHeldAloneIsHandedOver) {
  std::vector<uint8_t> vector = {1, 2, 3, 4, 5};
  // Reserving comes before the pointer is taken, as it may move the storage. The spare room also
  // makes a hand-over visible through the capacity.
  vector.reserve(64);
  const uint8_t* storage = vector.data();
  IrBuffer buffer = IrBuffer::from_vec(std::move(vector));
  // A shortened window does not prevent the hand-over; the vector is cut to three bytes in place.
  buffer.set_len(3);
  const std::vector<uint8_t> out = IrBuffer::into_vec(std::move(buffer));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.capacity(), 64u);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));

  std::vector<uint8_t> empty;
  empty.reserve(16);
  const uint8_t* empty_storage = empty.data();
  const std::vector<uint8_t> none = IrBuffer::into_vec(IrBuffer::from_vec(std::move(empty)));
  EXPECT_TRUE(none.empty());
  // Even without a byte to save, the allocation is handed on.
  EXPECT_EQ(none.data(), empty_storage);
  EXPECT_EQ(none.capacity(), 16u);
}

TEST(IntoVec, OtherBuffersAreCopied) {
  // A window off the block's start, a block of wider elements, an aligned block.
  const IrBuffer whole = IrBuffer::from_vec(std::vector<uint8_t>{1, 2, 3, 4, 5});
  IrBuffer window = whole.slice(1, 3).value();
  // The sliced temporary is gone after this line, so `alone` is the single holder; it is copied
  // because its window starts at byte 1.
  IrBuffer alone = IrBuffer::from_vec(std::vector<uint8_t>{6, 7, 8}).slice(1, 2).value();
  IrBuffer words = IrBuffer::from_vec(std::vector<uint16_t>{0x0201, 0x0403});
  IrBuffer aligned = IrBuffer::allocate(4);
  aligned.as_mut_slice()[3] = 9;
  EXPECT_EQ(IrBuffer::into_vec(std::move(window)), (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(IrBuffer::into_vec(std::move(alone)), (std::vector<uint8_t>{7, 8}));
  // The bytes come out in memory order, low byte first on a little-endian host.
  EXPECT_EQ(IrBuffer::into_vec(std::move(words)), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(IrBuffer::into_vec(std::move(aligned)), (std::vector<uint8_t>{0, 0, 0, 9}));
  EXPECT_EQ(bytes_of(whole), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(IntoVec, WindowGrownIntoTheSpareRoomKeepsItsBytes) {
  std::vector<uint8_t> vector = {1, 2};
  vector.reserve(8);
  IrBuffer buffer = IrBuffer::from_vec(std::move(vector));
  buffer.set_len(4);
  buffer.as_mut_slice()[3] = 9;
  // The block's vector still has size 2 while the window has 4. Growing that vector by a plain
  // resize would zero the 9 written at byte 3.
  EXPECT_EQ(IrBuffer::into_vec(std::move(buffer)), (std::vector<uint8_t>{1, 2, 0, 9}));
}

TEST(IntoVec, SharedBlockStaysWithTheOtherHolder) {
  const IrBuffer kept = IrBuffer::from_vec(std::vector<uint8_t>{1, 2, 3});
  IrBuffer copy = kept;
  const std::vector<uint8_t> out = IrBuffer::into_vec(std::move(copy));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  // Taking the storage would pull it from under `kept`, so a different pointer is required here.
  EXPECT_NE(out.data(), kept.as_slice().data());
  EXPECT_EQ(bytes_of(kept), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(IntoVec, BoxedReleaseRunsOnceAfterTheCopy) {
  // Being static, the counter and memory can be used by the lambda without a capture.
  static int released = 0;
  static uint8_t memory[4] = {5, 6, 7, 8};
  // Reset by hand because a static keeps its count if the test is repeated in one process.
  released = 0;
  IrBuffer buffer =
      IrBuffer::on_memory(BufferMemory(BufferRelease::boxed([](std::byte*, uint64_t) noexcept { ++released; }),
                                       reinterpret_cast<std::byte*>(memory), 4));
  EXPECT_EQ(IrBuffer::into_vec(std::move(buffer)), (std::vector<uint8_t>{5, 6, 7, 8}));
  // The release has already run although `buffer` is still in scope, since the move gave up its
  // hold.
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace npu_ir_common
