// Element transfers between a tensor's layout and target layouts along label-matched pairs.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/tests/tag_builders.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tensor_test;
using tag_test::L;
using tag_test::LS;
using K = ElementKind;

// Axes labelled by the given texts.
StridedShape labelled_shape(std::vector<std::tuple<std::string, uint64_t, int64_t>> axes, int64_t offset = 0) {
  // Strides and offset count element slots, not bytes: with RawInt16, stride 2 puts neighbouring
  // elements four bytes apart.
  StridedShape shape;
  for (const auto& [label, size, stride] : axes) shape.axes.push_back(StridedAxis{L(label), size, stride});
  shape.offset = offset;
  return shape;
}

// Takes finished tags, for axes that L cannot express from a text alone, such as the LS tags used
// with the multi-shape tensor. The offset keeps its default.
StridedShape strided_by_tags(std::vector<std::tuple<AxisTag, uint64_t, int64_t>> axes) {
  StridedShape shape;
  for (auto& [tag, size, stride] : axes) shape.axes.push_back(StridedAxis{std::move(tag), size, stride});
  return shape;
}

TEST(TensorIndexPairs, GathersIntoATargetLayout) {
  const TensorLike tensor = tensor_on(labelled_shape({{"a", 3, 1}}), K::RawInt8, {1, 2, 3});
  // Offset 5 and stride 2 put the elements in slots 5, 7 and 9, so the result is 10 bytes long,
  // with zeros in the slots no element reaches. A zero-sized axis gives an empty buffer in spite
  // of the offset.
  const IrBuffer gathered = gather_into_layout(tensor, labelled_shape({{"a", 3, 2}}, 5)).value();
  EXPECT_EQ(bytes_of(gathered), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 2, 0, 3}));
  EXPECT_EQ(gather_into_layout(tensor, labelled_shape({{"a", 0, 2}}, 5)).value().len(), 0U);

  // A transposed target: the labels decide which elements pair.
  const TensorLike matrix = tensor_on(labelled_shape({{"h", 2, 3}, {"w", 3, 1}}), K::RawInt8, {0, 1, 2, 3, 4, 5});
  // Element (h, w) moves from slot 3h + w to slot 2w + h: the value 3, at h = 1 and w = 0, lands
  // in slot 1.
  EXPECT_EQ(bytes_of(gather_into_layout(matrix, labelled_shape({{"w", 3, 2}, {"h", 2, 1}})).value()),
            (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));
  // A multi-shape tensor's elements lie where its own projection puts them: here rows of 4
  // element slots, the last one padding.
  const StridedShape rows = strided_by_tags({{LS("h", 1), 2, 4}, {LS("w", 1), 3, 1}});
  // The 9s fill the padding slots. One of them in the gathered bytes would mean the rows were read
  // as 3 wide.
  const TensorLike multi =
      tensor_on(Shape(MultiShape::from_strided(rows).value()), K::RawInt8, {0, 1, 2, 9, 3, 4, 5, 9});
  EXPECT_EQ(bytes_of(gather_into_layout(multi, strided_by_tags({{LS("w", 1), 3, 2}, {LS("h", 1), 2, 1}})).value()),
            (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));
  // A four-bit element has no whole byte size, so gathering a packed kind panics instead of
  // returning an error.
  const TensorLike packed = tensor_on(labelled_shape({{"a", 2, 1}}), K::RawInt4, {0x21});
  EXPECT_EQ(panic_message([&] { (void)gather_into_layout(packed, labelled_shape({{"a", 2, 1}})); }),
            "size_in_bytes of i4 should not be used");
}

