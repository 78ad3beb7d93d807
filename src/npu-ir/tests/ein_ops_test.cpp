/*
 * Runs small einsum kernels that multiply two operands element by element and fold the products
 * over the reduced axes with add, max or mul. The helpers build the axes, the operands and the
 * kernel; each test then calls the kernel and compares the copied result values, its element type
 * or its error text. Operands may list their axes in another order than the kernel, and are
 * matched to it by tag. The last test covers how a tensor kernel pairs its reads into operands.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/panic.h"
#include "npu-ir/tensor_kernel/ein_ops.h"

namespace npu_ir::tensor_kernel {
namespace {

using npu_ir_common::AxisIndex;
using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TensorLike;

// The order of the list is kept, and it sets the layout of the values: the last axis varies
// fastest.
std::vector<TaggedAxis> tagged(std::initializer_list<std::pair<const char*, uint64_t>> axes) {
  std::vector<TaggedAxis> out;
  for (const auto& [label, size] : axes) out.push_back({AxisTag::new_label(label), size});
  return out;
}

// The width of T has to fit the element type, such as uint16_t for Bfloat16, because the values
// are stored as raw bytes. The helper does not compare their number with the shape.
template <class T>
TensorLike operand(std::vector<TaggedAxis> axes, ElementType type, std::vector<T> values) {
  TensorLike t(npu_ir_common::TaggedShape{std::move(axes)}, std::move(type));
  t.buffer = npu_ir_common::IrBuffer::from_vec(std::move(values));
  return t;
}

EinOps ein_ops(std::vector<TaggedAxis> input, std::vector<const char*> reduced, ReduceKind mode) {
  EinOps ops;
  // The kernel's input is declared Float32 even where the operands are RawInt32; those runs still
  // expect int32 results, so the operands decide the type that is computed.
  ops.reduce.input = {npu_ir_common::TaggedShape{std::move(input)}, ElementKind::Float32};
  // Tags are added without looking them up in the input, which lets a test ask for an unknown or
  // repeated axis.
  for (const char* label : reduced) ops.reduce.axes.push_back(AxisTag::new_label(label));
  ops.reduce.mode = mode;
  return ops;
}

template <class T>
std::vector<T> values_of(const TensorLike& tensor) {
  std::vector<T> values(tensor.buffer.len() / sizeof(T));
  // Copying the bytes avoids reading the buffer through a pointer of another type. The check is
  // needed because data() of an empty vector may be null, which memcpy does not accept even for
  // zero bytes.
  if (!values.empty()) std::memcpy(values.data(), tensor.buffer.as_slice().data(), tensor.buffer.len());
  return values;
}

std::string ein_ops_outcome(const base::Result<TensorLike, base::Report>& result) {
  return result ? "ok" : result.error().message();
}

// The right operand is stored as (b, a), so its values for a=0 are entries 0, 2 and 4. In the
// first case that gives 1x1 + 2x3 + 3x5 = 22, and for a=1 it gives 4x2 + 5x4 + 6x6 = 64. Reading
// it in the kernel's own order would give other sums. In the max case a NaN between two ones must
// survive, and -1 x 0 must count as +0.0, not -0.0.
TEST(EinOps, Float32FoldsTheProductsOverTheReducedAxes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    ReduceKind mode;
    std::vector<float> lhs;  // (a 2, b 3)
    std::vector<float> rhs;  // (b 3, a 2): rhs[b][a]
    std::vector<uint32_t> expected;
  } cases[] = {
      {ReduceKind::Add,
       {1, 2, 3, 4, 5, 6},
       {1, 2, 3, 4, 5, 6},
       {std::bit_cast<uint32_t>(22.0F), std::bit_cast<uint32_t>(64.0F)}},
      // 0 x inf and 0 x NaN are +0.0.
      {ReduceKind::Add, {0, 1, 0, 0, 0, 0}, {inf, nan, 2, 0, nan, inf}, {std::bit_cast<uint32_t>(2.0F), 0}},
      {ReduceKind::Max, {1, nan, 1, -1, -1, -1}, {1, 1, 1, 0, 1, 0}, {0x7FC00000, std::bit_cast<uint32_t>(0.0F)}},
      {ReduceKind::Mul,
       {1, 2, 3, 4, 5, 6},
       {1, 1, 1, 1, 1, 1},
       {std::bit_cast<uint32_t>(6.0F), std::bit_cast<uint32_t>(120.0F)}},
  };
  for (const auto& c : cases) {
    const EinOps ops = ein_ops(tagged({{"a", 2}, {"b", 3}}), {"b"}, c.mode);
    const auto result = ops.calculate(operand(tagged({{"a", 2}, {"b", 3}}), ElementKind::Float32, c.lhs),
                                      operand(tagged({{"b", 3}, {"a", 2}}), ElementKind::Float32, c.rhs));
    ASSERT_TRUE(result) << result.error().message();
    std::vector<uint32_t> bits = values_of<uint32_t>(*result);
    // Results are compared as bits so that +0.0 and -0.0 differ and NaN can equal NaN. Without the
    // sign, anything above 0x7F800000, the pattern of infinity, is a NaN; all of them become one
    // pattern, since sign and payload are not part of the expectation.
    for (uint32_t& b : bits) b = (b & 0x7FFFFFFF) > 0x7F800000 ? 0x7FC00000 : b;
    EXPECT_EQ(bits, c.expected) << fmt::format("{}", c.mode);
    EXPECT_EQ(result->shape.ndim(), 1U);
  }
}

TEST(EinOps, EmptyReductionsGiveTheStartValuesAndIntegersWrap) {
  const struct {
    ReduceKind mode;
    float f32;
    int32_t i32;
  } starts[] = {{ReduceKind::Add, 0.0F, 0},
                {ReduceKind::Max, -std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::min()},
                {ReduceKind::Mul, 1.0F, 1}};
  for (const auto& s : starts) {
    // With r of size 0 the operands hold no values, but the two positions of a remain. Each gets
    // the start value of the fold, hence the two equal elements expected below.
    const EinOps ops = ein_ops(tagged({{"a", 2}, {"r", 0}}), {"r"}, s.mode);
    const auto f = ops.calculate(operand(tagged({{"a", 2}, {"r", 0}}), ElementKind::Float32, std::vector<float>{}),
                                 operand(tagged({{"a", 2}, {"r", 0}}), ElementKind::Float32, std::vector<float>{}));
    const auto i = ops.calculate(operand(tagged({{"a", 2}, {"r", 0}}), ElementKind::RawInt32, std::vector<int32_t>{}),
                                 operand(tagged({{"a", 2}, {"r", 0}}), ElementKind::RawInt32, std::vector<int32_t>{}));
    ASSERT_TRUE(f && i) << fmt::format("{}", s.mode);
    EXPECT_EQ(values_of<float>(*f), std::vector<float>(2, s.f32)) << fmt::format("{}", s.mode);
    EXPECT_EQ(values_of<int32_t>(*i), std::vector<int32_t>(2, s.i32)) << fmt::format("{}", s.mode);
  }
  const EinOps sum = ein_ops(tagged({{"r", 2}}), {"r"}, ReduceKind::Add);
  // The products are 2147483647 and 1. Their sum is one past the largest int32 and must wrap to
  // the smallest, not saturate.
  const auto wrapped =
      sum.calculate(operand(tagged({{"r", 2}}), ElementKind::RawInt32, std::vector<int32_t>{2147483647, 1}),
                    operand(tagged({{"r", 2}}), ElementKind::RawInt32, std::vector<int32_t>{1, 1}));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(values_of<int32_t>(*wrapped), std::vector<int32_t>{std::numeric_limits<int32_t>::min()});
}

TEST(EinOps, ResultTypesAndRefusals) {
  // One operand has three scales along axis 2, the other a single scale. The product type
  // multiplies them to 0.5, 1 and 2 and keeps the axis of the operand that has one.
  const ElementType per_axis = ElementType::int32_with_scales({1, 2, 4}, AxisIndex{2}).value();
  const ElementType per_tensor = ElementType::int32_with_scale(0.5).value();
  const ElementType product = EinOps::product_element_type(per_tensor, per_axis).value();
  EXPECT_EQ(product.scales(), (std::vector<double>{0.5, 1, 2}));
  EXPECT_EQ(product.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex{2}});
  EXPECT_EQ(EinOps::product_element_type(ElementKind::Float32, ElementKind::RawInt32).error().message(),
            "unsupported element types:\n(Float32, RawInt32)");

  // The axis c sits at index 2 and has size 3, matching the three scales. Reducing b shifts c to
  // index 1, and the quantized axis in the result type has to follow. Reducing c itself would fold
  // values of different scales, so it is refused.
  const auto abc = tagged({{"a", 1}, {"b", 2}, {"c", 3}});
  const auto reduced = [&](const char* tag) {
    return ein_ops(abc, {tag}, ReduceKind::Add).reduce.output_element_type(product);
  };
  EXPECT_EQ(reduced("b").value().quantization_info()->axes, std::vector<AxisIndex>{AxisIndex{1}});
  EXPECT_EQ(reduced("c").error().message(), "reduce on quantized axis not supported");
  // Asking for the type with an unknown tag panics, whereas the calculation further down returns
  // the same mistake as an error.
  EXPECT_THROW((void)reduced("x"), base::Panic);  // "invalid index"

  // Each left operand breaks one condition only. The extra axis x has size 1, so the volume still
  // fits and just the number of axes is wrong; the second has the right number but a foreign tag;
  // the third has the right axes but another type than the right operand.
  const EinOps ops = ein_ops(tagged({{"a", 1}, {"b", 2}}), {}, ReduceKind::Add);
  const TensorLike ab = operand(tagged({{"a", 1}, {"b", 2}}), ElementKind::Float32, std::vector<float>{1, 2});
  const struct {
    TensorLike lhs;
    std::string message;
  } cases[] = {
      {operand(tagged({{"a", 1}, {"b", 2}, {"x", 1}}), ElementKind::Float32, std::vector<float>{1, 2}),
       "different length of sequences: from_len (3) != permutation.len() (2)"},
      {operand(tagged({{"a", 1}, {"x", 2}}), ElementKind::Float32, std::vector<float>{1, 2}), "incompatible sequences"},
      {operand(tagged({{"a", 1}, {"b", 2}}), ElementKind::Bfloat16, std::vector<uint16_t>{0, 0}),
       "unsupported element types:\n(Bfloat16, Float32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ein_ops_outcome(ops.calculate(c.lhs, ab)), c.message);

  // A reduced tag that the kernel's input lacks, or lacks a second time, is the kernel's error.
  for (const std::vector<const char*>& axes : {std::vector<const char*>{"x"}, std::vector<const char*>{"b", "b"}}) {
    const EinOps missing = ein_ops(tagged({{"a", 1}, {"b", 2}}), axes, ReduceKind::Add);
    EXPECT_EQ(ein_ops_outcome(missing.calculate(ab, ab)), "invalid index") << axes.size();
  }
}

// In a group the last number picks the read and the middle one its subtraction, which counts only
// when the flag is set. The second group therefore gives a null subtraction although its middle
// number is 0, a valid index. The results point into the kernel's own reads, so they hold only
// while that vector is not resized.
TEST(TensorKernel, OperandReadsFollowTheGroups) {
  TensorKernel kernel;
  kernel.reads.resize(3);
  const auto reads = kernel.operand_reads({{true, 1, 0}, {false, 0, 2}});
  ASSERT_EQ(reads.size(), 2U);
  EXPECT_EQ(reads[0].read, &kernel.reads[0]);
  EXPECT_EQ(reads[0].subtraction, &kernel.reads[1]);
  EXPECT_EQ(reads[1].read, &kernel.reads[2]);
  EXPECT_EQ(reads[1].subtraction, nullptr);
  // Index 3 is the first one past the three reads.
  EXPECT_THROW((void)kernel.operand_reads({{false, 0, 3}}), base::Panic);
}

}  // namespace
}  // namespace npu_ir::tensor_kernel
