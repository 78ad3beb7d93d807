// Lowering into a chip layout and unlowering back, with axis limits, shared buffers for equal
// shapes and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-executor-common/layout/low_level_lower.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::AxisTag;
using npu_ir_common::ProjectionShape;
using npu_ir_common::StridedAxis;
using npu_ir_common::StridedShape;

// A 2 x 3 matrix: rows "h" of "w" in logical order, columns of "h" in the chip layout.
StridedShape logical() {
  return StridedShape{{StridedAxis{AxisTag::new_label("h"), 2, 3}, StridedAxis{AxisTag::new_label("w"), 3, 1}}, 0};
}
ProjectionShape lowered() {
  ProjectionShape shape;
  shape.in_slice_shape.axes = {StridedAxis{AxisTag::new_label("w"), 3, 2}, StridedAxis{AxisTag::new_label("h"), 2, 1}};
  return shape;
}

TensorLike int8(Shape shape, std::vector<uint8_t> bytes = {}) {
  TensorLike tensor(std::move(shape), ElementKind::RawInt8);
  if (!bytes.empty()) tensor.buffer = IrBuffer::from_vec(std::move(bytes));
  return tensor;
}

TEST(LowLevelLower, LowersAndUnlowersThroughTheChipLayout) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, int8(logical(), {0, 1, 2, 3, 4, 5}));
  map.insert(TensorIndex{2}, int8(lowered()));
  const IrBuffer chip = calculate_low_level_lower(TensorIndex{1}, TensorIndex{2}, map).value();
  EXPECT_EQ(bytes_of(chip), (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));

  map.insert(TensorIndex{3}, int8(lowered(), bytes_of(chip)));
  map.insert(TensorIndex{4}, int8(logical()));
  EXPECT_EQ(bytes_of(calculate_low_level_unlower(TensorIndex{3}, TensorIndex{4}, {}, map).value()),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  // Reading stops at the limit of "w".
  const LabelLimits two{{npu_ir_common::AxisTagLabel::shared("w"), 2}};
  EXPECT_EQ(bytes_of(calculate_low_level_unlower(TensorIndex{3}, TensorIndex{4}, two, map).value()),
            (std::vector<uint8_t>{0, 1, 0, 3, 4, 0}));
  // A limit of 0 reads nothing along "h": every element keeps the fresh buffer's zero.
  const LabelLimits none{{npu_ir_common::AxisTagLabel::shared("h"), 0}};
  EXPECT_EQ(bytes_of(calculate_low_level_unlower(TensorIndex{3}, TensorIndex{4}, none, map).value()),
            (std::vector<uint8_t>(6, 0)));
}

TEST(LowLevelLower, EqualShapesShareAndUnloweredSidesStop) {
  TensorLikeMap map;
  map.insert(TensorIndex{1}, int8(logical(), {0, 1, 2, 3, 4, 5}));
  map.insert(TensorIndex{2}, int8(logical()));
  const IrBuffer same = calculate_low_level_lower(TensorIndex{1}, TensorIndex{2}, map).value();
  EXPECT_EQ(same.as_slice().data(), map.index(TensorIndex{1}).buffer.as_slice().data());
  map.insert(TensorIndex{3}, int8(dims({6})));
  EXPECT_EQ(base::testing::panic_message([&] { (void)calculate_low_level_lower(TensorIndex{1}, TensorIndex{3}, map); }),
            "not implemented: lowered layout of UnlabeledShape { inner: [6] }");
  EXPECT_EQ(calculate_low_level_unlower(TensorIndex{9}, TensorIndex{2}, {}, map).error().message(),
            "no tensor exists for 9");
}

}  // namespace
}  // namespace npu_executor_common
