// Reads of the register files: the tensor register file's element type, projection and shape
// for the MAC array; a vector register-file indexer's address, read part and shape; the byte
// gather of a vector register-file read; the vector register-file unit's records.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/testing/read_json_text.h"
#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_commands/register_file_reads.h"
#include "npu-ir/tu_commands/vector_register_file_unit.h"
#include "read_outcome.h"

namespace npu_ir {
namespace {

using npu_config::testing::ScopedConfigOverride;
using npu_ir_common::ElementKind;
using npu_ir_common::StridedAxis;
using testing::labelled;

// One slice, MAC rows of 16 bytes and vector accesses of 8 lanes.
npu_config::Config mac_and_lane_widths() {
  // Starts from the shared one-slice configuration and changes just the two widths the
  // expectations below are counted in: tails of tensor reads have to fill 16, tails of vector
  // reads 8.
  npu_config::Config config = testing::one_slice();
  config.mac_width = 16;
  config.ve_max_access_width = 8;
  return config;
}

// Builds a dense row-major layout: the last size gets stride 1 and each axis further out gets the
// product of the sizes inside it. Sizes {3, 8, 2} give strides 16, 2 and 1.
std::vector<StridedAxis> axes_of_sizes(const std::vector<uint64_t>& sizes) {
  std::vector<StridedAxis> axes;
  int64_t stride = 1;
  for (auto size = sizes.rbegin(); size != sizes.rend(); ++size) {
    // Sizes are walked from the innermost outwards, so each axis goes in at the front to restore
    // the given order. The label counts the axes already placed, which makes the innermost one
    // "a0".
    axes.insert(axes.begin(), {labelled("a" + std::to_string(axes.size())), *size, stride});
    // Updated after the insertion, so an axis steps by the sizes inside it and not by its own
    // size. A size of 0 would leave stride 0 for the axes outside it.
    stride *= static_cast<int64_t>(*size);
  }
  return axes;
}

// Makes a tensor read with no MAC row axes; tests that need rows or widening set those fields
// afterwards. The 16 handed to the sequencer agrees with the mac_width of mac_and_lane_widths and
// has to be changed together with it.
TensorRegisterFileSequencer trf_read(std::vector<StridedAxis> axes,
                                     npu_ir_common::ElementType type = ElementKind::RawInt8) {
  TensorRegisterFileSequencer read;
  read.sequencer = testing::sequencer(std::move(axes), 16);
  read.sequencer.element_type = std::move(type);
  return read;
}

const npu_ir_common::ElementType kDoubleInt4(ElementKind::DoubleInt4, {});

// Flattens a projection to text so that one comparison covers axis order, sizes, strides and base.
// Tags are left out, so a test that cares about a tag checks it separately.
std::string sizes_and_strides(const npu_ir_common::StridedAxes& part) {
  std::string text;
  for (const StridedAxis& axis : part.axes) text += fmt::format("({}, {}) ", axis.size, axis.stride);
  return text + fmt::format("base {}", part.base);
}

TEST(TensorRegisterFileRead, RegisterElementTypes) {
  using npu_ir_common::ElementType;
  struct Case {
    ElementType type;
    // Widening concerns the 4-bit types: with it set, an int4 and a DoubleInt4 become RawInt8
    // while Bfloat16 stays as it is. Without it, RawInt4 comes back as Int4 and DoubleInt4 is
    // kept.
    bool int4_to_int8;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {*ElementType::int8_with_zero_point_and_scale(3, 0.5), false, "RawInt8"},
      {ElementKind::RawInt9, false, "RawInt9"},
      {ElementKind::Bfloat16, true, "Bfloat16"},
      {*ElementType::int4_with_zero_point_and_scale(3, 0.5), true, "RawInt8"},
      {kDoubleInt4, true, "RawInt8"},
      {ElementKind::RawInt4, false, "Int4"},
      {kDoubleInt4, false, "DoubleInt4"},
      {ElementKind::Float32, false, "internal error: entered unreachable code"},
  };
  // The read is built with a default type that is then replaced, so the axes stay empty and the
  // result depends on the element type and the flag alone.
  for (const Case& c : cases) {
    TensorRegisterFileSequencer read = trf_read({});
    read.sequencer.element_type = c.type;
    read.int4_to_int8 = c.int4_to_int8;
    const auto type = register_element_type(read);
    // A success is compared by the name of its kind and a failure by its message, so one table
    // holds both. Zero point and scale do not show in the name, which is why the quantized case
    // after the loop compares whole types.
    EXPECT_EQ(type ? std::string(base::reflect::enumerator_name(type->kind())) : type.error().message(), c.expected);
  }
  // A 4-bit type reads per tensor whatever its own quantization.
  TensorRegisterFileSequencer quantized = trf_read({});
  quantized.sequencer.element_type = *ElementType::int4_with_zero_point_and_scale(3, 0.5);
  // The source's zero point 3 and scale 0.5 are replaced by 0 and 1.0. Comparing kinds would miss
  // this, since both types are int4.
  EXPECT_EQ(*register_element_type(quantized), *ElementType::int4_with_zero_point_and_scale(0, 1.0));
}

// Widening turns each element position p into the two positions 2p and 2p + 1. The projection does
// this by doubling the base and every stride and appending an innermost axis of size 2 and stride
// 1. Position r=1, c=2 is 3 + 16 + 2 = 21 before, and 6 + 32 + 4 = 42, then 43, after.
TEST(TensorRegisterFileRead, DoubleInt4WidenedReadsEachByteTwice) {
  TensorRegisterFileSequencer read = trf_read({{labelled("r"), 4, 16}, {labelled("c"), 16, 1}}, kDoubleInt4);
  read.sequencer.projection.base = 3;
  // Without the flag the projection passes through unchanged, which gives the baseline for the
  // doubled numbers below.
  EXPECT_EQ(sizes_and_strides(*read_projection(read)), "(4, 16) (16, 1) base 3");
  read.int4_to_int8 = true;
  const npu_ir_common::StridedAxes widened = *read_projection(read);
  EXPECT_EQ(sizes_and_strides(widened), "(4, 32) (16, 2) (2, 1) base 6");
  // The added axis carries its own label, "type", so it can be told from the axes of the source.
  EXPECT_EQ(widened.axes.back().tag, npu_ir_common::AxisTag::new_label("type"));

  // A stride that doubles past 64 bits is refused, not wrapped.
  read.sequencer.projection.axes[0].stride = INT64_MAX / 2 + 1;
  const auto wrapped = read_projection(read);
  // The stride set above is 2^62. Doubled it is 2^63, one more than the largest int64_t, so this
  // is the smallest stride that must fail.
  ASSERT_FALSE(wrapped);
  EXPECT_NE(wrapped.error().message().find("steps past 64 bits"), std::string::npos) << wrapped.error().message();
  // output_shape passes the projection's error on unchanged, so a caller that asks just for the
  // shape still learns the real cause.
  EXPECT_EQ(output_shape(read).error().message(), wrapped.error().message());
}

TEST(TensorRegisterFileRead, PrintedWithItsOutputShapeAndMacRows) {
  const ScopedConfigOverride configured(mac_and_lane_widths());
  TensorRegisterFileSequencer read = trf_read(axes_of_sizes({3, 8, 2}));
  // The printed form gives the number of rows, here the single axis size 4, in place of the axes
  // themselves.
  read.mac_rows_axes = {{labelled("m"), 4}};
  const std::string printed = fmt::format("{:?}", read);
  // Searching backwards from position 0 can match at the start of the text alone, so this is a
  // prefix test.
  EXPECT_EQ(printed.rfind("TensorRegisterFileSequencer { sequencer: Sequencer { ", 0), 0u) << printed;
  EXPECT_NE(printed.find(fmt::format(", output_shape: Ok({}), mac_rows: 4 }}", *output_shape(read))), std::string::npos)
      << printed;
  // These two fields are left out of the printed form; adding them would change text that is
  // checked here.
  EXPECT_EQ(printed.find("mac_rows_axes"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("reg_read_cache_mode"), std::string::npos) << printed;

  // A read whose shape cannot be formed still prints, with the error in the place of the shape.
  // With no row axes the row count is the empty product, 1.
  const std::string refused = fmt::format("{:?}", trf_read(axes_of_sizes({3, 5})));
  EXPECT_NE(refused.find(", output_shape: Err(invalid output tail shape), mac_rows: 1 }"), std::string::npos)
      << refused;
}

// The tail is found by multiplying sizes from the innermost axis outwards until they make up
// mac_width, 16. For {3, 8, 2} that is 2, then 16, so the tail starts at index 1. For {3, 5} the
// products are 5 and 15, which do not reach 16, and the read is refused.
TEST(TensorRegisterFileRead, TailStartAndOutputShape) {
  const ScopedConfigOverride configured(mac_and_lane_widths());
  EXPECT_EQ(*tail_start(trf_read(axes_of_sizes({3, 8, 2}))), 1u);
  EXPECT_EQ(*tail_start(trf_read(axes_of_sizes({3, 16}))), 1u);
  EXPECT_EQ(tail_start(trf_read(axes_of_sizes({3, 5}))).error().message(), "invalid output tail shape");
  EXPECT_EQ(output_shape(trf_read(axes_of_sizes({3, 5}))).error().message(), "invalid output tail shape");

  TensorRegisterFileSequencer rows = trf_read(axes_of_sizes({3, 8, 2}));
  // A row axis of size 1 adds nothing to the shape: the in-slice part holds just the axis of 3,
  // and the tail holds the axes of 8 and 2.
  rows.mac_rows_axes = {{labelled("m"), 1}};
  auto shape = output_shape(rows);
  ASSERT_TRUE(shape) << shape.error().long_form();
  EXPECT_EQ(shape->in_slice_shape.inner.size(), 1u);
  EXPECT_EQ(shape->tail_shape.inner.size(), 2u);
  EXPECT_EQ(shape->tail_shape_alignment, 16u);
  rows.mac_rows_axes = {{labelled("m"), 4}};
  shape = output_shape(rows);
  ASSERT_TRUE(shape);
  // With four rows, the row axis follows the axis of 3 as the last in-slice axis. The size check
  // must stop the test on failure, because the next line indexes element 1.
  ASSERT_EQ(shape->in_slice_shape.inner.size(), 2u);
  EXPECT_EQ(shape->in_slice_shape.inner[1].size, 4u);
  // Each size fits, but their product is 2^64, one past the largest uint64_t. An unchecked product
  // would wrap to 0 rows.
  rows.mac_rows_axes = {{labelled("m"), uint64_t{1} << 32}, {labelled("n"), uint64_t{1} << 32}};
  EXPECT_EQ(output_shape(rows).error().message(), "the mac rows axes hold more rows than 64 bits count");

  npu_config::Config no_width = mac_and_lane_widths();
  no_width.mac_width = 0;
  // This override is nested inside the first one and is destroyed before it, as locals go in
  // reverse order. A MAC width of 0 has to come back as an error, since no tail can fill it.
  const ScopedConfigOverride zero(no_width);
  EXPECT_FALSE(tail_start(trf_read(axes_of_sizes({3, 8}))));
}

// Makes a vector read with the sequencer's width set to 8, equal to ve_max_access_width above.
// Read mode, module and tile axes keep their defaults unless a test sets them.
VectorRegisterFileIndexer indexer(std::vector<StridedAxis> axes, ElementKind kind = ElementKind::RawInt8,
                                  int64_t base = 0) {
  VectorRegisterFileIndexer read;
  read.sequencer = testing::sequencer(std::move(axes), 8, kind, base);
  return read;
}

// Both reads lay their output over the configured chips and clusters, one Dummy axis each,
// whatever the source's own chip and cluster axes; the partitioning is the source's.
TEST(RegisterFileReads, OutputShapesLieOverTheConfiguredChipsAndClusters) {
  // The configured counts equal the sizes of the source's chip and cluster axes, so sizes cannot
  // tell the two apart. The Dummy tag does: an output that copied the source's axes would carry
  // the labels "chip" and "cluster" and fail the comparison.
  npu_config::Config config = mac_and_lane_widths();
  config.num_chips = 2;
  config.num_clusters = 2;
  const ScopedConfigOverride configured(config);
  npu_ir_common::BufferShape source;
  source.chip_shape.inner = {{labelled("chip"), 2}};
  source.cluster_shape.inner = {{labelled("cluster"), 2}};
  // The partitioning axis has a label of its own because it is the one part here that must be
  // carried over from the source.
  source.partitioning_shape.inner = {{labelled("p"), 1}};
  TensorRegisterFileSequencer trf = trf_read(axes_of_sizes({3, 16}));
  trf.sequencer.source_shape = source;
  VectorRegisterFileIndexer vrf = indexer(axes_of_sizes({3, 8}));
  vrf.sequencer.source_shape = source;
  const npu_ir_common::TaggedShape dummy{{{npu_ir_common::AxisTag(npu_ir_common::DummyTag{}), 2}}};
  // One loop serves both reads because the two output_shape overloads return the same type; a
  // braced list would not compile with different ones.
  for (const auto& shape : {output_shape(trf), output_shape(vrf)}) {
    ASSERT_TRUE(shape) << shape.error().long_form();
    EXPECT_EQ(shape->chip_shape, dummy);
    EXPECT_EQ(shape->cluster_shape, dummy);
    EXPECT_EQ(shape->partitioning_shape, source.partitioning_shape);
  }
}

// The address is the base times the element size in bytes, and it must lie from 0 to 65535. Base
// 1000 in 4-byte elements gives 4000. Base 40000 would pass as a number of elements, but in 2-byte
// elements it is 80000 and is refused.
TEST(VectorRegisterFileRead, BaseAddressIsSixteenBits) {
  struct Case {
    ElementKind kind;
    int64_t base;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ElementKind::Float32, 1000, "4000"},
      {ElementKind::Bfloat16, 7, "14"},
      {ElementKind::RawInt8, 65535, "65535"},
      {ElementKind::Bfloat16, 40000,
       "the vector register-file address of base 40000 in 2-byte elements passes 16 bits"},
      {ElementKind::RawInt8, 65536, "the vector register-file address of base 65536 in 1-byte elements passes 16 bits"},
      {ElementKind::RawInt8, -1, "the vector register-file address of base -1 in 1-byte elements passes 16 bits"},
  };
  for (const Case& c : cases) {
    // The indexer has no axes: the address comes from the base and the element kind, not from the
    // projection's reach.
    const auto address = base_address(indexer({}, c.kind, c.base));
    EXPECT_EQ(address ? std::to_string(*address) : address.error().message(), c.expected);
  }
}

// A broadcast read adds an innermost axis as wide as the lanes with stride 0, so every lane gets
// the same element. Tile axes also have stride 0 and repeat what lies inside them. The output
// shape is then formed from this widened part, not from the indexer's own axes.
TEST(VectorRegisterFileRead, ReadPartAndShape) {
  const ScopedConfigOverride configured(mac_and_lane_widths());
  VectorRegisterFileIndexer broadcast = indexer(axes_of_sizes({4, 2}));
  broadcast.read_mode = ReadMode::BroadcastRead;
  EXPECT_EQ(sizes_and_strides(read_part(broadcast)), "(4, 2) (2, 1) (8, 0) base 0");
  auto shape = output_shape(broadcast);
  ASSERT_TRUE(shape) << shape.error().long_form();
  // The broadcast axis of 8 fills the tail by itself, which leaves both of the indexer's axes in
  // the slice.
  EXPECT_EQ(shape->in_slice_shape.inner.size(), 2u);
  EXPECT_EQ(shape->tail_shape.inner.size(), 1u);
  // The floating-point modules take half the lanes.
  broadcast.indexer_module = IndexerModule::FpFma;
  EXPECT_EQ(sizes_and_strides(read_part(broadcast)), "(4, 2) (2, 1) (4, 0) base 0");
  shape = output_shape(broadcast);
  ASSERT_TRUE(shape);
  // With four lanes the broadcast axis covers half of the tail's 8, so the axis of 2 joins it: 2 *
  // 4 = 8. Just the axis of 4 stays in the slice.
  EXPECT_EQ(shape->tail_shape.inner.size(), 2u);

  VectorRegisterFileIndexer tiled = indexer(axes_of_sizes({5, 6}), ElementKind::RawInt8, 9);
  // Each entry pairs an axis index with a repeat count, and the repeat goes in before that axis.
  // Indices count the original axes, so {1, 2} lands before the axis of 6 even though an axis was
  // already added at the front. Index 7 lies past both axes and its repeat goes last.
  tiled.tile_axis_size = {{0, 3}, {1, 2}, {7, 4}};
  // The indexer's base is 9, yet the read part has base 0: the base is turned into the
  // register-file address by base_address and is not counted here as well.
  EXPECT_EQ(sizes_and_strides(read_part(tiled)), "(3, 0) (5, 6) (2, 0) (6, 1) (4, 0) base 0");
  EXPECT_EQ(read_part(tiled).axes[0].tag, npu_ir_common::AxisTag::new_label("tile_axis"));
  // From the inside the products are 5 and 15, which step over the 8 lanes.
  EXPECT_EQ(output_shape(indexer(axes_of_sizes({3, 5}))).error().message(), "invalid output tail shape");
}

std::vector<std::byte> byte_values(std::vector<int> values) {
  std::vector<std::byte> out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(VectorRegisterFileRead, GatherPerSlice) {
  // Offsets count from the start of a slice and the same pairs are applied to each one. Here 8
  // input bytes over 2 slices make 4 per slice and 6 output bytes make 3. In the second slice
  // source 3 is input byte 4 + 3, value 8, and it lands at output byte 3 + 0.
  const std::vector<std::byte> input = byte_values({1, 2, 3, 4, 5, 6, 7, 8});
  // Filled with 9 so that a 0 in the result shows the gather wrote it, rather than that the byte
  // was 0 before.
  std::vector<std::byte> output = byte_values({9, 9, 9, 9, 9, 9});
  ASSERT_TRUE(gather_slice_bytes(input, output, std::vector<int64_t>{3, 0}, std::vector<int64_t>{0, 1}, 2));
  // The bytes no destination reaches read 0.
  EXPECT_EQ(output, byte_values({4, 1, 0, 8, 5, 0}));
  // Offsets in runs of consecutive bytes move run by run.
  std::vector<std::byte> swapped(8);
  ASSERT_TRUE(gather_slice_bytes(input, swapped, std::vector<int64_t>{4, 5, 6, 7, 0, 1, 2, 3},
                                 std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}, 1));
  EXPECT_EQ(swapped, byte_values({5, 6, 7, 8, 1, 2, 3, 4}));
  std::vector<std::byte> pairs(8);
  ASSERT_TRUE(gather_slice_bytes(input, pairs, std::vector<int64_t>{6, 7, 0, 1}, std::vector<int64_t>{0, 1, 6, 7}, 1));
  // The two runs leave bytes 2 to 5 between them, and that gap has to read 0.
  EXPECT_EQ(pairs, byte_values({7, 8, 0, 0, 0, 0, 1, 2}));
  // As many pairs as output bytes, one destination twice: the later pair wins and the byte
  // left out still reads 0.
  std::vector<std::byte> twice = byte_values({9, 9, 9, 9, 9, 9});
  ASSERT_TRUE(gather_slice_bytes(input, twice, std::vector<int64_t>{0, 1, 2}, std::vector<int64_t>{0, 0, 1}, 2));
  // In the first slice destination 0 gets value 1 and then 2, destination 1 gets 3, and byte 2
  // gets nothing. Three pairs for three bytes therefore does not prove that each byte is covered,
  // and the clearing may not be skipped on the count alone.
  EXPECT_EQ(twice, byte_values({2, 3, 0, 6, 7, 0}));
  // Runs of different lengths.
  std::vector<std::byte> mixed = byte_values({9, 9, 9, 9, 9, 9, 9, 9});
  ASSERT_TRUE(gather_slice_bytes(input, mixed, std::vector<int64_t>{5, 6, 7, 0, 2, 3},
                                 std::vector<int64_t>{0, 1, 2, 3, 6, 7}, 1));
  // A run ends where either side breaks: sources 5, 6, 7 jump to 0 while the destinations go on to
  // 3, and then both sides jump. That gives runs of 3, 1 and 2 bytes, with bytes 4 and 5 cleared.
  EXPECT_EQ(mixed, byte_values({6, 7, 8, 1, 0, 0, 3, 4}));

  struct Case {
    std::vector<int64_t> sources, destinations;
    uint64_t slices;
    // Varied to reach the size checks while the output stays at 6 bytes. With 3 slices the output
    // divides evenly and the 8 input bytes do not; with 0 input bytes the division is even but
    // each slice would be empty.
    std::size_t input_size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{4}, {0}, 2, 8, "byte offset 4 lies past a slice's 4 bytes"},
      {{0}, {3}, 2, 8, "byte offset 3 lies past a slice's 3 bytes"},
      {{-1}, {0}, 2, 8, "out of range integral type conversion attempted"},
      {{0, 1}, {0}, 2, 8, "2 source offsets pair with 1 destination offsets"},
      {{0},
       {0},
       0,
       8,
       "a register file of 8 bytes read into 6 bytes is no non-empty whole number of bytes per each of 0 slices"},
      {{0},
       {0},
       3,
       8,
       "a register file of 8 bytes read into 6 bytes is no non-empty whole number of bytes per each of 3 slices"},
      {{0},
       {0},
       2,
       0,
       "a register file of 0 bytes read into 6 bytes is no non-empty whole number of bytes per each of 2 slices"},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> untouched = byte_values({9, 9, 9, 9, 9, 9});
    const auto done =
        gather_slice_bytes(std::span(input).first(c.input_size), untouched, c.sources, c.destinations, c.slices);
    EXPECT_EQ(done ? "ok" : done.error().message(), c.expected);
    // A refused gather leaves the output as it was, so the checks have to come before the clearing
    // and the first copy.
    EXPECT_EQ(untouched, byte_values({9, 9, 9, 9, 9, 9}));
  }
}

// The gather against a plain walk of its pairs, on repeated row patterns (reversed elements,
// pairs swapped, rows written in any order, rows that overlap) and on pairs drawn at random.
TEST(VectorRegisterFileRead, GatherMatchesAPlainWalk) {
  // The fixed seed repeats the same rounds on each run with a given standard library. Another
  // library may draw other values, since the distribution and the shuffle are not specified bit
  // for bit.
  std::mt19937 random(7);
  // Draws from 0 to bound - 1. The bound must be at least 1, because 0 would wrap to the largest
  // uint64_t.
  const auto draw = [&](uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random); };
  for (int round = 0; round < 300; ++round) {
    const uint64_t slices = 1 + draw(3);
    const uint64_t element = uint64_t{1} << draw(4);
    const uint64_t row_elements = 1 + draw(8);
    const uint64_t rows = 1 + draw(6);
    const uint64_t row_bytes = element * row_elements;
    // Up to two bytes after the last row belong to no row, so the patterned rounds also test bytes
    // that no destination reaches.
    const uint64_t chunk = row_bytes * rows + draw(3);
    std::vector<int64_t> sources, destinations;
    std::vector<uint64_t> order(row_elements);
    for (uint64_t e = 0; e < row_elements; ++e) order[e] = e;
    // One permutation is shared by the rows of a round, which makes the pairs a repeating pattern.
    // With 2-byte elements and order {1, 0}, the first row reads bytes 2, 3, 0, 1 into 0, 1, 2, 3.
    std::shuffle(order.begin(), order.end(), random);
    const bool at_random = draw(4) == 0;
    // In about a third of the rounds rows start closer together than they are long. With row_bytes
    // 8 the step is 5, so the second row overwrites bytes 5 to 7 of the first, and the result
    // depends on keeping the order of the pairs.
    const uint64_t destination_row_step = draw(3) == 0 ? row_bytes / 2 + 1 : row_bytes;
    for (uint64_t row = 0; row < rows; ++row) {
      for (uint64_t e = 0; e < row_elements; ++e) {
        for (uint64_t b = 0; b < element; ++b) {
          sources.push_back(static_cast<int64_t>(at_random ? draw(chunk) : row * row_bytes + order[e] * element + b));
          destinations.push_back(static_cast<int64_t>(
              at_random ? draw(chunk) : std::min(chunk - 1, row * destination_row_step + e * element + b)));
        }
      }
    }
    std::vector<std::byte> input(chunk * slices);
    // Input bytes run from 1 to 255, so a 0 in the output can only be a cleared byte and not a
    // copied one.
    for (std::byte& byte : input) byte = static_cast<std::byte>(1 + draw(255));
    std::vector<std::byte> expected(chunk * slices);
    for (uint64_t slice = 0; slice < slices; ++slice) {
      // The reference starts as zeros and applies the pairs one at a time in order, which gives
      // both rules directly: the later pair wins, and unreached bytes stay 0.
      for (std::size_t k = 0; k < sources.size(); ++k) {
        expected[slice * chunk + static_cast<uint64_t>(destinations[k])] =
            input[slice * chunk + static_cast<uint64_t>(sources[k])];
      }
    }
    // Filled with a nonzero value so that a byte the gather forgot to clear differs from the
    // reference.
    std::vector<std::byte> output(chunk * slices, std::byte{0xEE});
    ASSERT_TRUE(gather_slice_bytes(input, output, sources, destinations, slices));
    ASSERT_EQ(output, expected) << "round " << round;
  }
}

