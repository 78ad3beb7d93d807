// The attention probabilities computed row by row against the vector-ops evaluation of the
// same program over whole tensors: the same tensor, byte for byte, for scores holding NaNs,
// infinities, subnormals, signed zeros and the extremes, masks of 0, 1, 2, -1 and INT32_MIN
// (rows all masked, partly and not at all), masks read in another axis order or broadcast,
// several key lengths and scales, on 1 and 8 threads; and the layouts the rows leave to the
// evaluation.
#include "npu-executor-common/attention/softmax_rows.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_tensors.h"
#include "npu-executor-common/attention/attention_kernel.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-ir-common/access/tensor_cast.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "tensor_kernel_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::ElementKind;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;

npu_ir::VectorOps attention_program(float scale) {
  auto insts = npu_ir::VectorOps::parse(attention_program_text(npu_ir_common::AxisTagLabel::owned("k"), scale));
  EXPECT_TRUE(insts.has_value());
  return npu_ir::VectorOps{{0, 1}, std::move(*insts)};
}

// The program over whole tensors, then the conversion to Bfloat16.
TensorLike evaluated(const npu_ir::VectorOps& program, const TensorLike& scores, const TensorLike& mask) {
  const std::vector<const TensorLike*> operands{&scores, &mask};
  auto probabilities = calculate_vector_ops(program, operands);
  EXPECT_TRUE(probabilities.has_value()) << probabilities.error().message();
  EXPECT_TRUE(npu_ir_common::cast_to(*probabilities, ElementKind::Bfloat16).has_value());
  return std::move(*probabilities);
}

// Score words: one in six from the special values, the others of random sign and exponent.
uint32_t score_word(std::mt19937& random) {
  static const uint32_t kSpecial[] = {
      0x7FC00000, 0xFFC00001, 0x7F800001, 0x7F800000, 0xFF800000, 0x00000000, 0x80000000, 0x00000001,
      0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0xFF7F0000, 0x3F800000, 0xC2FE0000, 0x42B00000,
  };
  if (random() % 6 == 0) return kSpecial[random() % std::size(kSpecial)];
  const uint32_t exponent = 100 + random() % 40;  // about 2^-27 to 2^12
  return (random() & 0x80000000) | exponent << 23 | (random() & 0x7FFFFF);
}

// Mask words of a row: none masked, all masked, or each one masked with odds 2 in 5; kept
// ones any non-zero word.
std::vector<int32_t> mask_words(std::mt19937& random, size_t count, size_t row_length) {
  static const int32_t kKept[] = {1, 2, -1, INT32_MIN};
  std::vector<int32_t> words(count);
  for (size_t row = 0; row * row_length < count; ++row) {
    const uint32_t mode = random() % 5;
    for (size_t j = row * row_length; j < (row + 1) * row_length; ++j) {
      const bool masked = mode == 0 ? false : mode == 1 ? true : random() % 5 < 2;
      words[j] = masked ? 0 : kKept[random() % std::size(kKept)];
    }
  }
  return words;
}

size_t volume(const std::vector<TaggedAxis>& axes) {
  size_t n = 1;
  for (const TaggedAxis& axis : axes) n *= axis.size;
  return n;
}

struct Case {
  const char* name;
  std::vector<TaggedAxis> scores;  // the key axis "k" last
  std::vector<TaggedAxis> mask;
  bool bf16_scores = false;
  float scale = 8.0F;
};

// The first differing byte of two tensors' data, or "" when shape, type and bytes agree.
std::string difference(const TensorLike& rows, const TensorLike& whole) {
  if (!(rows.shape == whole.shape)) return fmt::format("shape {} against {}", rows.shape, whole.shape);
  if (!(rows.element_type == whole.element_type)) {
    return fmt::format("type {} against {}", rows.element_type, whole.element_type);
  }
  const auto a = values_of<uint16_t>(rows.buffer);
  const auto b = values_of<uint16_t>(whole.buffer);
  if (a.size() != b.size()) return fmt::format("{} against {} words", a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return fmt::format("word {}: {:#06x} against {:#06x}", i, a[i], b[i]);
  }
  return "";
}

