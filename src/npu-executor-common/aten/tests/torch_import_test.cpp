#include "npu-executor-common/aten/torch_import.h"

#include <ATen/core/Tensor.h>
#include <ATen/ops/abs.h>
#include <ATen/ops/add.h>
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>

#include "aten_test_support.h"
#include "npu-executor-common/internal/torch_support.h"
#include "npu-executor-common/tests/executor_test_support.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::WrappedScalarShape;

TensorLike scalar(ElementKind kind, std::vector<uint8_t> bytes) {
  TensorLike tensor(WrappedScalarShape{}, kind);
  tensor.buffer = IrBuffer::from_vec(std::move(bytes));
  return tensor;
}

std::vector<uint8_t> bytes_of_value(auto value) {
  const auto raw = std::bit_cast<std::array<uint8_t, sizeof(value)>>(value);
  return {raw.begin(), raw.end()};
}

TEST(TorchImport, WrappedScalarsAreZeroDimensionalWrappedNumbers) {
  const struct {
    TensorLike tensor;
    at::ScalarType type;
    double value;
  } cases[] = {
      {scalar(ElementKind::Float32, bytes_of_value(1.5F)), at::kDouble, 1.5},
      {scalar(ElementKind::Float64, bytes_of_value(-0.25)), at::kDouble, -0.25},
      {scalar(ElementKind::RawInt8, {0xFF}), at::kLong, -1},
      {scalar(ElementKind::RawInt32, bytes_of_value(int32_t{-7})), at::kLong, -7},
      {scalar(ElementKind::RawInt64, bytes_of_value(int64_t{1} << 40)), at::kLong, 1099511627776.0},
  };
  for (const auto& c : cases) {
    const at::Tensor imported = torch_of(import_tensor(c.tensor).value());
    EXPECT_EQ(imported.dim(), 0);
    EXPECT_EQ(imported.scalar_type(), c.type) << fmt::format("{}", c.tensor.element_type);
    EXPECT_TRUE(imported.unsafeGetTensorImpl()->is_wrapped_number());
    EXPECT_EQ(imported.item<double>(), c.value);
  }
}

TEST(TorchImport, RefusedScalarsAndShortBuffersAreErrors) {
  const struct {
    TensorLike tensor;
    std::string message;
  } cases[] = {
      {scalar(ElementKind::Bfloat16, {0, 0}), "not implemented: we do not import scalar as bf16"},
      {scalar(ElementKind::Float32, {0, 0}), "assertion failed: tensor.has_valid_buffer()"},
      {scalar(ElementKind::Bfloat16, {}), "assertion failed: tensor.has_valid_buffer()"},
      {tensor(dims({2}), ElementKind::RawInt4, std::vector<uint8_t>{0}), "not implemented"},
      {f32({3}, {1, 2}), "shape range(12) exceeds the buffer(8):\nShapeWithStride { shape: [3], stride: [1] }"},
      {f32({3}), "assertion failed: tensor.has_valid_buffer()"},
      {tensor(strided({{2, 4}}, 1), ElementKind::Float32, std::vector<float>(5)),
       "shape range(24) exceeds the buffer(20):\nShapeWithStride { shape: [2], stride: [4] }"},
  };
  for (const auto& c : cases) {
    const auto imported = import_tensor(c.tensor);
    EXPECT_EQ(imported ? "ok" : imported.error().message(), c.message) << fmt::format("{}", c.tensor.element_type);
  }
}

