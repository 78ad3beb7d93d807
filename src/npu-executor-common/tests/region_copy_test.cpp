// Strided region copies by storage unit, the parallel copy of one cluster with its cluster
// offsets and the copies within the output, against plain references and random transposes.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/layout/strided_region_copy.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir/tu_commands/copy_commands.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::ShapeWithStride;
using npu_ir_common::TaggedShape;
using K = npu_ir_common::ElementKind;

std::string copy_outcome(ElementType type, const IrBuffer& from, const ShapeWithStride& from_layout, IrBuffer& to,
                         const ShapeWithStride& to_layout, uint64_t from_offset = 0, uint64_t to_offset = 0) {
  const auto copied = copy_strided_region(type, from, {from_layout, from_offset}, to, {to_layout, to_offset});
  return copied ? "ok" : copied.error().message();
}

TEST(StridedRegionCopy, MovesRawUnitsInRowMajorOrder) {
  // A 2 x 3 bfloat16 block read transposed: NaN payloads and signed zeros move as they are.
  const std::vector<uint16_t> words = {0x7FC1, 0xFF81, 0x8000, 0x0001, 0x3F80, 0x7F80};
  IrBuffer into = IrBuffer::allocate(12);
  EXPECT_EQ(
      copy_outcome(K::Bfloat16, IrBuffer::from_vec(std::vector<uint16_t>(words)), {{3, 2}, {1, 3}}, into, {{6}, {1}}),
      "ok");
  EXPECT_EQ(values_of<uint16_t>(into), (std::vector<uint16_t>{0x7FC1, 0x0001, 0xFF81, 0x3F80, 0x8000, 0x7F80}));
  // The same count in other shapes pairs the elements in each one's row-major order, from the
  // element offsets.
  IrBuffer doubles = IrBuffer::allocate(5 * 8);
  EXPECT_EQ(copy_outcome(K::Float64, IrBuffer::from_vec(std::vector<double>{1, 2, 3, 4}), {{4}, {1}}, doubles,
                         {{2, 2}, {2, 1}}, 0, 1),
            "ok");
  EXPECT_EQ(values_of<double>(doubles), (std::vector<double>{0, 1, 2, 3, 4}));
  // 4-bit values unpacked and packed again: positions 1..3 of the destination, two a byte.
  IrBuffer nibbles = IrBuffer::from_vec(std::vector<uint8_t>{0x00, 0x00});
  EXPECT_EQ(copy_outcome(K::RawInt4, IrBuffer::from_vec(std::vector<uint8_t>{0x21, 0x43}), {{3}, {1}}, nibbles,
                         {{3}, {1}}, 1, 1),
            "ok");
  EXPECT_EQ(values_of<uint8_t>(nibbles), (std::vector<uint8_t>{0x20, 0x43}));
  // Equal sizes on both sides: planes of the last two axes under an outer axis.
  std::vector<uint8_t> twelve(12);
  std::iota(twelve.begin(), twelve.end(), uint8_t{0});
  IrBuffer planes = IrBuffer::allocate(12);
  EXPECT_EQ(copy_outcome(K::RawInt8, IrBuffer::from_vec(std::move(twelve)), {{2, 3, 2}, {6, 1, 3}}, planes,
                         {{2, 3, 2}, {6, 2, 1}}),
            "ok");
  EXPECT_EQ(values_of<uint8_t>(planes), (std::vector<uint8_t>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
  // An empty region copies nothing; its offset may reach the buffer's end, not beyond.
  IrBuffer small = IrBuffer::allocate(4);
  EXPECT_EQ(copy_outcome(K::Float32, small, {{0, 9}, {9, 1}}, small, {{9, 0}, {1, 1}}, 1, 1), "ok");
  EXPECT_EQ(copy_outcome(K::Float32, small, {{0, 9}, {9, 1}}, small, {{9, 0}, {1, 1}}, 2, 0),
            "shape range(8) exceeds the buffer(4):\nShapeWithStride { shape: [0, 9], stride: [9, 1] }");
}

TEST(StridedRegionCopy, RefusesRegionsOutsideTheirBuffersAndOtherCounts) {
  const IrBuffer four = IrBuffer::from_vec(std::vector<float>{1, 2, 3, 4});
  IrBuffer target = IrBuffer::allocate(16);
  // The bytes reached: (offset + 1 + sum((size - 1) * stride)) elements of 4 bytes.
  EXPECT_EQ(copy_outcome(K::Float32, four, {{2, 2}, {3, 1}}, target, {{4}, {1}}),
            "shape range(20) exceeds the buffer(16):\nShapeWithStride { shape: [2, 2], stride: [3, 1] }");
  EXPECT_EQ(copy_outcome(K::Float32, four, {{4}, {1}}, target, {{4}, {1}}, 0, 1),
            "shape range(20) exceeds the buffer(16):\nShapeWithStride { shape: [4], stride: [1] }");
  EXPECT_EQ(copy_outcome(K::Float32, four, {{3}, {1}}, target, {{4}, {1}}),
            "the regions of a strided copy hold 3 and 4 elements");
  EXPECT_EQ(copy_outcome(K::RawInt5, four, {{1}, {1}}, target, {{1}, {1}}),
            "a strided region copy has no storage unit for raw_i5");
  // Four bytes hold eight 4-bit values: a ninth is past the source.
  EXPECT_EQ(copy_outcome(K::RawInt4, IrBuffer::allocate(4), {{9}, {1}}, target, {{9}, {1}}),
            "shape range exceeds the buffer");
  // A 4-bit destination is measured in its unpacked values, two a byte.
  EXPECT_EQ(copy_outcome(K::RawInt4, IrBuffer::allocate(4), {{2}, {1}}, target, {{2}, {1}}, 0, 32),
            "shape range(34) exceeds the buffer(32):\nShapeWithStride { shape: [2], stride: [1] }");
  EXPECT_EQ(values_of<float>(target), std::vector<float>(4, 0));
}

// numpy's ascontiguousarray of a transpose, bit for bit, for every unit width.
TEST(StridedRegionCopy, RandomTransposesMatchTheReference) {
  std::mt19937 random(58);
  for (const auto kind : {K::RawInt8, K::Float16, K::Float32, K::RawInt64}) {
    const ElementType type(kind);
    const uint64_t width = type.size_in_bytes();
    const uint64_t rows = 1 + random() % 9;
    const uint64_t columns = 1 + random() % 9;
    std::vector<uint8_t> bytes(rows * columns * width);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    IrBuffer into = IrBuffer::allocate(bytes.size());
    EXPECT_EQ(copy_outcome(type, IrBuffer::from_vec(std::vector<uint8_t>(bytes)), {{columns, rows}, {1, columns}}, into,
                           {{columns, rows}, {rows, 1}}),
              "ok");
    std::vector<uint8_t> expected(bytes.size());
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < columns; ++c) {
        std::copy_n(bytes.begin() + static_cast<int64_t>((r * columns + c) * width), width,
                    expected.begin() + static_cast<int64_t>((c * rows + r) * width));
      }
    }
    EXPECT_EQ(values_of<uint8_t>(into), expected) << static_cast<int>(kind);
  }
}

