// Typed access to tensor data: views, array write-in, permutation, the 4-bit storage forms,
// contiguous copies and pieces of split tensors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tensor_test;
using K = ElementKind;

// Builds 4-bit values from plain int literals, so the expectations below stay readable. The cast
// to int8_t loses nothing for the -8 to 7 that these tests pass in.
std::vector<i4> i4s(std::vector<int> values) {
  std::vector<i4> out;
  for (int v : values) out.emplace_back(static_cast<int8_t>(v));
  return out;
}

TEST(TensorView, ChecksTheElementTypeThenTheExtent) {
  // Quantized Int8 and RawInt8 both serve int8_t. Uint8 has the same width but is refused, so the
  // match is on the element kind and not on the byte size.
  const ElementType int8(K::Int8, per_tensor(1));
  EXPECT_EQ(outcome(tensor_on(unlabeled({2}), K::RawInt8, {1, 2}).view<int8_t>()), "ok");
  EXPECT_EQ(outcome(tensor_on(unlabeled({2}), int8, {1, 2}).view<int8_t>()), "ok");
  EXPECT_EQ(outcome(tensor_on(unlabeled({2}), ElementType(K::Uint8, per_tensor(1)), {1, 2}).view<int8_t>()),
            fmt::format("Invalid type reference of `i8` to tensor of type `{:?}`",
                        base::dbg(ElementType(K::Uint8, per_tensor(1)))));
  // Packed data keeps the earlier value in the low half of a byte: 0x21 holds 1 then 2, and the
  // low half of 0x0F is -1. The last high half is padding, since three values need only one and a
  // half bytes.
  const TensorLike int4 = tensor_on(unlabeled({3}), ElementType(K::Int4, per_tensor(1)), {0x21, 0x0F});
  EXPECT_EQ(outcome(int4.view<i4>()),
            fmt::format("Invalid type reference of `npu_alu::types::i4` to tensor of type `{:?}`",
                        base::dbg(int4.element_type)));
  // Packed values cannot be referenced in place, so view<i4> is refused above while i4_view
  // decodes them into an array of their own.
  const base::NdArray<i4> values = int4.i4_view().value();
  EXPECT_EQ(std::vector<i4>(values.elements().begin(), values.elements().end()), i4s({1, 2, -1}));
  EXPECT_EQ(outcome(tensor_on(unlabeled({1}), K::Float32, {}).i4_view()),
            "Invalid type reference of `i4` to tensor of type `Float32`");

  // Sizes 2 x 3 of f32 need 24 bytes; an empty axis needs only its offset.
  EXPECT_EQ(outcome(tensor_on(unlabeled({2, 3}), K::Float32, std::vector<uint8_t>(20)).view<float>()),
            "shape range(24) exceeds the buffer(20):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }");
  // Exactly 24 bytes is enough; the bound is inclusive.
  EXPECT_EQ(outcome(tensor_on(unlabeled({2, 3}), K::Float32, std::vector<uint8_t>(24)).view<float>()), "ok");
  // The zero-sized axis makes the whole span zero, whatever the size and stride of the other axis,
  // so an empty buffer passes. In the next check an offset of one f32 still demands 4 bytes
  // although there is no element to read.
  EXPECT_EQ(tensor_on(strided({{0, 1}, {4, 1}}), K::Float32, {}).view<float>().value().size(), 0U);
  EXPECT_EQ(outcome(tensor_on(strided({{0, 1}}, 1), K::Float32, {}).view<float>()),
            "shape range(4) exceeds the buffer(0):\nShapeWithStride { shape: [0], stride: [1] }");
  // A crafted stride whose span wraps 64 bits is refused, not read.
  EXPECT_NE(outcome(tensor_on(strided({{2, int64_t{1} << 62}}), K::Float32, std::vector<uint8_t>(8)).view<float>()),
            "ok");

  // Offset 1 and stride 2 count elements, not bytes: the view reads int16 slots 1 and 3, which are
  // bytes 2-3 and 6-7, little-endian 1 and 2.
  const TensorLike offset = tensor_on(strided({{2, 2}}, 1), K::RawInt16, {0, 0, 1, 0, 0, 0, 2, 0});
  EXPECT_EQ(elements_of(offset.view<int16_t>().value()), (std::vector<int16_t>{1, 2}));
  // The buffer is empty as well, yet the shape error is the one reported, so callers learn that
  // the shape form is unsupported before any extent matters.
  EXPECT_EQ(outcome(tensor_on(strided({{2, 1}}), K::Float32, {}).aligned_view<float>()),
            "StridedShape does not support alinged stride shape for now. Consider to support this.");
  // Both the type and the shape are unsuitable here and the type error wins. The bf16 case below
  // fixes the same order for ProjectionShape.
  EXPECT_EQ(outcome(tensor_on(strided({{2, 1}}), K::Float32, {}).aligned_view<int32_t>()),
            "Invalid type reference of `i32` to tensor of type `Float32`");
  EXPECT_EQ(outcome(TensorLike(ProjectionShape{}, K::Float32).aligned_view<float>()),
            "ProjectionShape does not support aligned array view.");
  EXPECT_EQ(outcome(TensorLike(ProjectionShape{}, K::Float32).aligned_view<bf16>()),
            "Invalid type reference of `npu_ir_common::bf16` to tensor of type `Float32`");
}

