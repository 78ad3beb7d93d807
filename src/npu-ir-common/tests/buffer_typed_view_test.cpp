/*
 * Exercises typed, strided views over a byte buffer: a view is granted when the elements it
 * reaches lie inside the buffer's window and is otherwise refused with an exact message. A layout
 * combines a shape, strides counted in elements and an element offset, and an empty stride list
 * stands for row-major order. Reads look at the buffer's bytes in place, while a mutable view
 * first gives the buffer its own block if it shares one. Packed 4-bit values cannot be addressed
 * singly, so they are decoded into an owned array. Refusals come back as results, but a stride
 * list of the wrong length panics.
 */
#include "npu-ir-common/buffer/typed_view.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/nd_copy.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using K = ElementKind;
using tensor_test::bytes_of;
using tensor_test::counting_buffer;
using tensor_test::elements_of;

// Values of this size push the span arithmetic past 64 bits: 2^62 elements of 4 bytes already make
// 2^64 bytes.
constexpr uint64_t k2p62 = uint64_t{1} << 62;
constexpr uint64_t k2p63 = uint64_t{1} << 63;

// The outcome of a view of element size `width` over a buffer of `len` bytes: "ok" or the
// refusal's message.
std::string view_outcome(size_t width, uint64_t len, const ShapeWithStride& layout, uint64_t offset) {
  // Just the length matters for the outcome, so the content of the fresh buffer is left alone.
  const IrBuffer buffer = IrBuffer::allocate(len);
  // The lambda is generic because the views below have different result types.
  const auto outcome = [](const auto& result) { return result ? std::string("ok") : result.error().message(); };
  switch (width) {
    case 1: return outcome(buffer.view<uint8_t>(layout, offset));
    case 2: return outcome(buffer.view<int16_t>(layout, offset));
    // Width 4 is served here, and so is every width without a case of its own; a table row with a
    // new width needs a new case, or it would be checked as float.
    default: return outcome(buffer.view<float>(layout, offset));
  }
}