TEST(TorchImport, LayoutsAreWrappedInPlace) {
  // Float32 with element offset 3: the data starts 12 bytes in, the strides stay.
  const TensorLike offset = tensor(strided({{2, 1}, {3, 2}}, 3), ElementKind::Float32, std::vector<float>(10));
  const at::Tensor wrapped = torch_of(import_tensor(offset).value());
  EXPECT_EQ(wrapped.data_ptr(), offset.buffer.memory().ptr + 12);
  EXPECT_EQ(wrapped.strides().vec(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(wrapped.sizes().vec(), (std::vector<int64_t>{2, 3}));

  const struct {
    TensorLike tensor;
    at::ScalarType type;
  } types[] = {
      {tensor(dims({2}), ElementKind::RawInt9, std::vector<int16_t>{-256, 255}), at::kShort},
      {tensor(dims({2}), ElementKind::RawInt5, std::vector<int8_t>{-16, 15}), at::kChar},
      {tensor(dims({1}), ElementKind::Float8e4m3, std::vector<uint8_t>{0x38}), at::kFloat8_e4m3fn},
      {tensor(dims({1}), ElementKind::Float8e5m2, std::vector<uint8_t>{0x3C}), at::kFloat8_e5m2},
      {tensor(dims({1}), ElementKind::RawUint8, std::vector<uint8_t>{200}), at::kByte},
  };
  for (const auto& c : types) {
    const at::Tensor imported = torch_of(import_tensor(c.tensor).value());
    EXPECT_EQ(imported.scalar_type(), c.type) << fmt::format("{}", c.tensor.element_type);
    EXPECT_EQ(imported.data_ptr(), c.tensor.buffer.memory().ptr);
  }
  EXPECT_EQ(at::abs(torch_of(import_tensor(types[2].tensor).value())).to(at::kFloat).item<float>(), 1.0F);
  EXPECT_EQ(at::abs(torch_of(import_tensor(types[3].tensor).value())).to(at::kFloat).item<float>(), 1.0F);
}

TEST(TorchImport, TensorsWithoutElementsNeedNoData) {
  const at::Tensor empty = torch_of(import_tensor(f32({0, 3})).value());
  EXPECT_EQ(empty.numel(), 0);
  EXPECT_EQ(empty.sizes().vec(), (std::vector<int64_t>{0, 3}));
}

TEST(TorchImport, WritesReachOnlyTheWritableRecord) {
  TensorLike written = f32({2}, {1, 2});
  const TensorLike sharing = written;
  at::Tensor imported = torch_of(import_writable_tensor(written).value());
  imported.mul_(10);
  EXPECT_EQ(values_of(written.buffer), (std::vector<float>{10, 20}));
  EXPECT_EQ(values_of(sharing.buffer), (std::vector<float>{1, 2}));
}

TEST(TorchImport, LibtorchFailuresAreReports) {
  const TensorLike codes = tensor(dims({1}), ElementKind::Float8e4m3, std::vector<uint8_t>{0x38});
  const TorchTensor imported = import_tensor(codes).value();
  const TorchOperator add{"aten::add", "Tensor"};
  const torch_abi::Arg args[] = {imported.arg(), imported.arg(), int_arg(1)};
  const auto sum = add(args);
  ASSERT_FALSE(sum) << "libtorch added 8-bit floats";
  EXPECT_EQ(sum.error().message(), "Internal torch error: \"add_stub\" not implemented for 'Float8_e4m3fn'");
  const TorchOperator unknown{"aten::no_such_operator", ""};
  EXPECT_EQ(unknown({}).error().message(), "Internal torch error: Could not find schema for aten::no_such_operator.");
}

TEST(TorchImport, ListsStopAtTheFirstFailure) {
  const TensorLikeMap map = map_of({f32({1}, {1}), f32({1}, {2}), f32({1}, {3}), f32({1}, {4})});
  const auto optional =
      import_optional_tensors(map, std::vector<std::optional<TensorIndex>>{std::nullopt, TensorIndex{3}, std::nullopt})
          .value();
  ASSERT_EQ(optional.size(), 3U);
  EXPECT_FALSE(optional[0].has_value());
  EXPECT_EQ(torch_of(*optional[1]).item<float>(), 4.0F);
  EXPECT_FALSE(optional[2].has_value());

  EXPECT_TRUE(import_tensor_list(map, {}).value().empty());
  EXPECT_EQ(import_tensor_list(map, indices({1, 9, 7})).error().message(), "no tensor exists for 9");
  EXPECT_FALSE(import_optional_tensor(map, std::nullopt).value().has_value());

  const std::vector<TensorLike> list{f32({1}, {1}), f32({1}, {2}), f32({1}, {3})};
  EXPECT_EQ(torch_of(import_tensors(list, indices({2, 0})).value()[0]).item<float>(), 3.0F);
  EXPECT_EQ(import_tensors(list, indices({0, 3})).error().message(),
            "index out of bounds: the len is 3 but the index is TensorIndex(3)");
  const auto positional =
      import_optional_tensors(list, std::vector<std::optional<TensorIndex>>{std::nullopt, TensorIndex{0}}).value();
  EXPECT_FALSE(positional[0].has_value());
  EXPECT_EQ(torch_of(*positional[1]).item<float>(), 1.0F);
}

TEST(TorchImport, ScalarValues) {
  const torch_abi::Arg yes = import_scalar_value(npu_ir_aten::ScalarBool{true});
  EXPECT_EQ(yes.kind, torch_abi::ArgKind::Int);
  EXPECT_EQ(yes.integer, 1);
  EXPECT_EQ(import_scalar_value(npu_ir_aten::ScalarInt{-3}).integer, -3);
  const torch_abi::Arg half = import_scalar_value(npu_ir_aten::ScalarFloat{0.5});
  EXPECT_EQ(half.kind, torch_abi::ArgKind::Double);
  EXPECT_EQ(half.real, 0.5);
}

}  // namespace
}  // namespace npu_executor_common