TEST(TensorView, WritesReachOnlyTheWritingCopyAcrossThreads) {
  const TensorLike original = tensor_on(unlabeled({4}), K::RawInt32, std::vector<uint8_t>(16, 0));
  // Copying a tensor shares its memory block, so all four copies start on the block of the
  // original and each must detach from it at its first writable view.
  std::vector<TensorLike> copies(4, original);
  std::vector<std::thread> writers;
  for (size_t i = 0; i < copies.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs. The
    // vector is captured by reference so that the writes land in the copies checked below; it must
    // not be resized until the threads are joined.
    writers.emplace_back([&copies, i] { copies[i].view_mut<int32_t>().value().fill(static_cast<int32_t>(i + 1)); });
  }
  // Joining comes before the reads: without it they would race with the writers, and destroying a
  // thread that is still joinable ends the process.
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(elements_of(original.view<int32_t>().value()), std::vector<int32_t>(4, 0));
  for (size_t i = 0; i < copies.size(); ++i) {
    // Every writer fills with its own number, 1 to 4, so a block still shared between two copies
    // would show up as a wrong value.
    EXPECT_EQ(elements_of(copies[i].view<int32_t>().value()), std::vector<int32_t>(4, static_cast<int32_t>(i + 1)));
  }
  // A refused writable view leaves the block shared.
  TensorLike short_copy = original;
  // Five int32 values need 20 bytes but the block has 16. The pointer check then shows that the
  // extent is tested before the block is detached.
  short_copy.shape = unlabeled({5});
  EXPECT_FALSE(short_copy.view_mut<int32_t>());
  EXPECT_EQ(short_copy.buffer.memory().ptr, original.buffer.memory().ptr);
}