// The range a layout needs, in bytes, is (offset + sum of (size - 1) x stride + 1) x width. For
// shape [2, 3] with strides [3, 1] and 4-byte elements that is (0 + 3 + 2 + 1) x 4 = 24, so a
// 24-byte buffer passes and a 16-byte one is refused.
TEST(BufferTypedView, RefusesLayoutsReachingPastTheWindow) {
  struct Case {
    size_t width;
    uint64_t len;
    ShapeWithStride layout;
    uint64_t offset;
    std::string outcome;
  };
  const std::string shape23 = "ShapeWithStride { shape: [2, 3], stride: [3, 1] }";
  // Ranges are compared as exact numbers, even past 64 bits: 2^64 + 8 is printed in full. Once the
  // element span itself passes 2^63 - 1, the message says "more than" instead. The last row shows
  // a separate check: its zero stride keeps the range at 4 x 4 = 16 bytes, which fits, yet the
  // element count 2^62 x 4 does not fit in 64 bits.
  const Case cases[] = {
      {4, 24, {{2, 3}, {3, 1}}, 0, "ok"},
      {4, 16, {{2, 3}, {3, 1}}, 0, "shape range(24) exceeds the buffer(16):\n" + shape23},
      {4,
       23,
       {{2, 3}, {}},
       0,
       "shape range(24) exceeds the buffer(23):\nShapeWithStride { shape: [2, 3], stride: [] }"},
      {2, 4, {{2}, {1}}, 1, "shape range(6) exceeds the buffer(4):\nShapeWithStride { shape: [2], stride: [1] }"},
      // No element: only the offset counts.
      {2, 4, {{2, 0, 3}, {}}, 2, "ok"},
      {2,
       4,
       {{2, 0, 3}, {}},
       3,
       "shape range(6) exceeds the buffer(4):\nShapeWithStride { shape: [2, 0, 3], stride: [] }"},
      {1, 0, {{0}, {1}}, 0, "ok"},
      // No axes: one element.
      {2, 2, {{}, {}}, 0, "ok"},
      {2, 1, {{}, {}}, 0, "shape range(2) exceeds the buffer(1):\nShapeWithStride { shape: [], stride: [] }"},
      // A stride of 0 repeats one element.
      {2, 14, {{4, 5}, {0, 1}}, 2, "ok"},
      {2,
       13,
       {{4, 5}, {0, 1}},
       2,
       "shape range(14) exceeds the buffer(13):\nShapeWithStride { shape: [4, 5], stride: [0, 1] }"},
      // Spans that wrap in 64 bits do not pass: (1 + 2^62 + 1) x 4 wraps to 8.
      {4,
       16,
       {{2, 2}, {k2p62, 1}},
       0,
       "shape range(18446744073709551624) exceeds the buffer(16):\nShapeWithStride { shape: [2, 2], stride: "
       "[4611686018427387904, 1] }"},
      {1,
       16,
       {{2}, {k2p63}},
       0,
       "shape range(more than 9223372036854775807) exceeds the buffer(16):\nShapeWithStride { shape: [2], stride: "
       "[9223372036854775808] }"},
      {1,
       16,
       {{3, 2}, {k2p62, k2p62}},
       0,
       "shape range(more than 9223372036854775807) exceeds the buffer(16):\nShapeWithStride { shape: [3, 2], stride: "
       "[4611686018427387904, 4611686018427387904] }"},
      {1,
       16,
       {{1}, {1}},
       k2p63,
       "shape range(more than 9223372036854775807) exceeds the buffer(16):\nShapeWithStride { shape: [1], stride: [1] "
       "}"},
      // A stride that is never followed plays no part.
      {1, 16, {{1, 4}, {UINT64_MAX, 1}}, 0, "ok"},
      {4,
       16,
       {{k2p62, 4}, {0, 1}},
       0,
       "element count of shape [4611686018427387904, 4] with 4-byte elements overflows the address space"},
  };
  for (const Case& c : cases) {
    // The layout is printed on failure because several rows share width and length and would be
    // hard to tell apart.
    EXPECT_EQ(view_outcome(c.width, c.len, c.layout, c.offset), c.outcome) << fmt::format("{:?}", base::dbg(c.layout));
  }
  // One stride for two axes is a caller's mistake and not a refusal: it panics before an outcome
  // exists. The empty list is the exception, as it means row-major.
  EXPECT_EQ(panic_message([] { (void)view_outcome(4, 16, {{2, 3}, {1}}, 0); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
}

// A view through a shape is the view through the shape's strided form: the same layout, or
// the same refusal, whether the shape is read straight (a strided shape that fits) or not.
TEST(BufferTypedView, ViewsThroughAShapeAreThoseOfItsStridedForm) {
  // Builds a shape from parallel lists; `strides` must have at least as many entries as `sizes`,
  // since both are indexed by the same counter.
  const auto strided = [](std::vector<uint64_t> sizes, std::vector<int64_t> strides, int64_t offset) {
    StridedShape shape{{}, offset};
    for (size_t i = 0; i < sizes.size(); ++i) shape.axes.push_back(StridedAxis{AxisTag(), sizes[i], strides[i]});
    return Shape(std::move(shape));
  };
  using Outcome = std::variant<base::NdLayout, std::string>;
  // Keeps either the layout or the message, so that comparing two outcomes also tells a granted
  // view from a refused one.
  const auto outcome = [](const auto& result) -> Outcome {
    if (result) return result->layout();
    return result.error().message();
  };
  struct Case {
    Shape shape;
    uint64_t len;
  };
  // Most layouts sit right at or just past a limit. Sizes [4, 5] with strides [0, 1] at offset 2
  // need (2 + 4 + 1) x 4 = 28 bytes and get them. An empty shape at offset 3 still needs 12 bytes,
  // so 8 are too few and 16 suffice. Without axes, offset 3 ends at byte 16 and offset 4 at byte
  // 20.
  const Case cases[] = {
      {strided({2, 3}, {3, 1}, 0), 24},
      {strided({2, 3}, {3, 1}, 0), 23},
      {strided({2, 2}, {1, 2}, 1), 20},
      {strided({4, 5}, {0, 1}, 2), 28},
      {strided({2, 0, 3}, {0, 0, 0}, 3), 8},
      {strided({2, 0, 3}, {0, 0, 0}, 3), 16},
      {strided({}, {}, 3), 16},
      {strided({}, {}, 4), 16},
      {strided({2, 2}, {int64_t{1} << 62, 1}, 0), 16},
      {strided({k2p62, 4}, {0, 1}, 0), 16},
      {Shape(UnlabeledShape{{2, 3}}), 24},
      {Shape(UnlabeledShape{{2, 3}}), 20},
  };
  for (const Case& c : cases) {
    // The buffer is not const because the mutable view is tried on it as well.
    IrBuffer buffer = counting_buffer(c.len);
    // Unwrapping is fine for this table: it has no negative stride, the one thing shown below to
    // make this conversion fail.
    const auto [layout, offset] = c.shape.to_shape_with_stride().value();
    const Outcome expected = outcome(buffer.view<float>(layout, offset));
    EXPECT_TRUE(outcome(buffer.view<float>(c.shape)) == expected) << fmt::format("{} over {}", c.shape, c.len);
    EXPECT_TRUE(outcome(buffer.view_mut<float>(c.shape)) == expected) << fmt::format("{} over {}", c.shape, c.len);
  }
  const IrBuffer buffer = counting_buffer(16);
  // Elements 1 and 0 both lie inside the 16 bytes, so it is the sign of the stride that is refused
  // and not the reach. The view passes on the same message as the conversion.
  const Shape reversed = strided({2}, {-1}, 1);
  EXPECT_EQ(buffer.view<uint8_t>(reversed).error().message(), "Negative strides are not supported.");
  EXPECT_EQ(reversed.to_shape_with_stride().error().message(), "Negative strides are not supported.");
}

TEST(BufferTypedView, ReadsElementsInPlaceAtAnyByteOffset) {
  // The fourth value is a NaN with a payload. NaN compares unequal to itself, so it is checked
  // through its bits further down, which also proves that reading keeps the payload.
  std::vector<float> floats{1.5F, -2.0F, 3.25F, std::bit_cast<float>(0x7FC01234U), -0.0F, 6.0F};
  // One extra byte in front puts the floats at an odd distance from the start of the block, so
  // they are not aligned for float access.
  std::vector<uint8_t> bytes(1 + floats.size() * 4);
  std::memcpy(bytes.data() + 1, floats.data(), floats.size() * 4);
  // The slice drops the leading byte; view offsets count from the window's start and not from the
  // block's.
  const IrBuffer buffer = IrBuffer::from_vec(std::move(bytes)).slice(1, floats.size() * 4).value();
  const base::NdView<float> view = buffer.view<float>({{2, 3}, {}}, 0).value();
  // The empty stride list has been filled in: for [2, 3] the row-major strides are 3 and 1.
  EXPECT_EQ(std::vector<ptrdiff_t>(view.strides().begin(), view.strides().end()), (std::vector<ptrdiff_t>{3, 1}));
  EXPECT_EQ(view.get({1, 1}), -0.0F);
  EXPECT_EQ(std::bit_cast<uint32_t>(elements_of(view)[3]), 0x7FC01234U);
  // Transposed, from element 1 on.
  const base::NdView<float> transposed = buffer.view<float>({{2, 2}, {1, 3}}, 1).value();
  // Index (i, j) reads element 1 + i + 3j, which visits elements 1, 4, 2 and 5.
  EXPECT_EQ(elements_of(transposed), (std::vector<float>{-2.0F, -0.0F, 3.25F, 6.0F}));
  const base::NdView<float> empty = buffer.view<float>({{2, 0, 3}, {}}, 0).value();
  // A view without elements reports zero strides on all its axes, not the row-major ones its shape
  // would give.
  EXPECT_EQ(std::vector<ptrdiff_t>(empty.strides().begin(), empty.strides().end()), (std::vector<ptrdiff_t>{0, 0, 0}));
  EXPECT_TRUE(elements_of(empty).empty());
  // No axes still means one element, here the one at offset 2.
  EXPECT_EQ(elements_of(buffer.view<float>({{}, {}}, 2).value()), (std::vector<float>{3.25F}));
}

// Gathering follows the index order of the view, last axis fastest, whatever order the elements
// have in memory.
TEST(BufferTypedView, RowMajorVectorsGatherByIndex) {
  const IrBuffer buffer = counting_buffer(6);
  // Element i + 2j is read for index (i, j): the first row takes 0, 2, 4 and the second 1, 3, 5.
  EXPECT_EQ(elements_of(buffer.view<uint8_t>({{2, 3}, {1, 2}}, 0).value()), (std::vector<uint8_t>{0, 2, 4, 1, 3, 5}));
  EXPECT_EQ(elements_of(buffer.view<uint8_t>({{2, 3}, {0, 1}}, 1).value()), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));
  // Axes of length 1 with any stride leave a row-major view.
  EXPECT_EQ(elements_of(buffer.view<uint8_t>({{1, 3, 1}, {100, 1, 7}}, 2).value()), (std::vector<uint8_t>{2, 3, 4}));
  // Negative strides are refused when a view is made from a buffer, but slicing an existing view
  // with step -1 yields one, and gathering has to follow it backwards.
  const base::NdView<uint8_t> reversed = buffer.view<uint8_t>({{6}, {1}}, 0).value().slice(0, 0, 6, -1).value();
  EXPECT_EQ(elements_of(reversed), (std::vector<uint8_t>{5, 4, 3, 2, 1, 0}));
  const HostVec<uint8_t> vec = to_row_major_vec(buffer.view<uint8_t>({{2, 2}, {}}, 0).value());
  // The vector is sized for the four elements exactly, with no spare room.
  EXPECT_EQ(vec.capacity(), 4U);
}

TEST(BufferTypedView, MutableViewsWriteOnlyTheirOwnBlock) {
  const IrBuffer other = counting_buffer(16);
  // Copying a buffer shares its block; the pointer comparisons below tell when that sharing ends.
  IrBuffer buffer = other;
  // A refused view makes no copy.
  EXPECT_FALSE(buffer.view_mut<int16_t>({{9}, {}}, 0));
  // Nine 2-byte elements need 18 bytes of the 16. The refusal has to come before the copy, or a
  // failed call would leave the buffer on a new block.
  EXPECT_EQ(buffer.memory().ptr, other.memory().ptr);
  base::NdViewMut<int16_t> view = buffer.view_mut<int16_t>({{4, 5}, {0, 1}}, 2).value();
  // The granted view moved `buffer` to its own block, so writes through it cannot reach `other`.
  EXPECT_NE(buffer.memory().ptr, other.memory().ptr);
  view.set({0, 1}, -1);
  // With stride 0 on the first axis the four rows are one and the same, so a write in row 0 shows
  // in row 3.
  EXPECT_EQ(view.get({3, 1}), -1);
  // Index (0, 1) is element 2 + 1 = 3, which starts at byte 6; -1 sets both its bytes to 0xFF.
  EXPECT_EQ(bytes_of(buffer)[6], 0xFF);
  EXPECT_EQ(bytes_of(other)[6], 6);
  // A second mutable view of the now unshared block copies nothing.
  const std::byte* own = buffer.memory().ptr;
  (void)buffer.view_mut<int16_t>({{8}, {}}, 0).value();
  EXPECT_EQ(buffer.memory().ptr, own);
}

TEST(BufferTypedView, ArraysWrittenThroughTransposedViewsReadBack) {
  const base::NdArray<float> array = [] {
    auto a = base::NdArray<float>::for_overwrite({3, 4}).value();
    // The array comes uninitialised for overwriting, so it is filled before anything reads it.
    // Element (i, j) becomes 4i + j.
    std::iota(a.elements().begin(), a.elements().end(), 0.0F);
    return a;
  }();
  // Slicing from byte 1 makes the write side handle unaligned floats too.
  IrBuffer buffer = IrBuffer::allocate(12 * 4 + 1).slice(1, 48).value();
  // Array element (i, j) is stored at i + 3j, so memory ends up holding the array column by
  // column: 0, 4, 8, then 1, 5, 9.
  base::assign(buffer.view_mut<float>({{3, 4}, {1, 3}}, 0).value(), array.view());
  EXPECT_EQ(elements_of(buffer.view<float>({{4, 3}, {}}, 0).value()),
            (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  EXPECT_EQ(elements_of(buffer.view<float>({{3, 4}, {1, 3}}, 0).value()), elements_of(array.view()));
}

// A host type is paired with element kinds by meaning, not by size: bf16 and Float16 are both 16
// bits wide and still do not match.
TEST(BufferTypedView, ElementTypesPairWithTheirHostType) {
  const QuantizationInfo one{{{-1.0, 1.0}}, {}};
  const auto outcome = [](const base::Result<void, base::Report>& result) {
    return result ? std::string("ok") : result.error().message();
  };
  EXPECT_EQ(outcome(check_view_element_type<int8_t>(ElementType(K::RawInt8))), "ok");
  EXPECT_EQ(outcome(check_view_element_type<int8_t>(ElementType(K::Int8, one))), "ok");
  EXPECT_EQ(outcome(check_view_element_type<int32_t>(ElementType(K::Int32, one))), "ok");
  EXPECT_EQ(outcome(check_view_element_type<i4>(ElementType(K::Int4Decoded, one))), "ok");
  EXPECT_EQ(outcome(check_view_element_type<di4>(ElementType(K::DoubleInt4, one))), "ok");
  EXPECT_EQ(outcome(check_view_element_type<i9>(ElementType(K::RawInt9))), "ok");
  // RawInt4 packs two values in a byte, whereas an i4 view element takes a whole byte. The decoded
  // kind above is the one that pairs with i4.
  EXPECT_EQ(outcome(check_view_element_type<i4>(ElementType(K::RawInt4))),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `RawInt4`");
  // The message spells out the element type with its quantization, so its wording changes with the
  // ranges in `one`.
  EXPECT_EQ(outcome(check_view_element_type<i4>(ElementType(K::DoubleInt4, one))),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `DoubleInt4 { quantization_info: "
            "QuantizationInfo { quantization_parameters: [QuantizationParameter { min: -1.0, max: 1.0 }], axes: [] } "
            "}`");
  EXPECT_EQ(outcome(check_view_element_type<bf16>(ElementType(K::Float16))),
            "Invalid type reference of `npu_ir_common::bf16` to tensor of type `Float16`");
  EXPECT_EQ(outcome(check_view_element_type<uint8_t>(ElementType(K::Bool))),
            "Invalid type reference of `u8` to tensor of type `Bool`");
  EXPECT_EQ(outcome(check_view_element_type<uint32_t>(ElementType(K::Float32))),
            "Invalid type reference of `u32` to tensor of type `Float32`");
}

TEST(BufferTypedView, PackedInt4ValuesReadAsAnOwnedArray) {
  // The low half of a byte comes first, so these bytes hold -1, -8, 1, 2.
  const IrBuffer buffer = IrBuffer::from_vec(std::vector<uint8_t>{0x8F, 0x21});
  // Offset and stride count 4-bit values, not bytes: values 1 and 3 are picked, which sit in the
  // high halves of the two bytes.
  const base::NdArray<i4> values = buffer.i4_view({{2}, {2}}, 1).value();
  EXPECT_EQ(values.get({0}), i4(-8));
  EXPECT_EQ(values.get({1}), i4(2));
  // An odd count stops in the middle of a byte; the fourth half is left out.
  const base::NdArray<i4> three = IrBuffer::from_vec(std::vector<uint8_t>{0x21, 0x0F}).i4_view({{3}, {}}, 0).value();
  EXPECT_EQ(std::vector<i4>(three.elements().begin(), three.elements().end()), (std::vector<i4>{i4(1), i4(2), i4(-1)}));
  const base::NdArray<i4> transposed = buffer.i4_view({{2, 2}, {1, 2}}, 0).value();
  EXPECT_EQ(std::vector<i4>(transposed.elements().begin(), transposed.elements().end()),
            (std::vector<i4>{i4(-1), i4(1), i4(-8), i4(2)}));
  // Value 2 + 2 = 4 would be the fifth of four. Unlike typed views, this refusal gives no numbers.
  EXPECT_EQ(buffer.i4_view({{2}, {2}}, 2).error().message(), "shape range exceeds the buffer");
  EXPECT_EQ(buffer.i4_view({{2}, {k2p63}}, 0).error().message(), "shape range exceeds the buffer");
  // Without elements, an offset equal to the number of values is still accepted.
  EXPECT_EQ(buffer.i4_view({{0}, {}}, 4).value().size(), 0U);
}

}  // namespace
}  // namespace npu_ir_common
