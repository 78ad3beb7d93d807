// The attention kernel on the host: its program's text, the softmax rows it gives for masked
// and equal scores, the types between its two tensor kernels, and its failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_tensors.h"
#include "npu-executor-common/attention/attention_kernel.h"
#include "npu-ir-common/access/tensor_cast.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/operators/operator.h"
#include "tensor_kernel_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace kernel = npu_ir::tensor_kernel;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = ElementKind;

// lhs [a..] and rhs [b..], each tiled along the other's own axes, multiplied over `all` and
// summed over `reduced`; the result written as Float32 `out`.
kernel::TensorKernel product(std::vector<TaggedAxis> lhs, ElementType lhs_type, std::vector<TaggedAxis> lhs_tiles,
                             std::vector<TaggedAxis> rhs, ElementType rhs_type, std::vector<TaggedAxis> rhs_tiles,
                             std::vector<TaggedAxis> all, const char* reduced, std::vector<TaggedAxis> out) {
  kernel::TensorKernel k;
  k.reads = {kernel_read(std::move(lhs), std::move(lhs_type)), kernel_read(std::move(rhs), std::move(rhs_type))};
  for (const TaggedAxis& axis : lhs_tiles) k.reads[0].tiles.push_back({axis.tag, axis.size});
  for (const TaggedAxis& axis : rhs_tiles) k.reads[1].tiles.push_back({axis.tag, axis.size});
  kernel::EinOps ein_ops;
  ein_ops.reduce.input = {TaggedShape{std::move(all)}, K::Float32};
  ein_ops.reduce.axes = {label_tag(reduced)};
  ein_ops.reduce.mode = kernel::ReduceKind::Add;
  k.ein_ops = ein_ops;
  k.write = kernel_write(out, K::Float32, out, K::Float32);
  return k;
}

// Scores [q, k] = query [q, d] . key [k, d]; output [q, d] = probabilities [q, k] . value [k, d].
struct Attention {
  uint64_t q = 2, k = 3, d = 3;
  ElementType query_type = K::Float32;

  npu_ir::op::AttentionKernel op() const {
    const TaggedAxis tq = tagged_axis("q", q), tk = tagged_axis("k", k), td = tagged_axis("d", d);
    npu_ir::op::AttentionKernel p;
    p.query = TensorIndex{0};
    p.key = TensorIndex{1};
    p.mask = TensorIndex{2};
    p.value = TensorIndex{3};
    p.output = TensorIndex{4};
    p.qk_einsum = product({tq, td}, query_type, {tk}, {tk, td}, query_type, {tq}, {tq, tk, td}, "d", {tq, tk});
    p.qkv_einsum = product({tq, tk}, K::Bfloat16, {td}, {tk, td}, K::Float32, {tq}, {tq, td, tk}, "k", {tq, td});
    p.mask_by_where = true;
    p.mask_tagged_shape = TaggedShape{{tq, tk}};
    p.key_sequence_label = npu_ir_common::AxisTagLabel::owned("k");
    p.scale = 2.0F;
    return p;
  }
};

// The value is the identity, so that the output rows are the probabilities.
TensorLikeMap attention_map(const Attention& a, TensorLike query, TensorLike key, TensorLike mask) {
  std::vector<float> identity(a.k * a.d, 0.0F);
  for (uint64_t i = 0; i < a.k; ++i) identity[i * a.d + i] = 1.0F;
  return map_of({std::move(query), std::move(key), std::move(mask),
                 tensor(dims({a.k, a.d}), K::Float32, std::move(identity)),
                 tensor(dims({7}), K::RawInt8, std::vector<int8_t>(7))});
}

std::string attended(const npu_ir::op::AttentionKernel& p, const TensorLikeMap& map) {
  const auto buffer = calculate_attention_kernel(p, map);
  if (!buffer) return buffer.error().message();
  return fmt::format("{}", values_of<float>(*buffer));
}

TEST(AttentionKernel, TheProgramTextCarriesTheFillTheScaleAndTheLabel) {
  const std::string text = attention_program_text(npu_ir_common::AxisTagLabel::owned("k"), 8.0F);
  EXPECT_EQ(text,
            "\n%3 = if %1 != i0 { %0 } else { %2 = f-338953140000000000000000000000000000000 %2 }\n%4 = %3 / f8\n"
            "%5 = max_f t[k] %4\n%6 = %4 - %5\n%7 = exp %6\n%8 = + t[k] %7\n%9 = %7 / %8\n");
  EXPECT_NE(attention_program_text(npu_ir_common::AxisTagLabel::owned("k"), 0.1F).find("%4 = %3 / f0.1\n"),
            std::string::npos);
}

