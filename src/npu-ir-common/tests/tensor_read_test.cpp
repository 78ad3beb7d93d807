// Typed copies of tensor data and the conversions to outside layout descriptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/access/sequencer_entries.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir-common/element/scalar_narrow_int.h"
#include "npu-ir-common/tests/tag_builders.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tensor_test;
using tag_test::L;
using K = ElementKind;

TEST(TensorReadArray, ReadsByLogicalIndex) {
  // The low half of a byte comes first, so 0x21 holds 1 and then 2. The third value is the low
  // half of 0x0F, 0xF or -1, and the high half is padding.
  const base::NdArray<i4> packed = read_array<i4>(tensor_on(unlabeled({3}), K::RawInt4, {0x21, 0x0F})).value();
  EXPECT_EQ(packed.get({0}).value(), 1);
  EXPECT_EQ(packed.get({2}).value(), -1);
  // The decoded kind keeps one value a byte: 0xF9 is -7 by itself, and 0x01 is the second element.
  EXPECT_EQ(read_array<i4>(tensor_on(unlabeled({2}), ElementType(K::Int4Decoded, per_tensor(1)), {0xF9, 0x01}))
                .value()
                .get({0})
                .value(),
            -7);
  // The pairs are size and stride: three rows one element apart, two columns three apart. Index
  // {2, 1} therefore lands at 2 * 1 + 1 * 3 = 5, and {1, 0} at 1.
  const base::NdArray<int8_t> transposed =
      read_array<int8_t>(tensor_on(strided({{3, 1}, {2, 3}}), K::RawInt8, {0, 1, 2, 3, 4, 5})).value();
  EXPECT_EQ(transposed.get({2, 1}), 5);
  EXPECT_EQ(transposed.get({1, 0}), 1);
  // Integers are not widened on reading: Int8 data asked for as int32_t is refused. Only the fixed
  // start of the message is compared, up to where the type names begin.
  EXPECT_EQ(
      outcome(read_array<int32_t>(tensor_on(unlabeled({1}), ElementType(K::Int8, per_tensor(1)), {0}))).substr(0, 26),
      "Invalid type reference of ");
  // For whole-byte types the range is counted in bytes: one Float32 needs 4 and the buffer has 0.
  EXPECT_EQ(outcome(read_array<float>(tensor_on(unlabeled({1}), K::Float32, {}))),
            "shape range(4) exceeds the buffer(0):\nShapeWithStride { shape: [1], stride: [1] }");
  // Packed data past its unpacked values: the range of the view over them, one value a byte.
  const std::string short_packed = "shape range(5) exceeds the buffer(4):\nShapeWithStride { shape: [5], stride: [1] }";
  // Two bytes unpack to four values, one fewer than the five of the shape, so the message counts 5
  // against 4 and not bytes.
  EXPECT_EQ(outcome(read_array<i4>(tensor_on(unlabeled({5}), K::RawInt4, {0x21, 0x43}))), short_packed);
  TensorLike permuted = tensor_on(unlabeled({5, 1}), ElementType(K::Int4, per_tensor(1)), {0x21, 0x43});
  EXPECT_EQ(outcome(permuted.permute(std::vector<uint64_t>{1, 0})),
            "shape range(5) exceeds the buffer(4):\nShapeWithStride { shape: [5, 1], stride: [1, 1] }");
}