TEST(SoftmaxRows, EqualTheProgramOverWholeTensorsByteForByte) {
  const TaggedAxis h = tagged_axis("h", 3), q = tagged_axis("q", 7), k = tagged_axis("k", 128);
  const Case cases[] = {
      {"keys 128", {h, q, k}, {h, q, k}},
      {"keys 3", {h, q, tagged_axis("k", 3)}, {h, q, tagged_axis("k", 3)}},
      {"one key", {tagged_axis("q", 9), tagged_axis("k", 1)}, {tagged_axis("q", 9), tagged_axis("k", 1)}},
      // Rows of 300 keys take 13 to a block: blocks of a partial last one.
      {"keys 300", {tagged_axis("q", 40), tagged_axis("k", 300)}, {tagged_axis("q", 40), tagged_axis("k", 300)}},
      {"mask in another order", {h, q, tagged_axis("k", 5)}, {tagged_axis("k", 5), q, h}},
      {"mask broadcast over h", {h, q, tagged_axis("k", 33)}, {q, tagged_axis("k", 33)}},
      {"bf16 scores", {h, q, k}, {h, q, k}, true},
      {"scale 0.1", {h, q, k}, {h, q, k}, false, 0.1F},
      {"scale -3", {h, q, k}, {h, q, k}, false, -3.0F},
      // Quotients beyond the range: infinities, and subnormals the division flushes.
      {"scale 1e-30", {h, q, k}, {h, q, k}, false, 1e-30F},
      {"scale 1e30", {h, q, k}, {h, q, k}, false, 1e30F},
  };
  std::mt19937 random(96);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = volume(c.scores);
    std::vector<uint32_t> words(count);
    for (uint32_t& word : words) word = score_word(random);
    TensorLike scores;
    if (c.bf16_scores) {
      std::vector<uint16_t> halves;
      for (const uint32_t word : words) halves.push_back(static_cast<uint16_t>(word >> 16));
      scores = tensor(TaggedShape{c.scores}, ElementKind::Bfloat16, std::move(halves));
      ASSERT_TRUE(npu_ir_common::cast_to(scores, ElementKind::Float32).has_value());
    } else {
      scores = tensor(TaggedShape{c.scores}, ElementKind::Float32, std::move(words));
    }
    const TensorLike mask =
        tensor(TaggedShape{c.mask}, ElementKind::RawInt32, mask_words(random, volume(c.mask), c.mask.back().size));
    const npu_ir::VectorOps program = attention_program(c.scale);
    const TensorLike whole = evaluated(program, scores, mask);
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      std::optional<TensorLike> rows;
      tbb::task_arena(threads).execute([&] { rows = softmax_rows(softmax_terms(program), scores, mask); });
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(difference(*rows, whole), "");
      // The same values written widened to Float32, as the bf16 form's widening gives them.
      TensorLike widened_whole = whole;
      ASSERT_TRUE(npu_ir_common::cast_to(widened_whole, ElementKind::Float32).has_value());
      tbb::task_arena(threads).execute([&] { rows = softmax_rows(softmax_terms(program), scores, mask, true); });
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(difference(*rows, widened_whole), "");
    }
  }
}

TEST(SoftmaxRows, LeaveToTheProgramWhatTheyDoNotCover) {
  const TaggedAxis q = tagged_axis("q", 4), k = tagged_axis("k", 6);
  const SoftmaxTerms terms = softmax_terms(attention_program(8.0F));
  const TensorLike mask = tensor(TaggedShape{{q, k}}, ElementKind::RawInt32, std::vector<int32_t>(24, 1));
  const auto scores = [](std::vector<TaggedAxis> axes, ElementKind kind) {
    return tensor(TaggedShape{axes}, kind, std::vector<uint32_t>(volume(axes), 0x3F800000));
  };
  // The key axis not the innermost; integer scores; no rows.
  EXPECT_FALSE(softmax_rows(terms, scores({k, q}, ElementKind::Float32), mask).has_value());
  EXPECT_FALSE(softmax_rows(terms, scores({q, k}, ElementKind::RawInt32), mask).has_value());
  EXPECT_FALSE(softmax_rows(terms, scores({tagged_axis("q", 0), k}, ElementKind::Float32), mask).has_value());
  // A mask that does not align with the scores: the program's error is the caller's.
  const TensorLike other = tensor(TaggedShape{{tagged_axis("x", 24)}}, ElementKind::RawInt32, std::vector<int32_t>(24));
  EXPECT_FALSE(softmax_rows(terms, scores({q, k}, ElementKind::Float32), other).has_value());
  EXPECT_TRUE(softmax_rows(terms, scores({q, k}, ElementKind::Float32), mask).has_value());
}

}  // namespace
}  // namespace npu_executor_common
