/*
 * Exercises a tensor made of a shape, an element type, a buffer, a name and a source, largely
 * through tables of cases run in a loop. Shape and type fix how many bytes the tensor needs, but
 * the buffer is bound separately, so many cases give it too few or unrelated bytes on purpose. The
 * tests go from sizes and allocation to binding and its check on quantization parameters, then to
 * comparing two tensors and to the printed form. Error and output texts are compared exactly, so a
 * change of wording fails here.
 */
#include "npu-ir-common/tensor/tensor_like.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/debug.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using namespace tensor_test;
using K = ElementKind;

TEST(TensorLike, NewTensorsHaveNoDataAndAnUnknownSource) {
  const TensorLike tensor(unlabeled({2, 3}), K::Float32);
  EXPECT_TRUE(tensor.buffer.is_empty());
  EXPECT_EQ(tensor.name, "");
  EXPECT_EQ(tensor.source, TensorOrigin(UnknownOrigin{}));
  EXPECT_EQ(tensor.buffer_type, BufferType::Sram);
}

TEST(TensorLike, SizesCountAddressedSlotsAndZeroedBuffersCountElements) {
  struct Case {
    Shape shape;
    ElementType type;
    uint64_t size_in_bytes;
    std::string zeroed;  // byte count, or the error
  };
  // Packed RawInt4 rounds 20 bits up to 3 bytes. The kinds marked as not yet implemented still
  // have a size, so for them allocate_buffer succeeds where allocate_zeroed reports an error.
  const std::vector<Case> cases = {
      {unlabeled({5}), K::RawInt4, 3, "3"},
      {unlabeled({5}), K::RawInt9, 10, "not yet implemented"},
      {unlabeled({5}), K::RawInt5, 5, "not yet implemented"},
      {unlabeled({5}), ElementType(K::DoubleInt4, per_tensor(1)), 5, "5"},
      {unlabeled({2, 3}), K::Float32, 24, "24"},
      {unlabeled({4}), K::Float8e5m2, 4, "not yet implemented"},
      // Three elements at slots 1, 3 and 5: six slots, three elements.
      {strided({{3, 2}}, 1), K::Float32, 24, "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.shape, c.type));
    // The single byte 9 is a marker: it must survive a failed allocate_zeroed and be gone after a
    // successful one.
    TensorLike tensor = tensor_on(c.shape, c.type, {9});
    EXPECT_EQ(tensor.size_in_bytes().value(), c.size_in_bytes);
    const auto zeroed = tensor.allocate_zeroed();
    if (zeroed) {
      EXPECT_EQ(std::to_string(tensor.buffer.len()), c.zeroed);
      EXPECT_EQ(bytes_of(tensor.buffer), std::vector<uint8_t>(tensor.buffer.len(), 0));
    } else {
      EXPECT_EQ(zeroed.error().message(), c.zeroed);
      EXPECT_EQ(bytes_of(tensor.buffer), std::vector<uint8_t>{9});
    }
    // A second tensor is needed because allocate_zeroed may already have replaced the first one's
    // buffer.
    TensorLike fresh = tensor_on(c.shape, c.type, {9});
    EXPECT_EQ(fresh.allocate_buffer().value(), c.size_in_bytes);
    EXPECT_EQ(bytes_of(fresh.buffer), std::vector<uint8_t>(c.size_in_bytes, 0));
  }
}

TEST(TensorLike, BindingKeepsTheBufferAndChecksThePerTensorRule) {
  // Kept as a template because the message contains the type of the case at hand. A format string
  // chosen at run time has to go through fmt::runtime.
  const std::string broken = "per-tensor quantization({}) should have a single parameter";
  struct Case {
    ElementType type;
    bool passes;
  };
  // Without an axis exactly one parameter passes, so both two and none fail. Two parameters pass
  // once an axis is named, and types without quantization are not held to the rule.
  const std::vector<Case> cases = {
      {ElementType(K::Int8, per_tensor(2)), false},
      {ElementType(K::Int8, per_tensor(0)), false},
      {ElementType(K::Int8, per_tensor(1)), true},
      {ElementType(K::Int8, QuantizationInfo{per_tensor(2).quantization_parameters, {AxisIndex(0)}}), true},
      {K::Float32, true},
      {K::RawInt8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.type));
    const std::string expected = c.passes ? "ok" : fmt::format(fmt::runtime(broken), c.type);
    TensorLike tensor(unlabeled({2}), c.type);
    EXPECT_EQ(outcome(tensor.set_buffer(IrBuffer::from_vec(std::vector<uint8_t>{1, 2}))), expected);
    // The bytes are checked for failing cases as well: the setter binds the buffer even when it
    // returns the error, so a caller cannot rely on the old contents after a failure.
    EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(outcome(tensor.set_buffer_from_bytes({3})), expected);
    EXPECT_EQ(bytes_of(tensor.buffer), std::vector<uint8_t>{3});
    // A float array is accepted for the Int8 cases too. The buffer takes its 4 bytes, and the
    // outcome depends on the quantization rule alone.
    EXPECT_EQ(outcome(tensor.set_owned_array(array_of<float>({1}, {1.5F}))), expected);
    EXPECT_EQ(tensor.buffer.len(), 4U);
    EXPECT_EQ(outcome(TensorLike(unlabeled({2}), c.type).into_with_bytes({1, 2})), expected);
  }
  const ElementType int4(K::Int4, per_tensor(2));
  const auto made = TensorLike::with_buffer(strided({{2, 1}}), int4, IrBuffer::from_vec(std::vector<uint8_t>{1}));
  ASSERT_FALSE(made);
  // The error has two layers: the message is the printed tensor, buffer included, and the broken
  // rule is its cause.
  EXPECT_EQ(made.error().message(), fmt::format("{}", tensor_on(strided({{2, 1}}), int4, {1})));
  EXPECT_EQ(made.error().causes(), std::vector<std::string>{fmt::format(fmt::runtime(broken), int4)});
}

