// Trim, intra pad, mask and tail crop of tensors in the chip layout: random data against an
// index-by-index reference, the input's data left alone, and the model values they refuse.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tests/dispatch_outcome.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::AxisTag;
using npu_ir_common::ElementType;
using npu_ir_common::StridedAxis;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = npu_ir_common::ElementKind;
namespace ir_op = npu_ir::op;

AxisTag L(std::string_view label) { return AxisTag::new_label(label); }

template <class T>
std::vector<T> random_values(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<T> values(count);
  for (T& value : values) value = static_cast<T>(std::uniform_int_distribution<int>(-100, 100)(random));
  return values;
}

npu_ir_aten::PadFill custom_fill(float value) {
  return npu_ir_aten::PadFill{npu_ir_common::PadCustom{std::bit_cast<uint32_t>(value)}};
}

// Axis "h" of 8 spread over the partitioning part (4 positions a step) and the tail, with "w" of
// 3 in the slice: (h, w) lies at h / 4 * 12 + w * 4 + h % 4.
npu_ir_common::ProjectionShape split_rows() {
  npu_ir_common::ProjectionShape shape;
  shape.partitioning_shape.axes = {StridedAxis{AxisTag::label_stride(L("h").label(), 4), 2, 12}};
  shape.in_slice_shape.axes = {StridedAxis{AxisTag::label_stride(L("w").label(), 1), 3, 4}};
  shape.tail_shape.axes = {StridedAxis{AxisTag::label_stride(L("h").label(), 1), 4, 1}};
  shape.tail_shape_alignment = 4;
  return shape;
}

// The logical axis "h" (the one of 8 positions).
AxisTag rows_axis() {
  const std::vector<npu_ir_common::TaggedAxis> axes = split_rows().logical_axes();
  return std::ranges::find(axes, uint64_t{8}, &npu_ir_common::TaggedAxis::size)->tag;
}

TEST(LowLevelTrim, MasksTheLogicalTailAcrossEveryPieceOfTheAxis) {
  const ElementType type = ElementType::int8_with_zero_point_and_scale(3, 0.5).value();
  const std::vector<int8_t> values = random_values<int8_t>(24, 5);
  const TensorLikeMap map = map_of({tensor<int8_t>(split_rows(), type, values)});
  const AxisTag h = rows_axis();
  const struct {
    uint64_t valid_size;
    float mask_value;
    int8_t mask;
  } cases[] = {
      {5, 2.6f, 8},  // 2.6 / 0.5 rounds to 5, plus the zero point
      {0, std::numeric_limits<float>::infinity(), 127},
      {1, -std::numeric_limits<float>::infinity(), -128},
      {7, std::nanf(""), 3},
      {3, 1000.0f, 127},
      {8, 1.0f, 0},
      {20, 1.0f, 0},
  };
  for (const auto& c : cases) {
    const auto result =
        calculate_inner(ir_op::LowLevelTrim{TensorIndex{0}, TensorIndex{1}, h, c.valid_size, c.mask_value}, map);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::vector<int8_t> expected = values;
    for (uint64_t row = c.valid_size; row < 8; ++row)
      for (uint64_t w = 0; w < 3; ++w) expected[row / 4 * 12 + w * 4 + row % 4] = c.mask;
    EXPECT_EQ(values_of<int8_t>(*result), expected) << c.valid_size;
  }
  EXPECT_EQ(values_of<int8_t>(map.index(TensorIndex{0}).buffer), values);
}

TEST(LowLevelTrim, RefusesWhatItCannotMask) {
  const ElementType type = ElementType::int8_with_zero_point_and_scale(0, 1).value();
  const TensorLikeMap map = map_of({tensor<int8_t>(split_rows(), type, std::vector<int8_t>(24)),
                                    tensor<int8_t>(split_rows(), K::RawInt8, std::vector<int8_t>(24)),
                                    tensor<int8_t>(dims({24}), type, std::vector<int8_t>(24))});
  const auto trim = [](uint64_t input, AxisTag axis) {
    return ir_op::LowLevelTrim{TensorIndex{input}, TensorIndex{3}, std::move(axis), 1, 0.0f};
  };
  const AxisTag h = rows_axis();
  EXPECT_EQ(outcome(trim(0, L("c")), map),
            "LowLevelTrim: axis c not found in 0:[] | 0:[] | 0:[h_4=2:12] | 0:[w_1=3:4] | 0:[h_1=4:1](4)");
  EXPECT_EQ(outcome(trim(1, h), map), "LowLevelTrim: not implemented for the element type raw_i8");
  EXPECT_EQ(outcome(trim(2, h), map), "LowLevelTrim: not implemented for the shape [24]");
  EXPECT_EQ(outcome(trim(4, h), map), "no tensor exists for 4");
  // A quantization without a zero point, from the model, is the operator's error.
  const TensorLikeMap flat =
      map_of({tensor<int8_t>(split_rows(), ElementType(K::Int8, {{{0.5, 0.5}}, {}}), std::vector<int8_t>(24))});
  EXPECT_EQ(outcome(trim(0, h), flat), "zero point is infinite when max == min != 0");
}

