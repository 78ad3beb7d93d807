// The tensor DMA gather and scatter: rows named by byte offsets, the canonical order of the
// index axes, the refusals of indices that vary across chips or repeat, tensors without a row
// axis, the split DMA commands' last step, and random tables against numpy's take and put.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/dma/tensor_dma.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tests/dispatch_outcome.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::BufferShape;
using npu_ir_common::DramShape;
using npu_ir_common::StridedShape;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = npu_ir_common::ElementKind;
namespace ir_op = npu_ir::op;

AxisTag row_tag(uint64_t stride = 1) { return AxisTag::label_stride(AxisTagLabel::shared("I"), stride); }

// `rows` rows of `width` values, the row axis (I_1) outermost: row k holds k * width + 1 ...
StridedShape table_layout(uint64_t rows, uint64_t width, AxisTag row = row_tag()) {
  return StridedShape{{{std::move(row), rows, static_cast<int64_t>(width)}, {label_tag("C"), width, 1}}, 0};
}

TensorLike offsets(std::vector<int64_t> values) {
  const uint64_t n = values.size();
  return tensor<int64_t>(StridedShape{{{label_tag("N"), n, 1}}, 0}, K::RawInt64, std::move(values));
}

// [N] x [C] rows in a buffer layout whose tail of C is aligned to `alignment` elements.
BufferShape gathered_layout(uint64_t n, uint64_t width, uint64_t alignment) {
  return BufferShape{{}, {}, {}, TaggedShape{{{label_tag("N"), n}}}, TaggedShape{{{label_tag("C"), width}}}, alignment};
}

TensorLikeMap gather_map(std::vector<int64_t> values, uint64_t alignment = 4) {
  const uint64_t n = values.size();
  return map_of({tensor<float>(table_layout(4, 3), K::Float32, counted(12)), offsets(std::move(values)),
                 TensorLike(gathered_layout(n, 3, alignment), K::Float32)});
}

ir_op::TensorDmaGather gather_op() { return {TensorIndex{0}, TensorIndex{1}, std::nullopt, TensorIndex{2}, {}, {}}; }

