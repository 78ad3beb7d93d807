// Data moved between placement layouts by label: reshape and permute_to_shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-ir-common/access/tensor_dequantize.h"
#include "npu-ir-common/access/tensor_reshape_layout.h"
#include "npu-ir-common/tests/tag_builders.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using namespace tensor_test;
using tag_test::L;
using tag_test::LS;
using K = ElementKind;
using Axes = std::vector<TaggedAxis>;

// The partitioning axes are the last parameter but come before the slice and tail axes in the
// shape. The final 1 is the tail alignment, so the layouts here have no padding bytes to account
// for.
Shape buffer_layout(Axes in_slice, Axes tail, Axes partitioning = {}) {
  return Shape(BufferShape{{}, {}, {std::move(partitioning)}, {std::move(in_slice)}, {std::move(tail)}, 1});
}

// h=2 outer, w=3 inner, holding 0..5.
TensorLike matrix(ElementType type = K::RawInt8) {
  // The element at (h, w) is h * 3 + w, which lets the expected bytes below be read back as
  // positions.
  return tensor_on(buffer_layout({{L("h"), 2}}, {{L("w"), 3}}), std::move(type), {0, 1, 2, 3, 4, 5});
}

TEST(TensorReshapeLayout, MovesEveryElementToItsPlaceInTheNewLayout) {
  struct Case {
    std::string name;
    Shape target;
    std::vector<uint8_t> expected;
  };
  // With the axes exchanged, w runs outermost, so w = 0 gives 0 and 3, w = 1 gives 1 and 4. The
  // new label n repeats the matrix for both of its positions. Cutting w to 2 drops the values 2
  // and 5, and growing it to 4 adds a zero at the end of each row.
  const std::vector<Case> cases = {
      {"same layout", buffer_layout({{L("h"), 2}}, {{L("w"), 3}}), {0, 1, 2, 3, 4, 5}},
      {"an extra unit axis", buffer_layout({{L("u"), 1}, {L("h"), 2}}, {{L("w"), 3}}), {0, 1, 2, 3, 4, 5}},
      {"axes exchanged", buffer_layout({{L("w"), 3}}, {{L("h"), 2}}), {0, 3, 1, 4, 2, 5}},
      {"a new label broadcast",
       buffer_layout({{L("n"), 2}, {L("h"), 2}}, {{L("w"), 3}}),
       {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}},
      {"a shorter axis keeps its first positions", buffer_layout({{L("h"), 2}}, {{L("w"), 2}}), {0, 1, 3, 4}},
      {"a longer axis is zero past the data", buffer_layout({{L("h"), 2}}, {{L("w"), 4}}), {0, 1, 2, 0, 3, 4, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh matrix because reshape replaces both shape and data in place.
    TensorLike tensor = matrix();
    ASSERT_EQ(outcome(reshape(tensor, c.target)), "ok");
    // The tensor ends up with a ProjectionShape and not with the BufferShape that was passed as
    // the target.
    EXPECT_NE(tensor.shape.get_if<ProjectionShape>(), nullptr);
    EXPECT_EQ(bytes_of(tensor.buffer), c.expected);
  }
}

TEST(TensorReshapeLayout, PacksFourBitTensorsAsInt4) {
  // The nibbles, low half first, are 1, 2 in the first row and F, 8 in the second. Exchanging the
  // axes gives 1, F, 2, 8, packed as 0xF1 and 0x82. The kind also changes from RawInt4 to Int4.
  TensorLike tensor = tensor_on(buffer_layout({{L("h"), 2}}, {{L("w"), 2}}), K::RawInt4, {0x21, 0x8F});
  ASSERT_EQ(outcome(reshape(tensor, buffer_layout({{L("w"), 2}}, {{L("h"), 2}}))), "ok");
  EXPECT_EQ(tensor.element_type.kind(), K::Int4);
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{0xF1, 0x82}));

  // One value a byte in, packed two a byte out.
  TensorLike decoded = tensor_on(buffer_layout({{L("h"), 2}}, {{L("w"), 2}}),
                                 ElementType(K::Int4Decoded, per_tensor(1)), {0x01, 0x02, 0xFF, 0xF8});
  ASSERT_EQ(outcome(reshape(decoded, buffer_layout({{L("w"), 2}}, {{L("h"), 2}}))), "ok");
  EXPECT_EQ(decoded.element_type.kind(), K::Int4);
  EXPECT_EQ(bytes_of(decoded.buffer), (std::vector<uint8_t>{0xF1, 0x82}));
}

TEST(TensorReshapeLayout, RefusesLayoutsWithoutAPairing) {
  TensorLike dropped = matrix();
  // Leaving out w would lose elements, since its size is 3. A label may disappear only when
  // nothing is lost, as with the unit axis u in the quantized test below.
  EXPECT_EQ(outcome(reshape(dropped, buffer_layout({{L("h"), 2}}, {}))).substr(0, 27), "invalid axis match between ");

  // An unlabeled shape has sizes but no labels to match with the target, so it is refused even
  // though the sizes agree.
  const TensorLike original = tensor_on(unlabeled({2, 3}), K::RawInt8, {0, 1, 2, 3, 4, 5});
  TensorLike tensor = original;
  EXPECT_EQ(outcome(reshape(tensor, buffer_layout({{L("h"), 2}}, {{L("w"), 3}}))),
            "shape [2, 3] is not convertible with BufferShape");
  EXPECT_EQ(tensor.shape, original.shape);
}