TEST(TensorIndexPairs, CopiesAlongPairsWhatBothBuffersHold) {
  // The write goes through a copy of this tensor, and the check on the original's bytes shows that
  // a write to one does not reach the other.
  const TensorLike original = tensor_on(labelled_shape({{"a", 3, 1}}), K::RawInt8, {0, 0, 0});
  TensorLike tensor = original;
  ASSERT_TRUE(
      write_projected(tensor, labelled_shape({{"a", 3, 2}}), IrBuffer::from_vec(std::vector<uint8_t>{7, 0, 8, 0, 9})));
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(bytes_of(original.buffer), (std::vector<uint8_t>{0, 0, 0}));

  // Pairs past the end of either buffer are skipped, an element cut by an end is copied in part;
  // the copy succeeds and only the writer's block changes.
  struct Case {
    std::string name;
    ElementKind kind;
    std::vector<uint8_t> tensor;
    std::vector<uint8_t> source;
    std::vector<uint8_t> expected;
  };
  // The source has stride 2, so its third element starts at slot 4. In the first case that is past
  // the 3 source bytes and the target keeps its 0. With RawInt16 it covers source bytes 8 and 9: a
  // 9-byte source supplies just the low byte, and a 5-byte tensor has room for just that byte.
  const std::vector<Case> cases = {
      {"a short source", K::RawInt8, {0, 0, 0}, {7, 0, 8}, {7, 8, 0}},
      {"a source that cuts an element",
       K::RawInt16,
       {0, 0, 0, 0, 0, 0},
       {1, 2, 0, 0, 3, 4, 0, 0, 5},
       {1, 2, 3, 4, 5, 0}},
      {"a window that cuts an element", K::RawInt16, {0, 0, 0, 0, 0}, {1, 2, 0, 0, 3, 4, 0, 0, 5, 6}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorLike before = tensor_on(labelled_shape({{"a", 3, 1}}), c.kind, c.tensor);
    TensorLike written = before;
    // The pairs are moved into the copy below, which uses them up, so they are built anew for
    // every case.
    ShapeIndexer pairs = index_pairs(written, labelled_shape({{"a", 3, 2}})).value();
    ASSERT_EQ(
        outcome(copy_by_index_pairs(written, IrBuffer::from_vec(std::vector<uint8_t>(c.source)), std::move(pairs))),
        "ok");
    EXPECT_EQ(bytes_of(written.buffer), c.expected);
    EXPECT_EQ(bytes_of(before.buffer), c.tensor);
  }

  EXPECT_EQ(outcome(index_pairs(tensor_on(Shape(WrappedScalarShape{}), K::RawInt8, {0}), labelled_shape({}))),
            "shape(WrappedScalarShape) is not supported");
}

TEST(TensorIndexPairs, FitsTheBufferToTheShape) {
  // Five four-bit elements need 20 bits and round up to 3 bytes, whereas RawInt9 takes two whole
  // bytes per element.
  TensorLike empty(unlabeled({5}), K::RawInt4);
  ASSERT_TRUE(fit_buffer(empty));
  EXPECT_EQ(empty.buffer.len(), 3U);
  TensorLike nine(unlabeled({5}), K::RawInt9);
  ASSERT_TRUE(fit_buffer(nine));
  EXPECT_EQ(nine.buffer.len(), 10U);

  TensorLike shrunk = tensor_on(unlabeled({2}), K::RawInt8, {1, 2, 3, 4});
  // The address is taken before the call so that the comparison can show shrinking keeps the
  // storage and does not move the bytes to a new block. Growing, below, keeps the old bytes in
  // front and fills the rest with zeros.
  const uint8_t* before = shrunk.buffer.as_slice().data();
  ASSERT_TRUE(fit_buffer(shrunk));
  EXPECT_EQ(shrunk.buffer.as_slice().data(), before);
  EXPECT_EQ(bytes_of(shrunk.buffer), (std::vector<uint8_t>{1, 2}));
  TensorLike grown = tensor_on(unlabeled({4}), K::RawInt8, {1, 2});
  ASSERT_TRUE(fit_buffer(grown));
  EXPECT_EQ(bytes_of(grown.buffer), (std::vector<uint8_t>{1, 2, 0, 0}));
}

// The partitioning axes of buffer and projection shapes step by their power-of-two padded sizes
// in the buffer: the pairs take the tensor's elements from, and write them to, where its typed
// views keep them.
TEST(TensorIndexPairs, PairsTheElementsWhereTheViewsOfABufferOrProjectionShapeKeepThem) {
  for (const bool buffer_kind : {true, false}) {
    // Size 2 is already a power of two, so padding changes nothing; size 3 is padded to 4, which
    // makes the tensor's layout differ from the dense one.
    for (const uint64_t inner : {2, 3}) {
      Shape shape = UnlabeledShape{};
      if (buffer_kind) {
        BufferShape layout;
        layout.partitioning_shape.inner = {{L("a"), 2}, {L("b"), inner}};
        layout.tail_shape.inner = {{L("c"), 2}};
        shape = Shape(layout);
      } else {
        ProjectionShape projection;
        projection.partitioning_shape.axes = {{L("a"), 2, 0}, {L("b"), inner, 0}};
        projection.tail_shape.axes = {{L("c"), 2, 1}};
        shape = Shape(projection);
      }
      // The same three axes without padding: with inner = 3 the strides are 6, 2 and 1, and the
      // values fill 12 bytes in row-major order.
      const StridedShape dense =
          labelled_shape({{"a", 2, static_cast<int64_t>(2 * inner)}, {"b", inner, 2}, {"c", 2, 1}});
      std::vector<int8_t> values(2 * inner * 2);
      // Counting from 1 keeps the elements distinct and unlike the zeros of padding, so a
      // misplaced read shows up.
      std::iota(values.begin(), values.end(), int8_t{1});
      const std::vector<uint8_t> bytes(values.begin(), values.end());

      TensorLike tensor(shape, K::RawInt8);
      // The typed write places the elements and the pairs read them back, so the two must agree on
      // the layout. The second half runs the other way, from pairs to typed view.
      ASSERT_TRUE(tensor.write_array(array_of<int8_t>({2, inner, 2}, values).view()));
      EXPECT_EQ(bytes_of(gather_into_layout(tensor, dense).value()), bytes) << fmt::format("{}", shape);

      TensorLike written(shape, K::RawInt8);
      // Pairs past the end of a buffer are skipped, so without this allocation there would be
      // nowhere for the elements to go.
      ASSERT_TRUE(written.allocate_buffer());
      ASSERT_TRUE(write_projected(written, dense, IrBuffer::from_vec(std::vector<uint8_t>(bytes))));
      EXPECT_EQ(elements_of(written.view<int8_t>().value()), values) << fmt::format("{}", shape);
    }
  }
}

}  // namespace
}  // namespace npu_ir_common