// A sequencer over one in-slice axis of 3 elements, as the IR stores it.
constexpr std::string_view kSequencerJson =
    R"({"source_shape": {"partitioning_shape": {"inner": []}, "in_slice_shape": {"inner": [{"tag": "None", "size": 3}]},
        "tail_shape": {"inner": []}, "tail_shape_alignment": 8},
        "element_type": "RawInt8", "projection": {"axes": [], "base": 0}, "target_tail_shape_alignment": 8})";

TEST(VectorRegisterFileRead, ReadGathersTheReadPart) {
  const ScopedConfigOverride configured(mac_and_lane_widths());
  std::vector<uint8_t> contents(16);
  // Each byte holds its own offset, so the values of the result name the places they were read
  // from.
  for (uint8_t k = 0; k < 16; ++k) contents[k] = k;
  const npu_ir_common::IrBuffer register_file = npu_ir_common::IrBuffer::from_slice(std::span<const uint8_t>(contents));
  // Columns of two interleaved rows: the even bytes, then the odd ones.
  const auto tensor = read(indexer({{labelled("a"), 2, 1}, {labelled("b"), 8, 2}}), register_file);
  ASSERT_TRUE(tensor) << tensor.error().long_form();
  const std::span<const uint8_t> bytes = tensor->buffer.as_slice();
  // The offset is a * 1 + b * 2 with b innermost: a=0 gives 0, 2, up to 14 and a=1 gives 1, 3, up
  // to 15.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<uint8_t>{0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15}));
  // A read reaching past the register file's bytes fails.
  const auto past = read(indexer({{labelled("a"), 2, 1}, {labelled("b"), 8, 4}}), register_file);
  ASSERT_FALSE(past);
  // The message names the farthest offset, 1 + 7 * 4 = 29, not the first one past the end, which
  // is 16 at a=0, b=4.
  EXPECT_EQ(past.error().message(), "byte offset 29 lies past a slice's 16 bytes");
  EXPECT_FALSE(read(indexer({{labelled("a"), 16, 1}}, ElementKind::RawInt4), register_file));
  // A read part with an empty axis reads nothing into an empty tensor of its shape.
  const VectorRegisterFileIndexer nothing = indexer({{labelled("a"), 0, 8}, {labelled("b"), 8, 1}});
  const auto empty = read(nothing, register_file);
  ASSERT_TRUE(empty) << empty.error().long_form();
  EXPECT_TRUE(empty->buffer.as_slice().empty());
  // The result still has the shape that output_shape gives, zero-sized axis included, so callers
  // need no special case for an empty read.
  EXPECT_EQ(empty->shape, npu_ir_common::Shape(output_shape(nothing).value()));
  // Two strides that fit on their own but whose sum does not: refused, not wrapped.
  const int64_t half = int64_t{1} << 62;
  const auto wide = read(indexer({{labelled("a"), 2, half}, {labelled("b"), 8, half}}), register_file);
  // One step along each axis gives 2^62 + 2^62 = 2^63, one past the largest int64_t. Wrapped, it
  // would be negative and could not be reported as too far.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "a register-file byte offset passes 64 bits");
}