// Int8 quantized along w, the first tail axis, one range per column: the stored 0..5 read as
// column * 10 + value.
TensorLike quantized_along_w(Axes in_slice, Axes tail) {
  // Each range is 255 wide, so one stored step is worth 1 and only the minimum shifts the result.
  // In column 1 the stored 1 reads as -118 + (1 + 128) = 11.
  const std::vector<QuantizationParameter> ranges = {{-128.0, 127.0}, {-118.0, 137.0}, {-108.0, 147.0}};
  // Axes are numbered across the parts, so the first tail axis comes right after the slice axes.
  // The size has to be taken here, before in_slice is moved from below.
  const AxisIndex w{static_cast<uint8_t>(in_slice.size())};
  const ElementType type(K::Int8, QuantizationInfo{ranges, {w}});
  return tensor_on(buffer_layout(std::move(in_slice), std::move(tail)), type, {0, 1, 2, 3, 4, 5});
}

std::vector<double> dequantized(const TensorLike& tensor) { return elements_of(to_dequantized_array(tensor).value()); }

TEST(TensorReshapeLayout, QuantizedAxesFollowTheirTags) {
  // Axis w is number 2 in the source, after u and h, and number 0 in the target.
  TensorLike tensor = quantized_along_w({{L("u"), 1}, {L("h"), 2}}, {{L("w"), 3}});
  ASSERT_EQ(outcome(reshape(tensor, buffer_layout({{L("w"), 3}}, {{L("h"), 2}}))), "ok");
  EXPECT_EQ(tensor.element_type.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex{0}});
  // The real values are checked because the stored bytes would look right even with the ranges on
  // the wrong axis. With w outermost, each pair shares a range: 0, 3, then 11, 14, then 22, 25.
  EXPECT_EQ(dequantized(tensor), (std::vector<double>{0, 3, 11, 14, 22, 25}));
}

TEST(TensorReshapeLayout, RefusesToSplitOrMergeAQuantizedAxis) {
  // The number of ranges must equal the size of the quantized axis: 4 for the whole axis, 2 for
  // one half.
  const auto along = [](Shape layout, AxisIndex axis, std::size_t ranges) {
    const ElementType type(K::Int8, QuantizationInfo{std::vector<QuantizationParameter>(ranges, {-1.0, 1.0}), {axis}});
    return tensor_on(std::move(layout), type, {0, 1, 2, 3});
  };
  // Both layouts describe the same four positions of w, once as a single axis and once as two axes
  // of two.
  const Shape whole = buffer_layout({}, {{LS("w", 1), 4}});
  const Shape halves = buffer_layout({{LS("w", 2), 2}}, {{LS("w", 1), 2}});
  struct Case {
    std::string name;
    TensorLike tensor;
    Shape target;
  };
  std::vector<Case> cases;
  // Four ranges on one axis cannot be carried by either of the two halves, and in the merged case
  // two ranges cannot describe an axis of four. Both directions are therefore refused.
  cases.push_back({"split", along(whole, AxisIndex{0}, 4), halves});
  cases.push_back({"merged", along(halves, AxisIndex{0}, 2), whole});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorLike before = c.tensor;
    const std::string message = outcome(reshape(c.tensor, c.target));
    // The text between the two fixed pieces depends on the layout, so the message is matched in
    // parts and printed whole on failure.
    EXPECT_EQ(message.substr(0, 22), "the quantized axis 0 (") << message;
    EXPECT_NE(message.find(") is split or merged in "), std::string::npos) << message;
    EXPECT_EQ(c.tensor.shape, before.shape);
  }
}

TEST(TensorPermuteToShape, ReordersTheDataIntoTheTargetsAxisOrder) {
  TensorLike tensor = matrix();
  const Shape target = buffer_layout({{L("w"), 3}}, {{L("h"), 2}});
  ASSERT_EQ(outcome(permute_to_shape(tensor, target)), "ok");
  // Unlike reshape, the tensor takes exactly the target as its shape.
  EXPECT_EQ(tensor.shape, target);
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));

  // A label the tensor lacks, or an axis the target lacks: unchanged.
  const TensorLike original = matrix();
  // The first target has an equal number of axes but an unknown label; the second has one axis for
  // the tensor's two. They fail with different causes.
  for (const auto& [other, cause] : std::vector<std::pair<Shape, std::string>>{
           {buffer_layout({{L("x"), 2}}, {{L("w"), 3}}), "incompatible sequences"},
           {buffer_layout({}, {{L("w"), 3}}),
            "different length of sequences: from_len (2) != permutation.len() (1)"}}) {
    // Restored for each case, so an earlier case cannot affect the check that nothing changed.
    tensor = original;
    const auto result = permute_to_shape(tensor, other);
    ASSERT_FALSE(result);
    // The outer message only names the source side, and the actual reason is kept in the list of
    // causes, so both are compared.
    EXPECT_EQ(result.error().message().substr(0, 8), "source: ");
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{cause});
    EXPECT_EQ(tensor.shape, original.shape);
    EXPECT_EQ(bytes_of(tensor.buffer), bytes_of(original.buffer));
  }
  // An unlabeled tensor is turned away with the same message as in reshape, before any axes are
  // compared.
  tensor = tensor_on(unlabeled({2}), K::RawInt8, {0, 1});
  EXPECT_EQ(outcome(permute_to_shape(tensor, target)), "shape [2] is not convertible with BufferShape");
}

}  // namespace
}  // namespace npu_ir_common
