#include "bench/element_codes.h"

#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/unlabeled_shape.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace bench {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorIndex;

TEST(TensorElementCodes, StorageCodesInIndexOrder) {
  npu_ir_common::TensorLikeMap tensors;
  const auto add = [&](uint64_t index, ElementType type) {
    tensors.inner.emplace(TensorIndex{index}, npu_ir_common::TensorLike(npu_ir_common::UnlabeledShape{{2}}, type));
  };
  add(0, ElementKind::Float32);
  add(1, ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo{}));
  add(2, ElementType(ElementKind::Uint8, npu_ir_common::QuantizationInfo{}));
  add(3, ElementKind::Bfloat16);
  add(4, ElementKind::RawInt64);
  add(5, ElementKind::Float8e4m3);
  const std::vector<TensorIndex> indices = {{2}, {0}, {1}, {3}, {4}};
  EXPECT_EQ(tensor_element_codes(tensors, indices), (std::vector<uint8_t>{2, 11, 1, 9, 7}));
  for (const TensorIndex refused : {TensorIndex{5}, TensorIndex{9}}) {
    const std::vector<TensorIndex> one = {refused};
    EXPECT_EQ(base::testing::panic_message([&] { (void)tensor_element_codes(tensors, one); }), "unsupported ir type");
  }
}

}  // namespace
}  // namespace bench