TEST(TensorDmaGather, TakesTheRowsTheByteOffsetsName) {
  // r = 12 bytes: 24, 0, 12 are rows 2, 0, 1, laid into tails of 4 with the gap zero; 13 is not
  // a whole row and takes row 0.
  EXPECT_EQ(values_of<float>(calculate_inner(gather_op(), gather_map({24, 0, 12})).value()),
            (std::vector<float>{7, 8, 9, 0, 1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_EQ(values_of<float>(calculate_inner(gather_op(), gather_map({13}, 3)).value()), (std::vector<float>{1, 2, 3}));
  // Negative rows count from the end, rows past either end are clamped: into a dense output
  // (rows moved whole) and into an aligned one alike.
  EXPECT_EQ(values_of<float>(calculate_inner(gather_op(), gather_map({-12, 1200, -1200}, 3)).value()),
            (std::vector<float>{10, 11, 12, 10, 11, 12, 1, 2, 3}));
  EXPECT_EQ(values_of<float>(calculate_inner(gather_op(), gather_map({-12, 1200, -1200}, 4)).value()),
            (std::vector<float>{10, 11, 12, 0, 10, 11, 12, 0, 1, 2, 3, 0}));
  // A row axis inside another axis: the index axis takes its place, r = 4 bytes.
  const StridedShape columns{{{label_tag("C"), 3, 4}, {row_tag(), 4, 1}}, 0};
  const BufferShape by_column{{}, {}, {}, TaggedShape{{{label_tag("C"), 3}}}, TaggedShape{{{label_tag("N"), 2}}}, 0};
  const TensorLikeMap inner_rows = map_of({tensor<float>(columns, K::Float32, counted(12)), offsets({8, 0}),
                                           TensorLike(by_column, K::Float32)});
  EXPECT_EQ(values_of<float>(calculate_inner(gather_op(), inner_rows).value()),
            (std::vector<float>{3, 1, 7, 5, 11, 9}));
  const TensorLikeMap map = gather_map({24, 0, 12});
  const ir_op::DmaCommandGather last{TensorIndex{0}, TensorIndex{1}, std::nullopt, std::nullopt, TensorIndex{2}, {},
                                     true,           0.0f,           0.0f};
  EXPECT_EQ(values_of<float>(calculate_inner(last, map).value()),
            values_of<float>(calculate_inner(gather_op(), map).value()));
}

// Rows of every byte width, the 8-bit floats among them, laid into tails aligned past the row:
// the gaps are zero.
TEST(TensorDmaGather, RowsOfEveryWidthFillAnAlignedLayout) {
  for (const K kind : {K::Float8e4m3, K::Float8e5m2, K::RawInt8, K::Bfloat16}) {
    const uint64_t width = npu_ir_common::kind_info(kind).size_in_bytes;
    std::vector<uint8_t> bytes(12 * width);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k + 1);
    const int64_t row = 3 * static_cast<int64_t>(width);
    const TensorLikeMap map = map_of({tensor<uint8_t>(table_layout(4, 3), kind, bytes), offsets({2 * row, 0}),
                                      TensorLike(gathered_layout(2, 3, 4), kind)});
    std::vector<uint8_t> expected(8 * width, 0);
    std::copy_n(bytes.begin() + 2 * row, row, expected.begin());
    std::copy_n(bytes.begin(), row, expected.begin() + 4 * static_cast<int64_t>(width));
    EXPECT_EQ(values_of<uint8_t>(calculate_inner(gather_op(), map).value()), expected)
        << npu_ir_common::kind_info(kind).printed_name;
  }
}

TEST(TensorDmaGather, RefusesTensorsWithoutARowAxisOrABufferOutput) {
  TensorLikeMap map = gather_map({0});
  map.insert(TensorIndex{0}, tensor<float>(table_layout(4, 3, row_tag(2)), K::Float32, counted(12)));
  EXPECT_EQ(outcome(gather_op(), map), "tensor#0 has no row axis (tagged I_1) in offset: 0, [I_2=4:3, C=3:1]");
  map.insert(TensorIndex{0},
             tensor<float>(StridedShape{{{row_tag(), 4, 0}, {label_tag("C"), 3, 1}}, 0}, K::Float32, counted(3)));
  EXPECT_EQ(outcome(gather_op(), map), "the row axis of tensor#0 steps 0 elements");
  // A step whose bytes pass 64 bits (4 bytes, wrapped, for 2^62 + 1 elements).
  const StridedShape far_rows{{{row_tag(), 1, (int64_t{1} << 62) + 1}, {label_tag("C"), 3, 1}}, 0};
  map.insert(TensorIndex{0}, tensor<float>(far_rows, K::Float32, counted(3)));
  EXPECT_EQ(outcome(gather_op(), map), "the row axis of tensor#0 steps 4611686018427387905 elements");
  map.insert(TensorIndex{2}, TensorLike(dims({1, 3}), K::Float32));
  EXPECT_EQ(outcome(gather_op(), map), "tensor shape([1, 3]) should be a buffer shape.");
  // Rows of a per-axis quantized type, into a dense layout (rows moved whole) and an aligned one.
  const npu_ir_common::ElementType per_axis(K::Int8, {{{-128, 127}, {-64, 63}}, {}});
  for (const uint64_t alignment : {3, 4}) {
    const TensorLikeMap quantized = map_of({tensor<int8_t>(table_layout(4, 3), per_axis, std::vector<int8_t>(12, 1)),
                                            offsets({0}), TensorLike(gathered_layout(1, 3, alignment), per_axis)});
    EXPECT_EQ(outcome(gather_op(), quantized).substr(0, 27), "per-tensor quantization(i8\n") << alignment;
  }
}

// A tail C_1 of 32 meets both gathered axes C_4 and C_1 of the rows: the output's layout does
// not project onto them, which is refused before the indices are read.
TEST(TensorDmaGather, RefusesAnOutputThatDoesNotProjectOntoTheGatheredAxes) {
  const AxisTag c4 = AxisTag::label_stride(AxisTagLabel::shared("C"), 4);
  const AxisTag c1 = AxisTag::label_stride(AxisTagLabel::shared("C"), 1);
  const StridedShape rows{{{row_tag(), 2, 32}, {c4, 4, 8}, {c1, 8, 1}}, 0};
  const BufferShape layout{{}, {}, {}, TaggedShape{{{label_tag("N"), 2}}}, TaggedShape{{{c1, 32}}}, 1};
  const std::string refusal =
      "Intersection of each axis with original shape should be unique\n"
      "            projection: 0:[C_16=2:16, C_4=4:4, C_1=4:1]\n"
      "            original_shape: 0:[N=2:32, C_4=4:8, C_1=8:1]";
  // Two offsets, then an index buffer too short for the two.
  for (std::vector<int64_t> offsets : {std::vector<int64_t>{0, 32}, std::vector<int64_t>{0}}) {
    const uint64_t count = offsets.size();
    TensorLike index(StridedShape{{{label_tag("N"), 2, 1}}, 0}, K::RawInt64);
    index.buffer = IrBuffer::from_vec(std::move(offsets));
    const TensorLikeMap map = map_of({tensor<int8_t>(rows, K::RawInt8, std::vector<int8_t>(64, 1)), std::move(index),
                                      TensorLike(layout, K::RawInt8)});
    EXPECT_EQ(outcome(gather_op(), map), refusal) << count;
  }
}

TEST(TensorDmaIndexAxes, SortAndMergeByLabel) {
  using Axes = std::vector<TaggedAxis>;
  const struct {
    Axes axes;
    Axes expected;
  } cases[] = {
      // I_4 sorts before I_1 and merges into it.
      {{{row_tag(1), 4}, {row_tag(4), 2}}, {{row_tag(1), 8}}},
      // A stride that does not continue the inner axis stays apart.
      {{{row_tag(1), 4}, {row_tag(8), 2}}, {{row_tag(8), 2}, {row_tag(1), 4}}},
      {{{label_tag("b"), 2}, {label_tag("a"), 3}}, {{label_tag("a"), 3}, {label_tag("b"), 2}}},
      {{{label_tag("a"), 2}, {label_tag("a"), 3}}, {{label_tag("a"), 6}}},
      {{{AxisTag(npu_ir_common::BroadcastTag{}), 2}, {AxisTag(npu_ir_common::BroadcastTag{}), 3}},
       {{AxisTag(npu_ir_common::BroadcastTag{}), 6}}},
      // Unlabelled tags first.
      {{{label_tag("a"), 2}, {AxisTag(npu_ir_common::DummyTag{}), 3}},
       {{AxisTag(npu_ir_common::DummyTag{}), 3}, {label_tag("a"), 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_index_axes(c.axes), c.expected);
}

// The table [4 rows of 3] over one chip as its split shape; updates [N, C].
DramShape split_table() { return DramShape{{}, table_layout(4, 3)}; }

TensorLikeMap scatter_map(std::vector<int64_t> values, std::optional<TaggedAxis> index_chips = std::nullopt) {
  const uint64_t n = values.size();
  TensorLike index = offsets(std::move(values));
  if (index_chips) {
    index.shape = DramShape{TaggedShape{{*index_chips}}, StridedShape{{{label_tag("N"), n, 1}}, 0}};
  }
  return map_of({tensor<float>(table_layout(4, 3), K::Float32, counted(12)),
                 tensor<float>(StridedShape{{{label_tag("N"), n, 3}, {label_tag("C"), 3, 1}}, 0}, K::Float32,
                               counted(3 * n, 101)),
                 std::move(index)});
}

ir_op::TensorDmaScatter scatter_op() {
  return {TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, split_table()};
}

TEST(TensorDmaScatter, WritesTheRowsTheByteOffsetsName) {
  EXPECT_EQ(values_of<float>(calculate_inner(scatter_op(), scatter_map({24, 0, 12})).value()),
            (std::vector<float>{104, 105, 106, 107, 108, 109, 101, 102, 103, 10, 11, 12}));
  // 12 and 13 both name row 1; the later update stays.
  EXPECT_EQ(values_of<float>(calculate_inner(scatter_op(), scatter_map({12, 13})).value()),
            (std::vector<float>{1, 2, 3, 104, 105, 106, 7, 8, 9, 10, 11, 12}));
  const TensorLikeMap duplicates = scatter_map({12, 12});
  EXPECT_EQ(outcome(scatter_op(), duplicates), "indices contain duplicate elements");
  EXPECT_EQ(values_of<float>(duplicates.get(TensorIndex{0}).value()->buffer), counted(12));

  const TensorLikeMap map = scatter_map({24, 0, 12});
  const ir_op::DmaCommandScatter last{
      TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, split_table(), {}, true};
  EXPECT_EQ(values_of<float>(calculate_inner(last, map).value()),
            values_of<float>(calculate_inner(scatter_op(), map).value()));
  EXPECT_EQ(values_of<float>(map.get(TensorIndex{0}).value()->buffer), counted(12));
}

TEST(TensorDmaScatter, RefusesIndicesThatVaryAcrossChips) {
  EXPECT_EQ(outcome(scatter_op(), scatter_map({0}, TaggedAxis{label_tag("x"), 2})),
            "Condition failed: `indices_shape.iter_inter_chip_axes().all(|axis| axis.size == 1 ||\n"
            "axis.tag.is_broadcast())`");
  EXPECT_EQ(outcome(scatter_op(), scatter_map({0}, TaggedAxis{AxisTag(npu_ir_common::BroadcastTag{}), 2})), "ok");
  ir_op::TensorDmaScatter no_row = scatter_op();
  no_row.split_table_shape = DramShape{{}, table_layout(4, 3, row_tag(2))};
  EXPECT_EQ(outcome(no_row, scatter_map({0})), "tensor#0 has no row axis (tagged I_1) in offset: 0, [I_2=4:3, C=3:1]");
  // Indices of another shape kind lie on every configured chip: accepted on one chip only.
  npu_config::Config two_chips;
  two_chips.num_chips = 2;
  const npu_config::testing::ScopedConfigOverride over_two(two_chips);
  EXPECT_EQ(outcome(scatter_op(), scatter_map({0})),
            "Condition failed: `indices_shape.iter_inter_chip_axes().all(|axis| axis.size == 1 ||\n"
            "axis.tag.is_broadcast())`");
}

// Random rows of random bits (NaN payloads among them) against numpy's take and put along the
// rows: out[n] = table[idx[n]], table[idx[n]] = updates[n].
TEST(TensorDma, RandomTablesMatchTakeAndPutBitForBit) {
  std::mt19937 random(58);
  for (const uint64_t width : {1u, 5u, 16u}) {
    const uint64_t rows = 37;
    std::vector<uint32_t> table(rows * width);
    for (uint32_t& bits : table) bits = static_cast<uint32_t>(random());
    std::vector<int64_t> row_numbers(rows);
    for (uint64_t k = 0; k < rows; ++k) row_numbers[k] = static_cast<int64_t>(k);
    std::shuffle(row_numbers.begin(), row_numbers.end(), random);
    row_numbers.resize(20);
    std::vector<int64_t> byte_offsets;
    for (const int64_t row : row_numbers) byte_offsets.push_back(row * static_cast<int64_t>(width) * 4);

    const TensorLike data = tensor<uint32_t>(table_layout(rows, width), K::Float32, table);
    const TensorLikeMap gather =
        map_of({data, offsets(byte_offsets), TensorLike(gathered_layout(20, width, 0), K::Float32)});
    std::vector<uint32_t> taken;
    for (const int64_t row : row_numbers) {
      taken.insert(taken.end(), table.begin() + row * static_cast<int64_t>(width),
                   table.begin() + (row + 1) * static_cast<int64_t>(width));
    }
    EXPECT_EQ(values_of<uint32_t>(calculate_inner(gather_op(), gather).value()), taken) << width;
    // The same indices every other element of their buffer: read through their layout.
    std::vector<int64_t> spread(2 * byte_offsets.size(), -1);
    for (std::size_t n = 0; n < byte_offsets.size(); ++n) spread[2 * n] = byte_offsets[n];
    const TensorLikeMap spread_gather =
        map_of({data, tensor<int64_t>(StridedShape{{{label_tag("N"), 20, 2}}, 0}, K::RawInt64, spread),
                TensorLike(gathered_layout(20, width, 0), K::Float32)});
    EXPECT_EQ(values_of<uint32_t>(calculate_inner(gather_op(), spread_gather).value()), taken) << width;

    std::vector<uint32_t> updates(20 * width);
    for (uint32_t& bits : updates) bits = static_cast<uint32_t>(random());
    std::vector<uint32_t> put = table;
    for (std::size_t n = 0; n < row_numbers.size(); ++n) {
      std::copy_n(updates.begin() + static_cast<int64_t>(n * width), width,
                  put.begin() + row_numbers[n] * static_cast<int64_t>(width));
    }
    const TensorLikeMap scatter =
        map_of({data,
                tensor<uint32_t>(
                    StridedShape{{{label_tag("N"), 20, static_cast<int64_t>(width)}, {label_tag("C"), width, 1}}, 0},
                    K::Float32, updates),
                offsets(byte_offsets)});
    ir_op::TensorDmaScatter op = scatter_op();
    op.split_table_shape = DramShape{{}, table_layout(rows, width)};
    EXPECT_EQ(values_of<uint32_t>(calculate_inner(op, scatter).value()), put) << width;
  }
}

}  // namespace
}  // namespace npu_executor_common