TEST(TensorWrite, ArraysTakeTheirExtentsAndTheTensorsLayout) {
  // The old extents and the empty buffer do not have to fit the array or each other; only the
  // number of axes must agree. The write replaces the sizes and allocates storage for them.
  TensorLike rows = tensor_on(unlabeled({9, 9}), K::Float32, {});
  ASSERT_TRUE(rows.write_array(array_of<float>({2, 3}, {0, 1, 2, 3, 4, 5}).view()));
  EXPECT_EQ(rows.shape, unlabeled({2, 3}));
  EXPECT_EQ(rows.buffer.as_typed_slice<float>().size(), 6U);
  EXPECT_EQ(elements_of(rows.view<float>().value()), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  // Stride 2 from slot 1: slots 1, 3 and 5 of six; the others read as zeros.
  TensorLike spaced(strided({{1, 2}}, 1), K::Float32);
  ASSERT_TRUE(spaced.write_array(array_of<float>({3}, {7, 8, 9}).view()));
  const std::span<const float> slots = spaced.buffer.as_typed_slice<float>();
  EXPECT_EQ(std::vector<float>(slots.begin(), slots.end()), (std::vector<float>{0, 7, 0, 8, 0, 9}));

  // A transposed view is stored in the tensor's row-major order.
  const base::NdArray<int16_t> source = array_of<int16_t>({2, 3}, {0, 1, 2, 3, 4, 5});
  // Transposing rows 0 1 2 and 3 4 5 gives a 3 x 2 array read as 0 3, 1 4, 2 5. The source's
  // strides are not carried over into the tensor.
  TensorLike transposed(unlabeled({1, 1}), K::RawInt16);
  ASSERT_TRUE(transposed.write_array(source.view().permute({1, 0}).value()));
  EXPECT_EQ(elements_of(transposed.view<int16_t>().value()), (std::vector<int16_t>{0, 3, 1, 4, 2, 5}));

  TensorLike empty(unlabeled({4, 4}), K::Float32);
  ASSERT_TRUE(empty.write_array(array_of<float>({0, 3}, {}).view()));
  EXPECT_EQ(empty.buffer.len(), 0U);

  // A scalar shape has no axes and takes an array without axes, which still holds one element.
  // 2.5F has the bits 0x40200000, stored low byte first.
  TensorLike scalar(WrappedScalarShape{}, K::Float32);
  ASSERT_TRUE(scalar.write_array(array_of<float>({}, {2.5F}).view()));
  EXPECT_EQ(bytes_of(scalar.buffer), (std::vector<uint8_t>{0, 0, 0x20, 0x40}));

  // Two bytes are too few for 2 x 2 floats, but the old contents are never viewed here; they serve
  // to show whether the buffer was replaced.
  const TensorLike before = tensor_on(unlabeled({2, 2}), K::Float32, {1, 2});
  TensorLike unchanged = before;
  // A mismatch in the number of axes is found before anything is changed, so shape and block both
  // survive. Later failures, such as those in the next test, do not have this property.
  EXPECT_EQ(outcome(unchanged.write_array(array_of<float>({}, {2.5F}).view())),
            "invalid new sizes: self.ndim() (2) != sizes.len() (0)");
  EXPECT_EQ(unchanged.shape, before.shape);
  EXPECT_EQ(unchanged.buffer.memory().ptr, before.buffer.memory().ptr);

  // The written tensor has a block of its own; a copy keeps the old bytes.
  TensorLike shared = before;
  ASSERT_TRUE(shared.write_array(array_of<float>({1, 1}, {3}).view()));
  EXPECT_EQ(bytes_of(before.buffer), (std::vector<uint8_t>{1, 2}));
}

TEST(TensorWrite, HostTypesServeTheirElementTypes) {
  const ElementType int4(K::Int4, per_tensor(1));
  // Packed 4-bit tensors report a mismatch of host types in place of the usual invalid reference
  // message, because their write takes i4 values and no other path serves them.
  const std::string type_id = "TypeId::of::<A>() (u8) != TypeId::of::<i4>() (npu_alu::types::i4)";
  struct Case {
    ElementType type;
    std::string outcome;
  };
  const std::vector<Case> for_u8 = {
      {K::RawUint8, "ok"},
      {ElementType(K::Uint8, per_tensor(1)), "ok"},
      {ElementType(K::Int8, per_tensor(1)), fmt::format("Invalid type reference of `u8` to tensor of type `{:?}`",
                                                        base::dbg(ElementType(K::Int8, per_tensor(1))))},
      {K::Float32, "Invalid type reference of `u8` to tensor of type `Float32`"},
      {int4, type_id},
      {K::RawInt4, type_id},
  };
  for (const Case& c : for_u8) {
    TensorLike tensor(unlabeled({1}), c.type);
    EXPECT_EQ(outcome(tensor.write_array(array_of<uint8_t>({2}, {1, 2}).view())), c.outcome);
    // The new extents are kept even when the write is refused for its type.
    EXPECT_EQ(tensor.shape, unlabeled({2}));
    // The buffer is allocated at full size before the general type check, so a refused u8 write
    // into Float32 still leaves 2 * 4 = 8 bytes. The 4-bit path fails before it allocates and
    // leaves the buffer empty.
    EXPECT_EQ(tensor.buffer.len(), c.outcome == type_id ? 0U : tensor.size_in_bytes().value());
  }

  // Per-tensor rule broken: the data is written, then the error.
  TensorLike two_parameters(unlabeled({1}), ElementType(K::Int8, per_tensor(2)));
  EXPECT_EQ(outcome(two_parameters.write_array(array_of<int8_t>({2}, {-1, 5}).view())),
            fmt::format("per-tensor quantization({}) should have a single parameter", two_parameters.element_type));
  EXPECT_EQ(bytes_of(two_parameters.buffer), (std::vector<uint8_t>{0xFF, 5}));

  // An i9 occupies two bytes, sign-extended and low byte first: -256 is 0xFF00, stored as 00 FF,
  // and 255 is stored as FF 00.
  TensorLike i9s(unlabeled({1}), K::RawInt9);
  ASSERT_TRUE(i9s.write_array(array_of<i9>({3}, {i9(-256), i9(1), i9(255)}).view()));
  EXPECT_EQ(bytes_of(i9s.buffer), (std::vector<uint8_t>{0x00, 0xFF, 1, 0, 0xFF, 0}));
  // An i5 occupies a whole byte, sign-extended: -16 becomes 0xF0 and 15 becomes 0x0F.
  TensorLike i5s(unlabeled({1}), K::RawInt5);
  ASSERT_TRUE(i5s.write_array(array_of<i5>({2}, {i5(-16), i5(15)}).view()));
  EXPECT_EQ(bytes_of(i5s.buffer), (std::vector<uint8_t>{0xF0, 0x0F}));
}

TEST(TensorWrite, FourBitValuesArePackedInBufferOrder) {
  struct Case {
    ElementType type;
    std::vector<int> values;
    std::vector<uint8_t> bytes;
  };
  // In packed form 1 and -2 share a byte: -2 is 0xE in four bits and goes to the high half, giving
  // 0xE1. An odd last value leaves the high half zero. The decoded form spends a byte on each
  // value and sign-extends it, so -2 is 0xFE.
  const std::vector<Case> cases = {
      {ElementType(K::Int4, per_tensor(1)), {1, -2, 3}, {0xE1, 0x03}},
      {K::RawInt4, {1, -2, 3}, {0xE1, 0x03}},
      {ElementType(K::Int4Decoded, per_tensor(1)), {1, -2, 3}, {0x01, 0xFE, 0x03}},
      {ElementType(K::Int4, per_tensor(1)), {7, -8}, {0x87}},
      {K::RawInt4, {1, 2, 3}, {0x21, 0x03}},
      {ElementType(K::Int4, per_tensor(1)), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.type));
    TensorLike tensor(unlabeled({1}), c.type);
    const std::vector<i4> values = i4s(c.values);
    ASSERT_TRUE(tensor.write_array(array_of<i4>({values.size()}, values).view()));
    EXPECT_EQ(bytes_of(tensor.buffer), c.bytes);
    EXPECT_EQ(tensor.element_type, c.type);
  }
  // Unlike the int8 case above, a broken per-tensor rule stops a packed write before any data is
  // stored; only the shape has changed by then.
  TensorLike broken(unlabeled({1}), ElementType(K::Int4, per_tensor(2)));
  EXPECT_EQ(outcome(broken.write_array(array_of<i4>({2}, i4s({1, 2})).view())),
            fmt::format("per-tensor quantization({}) should have a single parameter", broken.element_type));
  EXPECT_EQ(broken.shape, unlabeled({2}));
  EXPECT_TRUE(broken.buffer.is_empty());
}

