// The commit unit of the tensor-unit stages: the committed byte stream, the scatter of every
// slice through the commit projection with the slice bitmap and custom bases, packed rows spread
// out, f32 narrowed to bf16; and the slice re-sizing shared with LowLevelReshape.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/routines/layout_routines.h"
#include "npu-executor-common/tu_stages/commit_unit.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/stage_records.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir::CommitConversion;
using npu_ir::CommitUnit;
using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::MultiShape;
using npu_ir_common::TaggedShape;
using testing::byte_ramp;
using testing::bytes_of;
using testing::f32_bytes;
using testing::label_tag;
using testing::sliced_config;

// Two slices p of `rows` rows h of one fetch-network word w (32 bytes) of the type.
BufferShape rows_of(uint64_t rows, uint64_t words_elements) {
  return BufferShape{{},
                     {},
                     TaggedShape{{{label_tag("p"), 2}}},
                     TaggedShape{{{label_tag("h"), rows}}},
                     TaggedShape{{{label_tag("w"), words_elements}}},
                     words_elements};
}

CommitUnit unit_for(const BufferShape& stream, const BufferShape& destination, ElementType type) {
  auto unit = CommitUnit::build(MultiShape::from_buffer_shape(stream, true).value(), destination, type, {});
  if (!unit) ADD_FAILURE() << unit.error().long_form();
  return unit ? *unit : CommitUnit{};
}

std::vector<uint8_t> committed(const CommitUnit& unit, std::vector<uint8_t> stream, std::vector<uint8_t> destination) {
  IrBuffer target = IrBuffer::from_vec(std::move(destination));
  const auto outcome = calculate_commit_unit(unit, IrBuffer::from_vec(std::move(stream)), target);
  if (!outcome) ADD_FAILURE() << outcome.error().long_form();
  return bytes_of(target);
}

TEST(CommitStreamBytes, KeepsTheValidPrefixOfEveryCommitThroughTheConversion) {
  CommitUnit unit;
  EXPECT_EQ(commit_stream_bytes(byte_ramp(16, 0), 8, 6, unit).value(),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}));
  // A last commit shorter than the valid length.
  EXPECT_NE(base::testing::panic_message([&] {
              (void)commit_stream_bytes(byte_ramp(12, 0), 8, 6, unit);
            }).find("range end index 6 out of range for slice of length 4"),
            std::string::npos);
  // 1.00390625 lies halfway between two bf16 values and goes to the even one, 1.0; ReLU sends
  // -0.0 and every negative value to +0.
  unit.conversion = CommitConversion::CommitF32ToBf16;
  EXPECT_EQ(commit_stream_bytes(f32_bytes({1.00390625f, 5.0f, -0.0f, 6.0f}), 8, 4, unit).value(),
            (std::vector<uint8_t>{0x80, 0x3F, 0x00, 0x80}));
  // A converted piece of no whole f32 values is a broken record, not an error.
  EXPECT_EQ(base::testing::panic_message([&] { (void)commit_stream_bytes(byte_ramp(16, 0), 8, 6, unit); }),
            "index out of bounds: the len is 6 but the index is 6");
  // Each commit is cut before it is converted: a commit shorter than the valid length is named
  // first, and a stream of no commits converts nothing.
  EXPECT_NE(base::testing::panic_message([&] {
              (void)commit_stream_bytes(byte_ramp(4, 0), 8, 6, unit);
            }).find("range end index 6 out of range for slice of length 4"),
            std::string::npos);
  EXPECT_EQ(commit_stream_bytes({}, 8, 6, unit).value(), std::vector<uint8_t>{});
  unit.conversion = CommitConversion::CommitF32ToBf16Relu;
  const float infinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(commit_stream_bytes(f32_bytes({-0.0f, -2.0f, 7.0f, -infinity, 3.0f, 8.0f}), 12, 8, unit).value(),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x40, 0x40}));
}

TEST(RepadSlices, CutsOrPadsEverySlice) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(repad_slices(bytes, 3, 5), (std::vector<uint8_t>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
  EXPECT_EQ(repad_slices(bytes, 3, 2), (std::vector<uint8_t>{1, 2, 4, 5}));
  EXPECT_EQ(repad_slices(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}, 3, 4),
            (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 0, 7, 0, 0, 0}));
}

