/*
 * Checks how host tensors become libtorch tensors and how operators are called on them. Import
 * wraps the host memory in place, so the tests compare addresses, strides and storage sizes, and
 * it turns wrapped scalars into zero-dimensional numbers. Buffers too short for their layout are
 * refused before libtorch sees them. The operator tests pass imported tensors as tagged arguments
 * and expect failures back as reports. The list tests cover lookup by map index and by position.
 */
#include "npu-executor-common/aten/torch_import.h"

#include <ATen/core/Tensor.h>
#include <ATen/ops/abs.h>
#include <ATen/ops/add.h>
#include <ATen/ops/from_blob.h>
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>

#include "aten_test_support.h"
#include "npu-executor-common/aten/internal/torch_support.h"
#include "npu-executor-common/tests/executor_test_support.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::WrappedScalarShape;

// The wrapped scalar shape sends import_tensor down its scalar path. The bytes are taken raw so
// that a test can give too few of them, or none.
TensorLike scalar(ElementKind kind, std::vector<uint8_t> bytes) {
  TensorLike tensor(WrappedScalarShape{}, kind);
  tensor.buffer = IrBuffer::from_vec(std::move(bytes));
  return tensor;
}

// The bytes come out in host order, the order in which the import copies them back into a value.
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
    // The import widens: floats arrive as Double and integers as Long, whatever the width of the
    // source element.
    const at::Tensor imported = torch_of(import_tensor(c.tensor).value());
    EXPECT_EQ(imported.dim(), 0);
    EXPECT_EQ(imported.scalar_type(), c.type) << fmt::format("{}", c.tensor.element_type);
    // The flag makes libtorch treat the value like a plain number in type promotion, so it does
    // not widen a tensor of the same category.
    EXPECT_TRUE(imported.unsafeGetTensorImpl()->is_wrapped_number());
    // Reading integers as double loses nothing here: 2^40 is a power of two and exactly
    // representable.
    EXPECT_EQ(imported.item<double>(), c.value);
  }
}