TEST(TensorLike, SameTypeAndLayoutComparesTypesAndStridedForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is unequal to itself, so a type with NaN in its range does not match even an identical
  // copy, as the last check shows.
  const ElementType with_nan(K::Int8, QuantizationInfo{{{nan, 1.0}}, {}});
  TensorLike a(strided({{2, 3}, {3, 1}}), K::Float32);
  TensorLike b = tensor_on(strided({{2, 3}, {3, 1}}), K::Float32, {1, 2, 3});
  b.name = "other";
  EXPECT_TRUE(a.same_type_and_layout(b).value());
  // A dense 2 x 3 shape has strides 3 and 1, so it equals the strided form although the two shapes
  // are of different kinds. Swapped strides or a different offset break the match.
  EXPECT_TRUE(a.same_type_and_layout(TensorLike(unlabeled({2, 3}), K::Float32)).value());
  EXPECT_FALSE(a.same_type_and_layout(TensorLike(strided({{2, 1}, {3, 2}}), K::Float32)).value());
  EXPECT_FALSE(a.same_type_and_layout(TensorLike(strided({{2, 3}, {3, 1}}, 1), K::Float32)).value());
  EXPECT_FALSE(TensorLike(unlabeled({1}), with_nan).same_type_and_layout(TensorLike(unlabeled({1}), with_nan)).value());
}

TEST(TensorLike, SameTypeAndLayoutReportsItsOwnLayoutsErrorFirst) {
  // Both layouts fail, each with its own error: the receiver's is the one reported.
  const TensorLike backwards(strided({{2, -1}}, 1), K::Float32);
  const TensorLike too_wide(BufferShape{{}, {}, {}, {}, {{{NoneTag{}, ~uint64_t{0}}}}, 2}, K::Float32);
  // Both orders are tried, since an implementation that evaluates a fixed side first would pass
  // one of them by chance. The assertions on the separate layouts make sure that both really fail.
  for (const auto& [self, other] : {std::pair{&backwards, &too_wide}, std::pair{&too_wide, &backwards}}) {
    const auto own = self->shape.to_shape_with_stride();
    ASSERT_FALSE(own);
    ASSERT_FALSE(other->shape.to_shape_with_stride());
    const auto same = self->same_type_and_layout(*other);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), own.error().message());
  }
}