// Packed 4-bit data is measured in its unpacked values, two a byte, and refused with the typed
// views' message, whichever rewrite copies it out.
TEST(TensorReadArray, RefusesPackedDataPastItsUnpackedValues) {
  // With the tensor's own layout as the target the axes surely match, so a refusal can only come
  // from the data. The dereference relies on the tensor having a BufferShape, as in the cases
  // below.
  const auto relayout_into_itself = [](TensorLike& tensor) {
    return relayout_to_buffer_shape(tensor, *tensor.shape.get_if<BufferShape>());
  };
  const std::vector<uint64_t> swap = {1, 0};
  const struct {
    const char* operation;
    // The shared signature returns no value, so read_array has its array dropped by the transform
    // and only success or the error remains.
    std::function<base::Result<void, base::Report>(TensorLike&)> run;
  } operations[] = {
      {"read_array", [](TensorLike& tensor) { return read_array<i4>(tensor).transform([](auto&&) {}); }},
      {"permute_axes", [&](TensorLike& tensor) { return permute_axes(tensor, swap); }},
      {"relayout_to_buffer_shape", relayout_into_itself},
  };
  // Six values with dense strides [3, 1], which take three bytes when packed.
  BufferShape two_by_three;
  two_by_three.in_slice_shape.inner = {{L("h"), 2}, {L("w"), 3}};
  // The buffers give 0, 4 and 6 unpacked values against the 6 needed. Just the last is enough, and
  // it fits exactly.
  const struct {
    ElementType type;
    std::vector<uint8_t> bytes;
    std::string outcome;
  } cases[] = {
      {ElementType(K::RawInt4),
       {},
       "shape range(6) exceeds the buffer(0):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }"},
      {per_tensor(K::Int4, -8, 7),
       {0x21, 0x43},
       "shape range(6) exceeds the buffer(4):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }"},
      {ElementType(K::RawInt4), {0x21, 0x43, 0x65}, "ok"},
  };
  for (const auto& operation : operations) {
    for (const auto& c : cases) {
      // Built anew for each run, because two of the operations rewrite the tensor they are given.
      TensorLike tensor = tensor_on(two_by_three, c.type, c.bytes);
      EXPECT_EQ(outcome(operation.run(tensor)), c.outcome) << operation.operation << " " << fmt::format("{}", c.type);
    }
  }
}

TEST(SequencerEntries, InnermostFirstInEightEntries) {
  // Given outermost first and written in reverse: 12, 4, 1 becomes 1, 4, 12, and the unused
  // entries stay 0. The first argument is passed through unchanged as the second member.
  const std::vector<int64_t> strides = {12, 4, 1};
  EXPECT_EQ(sequencer_stride_entries(5, strides).value(), (SequencerStrides{{1, 4, 12, 0, 0, 0, 0, 0}, 5}));
  EXPECT_EQ(sequencer_stride_entries(0, {}).value(), (SequencerStrides{{}, 0}));
  // Eight strides fill the table exactly; a ninth is an error that names the number required.
  EXPECT_EQ(sequencer_stride_entries(0, std::vector<int64_t>(8, 1)).value().entries[7], 1);
  EXPECT_EQ(outcome(sequencer_stride_entries(0, std::vector<int64_t>(9, 1))),
            "insufficient sequencer entries: required 9");
  // Entries are 32-bit signed. 2147483648 is one above the maximum and is refused, while
  // -2147483648 is the minimum and still fits.
  EXPECT_EQ(outcome(sequencer_stride_entries(0, std::vector<int64_t>{2147483648})),
            "out of range integral type conversion attempted");
  EXPECT_EQ(sequencer_stride_entries(0, std::vector<int64_t>{-2147483648}).value().entries[0], INT32_MIN);
}

TEST(SequencerEntries, StridedShapesFromSizesAndStrides) {
  const std::vector<uint64_t> sizes = {2, 3};
  // Zips the two lists into pairs of size and stride: {2, 3} with {3, 1} gives (2, 3) and (3, 1).
  EXPECT_EQ(Shape(strided_shape_from_sizes_and_strides(sizes, std::vector<int64_t>{3, 1})), strided({{2, 3}, {3, 1}}));
  // A stride of 0 is allowed, so the positions along that axis share one element. Negative strides
  // are not, and they end in a panic instead of a returned error.
  EXPECT_EQ(Shape(strided_shape_from_sizes_and_strides(sizes, std::vector<int64_t>{0, 1})), strided({{2, 0}, {3, 1}}));
  EXPECT_EQ(panic_message([&] { (void)strided_shape_from_sizes_and_strides(sizes, std::vector<int64_t>{-1, 1}); }),
            "strided shape of sizes and strides: Negative strides are not supported.");
}

}  // namespace
}  // namespace npu_ir_common