// The extra text is placed right before the closing brace, so a non-empty `rest` must begin with a
// comma. The doubled braces are fmt's escapes for single ones.
std::string indexer_json(std::string_view rest = "") {
  return fmt::format(R"({{"sequencer": {}, "indexer_module": "FpFma"{}}})", kSequencerJson, rest);
}

TEST(VectorRegisterFileUnitRecords, DefaultsAndNullIndexers) {
  const auto plain = base::testing::read_json_text<VectorRegisterFileIndexer>(indexer_json());
  ASSERT_TRUE(plain);
  // read_mode and tile_axis_size may be left out of a record and then take these defaults;
  // indexer_module has none, as the table at the end shows.
  EXPECT_EQ(plain->read_mode, ReadMode::ContiguousRead);
  EXPECT_TRUE(plain->tile_axis_size.empty());
  EXPECT_EQ(plain->indexer_module, IndexerModule::FpFma);

  const auto sequencer = base::testing::read_json_text<VectorRegisterFileSequencer>(
      fmt::format(R"({{"read_indexer": [null, {}], "write_indexer": null}})",
                  indexer_json(R"(, "read_mode": "BroadcastRead", "tile_axis_size": [{"index": 1, "size": 2}])")));
  ASSERT_TRUE(sequencer);
  // A null entry keeps its place in the list as an empty optional, so the second indexer stays at
  // index 1.
  ASSERT_EQ(sequencer->read_indexer.size(), 2u);
  EXPECT_FALSE(sequencer->read_indexer[0]);
  EXPECT_EQ(sequencer->read_indexer[1]->read_mode, ReadMode::BroadcastRead);
  EXPECT_EQ(sequencer->read_indexer[1]->tile_axis_size, (std::vector<TileAxisSize>{{1, 2}}));
  EXPECT_FALSE(sequencer->write_indexer);

  // A missing write_indexer is an error although an explicit null is accepted above, so a writer
  // has to emit the null. Enum names are matched with their case: "broadcastRead" is not
  // BroadcastRead.
  testing::check_reads({
      {testing::outcome<VectorRegisterFileSequencer>, R"({"read_indexer": []})",
       "error: field errors (write_indexer: missing field)"},
      {testing::outcome<VectorRegisterFileIndexer>, fmt::format(R"({{"sequencer": {}}})", kSequencerJson),
       "error: field errors (indexer_module: missing field)"},
      {testing::outcome<VectorRegisterFileIndexer>, indexer_json(R"(, "read_mode": "broadcastRead")"),
       "error: field errors (read_mode: unknown enum variant)"},
      {testing::outcome<TileAxisSize>, R"({"index": 0, "size": -1})",
       "error: field errors (size: value is out of bounds)"},
  });
}

}  // namespace
}  // namespace npu_ir
