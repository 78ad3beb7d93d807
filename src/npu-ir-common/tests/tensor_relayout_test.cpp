// Re-laying tensor data: into a buffer shape, into a destination's window, from a buffer view,
// and from a strided into a dense layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir-common/tests/tag_builders.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tensor_test;
using tag_test::L;
using K = ElementKind;

// Axes h (2) and w (3), w in the in-slice part or the tail.
BufferShape hw_relayout_shape(bool w_in_tail, uint64_t alignment) {
  BufferShape shape;
  // Axis h stays in the slice part for both settings, so the order is h then w either way and only
  // the part that holds w changes.
  shape.in_slice_shape.inner = {TaggedAxis{L("h"), 2}};
  (w_in_tail ? shape.tail_shape : shape.in_slice_shape).inner.push_back(TaggedAxis{L("w"), 3});
  // The tail is padded up to a multiple of this: w = 3 with alignment 4 takes four elements a row,
  // while alignment 1 adds nothing.
  shape.tail_shape_alignment = alignment;
  return shape;
}

TEST(TensorRelayout, MovesElementsIntoAnotherBufferShapeOfTheSameAxes) {
  TensorLike tensor = tensor_on(hw_relayout_shape(true, 1), K::RawInt8, {0, 1, 2, 3, 4, 5});
  ASSERT_TRUE(relayout_to_buffer_shape(tensor, hw_relayout_shape(true, 4)));
  EXPECT_EQ(tensor.shape, Shape(hw_relayout_shape(true, 4)));
  // Each row of three gains one padding element, which is written as 0.
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{0, 1, 2, 0, 3, 4, 5, 0}));

  BufferShape other = hw_relayout_shape(true, 1);
  // Same labels but w is now 4 instead of 3: relayout moves existing elements and does not resize
  // an axis.
  other.tail_shape.inner[0].size = 4;
  // Kept to show that a refused relayout leaves the shape untouched.
  const TensorLike original = tensor;
  EXPECT_EQ(outcome(relayout_to_buffer_shape(tensor, other)).substr(0, 28), "incompatible axis sequence: ");
  EXPECT_EQ(tensor.shape, original.shape);
  // A strided shape has no labelled axes to pair with the target, so even a plain relayout is
  // refused.
  TensorLike flat = tensor_on(strided({{2, 1}}), K::RawInt8, {0, 1});
  EXPECT_FALSE(relayout_to_buffer_shape(flat, hw_relayout_shape(true, 1)));
}

TEST(TensorRelayout, WritesASourceIntoADestinationWindow) {
  // Rows of two with a gap element between them.
  const TensorLike gapped = tensor_on(strided({{2, 3}, {2, 1}}), K::RawInt8, {1, 2, 9, 3, 4, 9});
  TensorLike dense = tensor_on(unlabeled({3, 3}), K::RawInt8, std::vector<uint8_t>(9, 0));
  // The window starts at row 1, column 1, so the rows land at offsets 4, 5 and 7, 8 of the nine.
  // The elements outside it keep their zeros.
  ASSERT_TRUE(write_tensor_at(dense, {1, 1}, gapped));
  EXPECT_EQ(bytes_of(dense.buffer), (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 0, 3, 4}));

  // A source of rank 0 with an empty position is broadcast, filling the whole destination with 7.
  const TensorLike scalar = tensor_on(strided({}), K::RawInt8, {7});
  ASSERT_TRUE(write_tensor_at(dense, {}, scalar));
  EXPECT_EQ(bytes_of(dense.buffer), std::vector<uint8_t>(9, 7));

  TensorLike half = tensor_on(unlabeled({1}), K::Float16, {0, 0});
  // Element types are not converted on writing: the Float32 source is refused and the Float16
  // bytes stay as they were.
  EXPECT_FALSE(write_tensor_at(half, {0}, tensor_on(unlabeled({1}), K::Float32, {0, 0, 0, 0})));
  EXPECT_EQ(bytes_of(half.buffer), (std::vector<uint8_t>{0, 0}));
  EXPECT_FALSE(write_tensor_at(dense, {0}, tensor_on(unlabeled({2}), K::RawInt4, {0x21})));
  // A two by two window at {2, 2} would need a fourth row and column in a three by three tensor.
  // That is a panic, unlike the type mismatches above, which return an error.
  EXPECT_NE(panic_message([&] { (void)write_tensor_at(dense, {2, 2}, gapped); }), "<no panic>");
}