TEST(CommitUnitStage, ScattersEverySliceThroughItsProjection) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  const BufferShape two_rows = rows_of(2, 8);
  CommitUnit unit = unit_for(two_rows, two_rows, ElementKind::Float32);
  ASSERT_TRUE(unit.is_full_width_commit());
  // The plain commit: the stream as it lies.
  EXPECT_EQ(committed(unit, byte_ramp(128), std::vector<uint8_t>(128, 0xEE)), byte_ramp(128));
  // A slice whose bitmap bit is clear keeps its region.
  unit.slice_bitmap.bitmap[0] = 0b01;
  std::vector<uint8_t> kept = byte_ramp(64);
  kept.resize(128, 0xEE);
  EXPECT_EQ(committed(unit, byte_ramp(128), std::vector<uint8_t>(128, 0xEE)), kept);

  // Into regions of four rows, slice 0 shifted by its custom base of 16 bytes.
  CommitUnit shifted = unit_for(two_rows, rows_of(4, 8), ElementKind::Float32);
  shifted.custom_bases = std::vector<uint64_t>{16, 0};
  std::vector<uint8_t> placed(256, 0xEE);
  const std::vector<uint8_t> stream = byte_ramp(128);
  std::copy_n(stream.begin(), 64, placed.begin() + 16);
  std::copy_n(stream.begin() + 64, 64, placed.begin() + 128);
  EXPECT_EQ(committed(shifted, stream, std::vector<uint8_t>(256, 0xEE)), placed);
  // A base that takes the slice past its region.
  shifted.custom_bases = std::vector<uint64_t>{0, 200};
  EXPECT_NE(base::testing::panic_message([&] {
              (void)committed(shifted, stream, std::vector<uint8_t>(256));
            }).find("index out of bounds"),
            std::string::npos);
  // Too few bases for the slices of a chip.
  shifted.custom_bases = std::vector<uint64_t>{0};
  EXPECT_NE(base::testing::panic_message([&] {
              (void)committed(shifted, stream, std::vector<uint8_t>(256));
            }).find("index out of bounds"),
            std::string::npos);
  // A stream of no whole slices.
  EXPECT_EQ(base::testing::panic_message([&] { (void)committed(unit, byte_ramp(127), std::vector<uint8_t>(128)); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(CommitUnitStage, NarrowsF32ToBf16AndSpreadsPackedRows) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  // f32 words narrowed: 32 bf16 values per slice fill a destination of 2 rows x 16 bf16.
  const BufferShape bf16_rows = rows_of(2, 16);
  CommitUnit narrowing = unit_for(bf16_rows, bf16_rows, ElementKind::Bfloat16);
  narrowing.input_element_type = ElementKind::Float32;
  narrowing.conversion = CommitConversion::CommitF32ToBf16;
  narrowing.commit_in_size = 32;
  std::vector<float> values(64);
  std::iota(values.begin(), values.end(), 1.0f);
  values[3] = 1.00390625f;
  std::vector<uint8_t> expected(128);
  for (std::size_t k = 0; k < 64; ++k) {
    const uint32_t bits = std::bit_cast<uint32_t>(k == 3 ? 1.0f : values[k]);
    expected[2 * k] = static_cast<uint8_t>(bits >> 16);
    expected[2 * k + 1] = static_cast<uint8_t>(bits >> 24);
  }
  EXPECT_EQ(committed(narrowing, f32_bytes(values), std::vector<uint8_t>(128, 0xEE)), expected);

  // Packed rows of 24 bytes holding 20 valid ones: per slice the valid bytes of both rows, then
  // zeros to the slice's 64 bytes.
  const BufferShape byte_rows = rows_of(2, 32);
  CommitUnit packing = unit_for(byte_rows, byte_rows, ElementKind::RawInt8);
  packing.valid_count = 20;
  const std::vector<uint8_t> stream = byte_ramp(96);
  std::vector<uint8_t> spread(128, 0);
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t row = 0; row < 2; ++row) {
      std::copy_n(stream.begin() + 48 * s + 24 * row, 20, spread.begin() + 64 * s + 20 * row);
    }
  }
  EXPECT_EQ(committed(packing, stream, std::vector<uint8_t>(128, 0xEE)), spread);
}

}  // namespace
}  // namespace npu_executor_common
