/*
 * Tests which kind each factory yields, who owns the bytes and what a clone shares. Ownership is
 * checked through addresses: an equal data pointer means the bytes were taken over or viewed, a
 * different one that they were copied. A weak pointer shows when a held owner ends, and the random
 * and tag tests check lengths, alignment and byte order.
 */
#include "rt-common/rt_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/testing/panic_message.h"

namespace rt_common {
namespace {

bool aligned(const RtBuffer& buffer) { return reinterpret_cast<uintptr_t>(buffer.data()) % RtBuffer::kAlignment == 0; }

TEST(RtBuffer, KindsAndClones) {
  // Empty input falls back to the static kind in the heap factories, while alloc_aligned keeps its
  // kind even for 0 bytes.
  EXPECT_EQ(RtBuffer::from_vec({}).kind(), RtBufferKind::Static);
  EXPECT_EQ(RtBuffer::copy_from_slice({}).kind(), RtBufferKind::Static);
  EXPECT_EQ(RtBuffer::alloc_aligned(0).kind(), RtBufferKind::Aligned);

  // A vector's bytes are taken over, not copied.
  std::vector<uint8_t> bytes = {1, 2, 3};
  // The address is noted before the move, since the vector cannot be asked for it afterwards.
  const uint8_t* storage = bytes.data();
  const RtBuffer heap = RtBuffer::from_vec(std::move(bytes));
  EXPECT_EQ(heap.kind(), RtBufferKind::Heap);
  EXPECT_EQ(heap.data(), storage);

  const uint8_t fixed[] = {9, 8, 7, 6};
  const RtBuffer view = RtBuffer::from_static(fixed, sizeof fixed);
  const RtBuffer aligned_copy = RtBuffer::copy_aligned(view.bytes());
  EXPECT_TRUE(aligned(aligned_copy));
  EXPECT_TRUE(aligned(RtBuffer::alloc_aligned(5)));

  // Clones of heap and aligned buffers are copies; a static clone views the same bytes.
  for (const RtBuffer* original : {&heap, &aligned_copy}) {
    RtBuffer copy = original->clone();
    EXPECT_EQ(copy.kind(), original->kind());
    EXPECT_NE(copy.data(), original->data());
    // Flipping all eight bits makes the byte differ whatever its value was.
    copy.data()[0] ^= 0xff;
    EXPECT_NE(copy.data()[0], original->data()[0]);
  }
  EXPECT_EQ(view.clone().data(), fixed);
}

TEST(RtBuffer, AHeldBufferKeepsItsOwnerAliveAndClonesIntoItsOwnCopy) {
  auto owner = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{4, 5, 6});
  // A weak pointer observes the vector without prolonging its life, so it expires exactly when the
  // last owner lets go.
  const std::weak_ptr<std::vector<uint8_t>> watched = owner;
  RtBuffer held = RtBuffer::holding(*owner, owner);
  const uint8_t* bytes = owner->data();
  // From here on the buffer's own share is all that keeps the vector alive.
  owner.reset();
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(held.kind(), RtBufferKind::Held);
  EXPECT_EQ(held.data(), bytes);

  const RtBuffer copy = held.clone();
  // The clone owns an aligned copy, so it does not need the vector any more.
  EXPECT_EQ(copy.kind(), RtBufferKind::Aligned);
  EXPECT_NE(copy.data(), held.data());
  EXPECT_EQ(std::vector<uint8_t>(copy.bytes().begin(), copy.bytes().end()), (std::vector<uint8_t>{4, 5, 6}));

  // Moved on, the owner goes with the buffer, and ends with the last one.
  RtBuffer moved = std::move(held);
  EXPECT_FALSE(watched.expired());
  // Assigning an empty buffer releases the old contents before the statement ends, and the owner
  // with them.
  moved = RtBuffer();
  EXPECT_TRUE(watched.expired());
}

TEST(RtBuffer, RandomFillsEveryByte) {
  // The lengths fall on both sides of the branches in random(): no bytes, a tail of 1 or 4, a tail
  // of 5, one whole word, a word with a tail of 5, and whole words alone.
  for (std::size_t len : {0u, 1u, 4u, 5u, 8u, 13u, 4096u}) {
    // Two draws whose tails differ show that the tail was written (equal four-byte tails
    // come by chance once in 2^32).
    const RtBuffer a = *RtBuffer::random(len);
    const RtBuffer b = *RtBuffer::random(len);
    EXPECT_EQ(a.size(), len);
    EXPECT_TRUE(aligned(a));
    // At 13 bytes the last four are at 9 to 12, within the tail that starts at 8. Shorter lengths
    // are checked for size and alignment alone, as a very short draw could well repeat by chance.
    if (len >= 13) {
      EXPECT_NE(std::memcmp(a.data() + len - 4, b.data() + len - 4, 4), 0) << len;
    }
  }
}

TEST(RtBuffer, Tags) {
  const RtBuffer zero = tag_context(0);
  EXPECT_EQ(std::vector<uint8_t>(zero.data(), zero.data() + zero.size()), std::vector<uint8_t>(8, 0));
  const RtBuffer tag = tag_context(0x0102030405060708);
  // The lowest byte of the number comes first.
  EXPECT_EQ(tag.data()[0], 0x08);
  EXPECT_EQ(context_tag(tag), 0x0102030405060708u);
  // Seven bytes is one short of a tag, the longest context that must be refused.
  const RtBuffer shorter = RtBuffer::copy_from_slice(tag.bytes().first(7));
  EXPECT_EQ(base::testing::panic_message([&] { context_tag(shorter); }), "a request context of 7 bytes holds no tag");
}

}  // namespace
}  // namespace rt_common