TEST(TensorRelayout, AssignsFromABufferView) {
  const IrBuffer source = IrBuffer::from_vec(std::vector<uint8_t>{0, 1, 2, 3, 4, 5});
  TensorLike tensor(unlabeled({3, 2}), K::RawInt8);
  // The source is viewed as three rows one element apart and two columns three apart, so row 0
  // reads offsets 0 and 3, row 1 reads 1 and 4. The tensor had no data before and receives a dense
  // buffer.
  ASSERT_TRUE(assign_from_buffer(tensor, strided({{3, 1}, {2, 3}}), source));
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));
  TensorLike row(unlabeled({1, 6}), K::RawInt8);
  // The shapes may differ by a leading unit axis, here {1, 6} from {6}.
  ASSERT_TRUE(assign_from_buffer(row, unlabeled({6}), source));
  EXPECT_EQ(bytes_of(row.buffer), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  // A different element count, 5 against 6, is a returned error.
  EXPECT_EQ(outcome(assign_from_buffer(row, unlabeled({5}), source)),
            "Given shape's length should match with self's length");
  TensorLike square(unlabeled({2, 3}), K::RawInt8);
  // The count matches here, 6 and 6, but {6} does not broadcast to {2, 3}, so this ends in a panic
  // and not in an error.
  EXPECT_NE(panic_message([&] { (void)assign_from_buffer(square, unlabeled({6}), source); }), "<no panic>");
  // The tensor's view is checked before the source layout is read.
  TensorLike packed(unlabeled({2}), K::RawInt4);
  EXPECT_EQ(outcome(assign_from_buffer(packed, strided({{2, -1}}, 1), source)),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `RawInt4`");
  // The second argument is the starting offset. Six elements from offset 1 reach a range of 7 in a
  // buffer of 6, and the message prints the shape and stride without that offset.
  EXPECT_EQ(outcome(assign_from_buffer(row, strided({{6, 1}}, 1), source)),
            "shape range(7) exceeds the buffer(6):\nShapeWithStride { shape: [6], stride: [1] }");
}

TEST(TensorRelayout, RepeatsAlongAnAxis) {
  // Repeating the inner axis puts the copies of one value side by side, while repeating the outer
  // axis of the pair below appends the whole sequence again.
  TensorLike column = tensor_on(unlabeled({2, 1}), K::RawInt8, {1, 2});
  ASSERT_TRUE(repeat_along_axis(column, 1, 3));
  EXPECT_EQ(column.shape, unlabeled({2, 3}));
  EXPECT_EQ(bytes_of(column.buffer), (std::vector<uint8_t>{1, 1, 1, 2, 2, 2}));
  TensorLike pair = tensor_on(unlabeled({2}), K::RawInt8, {1, 2});
  ASSERT_TRUE(repeat_along_axis(pair, 0, 2));
  EXPECT_EQ(bytes_of(pair.buffer), (std::vector<uint8_t>{1, 2, 1, 2}));
  // The two packed values are 0xF and 0x8, low half first. Their repetition F, 8, F, 8 packs into
  // the same byte twice.
  TensorLike packed = tensor_on(unlabeled({2}), K::RawInt4, {0x8F});
  ASSERT_TRUE(repeat_along_axis(packed, 0, 2));
  EXPECT_EQ(bytes_of(packed.buffer), (std::vector<uint8_t>{0x8F, 0x8F}));
  // Refused joins leave the tensor as it was.
  struct Refusal {
    uint8_t axis;
    uint64_t count;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {1, 2, "axis 1 out of range for rank 1"},
      {0, 0, "no arrays to join along axis 0"},
      {0, UINT64_MAX, "18446744073709551615 copies of axis 0 of length 4 overflow its size"},
  };
  // The pair already has length 4 from the repetition above, which is the length the overflow
  // message names. A count of 0 is refused rather than giving an empty axis.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(outcome(repeat_along_axis(pair, r.axis, r.count)), r.message);
    EXPECT_EQ(pair.shape, unlabeled({4}));
    EXPECT_EQ(bytes_of(pair.buffer), (std::vector<uint8_t>{1, 2, 1, 2}));
  }
}

TEST(TensorRelayout, MakesAStridedTensorDense) {
  // Offset 2 and stride 2 select elements 2, 4 and 6 of the seven.
  TensorLike tensor = tensor_on(strided({{3, 2}}, 2), K::RawInt8, {0, 1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(to_unlabeled_contiguous(tensor));
  EXPECT_EQ(tensor.shape, unlabeled({3}));
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{2, 4, 6}));
  // With no data only the layout is replaced, and no buffer is allocated for the new shape.
  TensorLike empty(strided({{3, 2}}, 2), K::RawInt8);
  ASSERT_TRUE(to_unlabeled_contiguous(empty));
  EXPECT_EQ(empty.shape, unlabeled({3}));
  EXPECT_EQ(empty.buffer.len(), 0U);
  // Packed data is refused even though this layout is already dense, and the old shape has to
  // stay.
  TensorLike packed = tensor_on(strided({{2, 1}}), K::RawInt4, {0x21});
  EXPECT_FALSE(to_unlabeled_contiguous(packed));
  EXPECT_EQ(packed.shape, strided({{2, 1}}));
  // Without data there is nothing to view: packed 4-bit tensors only take the new shape too.
  TensorLike packed_empty(strided({{3, 2}}, 2), K::RawInt4);
  ASSERT_TRUE(to_unlabeled_contiguous(packed_empty));
  EXPECT_EQ(packed_empty.shape, unlabeled({3}));
  EXPECT_EQ(packed_empty.buffer.len(), 0U);
}

}  // namespace
}  // namespace npu_ir_common