// Float32 data of `clusters` cluster blocks, each of rows "h" of 3 and a tail "w" of 4.
npu_ir_common::Shape clustered(uint64_t clusters) {
  npu_ir_common::BufferShape shape;
  if (clusters > 0) shape.cluster_shape.inner = {{L("c"), clusters}};
  shape.in_slice_shape.inner = {{L("h"), 3}};
  shape.tail_shape.inner = {{L("w"), 4}};
  shape.tail_shape_alignment = 4;
  return shape;
}

TEST(LowLevelIntraPad, PadsTheEdgesOfAnAxisInEachClustersBlock) {
  const std::vector<float> values = random_values<float>(24, 7);
  const TensorLikeMap map =
      map_of({tensor<float>(clustered(2), K::Float32, values), tensor<float>(clustered(0), K::Float32, values)});
  using Entry = std::pair<AxisTag, std::pair<uint64_t, uint64_t>>;
  const auto pad = [](uint64_t input, std::vector<Entry> entries) {
    return ir_op::LowLevelIntraPad{TensorIndex{input}, TensorIndex{2}, std::move(entries), custom_fill(7.5f)};
  };
  // Cluster 0 pads its first row; cluster 1 the last two columns and all three rows.
  const auto two = calculate_inner(pad(0, {{L("h"), {1, 0}}, {L("w"), {0, 2}}}), map).value();
  const auto whole = calculate_inner(pad(0, {{L("h"), {0, 0}}, {L("h"), {3, 0}}}), map).value();
  // Without cluster axes every entry covers the whole tensor.
  const auto flat = calculate_inner(pad(1, {{L("h"), {1, 0}}, {L("w"), {0, 2}}}), map).value();
  std::vector<float> expected_two = values, expected_whole = values, expected_flat = values;
  for (uint64_t i = 0; i < 24; ++i) {
    const uint64_t cluster = i / 12, row = i / 4 % 3, column = i % 4;
    if ((cluster == 0 && row < 1) || (cluster == 1 && column >= 2)) expected_two[i] = 7.5f;
    if (cluster == 1) expected_whole[i] = 7.5f;
    if (i < 12 && (row < 1 || column >= 2)) expected_flat[i] = 7.5f;
  }
  EXPECT_EQ(values_of<float>(two), expected_two);
  EXPECT_EQ(values_of<float>(whole), expected_whole);
  EXPECT_EQ(values_of<float>(flat), expected_flat);
  EXPECT_EQ(values_of<float>(map.index(TensorIndex{0}).buffer), values);
  EXPECT_EQ(calculate_inner(pad(0, {}), map).value().as_slice().data(),
            map.index(TensorIndex{0}).buffer.as_slice().data());

  EXPECT_EQ(outcome(pad(0, {{L("x"), {1, 0}}}), map), "x not found in [] | [c=2] | [] | [h=3] | [w=4](4)");
  EXPECT_EQ(outcome(pad(0, {{L("h"), {4, 0}}}), map), "cannot slice h=3:4 by 0..4");
  EXPECT_EQ(outcome(pad(0, {{L("h"), {0, 4}}}), map), "cannot slice h=3:4 by 3..7");
  EXPECT_EQ(outcome(pad(0, {{L("h"), {1, 0}}, {L("h"), {1, 0}}, {L("h"), {1, 0}}}), map),
            "cannot slice c=2:12 by 2..3");
}