TEST(TensorLike, TextFormShowsTypeShapeBufferNameAndSource) {
  // Cuts off the type and shape lines by their printed length, so the expected texts below start
  // at the buffer line.
  const auto text = [](const TensorLike& tensor) {
    return fmt::format("{}", tensor).substr(fmt::format("{}\n{}\n", tensor.element_type, tensor.shape).size());
  };
  const ElementType double_int4(K::DoubleInt4, per_tensor(1));
  struct Case {
    TensorLike tensor;
    std::string buffer_line;
  };
  // One byte can print in several ways. DoubleInt4 shows the low nibble first, each with its sign,
  // so 0xF7 is 7/-1; Int4 shows the whole byte, so 0x0F is 15. Wider values are read low byte
  // first: 0x80, 0xFF is the Bfloat16 pattern 0xFF80, minus infinity.
  const std::vector<Case> cases = {
      {TensorLike(unlabeled({2, 3}), K::Float32), "no buffer"},
      {tensor_on(unlabeled({2, 3}), K::Float32, std::vector<uint8_t>(24)), "buffer 24B"},
      {tensor_on(unlabeled({1}), double_int4, {0xF7}), "buffer value 7/-1"},
      {tensor_on(unlabeled({1}), ElementType(K::Int4, per_tensor(1)), {0x0F}), "buffer value 15"},
      {tensor_on(unlabeled({1}), K::RawUint8, {0xC8}), "buffer value 200"},
      {tensor_on(unlabeled({1}), K::RawInt8, {0xC8}), "buffer value -56"},
      {tensor_on(unlabeled({1}), K::RawInt9, {0xFF, 0xFF}), "buffer value -1"},
      {tensor_on(unlabeled({1}), K::Bool, {1}), "buffer value true"},
      {tensor_on(unlabeled({1}), K::Float32, {0, 0, 0, 0x3F}), "buffer value 0.5"},
      {tensor_on(unlabeled({1}), K::Bfloat16, {0x80, 0xFF}), "buffer value -inf"},
      {tensor_on(unlabeled({1}), K::Float8e4m3, {0x38}), "buffer value 1"},
      // Shorter than one element: the length instead of a value.
      {tensor_on(unlabeled({1}), K::Float64, {1, 2}), "buffer 2B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(c.tensor), c.buffer_line + "\nname: \nsource: unknown\n");
  }

  TensorLike named(unlabeled({2}), K::Float32);
  named.name = "a/b/c";
  named.source = NoOrigin{};
  EXPECT_EQ(text(named), "no buffer\nname: a\n  /b\n  /c\nsource: none\n");
  // A leading slash leaves the first part empty, so the name line ends after its space and the
  // part follows on its own indented line.
  named.name = "/x";
  named.source = KnownOrigin{};
  EXPECT_EQ(text(named), "no buffer\nname: \n  /x\nsource: {}\n");
  KnownOrigin five;
  // Five entries are one more than fit on a line: the break comes after the fourth, behind its
  // comma.
  for (uint64_t i = 0; i < 5; ++i) five.tensor_uids.insert(TfliteSource{0, i});
  named.source = five;
  named.name = "t";
  EXPECT_EQ(text(named), "no buffer\nname: t\nsource: {(0, 0), (0, 1), (0, 2), (0, 3),\n(0, 4)}\n");
  named.source = KnownOrigin{{OnnxSource{"in"}, PyTorchSource{"add", 1}}};
  EXPECT_EQ(text(named), "no buffer\nname: t\nsource: {in, (add, 1)}\n");
}

}  // namespace
}  // namespace npu_ir_common