// [clusters] | [p=2] | [h=rows] | [w=4]: cluster k starts at k * 2 * rows * 4.
BufferShape cluster_rows(uint64_t clusters, uint64_t rows) {
  return BufferShape{{},
                     TaggedShape{{{label_tag("k"), clusters}}},
                     TaggedShape{{{label_tag("p"), 2}}},
                     TaggedShape{{{label_tag("h"), rows}}},
                     TaggedShape{{{label_tag("w"), 4}}},
                     0};
}

npu_ir::CommandParallelCopyInner piece(npu_ir::CommandParallelCopyRange p, npu_ir::CommandParallelCopyRange h) {
  return {p, h};
}

npu_config::Config clusters(uint32_t chips, uint32_t clusters_per_chip) {
  npu_config::Config config;
  config.num_chips = chips;
  config.num_clusters = clusters_per_chip;
  return config;
}

TEST(ParallelCopy, CopiesOutOfTheInputThenWithinTheOutput) {
  const npu_config::testing::ScopedConfigOverride two_clusters(clusters(1, 2));
  // Input clusters of 2 x 3 rows (24 elements), output clusters of 2 x 4 rows (32): cluster 1
  // starts at 24 in one and at 32 in the other.
  npu_ir::CommandParallelCopy command{cluster_rows(2, 3), cluster_rows(2, 4), K::Float32, {1}, {2}, {}, {}};
  // Rows 1..2 of partition 0 to rows 0..1 of partition 1; then those to partition 0, and the first
  // of them, as that copy left it, to row 3.
  command.range_from_input = piece({0, 1, 1}, {1, 0, 2});
  command.ranges_from_output = {piece({1, 0, 1}, {0, 0, 2}), piece({0, 0, 1}, {0, 3, 1})};
  std::vector<float> input(48);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<float>(k);
  IrBuffer output = IrBuffer::allocate(64 * 4);
  ASSERT_TRUE(calculate_parallel_copy(command, IrBuffer::from_vec(std::vector<float>(input)), output, 1));
  std::vector<float> expected(64, 0);
  const auto row = [&](uint64_t base, uint64_t first) {
    for (uint64_t w = 0; w < 4; ++w) expected[base + w] = static_cast<float>(first + w);
  };
  // Input cluster 1, partition 0, rows 1 and 2: elements 28.. and 32...
  row(32 + 16, 28);
  row(32 + 20, 32);
  row(32 + 0, 28);
  row(32 + 4, 32);
  row(32 + 12, 28);
  EXPECT_EQ(values_of<float>(output), expected);
}

TEST(ParallelCopy, NeedsOneOffsetPerClusterOfTheExecution) {
  const npu_config::testing::ScopedConfigOverride four_clusters(clusters(2, 2));
  npu_ir::CommandParallelCopy command{cluster_rows(3, 1), cluster_rows(4, 1), K::Float32, {1}, {2}, {}, {}};
  command.range_from_input = piece({0, 0, 1}, {0, 0, 1});
  IrBuffer output = IrBuffer::allocate(32 * 4);
  const IrBuffer input = IrBuffer::from_vec(std::vector<float>(24, 1));
  EXPECT_EQ(calculate_parallel_copy(command, input, output, 0).error().message(),
            "input_cluster_offsets.len() (3) != global_config().num_clusters_per_execution() (4)");
  command.input_shape = cluster_rows(4, 1);
  command.output_shape = cluster_rows(2, 1);
  EXPECT_EQ(calculate_parallel_copy(command, input, output, 0).error().message(),
            "output_cluster_offsets.len() (2) != global_config().num_clusters_per_execution() (4)");
  EXPECT_EQ(values_of<float>(output), std::vector<float>(32, 0));
}

}  // namespace
}  // namespace npu_executor_common