// The cluster and partitioning axes step by their power-of-two padded sizes in the buffer: the
// padding lands on the elements the tensor's views read at the padded places.
TEST(LowLevelIntraPad, PadsWhereTheViewsKeepTheElements) {
  for (const uint64_t inner : {2, 3}) {
    npu_ir_common::BufferShape shape;
    shape.cluster_shape.inner = {{L("c"), 2}};
    shape.partitioning_shape.inner = {{L("a"), 2}, {L("b"), inner}};
    shape.tail_shape.inner = {{L("w"), 2}};
    TensorLike input(shape, K::RawInt8);
    const std::vector<int8_t> values = random_values<int8_t>(2 * 2 * inner * 2, 11);
    ASSERT_TRUE(input.write_array(array<int8_t>({2, 2, inner, 2}, values).view()));
    const TensorLikeMap map = map_of({input});
    // Cluster 0 pads the first position of "b", cluster 1 its last.
    const ir_op::LowLevelIntraPad pad{TensorIndex{0},
                                      TensorIndex{1},
                                      {{L("b"), {1, 0}}, {L("b"), {0, 1}}},
                                      npu_ir_aten::PadFill{npu_ir_common::PadCustom{0x7F}}};
    TensorLike result = input;
    result.buffer = calculate_inner(pad, map).value();
    std::vector<int8_t> expected = values;
    for (uint64_t i = 0; i < expected.size(); ++i) {
      const uint64_t cluster = i / (4 * inner), b = i / 2 % inner;
      if ((cluster == 0 && b == 0) || (cluster == 1 && b == inner - 1)) expected[i] = 0x7F;
    }
    EXPECT_EQ(elements_of(npu_ir_common::read_array<int8_t>(result).value()), expected) << inner;
  }
}

// Two clusters of two slices; rows "h" of 6 cut into 2 slices of 3 rows, a tail "w" of 4: the
// merged rows run cluster by cluster, 6 rows each.
npu_ir_common::ProjectionShape sliced_rows() {
  npu_ir_common::ProjectionShape shape;
  shape.cluster_shape.axes = {StridedAxis{L("c"), 2, 24}};
  shape.partitioning_shape.axes = {StridedAxis{L("h"), 2, 12}};
  shape.in_slice_shape.axes = {StridedAxis{L("h"), 3, 4}};
  shape.tail_shape.axes = {StridedAxis{L("w"), 4, 1}};
  shape.tail_shape_alignment = 4;
  return shape;
}

TEST(LowLevelMask, FillsARangeOfEachClustersRows) {
  npu_config::Config config;
  config.num_chips = 1;
  config.num_clusters = 2;
  config.num_slices = 2;
  const npu_config::testing::ScopedConfigOverride override(config);
  const std::vector<float> values = random_values<float>(48, 9);
  const TensorLikeMap map =
      map_of({tensor<float>(sliced_rows(), K::Float32, values), tensor<float>(clustered(2), K::Float32, values)});
  const auto mask = [](std::vector<std::pair<uint64_t, uint64_t>> ranges, uint64_t input = 0) {
    return ir_op::LowLevelMask{TensorIndex{input}, TensorIndex{2}, std::move(ranges), custom_fill(-2.0f)};
  };
  const std::vector<std::vector<std::pair<uint64_t, uint64_t>>> cases = {
      {{2, 3}, {0, 0}}, {{0, 0}, {5, 1}}, {{0, 6}, {1, 2}}, {}, {{0, 0}, {0, 0}}};
  for (const auto& ranges : cases) {
    const auto result = calculate_inner(mask(ranges), map);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::vector<float> expected = values;
    for (uint64_t i = 0; i < 48; ++i) {
      const uint64_t cluster = i / 24, row = i / 4 % 6;
      if (cluster < ranges.size() && row >= ranges[cluster].first &&
          row < ranges[cluster].first + ranges[cluster].second) {
        expected[i] = -2.0f;
      }
    }
    EXPECT_EQ(values_of<float>(*result), expected) << fmt::format("{}", ranges.size());
  }
  EXPECT_EQ(values_of<float>(map.index(TensorIndex{0}).buffer), values);

  EXPECT_EQ(outcome(mask({{4, 3}}), map), "LowLevelMask: rows 4..7 leave the 6 rows of cluster 0");
  EXPECT_EQ(outcome(mask({{0, 1}, {0, 1}, {0, 1}}), map), "LowLevelMask: a range for cluster 2 of 2");
  EXPECT_EQ(outcome(mask({{0, 1}}, 1), map), "cannot find slice_outermost_axis in [] | [c=2] | [] | [h=3] | [w=4](4)");
}