TEST(AttentionKernel, SoftmaxRowsOfBf16ProbabilitiesMaskedWhereTheMaskIsZero) {
  const Attention a;
  // Query rows (1, 0, 0) and (0, 1, 0); keys the identity: scores [[1, 0, 0], [0, 1, 0]].
  const TensorLike query = tensor(dims({2, 3}), K::Float32, std::vector<float>{1, 0, 0, 0, 1, 0});
  const TensorLike key = tensor(dims({3, 3}), K::Float32, std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1});
  const TensorLike zeros = tensor(dims({3, 3}), K::Float32, std::vector<float>(9, 0.0F));
  const auto mask = [](std::vector<int32_t> values) { return tensor(dims({6}), K::RawInt32, std::move(values)); };
  // L = 3 equal scores: bf16 of 1/3 each; an all-zero mask gives the same uniform rows.
  EXPECT_EQ(attended(a.op(), attention_map(a, query, zeros, mask({1, 1, 1, 1, 1, 1}))),
            "[0.33398438, 0.33398438, 0.33398438, 0.33398438, 0.33398438, 0.33398438]");
  EXPECT_EQ(attended(a.op(), attention_map(a, query, key, mask({0, 0, 0, 0, 0, 0}))),
            "[0.33398438, 0.33398438, 0.33398438, 0.33398438, 0.33398438, 0.33398438]");
  // Any non-zero mask element keeps its score; a zero one gives probability 0.
  EXPECT_EQ(attended(a.op(), attention_map(a, query, key, mask({2, -1, 0, 0, 1, 0}))),
            "[0.62109375, 0.37695312, 0, 0, 1, 0]");
  // A Bool mask and bf16 scores (widened before the mask) give the same rows.
  Attention bf16_scores = a;
  bf16_scores.query_type = K::Bfloat16;
  const TensorLike bool_mask = tensor(dims({6}), K::Bool, std::vector<uint8_t>{1, 1, 0, 0, 1, 0});
  const TensorLike bf16_query = tensor(dims({2, 3}), K::Bfloat16, std::vector<uint16_t>{0x3F80, 0, 0, 0, 0x3F80, 0});
  const TensorLike bf16_key =
      tensor(dims({3, 3}), K::Bfloat16, std::vector<uint16_t>{0x3F80, 0, 0, 0, 0x3F80, 0, 0, 0, 0x3F80});
  EXPECT_EQ(attended(bf16_scores.op(), attention_map(a, bf16_query, bf16_key, bool_mask)),
            "[0.62109375, 0.37695312, 0, 0, 1, 0]");
}

// A Bool mask, whose bytes the rows read in place of its cast to RawInt32, gives the bytes of
// that cast's words, where the rows cover the program and where the program is evaluated
// (reduced over another axis than the last); a mask too short for its shape fails as the cast
// does, before the unsupported mask kind.
TEST(AttentionKernel, ABoolMaskAsItsRawInt32Cast) {
  const Attention a;
  const TensorLike query = tensor(dims({2, 3}), K::Float32, std::vector<float>{1, 0.5F, 0, 0, 1, -2});
  const TensorLike key = tensor(dims({3, 3}), K::Float32, std::vector<float>{1, 0, 3, 0, 1, 0, -1, 0, 1});
  const TensorLike bytes = tensor(dims({6}), K::Bool, std::vector<uint8_t>{2, 255, 0, 0, 1, 0});
  const TensorLike words = tensor(dims({6}), K::RawInt32, std::vector<int32_t>{1, 1, 0, 0, 1, 0});
  for (const char* label : {"k", "q"}) {
    npu_ir::op::AttentionKernel p = a.op();
    p.key_sequence_label = npu_ir_common::AxisTagLabel::owned(label);
    const std::string expected = attended(p, attention_map(a, query, key, words));
    EXPECT_EQ(attended(p, attention_map(a, query, key, bytes)), expected) << label;
  }

  TensorLike short_mask = tensor(dims({5}), K::Bool, std::vector<uint8_t>(5, 1));
  TensorLike cast = short_mask;
  cast.shape = a.op().mask_tagged_shape;
  const auto refused = npu_ir_common::cast_to(cast, K::RawInt32);
  ASSERT_FALSE(refused);
  npu_ir::op::AttentionKernel p = a.op();
  EXPECT_EQ(attended(p, attention_map(a, query, key, short_mask)), refused.error().message());
  p.mask_by_where = false;
  EXPECT_EQ(attended(p, attention_map(a, query, key, short_mask)), refused.error().message());
}

TEST(AttentionKernel, FailuresAndWhatPlaysNoPart) {
  const Attention a;
  const TensorLike query = tensor(dims({2, 3}), K::Float32, std::vector<float>(6, 1.0F));
  const TensorLike mask = tensor(dims({6}), K::RawInt32, std::vector<int32_t>(6, 1));
  const TensorLikeMap map = attention_map(a, query, query.clone_without_buffer(), mask);
  TensorLikeMap full = attention_map(a, query, tensor(dims({3, 3}), K::Float32, std::vector<float>(9, 1.0F)), mask);
  npu_ir::op::AttentionKernel p = a.op();
  // The declared output (a RawInt8 [7]) plays no part.
  EXPECT_EQ(attended(p, full), "[0.33398438, 0.33398438, 0.33398438, 0.33398438, 0.33398438, 0.33398438]");
  p.mask_by_where = false;
  EXPECT_EQ(attended(p, full), "not yet implemented");
  p.mask_by_where = true;
  p.qk_qparams = {TensorIndex{9}};
  EXPECT_EQ(attended(p, full), "no tensor exists for 9");
  p.qk_qparams = {};
  p.qkv_qparams = {TensorIndex{8}};
  EXPECT_EQ(attended(p, full), "no tensor exists for 8");
  full.remove(TensorIndex{3});
  EXPECT_EQ(attended(p, full), "no tensor exists for 3");
  // The first kernel's read of a key without data fails with the read's table.
  EXPECT_TRUE(attended(a.op(), map).starts_with("+------+")) << attended(a.op(), map);
  // The second kernel's read declaring more keys than the probabilities hold counts their bf16 bytes.
  p = a.op();
  p.qkv_einsum.reads[0].input.shape.inner.back().size = 4;
  const auto refused = calculate_attention_kernel(
      p, attention_map(a, query, tensor(dims({3, 3}), K::Float32, std::vector<float>(9, 1.0F)), mask));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().causes(),
              ::testing::Contains(::testing::HasSubstr("needs 16 bytes, the tensor holds 12")))
      << refused.error().long_form();
}

}  // namespace
}  // namespace npu_executor_common
