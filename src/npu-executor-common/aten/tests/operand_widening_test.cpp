#include "npu-executor-common/aten/operand_widening.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "npu-executor-common/aten/aten_calculate.h"
#include "npu-executor-common/tests/executor_test_support.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace aten = npu_ir_aten::aten;
using npu_ir_aten::AtenOp;

// Operands widened before the calculation keep their layouts: an element offset, transposed
// strides and a broadcast axis of stride 0 are read as the narrow operand's shape says.
TEST(OperandWidening, WidenedOperandsKeepTheirLayouts) {
  // The int8 matrix [[1, 3, 5], [2, 4, 6]] held transposed one element into its buffer.
  const TensorLike offset_transposed =
      tensor<int8_t>(strided({{2, 1}, {3, 2}}, 1), ElementKind::RawInt8, {99, 1, 2, 3, 4, 5, 6});
  const TensorLike right = tensor<int8_t>(dims({3, 2}), ElementKind::RawInt8, {1, 0, 0, 1, 1, 1});
  // The bf16 row [1, 2] repeated over two rows by a stride of 0, times the identity.
  const TensorLike repeated = tensor<uint16_t>(strided({{2, 0}, {2, 1}}), ElementKind::Bfloat16, {0x3f80, 0x4000});
  const TensorLike identity = tensor<uint16_t>(dims({2, 2}), ElementKind::Bfloat16, {0x3f80, 0, 0, 0x3f80});
  // The int32 indices [2, 0] at every second element from the second one.
  const TensorLike positions = tensor<int32_t>(strided({{2, 2}}, 1), ElementKind::RawInt32, {7, 2, 7, 0});
  const TensorLikeMap map = map_of({offset_transposed, right, TensorLike(dims({2, 2}), ElementKind::RawInt32), repeated,
                                    identity, f32({2, 2}), f32({3}, {10, 20, 30}), positions, f32({2})});

  const std::vector<IrBuffer> product =
      calculate_aten_op(map, indices({0, 1}), indices({2}), AtenOp(aten::Mm{})).value();
  EXPECT_EQ(values_of<int32_t>(product[0]), (std::vector<int32_t>{6, 8, 8, 10}));
  const std::vector<IrBuffer> rows = calculate_aten_op(map, indices({3, 4}), indices({5}), AtenOp(aten::Mm{})).value();
  EXPECT_EQ(values_of<float>(rows[0]), (std::vector<float>{1, 2, 1, 2}));
  const std::vector<IrBuffer> gathered =
      calculate_aten_op(map, indices({6, 7}), indices({8}), AtenOp(aten::Gather{0, false})).value();
  EXPECT_EQ(values_of<float>(gathered[0]), (std::vector<float>{30, 10}));
}

}  // namespace
}  // namespace npu_executor_common