// The rows are merged over the part sizes, which is where the tensor's views keep the elements
// while every partitioning axis is a power of two; a padded axis leaves the buffer larger than
// the part sizes, and the relabelling refuses it.
TEST(LowLevelMask, MasksTheRowsTheViewsReadOrRefusesPaddedPartitionings) {
  for (const uint64_t inner : {2, 3}) {
    npu_config::Config config;
    config.num_chips = 1;
    config.num_clusters = 1;
    config.num_slices = static_cast<uint32_t>(2 * inner);
    const npu_config::testing::ScopedConfigOverride override(config);
    // Rows "h" of 3 * inner cut into `inner` slices of 3 rows, under an outer partitioning "g".
    npu_ir_common::ProjectionShape shape;
    shape.partitioning_shape.axes = {StridedAxis{L("g"), 2, 0}, StridedAxis{L("h"), inner, 0}};
    shape.in_slice_shape.axes = {StridedAxis{L("h"), 3, 0}};
    shape.tail_shape.axes = {StridedAxis{L("w"), 2, 0}};
    shape.tail_shape_alignment = 2;
    TensorLike input(shape, K::RawInt8);
    const std::vector<int8_t> values = random_values<int8_t>(2 * inner * 3 * 2, 13);
    ASSERT_TRUE(input.write_array(array<int8_t>({2, inner, 3, 2}, values).view()));
    const TensorLikeMap map = map_of({input});
    const ir_op::LowLevelMask mask{
        TensorIndex{0}, TensorIndex{1}, {{2, 3}}, npu_ir_aten::PadFill{npu_ir_common::PadCustom{0x7F}}};
    if (inner == 3) {
      EXPECT_EQ(outcome(mask, map),
                "invalid new shape([2, 3, 3, 2]) for 0:[] | 0:[] | 0:[g=2:0, h=3:0] | 0:[h=3:0] | 0:[w=2:0](2)");
      continue;
    }
    TensorLike result = input;
    result.buffer = calculate_inner(mask, map).value();
    std::vector<int8_t> expected = values;
    for (uint64_t i = 0; i < expected.size(); ++i) {
      const uint64_t row = i / 2 % (3 * inner);
      if (row >= 2 && row < 5) expected[i] = 0x7F;
    }
    EXPECT_EQ(elements_of(npu_ir_common::read_array<int8_t>(result).value()), expected) << inner;
  }
}

// RawInt8 rows of `parts` slices of 3 rows "h", each a tail "w" of `width` padded to `aligned`.
npu_ir_common::Shape tail_rows(uint64_t parts, uint64_t width, uint64_t aligned) {
  npu_ir_common::BufferShape shape;
  shape.partitioning_shape.inner = {{L("p"), parts}};
  shape.in_slice_shape.inner = {{L("h"), 3}};
  shape.tail_shape.inner = {{L("w"), width}};
  shape.tail_shape_alignment = aligned;
  return shape;
}

// Float32 rows whose byte counts pass 64 bits (an offset of 2^62 elements, a tail aligned to
// 2^62 + 1) are refused, not read from the wrapped byte counts (0, 4) of the few bytes held.
TEST(LowLevelTailCrop, BytesPastSixtyFourBitsAreRefused) {
  const uint64_t huge = uint64_t{1} << 62;
  const struct {
    npu_ir_common::Shape input;
    std::vector<float> values;
    std::vector<uint64_t> offsets;
    std::string message;
  } cases[] = {
      {tail_rows(1, 2, 2), {0, 1, 2, 3, 4, 5}, {huge, 0, 0},
       "LowLevelTailCrop: 4611686018427387904 elements of f32 take more bytes than 64 bits count"},
      {tail_rows(1, 1, huge + 1), {0, 1, 2}, {0, 0, 0},
       "LowLevelTailCrop: 4611686018427387905 elements of f32 take more bytes than 64 bits count"},
  };
  for (const auto& c : cases) {
    const TensorLikeMap map =
        map_of({tensor<float>(c.input, K::Float32, c.values), TensorLike(tail_rows(1, 1, 1), K::Float32)});
    EXPECT_EQ(outcome(ir_op::LowLevelTailCrop{TensorIndex{0}, TensorIndex{1}, c.offsets, {}}, map), c.message)
        << fmt::format("{}", c.input);
  }
}