TEST(TensorWrite, PermutationMovesTheTensorsOwnData) {
  // One element type of each width class that the permutation serves, read through its bytes.
  for (const ElementType& type : {ElementType(K::Float64), ElementType(K::Bool), ElementType(K::Float8e4m3),
                                  ElementType(K::RawInt16), ElementType(K::Int4, per_tensor(1))}) {
    SCOPED_TRACE(fmt::format("{}", type));
    TensorLike tensor(unlabeled({2, 3}), type);
    // A bool may hold only 0 or 1, so it gets a pattern of its own. Transposed it reads 0 0 1 1 0
    // 1, which differs from the input order, so a permutation that moved nothing would still be
    // noticed.
    const std::vector<int> rows =
        type.kind() == K::Bool ? std::vector<int>{0, 1, 0, 0, 1, 1} : std::vector<int>{0, 1, 2, 3, 4, 5};
    // The values as the first byte of each element (the low half for packed 4-bit data).
    ASSERT_TRUE(visit_element_type(type.kind(), [&]<class T>(std::type_identity<T>) {
      std::vector<T> values;
      for (int v : rows) {
        T value{};
        // Copies the lowest byte of the int, which is its first byte on a little-endian host. The
        // other bytes of the value stay zero; what number results, for example a tiny double, does
        // not matter because bytes are compared.
        std::memcpy(&value, &v, 1);
        values.push_back(value);
      }
      return tensor.write_array(array_of<T>({2, 3}, values).view());
    }));
    ASSERT_TRUE(tensor.permute(std::vector<uint64_t>{1, 0}));
    EXPECT_EQ(tensor.shape, unlabeled({3, 2}));
    std::vector<int> firsts;
    // Packed elements have no byte of their own and must be decoded first. The other types are
    // sampled at the first byte of each element, one element width apart.
    if (type.kind() == K::Int4) {
      const base::NdArray<i4> values = tensor.i4_view().value();
      for (i4 v : values.elements()) firsts.push_back(v.value());
    } else {
      const uint64_t width = type.size_in_bytes();
      for (size_t i = 0; i < tensor.buffer.len(); i += width) firsts.push_back(tensor.buffer.as_slice()[i]);
    }
    EXPECT_EQ(firsts, (std::vector<int>{rows[0], rows[3], rows[1], rows[4], rows[2], rows[5]}));
  }

  // A malformed axis list is a caller error and panics, whereas write_permuted_array below returns
  // its error. Repeated and missing axes share one message, and an axis past the end is reported
  // as an index error. The shape is intact after all three panics.
  TensorLike tensor = tensor_on(unlabeled({2, 1}), K::RawUint8, {1, 2});
  EXPECT_EQ(panic_message([&] { (void)tensor.permute(std::vector<uint64_t>{0, 0}); }), "each axis must be listed exactly once");
  EXPECT_EQ(panic_message([&] { (void)tensor.permute(std::vector<uint64_t>{0}); }), "each axis must be listed exactly once");
  EXPECT_EQ(panic_message([&] { (void)tensor.permute(std::vector<uint64_t>{0, 2}); }),
            "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(tensor.shape, unlabeled({2, 1}));
  EXPECT_EQ(outcome(tensor.write_permuted_array(array_of<uint8_t>({2}, {1, 2}).view(), std::vector<uint64_t>{0})),
            fmt::format("{} cannot be permuted with permutaion [0]", unlabeled({2, 1})));
}

TEST(TensorInt4, StorageFormsConvertTogetherWithTheirQuantization) {
  // Decoding works on whole bytes, so the padding half is decoded too and two bytes become four.
  // The raw type gains a quantization with the range -8 to 7.
  TensorLike decoded = tensor_on(unlabeled({3}), K::RawInt4, {0x21, 0x0F}).into_int4_decoded();
  EXPECT_EQ(decoded.element_type, ElementType(K::Int4Decoded, QuantizationInfo{{{-8.0, 7.0}}, {}}));
  EXPECT_EQ(bytes_of(decoded.buffer), (std::vector<uint8_t>{1, 2, 0xFF, 0}));
  // Packing restores the two bytes exactly, but the quantization stays, so the result is Int4 and
  // not the RawInt4 it began as.
  const TensorLike packed = std::move(decoded).into_int4();
  EXPECT_EQ(packed.element_type, ElementType(K::Int4, QuantizationInfo{{{-8.0, 7.0}}, {}}));
  EXPECT_EQ(bytes_of(packed.buffer), (std::vector<uint8_t>{0x21, 0x0F}));

  EXPECT_EQ(TensorLike(unlabeled({3}), ElementType(K::Int4, per_tensor(1))).into_int4_decoded().element_type,
            ElementType(K::Int4Decoded, per_tensor(1)));
  // The message names the decoded type, so the single-parameter rule is checked on the converted
  // type.
  EXPECT_EQ(
      panic_message([] { (void)TensorLike(unlabeled({3}), ElementType(K::Int4, per_tensor(2))).into_int4_decoded(); }),
      fmt::format("per-tensor quantization({}) should have a single parameter",
                  ElementType(K::Int4Decoded, per_tensor(2))));
  // Other element types pass through all four conversions untouched and keep their block. A fresh
  // copy goes into each call because the conversions consume their tensor.
  const TensorLike floats = tensor_on(unlabeled({1}), K::Float32, {1, 2, 3, 4});
  for (const TensorLike& same : {TensorLike(floats).into_int4_decoded(), TensorLike(floats).into_int4(),
                                 TensorLike(floats).into_double_int4(), TensorLike(floats).double_int4_to_decoded()}) {
    EXPECT_EQ(same.element_type, floats.element_type);
    EXPECT_EQ(same.buffer.memory().ptr, floats.buffer.memory().ptr);
  }

  // Five values padded to eight. As pairs they count bytes: the size becomes 3, rounded up from
  // 2.5, and the alignment 4.
  BufferShape tail;
  tail.tail_shape.inner = {TaggedAxis{AxisTag::new_label("w"), 5}};
  tail.tail_shape_alignment = 8;
  const TensorLike doubled =
      tensor_on(tail, ElementType(K::Int4, per_tensor(1)), {0x21, 0x43, 0x05}).into_double_int4();
  EXPECT_EQ(doubled.element_type, ElementType(K::DoubleInt4, per_tensor(1)));
  EXPECT_EQ(doubled.shape.get_if<BufferShape>()->tail_shape.inner.at(0).size, 3U);
  EXPECT_EQ(doubled.shape.get_if<BufferShape>()->tail_shape_alignment, 4U);
  // Decoding doubles both numbers, 3 to 6 and 4 to 8. The odd size 5 is not recovered: the padding
  // half becomes a sixth element with the value 0.
  const TensorLike back = TensorLike(doubled).double_int4_to_decoded();
  EXPECT_EQ(back.shape.get_if<BufferShape>()->tail_shape.inner.at(0).size, 6U);
  EXPECT_EQ(back.shape.get_if<BufferShape>()->tail_shape_alignment, 8U);
  EXPECT_EQ(bytes_of(back.buffer), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(panic_message([] { (void)TensorLike(unlabeled({2}), K::RawInt4).into_double_int4(); }), "not implemented");
}

TEST(TensorShapes, ReplacementsAndContiguousCopies) {
  TensorLike tensor = tensor_on(unlabeled({2, 6}), K::Float32, std::vector<uint8_t>(48));
  // Twelve elements may be regrouped as 3 x 4, but 5 x 2 holds ten and is refused. The refusal
  // leaves 3 x 4 in place, which the checks of with_original_shape at the end depend on.
  EXPECT_EQ(outcome(tensor.set_shape(unlabeled({3, 4}))), "ok");
  EXPECT_EQ(outcome(tensor.set_shape(unlabeled({5, 2}))),
            fmt::format("invalid new shape({}) for {}", unlabeled({5, 2}), unlabeled({3, 4})));

  // Memory a b c d e f as bytes.
  const std::vector<uint8_t> memory = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  struct Case {
    Shape shape;
    std::string data;
    bool same_block;
  };
  // A layout that is already row-major from offset 0 is returned on its own block, trailing g
  // included. Strides 1 and 2 put element (i, j) at i + 2j, so the copy reads a c e, then b d f.
  // An offset of 1 also forces a copy, even though the elements are adjacent.
  const std::vector<Case> cases = {
      {strided({{2, 3}, {3, 1}}), "abcdefg", true},
      {strided({{2, 1}, {3, 2}}), "acebdf", false},
      {strided({{2, 3}, {3, 1}}, 1), "bcdefg", false},
      {unlabeled({2, 3}), "abcdefg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.shape));
    const TensorLike source = tensor_on(c.shape, K::RawUint8, memory);
    const TensorLike dense = source.to_contiguous().value();
    EXPECT_EQ(dense.shape, unlabeled({2, 3}));
    EXPECT_EQ(std::string(dense.buffer.as_slice().begin(), dense.buffer.as_slice().end()), c.data);
    EXPECT_EQ(dense.buffer.memory().ptr == source.buffer.memory().ptr, c.same_block);
  }
  EXPECT_EQ(outcome(tensor_on(strided({{2, 1}, {3, 2}}), ElementType(K::Int4, per_tensor(1)), memory).to_contiguous()),
            fmt::format("Invalid type reference of `npu_alu::types::i4` to tensor of type `{:?}`",
                        base::dbg(ElementType(K::Int4, per_tensor(1)))));

  // A broadcast axis has stride 0: its four indices all reach the same element, so the axis needs
  // no further data.
  TensorLike broadcast(strided({{2, 3}, {3, 1}}), K::Float32);
  broadcast.push_broadcast_axis(4, NoneTag{});
  EXPECT_EQ(broadcast.shape.get_if<StridedShape>()->axes.at(2).stride, 0);
  EXPECT_EQ(broadcast.shape.get_if<StridedShape>()->axes.at(2).size, 4U);
  TensorLike tagged(Shape::from_tagged_axes({TaggedAxis{NoneTag{}, 2}}), K::Float32);
  EXPECT_EQ(panic_message([&] { tagged.push_broadcast_axis(4, NoneTag{}); }), "not implemented");
  EXPECT_EQ(tagged.to_contiguous().value().shape, unlabeled({2}));
  const TensorLike original = tensor.with_original_shape().value();
  EXPECT_EQ(original.shape.to_shape_with_stride().value(), strided({{3, 4}, {4, 1}}).to_shape_with_stride().value());
  EXPECT_EQ(original.buffer.memory().ptr, tensor.buffer.memory().ptr);
}

// The pieces of a split tensor are laid out as their buffer shape lays out its own buffer: the
// partitioning axes step by their power-of-two padded sizes. A split tensor's views find its
// elements where its pieces keep them.
TEST(TensorShapes, SplitTensorsKeepTheirElementsWhereTheirPiecesViewThem) {
  // Size 2 is already a power of two and leaves no gaps. Size 3 is padded to 4, so axis a steps
  // over four slots of b instead of three, and a view that ignored the padding would read the
  // wrong elements.
  for (const uint64_t inner_size : {2, 3}) {
    SCOPED_TRACE(inner_size);
    BufferShape inner;
    inner.partitioning_shape.inner = {{AxisTag::new_label("a"), 2}, {AxisTag::new_label("b"), inner_size}};
    inner.tail_shape.inner = {{AxisTag::new_label("c"), 2}};
    const SplitShape split{TaggedShape{{TaggedAxis{AxisTag::new_label("s"), 2}}}, inner};
    const std::size_t piece_elements = 2 * inner_size * 2;
    std::vector<int8_t> values(2 * piece_elements);
    // Counting from 1 keeps zero out of the data, so a padding slot read by mistake stands out.
    // The largest value is 24, well within int8_t.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int8_t>(k + 1);

    TensorLike whole(split, K::RawInt8);
    ASSERT_TRUE(whole.write_array(array_of<int8_t>({2, 2, inner_size, 2}, values).view()));
    for (const uint64_t s : {0, 1}) {
      const TensorLike piece = whole.split_piece(std::vector<uint64_t>{s}).value();
      // The split axis is the outermost one, so in row-major order a piece owns one unbroken run
      // of values: with inner size 3, piece 1 holds 13 to 24.
      const std::vector<int8_t> expected(values.begin() + static_cast<std::ptrdiff_t>(s * piece_elements),
                                         values.begin() + static_cast<std::ptrdiff_t>((s + 1) * piece_elements));
      EXPECT_EQ(elements_of(piece.view<int8_t>().value()), expected) << s;
    }
  }
}

TEST(TensorShapes, PiecesOfSplitTensorsAreWindowsOnTheSameMemory) {
  BufferShape inner;
  inner.tail_shape.inner = {TaggedAxis{NoneTag{}, 16}};
  SplitShape split{TaggedShape{{TaggedAxis{AxisTag::new_label("a"), 2}, TaggedAxis{AxisTag::new_label("b"), 3}}},
                   inner};
  const TensorLike floats = tensor_on(split, K::Float32, std::vector<uint8_t>(2 * 3 * 16 * 4));
  struct Case {
    std::vector<uint64_t> coordinates;
    std::string outcome;
    uint64_t offset;
    uint64_t len;
  };
  // A full piece is 16 floats, 64 bytes. Coordinates {1, 2} select piece 1 * 3 + 2 = 5 at byte
  // 320; {1} alone selects a run of three pieces from byte 192; none selects everything. Offset
  // and length are not looked at for the refused cases.
  const std::vector<Case> cases = {
      {{1, 2}, "ok", 320, 64},
      {{1}, "ok", 192, 192},
      {{}, "ok", 0, 384},
      {{2, 0}, "Condition failed: `coord.len() <= split.ndim() && coord < split sizes`", 0, 0},
      {{0, 0, 0}, "Condition failed: `coord.len() <= split.ndim() && coord < split sizes`", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", base::dbg(c.coordinates)));
    const auto piece = floats.split_piece(c.coordinates);
    ASSERT_EQ(outcome(piece), c.outcome);
    if (!piece) continue;
    EXPECT_EQ(piece->buffer.offset(), c.offset);
    EXPECT_EQ(piece->buffer.len(), c.len);
    EXPECT_EQ(piece->buffer.memory().ptr, floats.buffer.memory().ptr);
  }
  EXPECT_EQ(floats.split_piece(std::vector<uint64_t>{1, 2}).value().shape, Shape(inner));
  // With a coordinate left open the piece is still a split tensor, now over the remaining axis of
  // size 3.
  const Shape rest = floats.split_piece(std::vector<uint64_t>{1}).value().shape;
  ASSERT_NE(rest.get_if<SplitShape>(), nullptr);
  EXPECT_EQ(rest.get_if<SplitShape>()->split.inner.size(), 1U);
  EXPECT_EQ(rest.get_if<SplitShape>()->split.inner.at(0).size, 3U);

  // Piece 5 starts at element 80, and at two elements to a byte that is byte 40.
  const TensorLike int4s = tensor_on(split, ElementType(K::Int4, per_tensor(1)), std::vector<uint8_t>(48));
  EXPECT_EQ(int4s.split_piece(std::vector<uint64_t>{1, 2}).value().buffer.offset(), 40U);
  // Pieces of three 4-bit values: the second starts at the high half of byte 1.
  BufferShape odd;
  odd.tail_shape.inner = {TaggedAxis{NoneTag{}, 3}};
  const TensorLike halves =
      tensor_on(SplitShape{TaggedShape{{TaggedAxis{AxisTag::new_label("a"), 2}}}, odd}, K::RawInt4, {0x10, 0x32, 0x54});
  // Three values are rounded up to two bytes, so the window also covers the high half of 0x32,
  // which belongs to the second piece.
  EXPECT_EQ(bytes_of(halves.split_piece(std::vector<uint64_t>{0}).value().buffer), (std::vector<uint8_t>{0x10, 0x32}));
  EXPECT_EQ(outcome(halves.split_piece(std::vector<uint64_t>{1})),
            "the piece at element 3 of packed 4-bit data does not start on a byte");

  // A shape without a split accepts an empty coordinate list and yields the whole tensor on its
  // own block; a single coordinate is already too many.
  const TensorLike whole = tensor_on(inner, K::Float32, std::vector<uint8_t>(64));
  EXPECT_EQ(whole.split_piece({}).value().buffer.memory().ptr, whole.buffer.memory().ptr);
  EXPECT_EQ(outcome(whole.split_piece(std::vector<uint64_t>{0})), "coord.len() (1) != 0 (0)");
  EXPECT_EQ(outcome(TensorLike(Shape::from_tagged_axes({TaggedAxis{NoneTag{}, 2}}), K::Float32).split_piece({})),
            "unsupported shape variant");

  // Pieces of DRAM splits take every split coordinate; without data nothing is checked.
  SplitDramShape dram;
  // The dereferenced shape is copied within this statement, while the temporary that holds it is
  // still alive.
  dram.split = *strided({{2, 4}, {3, 1}}).get_if<StridedShape>();
  dram.inner.inter_chip_axes.inner = {TaggedAxis{NoneTag{}, 2}};
  EXPECT_EQ(outcome(tensor_on(dram, K::Float32, std::vector<uint8_t>(64)).split_piece(std::vector<uint64_t>{1})),
            "coord.len() (1) != inner.split().ndim() (2)");
  // The same short coordinate list that fails with data succeeds here, and the piece takes the
  // inner shape with an empty buffer.
  const TensorLike dram_piece = TensorLike(dram, K::Float32).split_piece(std::vector<uint64_t>{1}).value();
  EXPECT_EQ(dram_piece.shape, Shape(dram.inner));
  EXPECT_TRUE(dram_piece.buffer.is_empty());
}

}  // namespace
}  // namespace npu_ir_common
