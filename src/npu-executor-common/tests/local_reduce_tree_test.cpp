// The local vector reduce tree: padded positions masked to the mode's identity, the group
// pass and the lane pass with their saturation, NaN and signed-zero rules, and the refusals.
#include "npu-executor-common/tu_stages/local_reduce_tree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tu_stages/local_reduce_tree_masking.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/local_vector_reduce_tree.h"

namespace npu_executor_common {
namespace {

using npu_ir::LvContractionMode;
using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;

// Checks the local vector reduce tree by comparing raw 32-bit words, so NaN payloads and the sign
// of zero count in the result. A test installs the small configuration, builds a tree description
// and packs its input into words. It then runs the reduction or calls the masking step alone. The
// configuration override is a named local in each test, because a temporary would end with its own
// statement, before the calculation runs.
npu_config::Config reduce_config() {
  npu_config::Config config = npu_config::global_config();
  config.ve_max_access_width = 8;
  config.num_slices = 1;
  config.num_clusters = 1;
  config.num_chips = 1;
  return config;
}

// In-slice [h=rows], tail [w=4] aligned to 8; the original shape holds `valid_w` of the w.
npu_ir::LocalVectorReduceTree reduce_tree(LvContractionMode mode, ElementKind type, uint64_t rows, uint64_t valid_w,
                                          std::optional<uint64_t> group = std::nullopt) {
  npu_ir::LocalVectorReduceTree tree;
  tree.input_shape.in_slice_shape.inner = {TaggedAxis::with_label_stride("h", 1, rows)};
  tree.input_shape.tail_shape.inner = {TaggedAxis::with_label_stride("w", 1, 4)};
  tree.input_shape.tail_shape_alignment = 8;
  // The original shape decides which elements are real. With valid_w = 3, words 0 to 2 of a row of
  // 8 are data, word 3 is padding within w, and words 4 to 7 come from the tail alignment.
  tree.original_shape.inner = {{AxisTag::new_label("h"), rows}, {AxisTag::new_label("w"), valid_w}};
  tree.element_type = type;
  tree.contraction_mode = mode;
  tree.group_size = group;
  return tree;
}

// T must be 32 bits wide, or std::bit_cast does not compile. Copying bits rather than converting
// values keeps -0.0 and the sign of a NaN.
template <class T>
std::vector<uint32_t> reduce_words(std::vector<T> values) {
  std::vector<uint32_t> words;
  for (const T value : values) words.push_back(std::bit_cast<uint32_t>(value));
  return words;
}

// A refused calculation records a non-fatal failure and yields an empty vector, so a caller should
// assert on the size before indexing.
std::vector<uint32_t> reduce_tree_run(const npu_ir::LocalVectorReduceTree& tree, std::vector<uint32_t> words) {
  const auto result = calculate_local_vector_reduce_tree(tree, IrBuffer::from_vec(std::move(words)));
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return {};
  }
  const auto out = result->buffer.as_typed_slice<uint32_t>();
  return {out.begin(), out.end()};
}

TEST(LocalReduceTreeStage, GroupSumsClampOnceLanesSaturateEachStep) {
  const npu_config::testing::ScopedConfigOverride configured(reduce_config());
  // One group of four: the exact sum 2^31 - 5, clamped once.
  const std::vector<uint32_t> group =
      reduce_tree_run(reduce_tree(LvContractionMode::LvAddSat, ElementKind::RawInt32, 1, 4),
                      reduce_words<int32_t>({2147483647, 1, -5, 0, 9, 9, 9, 9}));
  ASSERT_FALSE(group.empty());
  // Clamping at each step would give 2147483642 instead: 2147483647 + 1 stays at 2147483647, then
  // -5 is added.
  EXPECT_EQ(group[0], 2147483643U);
  // Single-value groups: lane 0 receives 0x7FFFFFFF, 1 and -1 (the padded w take 0).
  const std::vector<uint32_t> lanes =
      reduce_tree_run(reduce_tree(LvContractionMode::LvAddSat, ElementKind::RawInt32, 3, 4, 1),
                      reduce_words<int32_t>({2147483647, 0, 0, 0, 1000, 1000, 1000, 1000, 1, 0, 0, 0,
                                             5,          5, 5, 5, -1,   0,    0,    0,    7, 7, 7, 7}));
  // A row of the tail alignment's 8 lanes; those past the access keep the identity.
  ASSERT_EQ(lanes.size(), 8U);
  // Here the order shows: 0x7FFFFFFF + 1 saturates at 0x7FFFFFFF, then -1 gives 0x7FFFFFFE. An
  // exact sum clamped once would be 0x7FFFFFFF.
  EXPECT_EQ(lanes[0], 0x7FFFFFFEU);
  EXPECT_EQ(lanes[1], 0U);
  // The input stores 1000, 5 and 7 in these positions, so zeros here show that masking replaced
  // them before the lanes were added.
  EXPECT_EQ(std::vector<uint32_t>(lanes.begin() + 4, lanes.end()), std::vector<uint32_t>(4, 0));
}

TEST(LocalReduceTreeStage, FloatExtremaPropagateNaNAndOrderZeros) {
  const npu_config::testing::ScopedConfigOverride configured(reduce_config());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The fourth w is padding: it reads as the identity, not as the stored 100.
  const std::vector<uint32_t> with_nan =
      reduce_tree_run(reduce_tree(LvContractionMode::LvMax, ElementKind::Float32, 1, 3),
                      reduce_words<float>({1.0F, -nan, 3.0F, 100.0F, 0, 0, 0, 0}));
  ASSERT_FALSE(with_nan.empty());
  // The input NaN has its sign bit set, but the expected word is the positive quiet NaN. Comparing
  // words is necessary because a NaN never equals itself as a float.
  EXPECT_EQ(with_nan[0], 0x7FC00000U);
  const std::vector<uint32_t> padded =
      reduce_tree_run(reduce_tree(LvContractionMode::LvMax, ElementKind::Float32, 1, 3),
                      reduce_words<float>({1.0F, 2.0F, -3.0F, 100.0F, 0, 0, 0, 0}));
  EXPECT_EQ(padded[0], std::bit_cast<uint32_t>(2.0F));
  // Both signs compare equal as floats, so only the bits tell them apart. The maximum must pick
  // +0.0 (word 0) and the minimum -0.0 (word 0x80000000).
  const std::vector<float> zeros = {-0.0F, 0.0F, -0.0F, 0.0F, 0, 0, 0, 0};
  EXPECT_EQ(reduce_tree_run(reduce_tree(LvContractionMode::LvMax, ElementKind::Float32, 1, 4), reduce_words(zeros))[0],
            0U);
  EXPECT_EQ(reduce_tree_run(reduce_tree(LvContractionMode::LvMin, ElementKind::Float32, 1, 4), reduce_words(zeros))[0],
            0x80000000U);
}

TEST(LocalReduceTreeStage, Refusals) {
  const npu_config::testing::ScopedConfigOverride configured(reduce_config());
  // Saturating add is accepted for RawInt32 above but not for floats. This refusal comes back as
  // an error value, while the oversized group below panics.
  const auto refused = calculate_local_vector_reduce_tree(
      reduce_tree(LvContractionMode::LvAddSat, ElementKind::Float32, 1, 4), IrBuffer::from_vec(std::vector<float>(8)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported contraction LvAddSat for element type f32");
  // A group above the access width leaves no value per access.
  EXPECT_EQ(base::testing::panic_message([] {
              (void)calculate_local_vector_reduce_tree(
                  reduce_tree(LvContractionMode::LvMax, ElementKind::RawInt32, 1, 4, 5),
                  IrBuffer::from_vec(std::vector<int32_t>(8)));
            }),
            "assertion failed: size != 0");
}

TEST(LocalReduceTreeStage, MaskedInputKeepsValidBitsAndFillsPadding) {
  const npu_config::testing::ScopedConfigOverride configured(reduce_config());
  const npu_ir::LocalVectorReduceTree tree = reduce_tree(LvContractionMode::LvMax, ElementKind::RawInt32, 1, 3);
  const std::vector<uint32_t> input = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto as_words = [](const IrBuffer& buffer) {
    const auto words = buffer.as_typed_slice<uint32_t>();
    return std::vector<uint32_t>(words.begin(), words.end());
  };
  const uint32_t max = 0x7FFFFFFF;
  // The fill is the caller's argument and is not derived from the tree's mode: this LvMax tree is
  // filled with the largest int32, which is not the identity of a maximum.
  EXPECT_EQ(
      as_words(
          mask_invalid_elements<int32_t>(tree, IrBuffer::from_vec(std::vector<uint32_t>(input)), 2147483647).value()),
      (std::vector<uint32_t>{1, 2, 3, max, max, max, max, max}));
  // These are the bits of negative infinity as a 32-bit float. The template argument sets the
  // fill's type even though the tree says RawInt32, and the valid words 1, 2 and 3 keep their
  // bits.
  const uint32_t low = 0xFF800000;
  EXPECT_EQ(as_words(mask_invalid_elements<float>(tree, IrBuffer::from_vec(std::vector<uint32_t>(input)),
                                                  -std::numeric_limits<float>::infinity())
                         .value()),
            (std::vector<uint32_t>{1, 2, 3, low, low, low, low, low}));
  // A shorter input ends the copy, a longer one is cut to the layout.
  EXPECT_EQ(as_words(mask_invalid_elements<int32_t>(tree, IrBuffer::from_vec(std::vector<uint32_t>{1, 2}), 0).value()),
            (std::vector<uint32_t>{1, 2}));
  // One row aligned to 8 gives a layout of 8 words, so the last 4 of the 12 are dropped.
  EXPECT_EQ(as_words(mask_invalid_elements<int32_t>(tree, IrBuffer::from_vec(std::vector<uint32_t>(12, 9)), 0).value())
                .size(),
            8U);
}

}  // namespace
}  // namespace npu_executor_common