TEST(LowLevelTailCrop, EachRowTakesAWindowAtItsOffset) {
  const std::vector<int8_t> values = random_values<int8_t>(48, 11);
  const TensorLikeMap map =
      map_of({tensor<int8_t>(tail_rows(2, 6, 8), K::RawInt8, values), TensorLike(tail_rows(2, 3, 4), K::RawInt8),
              TensorLike(tail_rows(1, 3, 4), K::RawInt8)});
  const auto crop = [](std::vector<uint64_t> offsets, std::vector<uint8_t> broadcast, uint64_t output = 1) {
    std::vector<npu_ir_common::AxisIndex> axes;
    for (const uint8_t axis : broadcast) axes.push_back({axis});
    return ir_op::LowLevelTailCrop{TensorIndex{0}, TensorIndex{output}, std::move(offsets), std::move(axes)};
  };
  // Without broadcast axes row r = 3 * slice + h reads offset r. The broadcast positions are
  // taken out of the row's coordinates (slice, h) one after another, the last listed first: with
  // the slice axis broadcast row r reads offset h, with h broadcast offset slice, and a repeated
  // 0 takes out the slice and then h, leaving one offset for every row.
  const std::vector<uint64_t> offsets = {0, 5, 2, 3, 1, 4};
  const struct {
    std::vector<uint8_t> broadcast;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> positions;  // the offset each row reads
  } cases[] = {{{}, offsets, {0, 1, 2, 3, 4, 5}},
               {{0}, {5, 0, 2}, {0, 1, 2, 0, 1, 2}},
               {{1}, {4, 1}, {0, 0, 0, 1, 1, 1}},
               {{0, 0}, {3}, {0, 0, 0, 0, 0, 0}}};
  for (const auto& c : cases) {
    std::vector<int8_t> expected(24, 0);
    for (uint64_t r = 0; r < 6; ++r)
      for (uint64_t k = 0; k < 3; ++k) expected[r * 4 + k] = values[r * 8 + c.offsets[c.positions[r]] + k];
    EXPECT_EQ(values_of<int8_t>(calculate_inner(crop(c.offsets, c.broadcast), map).value()), expected)
        << fmt::format("{}", c.broadcast);
  }
  // A position the row's coordinates no longer have.
  EXPECT_EQ(outcome(crop({5, 0, 2}, {0, 0, 7}), map),
            "LowLevelTailCrop: the broadcast axis 7 is not among the 2 coordinates left of row 0");
  EXPECT_EQ(outcome(crop({5, 0}, {1, 1}), map),
            "LowLevelTailCrop: the broadcast axis 1 is not among the 1 coordinates left of row 0");
  EXPECT_EQ(outcome(crop(offsets, {1, 0}), map), "LowLevelTailCrop: assertion failed: broadcast_axes.is_sorted()");
  EXPECT_EQ(outcome(crop({0, 0}, {}), map), "LowLevelTailCrop: row 2 takes offset 2 of the 2 offsets");
  EXPECT_EQ(outcome(crop({6}, {0, 1}), map), "LowLevelTailCrop: the window 6..9 of row 0 leaves its block of 8 bytes");
  EXPECT_EQ(outcome(crop(offsets, {}, 2), map),
            "LowLevelTailCrop: 3 output blocks of 4 bytes against 6 input blocks of 8 bytes");

  // 4-bit rows: blocks of 4 and 2 bytes, 3 values take 2 bytes and offset o starts at byte
  // ceil(o / 2).
  const TensorLikeMap nibbles = map_of({tensor<int8_t>(tail_rows(2, 6, 8), K::RawInt4, std::vector<int8_t>(values.begin(), values.begin() + 24)),
                                        TensorLike(tail_rows(2, 3, 4), K::RawInt4)});
  std::vector<int8_t> expected(12);
  const std::vector<uint64_t> nibble_offsets = {0, 4, 2, 3, 1, 4};
  for (uint64_t r = 0; r < 6; ++r)
    for (uint64_t k = 0; k < 2; ++k) expected[r * 2 + k] = values[r * 4 + (nibble_offsets[r] + 1) / 2 + k];
  EXPECT_EQ(values_of<int8_t>(calculate_inner(crop(nibble_offsets, {}), nibbles).value()), expected);
}

}  // namespace
}  // namespace npu_executor_common