// The order of the checks shows in the messages: a bf16 scalar with bytes is refused for its type,
// one without bytes for its buffer. For the strided case the last element is 1 + (2 - 1) * 4 = 5,
// so six floats or 24 bytes are needed and five are there. A byte count past 64 bits is reported
// as the largest 64-bit number, which no buffer length can satisfy.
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
      // 2^62 + 1 elements: their bytes pass 64 bits, wrapped they were 4 and fitted.
      {f32({(uint64_t{1} << 62) + 1}, {1, 2}),
       "shape range(18446744073709551615) exceeds the buffer(8):\nShapeWithStride { shape: [4611686018427387905], "
       "stride: [1] }"},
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
  // The element offset moves the data pointer: 3 floats of 4 bytes are 12. The last element read
  // is 3 + 1*1 + 2*2 = 8, so the ten floats are enough.
  EXPECT_EQ(wrapped.data_ptr(), offset.buffer.memory().ptr + 12);
  EXPECT_EQ(wrapped.strides().vec(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(wrapped.sizes().vec(), (std::vector<int64_t>{2, 3}));

  // Elements of 9 and 5 bits lie in 16-bit and 8-bit storage, so they are wrapped as Short and
  // Char. Equal addresses below show that nothing was converted or copied.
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
  // Both codes stand for 1.0: their exponent bits equal the bias of their format (7 for e4m3, 15
  // for e5m2) and their mantissa is zero. Passing through abs shows that an operator accepts the
  // imported type.
  EXPECT_EQ(at::abs(torch_of(import_tensor(types[2].tensor).value())).to(at::kFloat).item<float>(), 1.0F);
  EXPECT_EQ(at::abs(torch_of(import_tensor(types[3].tensor).value())).to(at::kFloat).item<float>(), 1.0F);
}

TEST(TorchImport, ImportsAreTheTensorsThatFromBlobMakes) {
  // Row-major, strided with an element offset, a layout that skips elements, no axes, an empty
  // axis: everything libtorch reads of the tensor is what from_blob gives over the same memory.
  const TensorLike cases[] = {
      f32({2, 3}, std::vector<float>(6)),
      tensor(strided({{2, 1}, {3, 2}}, 3), ElementKind::Float32, std::vector<float>(10)),
      tensor(strided({{2, 6}, {2, 1}}, 0), ElementKind::RawInt16, std::vector<int16_t>(8)),
      f32({}, {4}),
      f32({0, 3}),
  };
  for (const TensorLike& c : cases) {
    const at::Tensor imported = torch_of(import_tensor(c).value());
    // Built from the imported tensor's own address, sizes and strides, so a difference below can
    // only come from how the tensor object was made.
    const at::Tensor made = at::from_blob(imported.data_ptr(), imported.sizes(), imported.strides(),
                                          at::TensorOptions().dtype(imported.scalar_type()));
    const std::string shape = fmt::format("{:?}", base::dbg(c.shape));
    EXPECT_EQ(imported.key_set(), made.key_set()) << shape;
    EXPECT_EQ(imported.device(), made.device()) << shape;
    // The storage reaches from the first addressed element to the last. The strided float case
    // spans 1 + 1*1 + 2*2 = 6 elements, so 24 bytes, not the 40 of its buffer.
    EXPECT_EQ(imported.storage().nbytes(), made.storage().nbytes()) << shape;
    EXPECT_EQ(imported.storage().resizable(), made.storage().resizable()) << shape;
    // The offset is already in the data pointer; repeating it here would apply it twice.
    EXPECT_EQ(imported.storage_offset(), 0) << shape;
    EXPECT_EQ(imported.is_contiguous(), made.is_contiguous()) << shape;
    EXPECT_EQ(imported.is_non_overlapping_and_dense(), made.is_non_overlapping_and_dense()) << shape;
    EXPECT_EQ(imported.numel(), made.numel()) << shape;
    // Outside inference mode libtorch refuses in-place writes to inference tensors, and writable
    // imports depend on such writes.
    EXPECT_FALSE(imported.is_inference()) << shape;
  }
}

TEST(TorchImport, NamedArgumentsTakeTheirPlacesInTheSchema) {
  // Each call twice: the second one is laid out by what the first found.
  const TensorLike first = f32({2}, {1, 2});
  const TensorLike second = f32({2}, {10, 20});
  // An argument carries only a handle, so these two owners must outlive the table of cases.
  const TorchTensor a = import_tensor(first).value();
  const TorchTensor b = import_tensor(second).value();
  const TorchOperator add{"aten::add", "Tensor"};
  // The argument keeps the pointer and not the characters, so the name must outlive the call; the
  // string literals do.
  const auto named = [](torch_abi::Arg arg, const char* name) {
    arg.name = name;
    return arg;
  };
  // The operator computes self + alpha * other. With alpha 2, [1, 2] and [10, 20] give [21, 42];
  // with the unnamed tensors swapped, 10 + 2*1 and 20 + 2*2 give [12, 24], so unnamed tensors fill
  // self and other in the order given.
  const struct {
    std::vector<torch_abi::Arg> args;
    std::vector<float> sum;
    std::string failure;
  } cases[] = {
      {{a.arg(), b.arg(), named(int_arg(2), "alpha")}, {21, 42}, ""},
      {{named(b.arg(), "other"), named(a.arg(), "self"), named(int_arg(3), "alpha")}, {31, 62}, ""},
      {{named(int_arg(2), "alpha"), b.arg(), a.arg()}, {12, 24}, ""},
      {{a.arg(), b.arg(), named(int_arg(2), "beta")}, {}, "the operator aten::add.Tensor has no argument beta"},
      {{a.arg(), named(int_arg(2), "alpha")}, {}, "no value for the argument other of aten::add.Tensor"},
      {{a.arg(), named(int_arg(2), "beta")}, {}, "the operator aten::add.Tensor has no argument beta"},
      {{a.arg(), b.arg(), a.arg(), named(int_arg(1), "alpha")},
       {},
       "the operator aten::add.Tensor takes fewer tensors than given"},
      // A name given twice: the first counts.
      {{a.arg(), b.arg(), named(int_arg(2), "alpha"), named(int_arg(5), "alpha")}, {21, 42}, ""},
  };
  // Failing calls are repeated too: what the first round found must not turn a failure into a
  // success or change its message. Cases that differ only in argument order must also stay apart.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const auto sum = add.one(c.args);
      if (c.failure.empty()) {
        ASSERT_TRUE(sum) << sum.error().message();
        EXPECT_EQ(torch_values<float>(torch_of(*sum)), c.sum) << "round " << round;
      } else {
        ASSERT_FALSE(sum) << c.failure;
        EXPECT_EQ(sum.error().message(), "Internal torch error: " + c.failure) << "round " << round;
      }
    }
  }
}

TEST(TorchImport, TensorsWithoutElementsNeedNoData) {
  // A zero size makes the needed length 0 bytes, so the missing buffer passes the length check
  // that refuses f32({3}) without data.
  const at::Tensor empty = torch_of(import_tensor(f32({0, 3})).value());
  EXPECT_EQ(empty.numel(), 0);
  EXPECT_EQ(empty.sizes().vec(), (std::vector<int64_t>{0, 3}));
}

TEST(TorchImport, WritesReachOnlyTheWritableRecord) {
  TensorLike written = f32({2}, {1, 2});
  // The copy shares the block until the writable import gives the written record a block of its
  // own. Without that step the multiplication would show in both.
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
  // All three arguments are unnamed, so they stand in schema order and the defaulted alpha has to
  // be given as well.
  const torch_abi::Arg args[] = {imported.arg(), imported.arg(), int_arg(1)};
  const auto sum = add(args);
  ASSERT_FALSE(sum) << "libtorch added 8-bit floats";
  EXPECT_EQ(sum.error().message(), "Internal torch error: \"add_stub\" not implemented for 'Float8_e4m3fn'");
  // Constructing the operator with an unknown name reports nothing; the failure arrives with the
  // call.
  const TorchOperator unknown{"aten::no_such_operator", ""};
  EXPECT_EQ(unknown({}).error().message(), "Internal torch error: Could not find schema for aten::no_such_operator.");
}

TEST(TorchImport, ListsStopAtTheFirstFailure) {
  const TensorLikeMap map = map_of({f32({1}, {1}), f32({1}, {2}), f32({1}, {3}), f32({1}, {4})});
  // Absent entries keep their places, so the result has the length of the index list and the
  // present tensor stays at position 1.
  const auto optional =
      import_optional_tensors(map, std::vector<std::optional<TensorIndex>>{std::nullopt, TensorIndex{3}, std::nullopt})
          .value();
  ASSERT_EQ(optional.size(), 3U);
  EXPECT_FALSE(optional[0].has_value());
  EXPECT_EQ(torch_of(*optional[1]).item<float>(), 4.0F);
  EXPECT_FALSE(optional[2].has_value());

  EXPECT_TRUE(import_tensor_list(map, {}).value().empty());
  // Neither 9 nor 7 exists; the message names 9, the first in list order.
  EXPECT_EQ(import_tensor_list(map, indices({1, 9, 7})).error().message(), "no tensor exists for 9");
  EXPECT_FALSE(import_optional_tensor(map, std::nullopt).value().has_value());

  const std::vector<TensorLike> list{f32({1}, {1}), f32({1}, {2}), f32({1}, {3})};
  // Results follow the order of the positions and not of the list: position 2 comes first and
  // holds 3.
  EXPECT_EQ(torch_of(import_tensors(list, indices({2, 0})).value()[0]).item<float>(), 3.0F);
  // Position 3 equals the length, the smallest one out of range.
  EXPECT_EQ(import_tensors(list, indices({0, 3})).error().message(),
            "index out of bounds: the len is 3 but the index is TensorIndex(3)");
  const auto positional =
      import_optional_tensors(list, std::vector<std::optional<TensorIndex>>{std::nullopt, TensorIndex{0}}).value();
  EXPECT_FALSE(positional[0].has_value());
  EXPECT_EQ(torch_of(*positional[1]).item<float>(), 1.0F);
}

TEST(TorchImport, ScalarValues) {
  // A bool is passed as the integer 1 or 0 and not under the separate Bool kind.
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
