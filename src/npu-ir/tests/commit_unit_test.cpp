// The commit unit: its data conversion, printed text and queries, the commit layout, the commit
// sequencer and the checks of the commit hardware, and the unit built for a destination.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/commit_conversion.h"
#include "npu-ir/tu_commands/commit_sequencer.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::MultiShape;
using npu_ir_common::StridedAxis;
using npu_ir_common::TaggedAxis;

std::vector<uint16_t> converted(CommitConversion conversion, const std::vector<uint32_t>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  CommitUnit unit;
  unit.conversion = conversion;
  const std::vector<uint8_t> out = unit.convert(bytes).value();
  std::vector<uint16_t> halves(out.size() / 2);
  if (!out.empty()) std::memcpy(halves.data(), out.data(), out.size());
  return halves;
}

TEST(CommitConversion, NarrowsToBf16WithAndWithoutRelu) {
  const std::vector<uint32_t> inputs = {std::bit_cast<uint32_t>(1.0f),
                                        std::bit_cast<uint32_t>(-1.0f),
                                        std::bit_cast<uint32_t>(1.00390625f),
                                        std::bit_cast<uint32_t>(1.01171875f),
                                        std::bit_cast<uint32_t>(-0.0f),
                                        0x00000001,
                                        0x7F800000,
                                        0x7FC00000,
                                        0x7F7FFFFF,
                                        0xFFC00000,
                                        0x7F800001,
                                        0x80000001};
  EXPECT_EQ(converted(CommitConversion::CommitF32ToBf16, inputs),
            (std::vector<uint16_t>{0x3F80, 0xBF80, 0x3F80, 0x3F82, 0x8000, 0x0000, 0x7F80, 0x7FC0, 0x7F80, 0x7FC0,
                                   0x7FC0, 0x8000}));
  EXPECT_EQ(converted(CommitConversion::CommitF32ToBf16Relu, inputs),
            (std::vector<uint16_t>{0x3F80, 0x0000, 0x3F80, 0x3F82, 0x0000, 0x0000, 0x7F80, 0x7FC0, 0x7F80, 0x7FC0,
                                   0x7FC0, 0x0000}));
  EXPECT_EQ(converted(CommitConversion::NoCommitConversion, {0x12345678}), (std::vector<uint16_t>{0x5678, 0x1234}));
  for (const CommitConversion conversion : {CommitConversion::NoCommitConversion, CommitConversion::CommitF32ToBf16,
                                            CommitConversion::CommitF32ToBf16Relu}) {
    EXPECT_TRUE(converted(conversion, {}).empty());
  }
  CommitUnit unit;
  unit.conversion = CommitConversion::CommitF32ToBf16;
  const std::vector<uint8_t> six(6);
  EXPECT_EQ(unit.convert(six).error().message(),
            "6 committed bytes are no whole number of f32 values for CommitF32ToBf16");
}

BufferShape destination(uint64_t rows, uint64_t columns) {
  BufferShape shape;
  shape.in_slice_shape.inner = {TaggedAxis::with_label_stride("h", columns, rows)};
  shape.tail_shape.inner = {TaggedAxis::with_label_stride("w", 1, columns)};
  shape.tail_shape_alignment = 8;
  return shape;
}

// The unit that commits an f32 stream of the destination's own layout.
CommitUnit built(uint64_t rows, uint64_t columns) {
  const BufferShape placement = destination(rows, columns);
  MultiShape input = MultiShape::from_buffer_shape(placement, true).value();
  auto unit = CommitUnit::build(std::move(input), placement, ElementKind::Float32, {});
  if (!unit) ADD_FAILURE() << unit.error().long_form();
  return unit ? *unit : CommitUnit{};
}

std::string verified(const CommitUnit& unit) {
  const auto outcome = unit.verify();
  if (outcome) return "verified";
  std::string text = outcome.error().message();
  for (const std::string& cause : outcome.error().causes()) text += " <- " + cause;
  return text;
}

TEST(CommitUnit, PrintedTextAndQueries) {
  CommitUnit unit = built(4, 64);
  unit.commit_in_size = 32;
  std::string text;
  ASSERT_TRUE(unit.print(text));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_NE(text.find("\ncommit_in_size: 32B (=8EA)\n"), std::string::npos) << text;
  unit.valid_count = 5;
  text.clear();
  ASSERT_TRUE(unit.print(text));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_NE(text.find("\nvalid_count: 5\n"), std::string::npos) << text;

  unit.input_element_type = npu_ir_common::ElementType(ElementKind::Int8, {{{-1.0, 1.0}}, {}});
  EXPECT_EQ(unit.output_element_type(), unit.input_element_type);
  for (const CommitConversion conversion : {CommitConversion::CommitF32ToBf16, CommitConversion::CommitF32ToBf16Relu}) {
    unit.conversion = conversion;
    EXPECT_EQ(unit.output_element_type(), npu_ir_common::ElementType(ElementKind::Bfloat16));
    EXPECT_EQ(unit.conversion_ratio(), 2U);
  }
  EXPECT_EQ(unit.commit_size_in_elements().value(), 4U);
  EXPECT_EQ(unit.tail_volume().value(), 10U);
  unit.execution_context = execution_context::Main{true};
  EXPECT_EQ(unit.data_width_in_bytes(), 64U);
  EXPECT_FALSE(unit.is_full_width_commit());
}

TEST(CommitUnit, BuiltForADestinationVerifies) {
  const CommitUnit unit = built(4, 64);
  EXPECT_EQ(verified(unit), "verified");
  EXPECT_EQ(unit.commit_in_size, 32U);
  EXPECT_EQ(unit.execution_context, ExecutionContext(execution_context::Main{false}));
  EXPECT_EQ(unit.output_tail_shape_alignment, 8U);
  const CommitSfrConfig sfr = unit.sfr_config(3).value();
  EXPECT_EQ(sfr.commit_size, 32U);
  EXPECT_EQ(sfr.base_offset, 24U);
  EXPECT_EQ(sfr.loops, (std::vector<StridedAxis>{{AxisTag{}, 32, 32}}));
}

TEST(CommitUnit, FailedBuildCarriesThePrettyDebugForm) {
  // A tail alignment of one f32, not of whole SRAM accesses.
  BufferShape placement = destination(4, 64);
  placement.tail_shape_alignment = 1;
  const auto unit =
      CommitUnit::build(MultiShape::from_buffer_shape(placement, true).value(), placement, ElementKind::Float32, {});
  ASSERT_FALSE(unit);
  const std::string& context = unit.error().message();
  std::vector<std::size_t> positions;
  for (const char* field :
       {"input_shape", "sliced_shape", "output_shape", "input_element_type", "output_element_type", "conversion",
        "valid_count", "output_tail_shape_alignment", "execution_context", "custom_bases"}) {
    positions.push_back(context.find(fmt::format("\n    {}: ", field)));
    EXPECT_NE(positions.back(), std::string::npos) << field << "\n" << context;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << context;
  EXPECT_EQ(context.rfind("CommitUnit {\n", 0), 0U) << context;
  ASSERT_EQ(unit.error().causes().size(), 1U);
  EXPECT_EQ(unit.error().causes().front(), "invalid output_tail_shape_alignment(1)");
  EXPECT_EQ(context.find("commit_in_size"), std::string::npos);
}

TEST(CommitUnit, SlicedShapeCutsTheInputIntoCommits) {
  CommitUnit unit = built(4, 64);
  unit.execution_context = execution_context::Main{true};
  EXPECT_EQ(unit.derive_sliced_shape(false).value().second, 64U);
  unit.execution_context = execution_context::Sub{};
  unit.valid_count = 3;
  // Three valid of each aligned run of four f32 values, the runs end to end: 3 x 64 elements.
  const auto [packed, commit_in] = unit.derive_sliced_shape(false).value();
  EXPECT_EQ(commit_in, 32U);
  EXPECT_EQ(packed.in_slice_volume().value(), 192U) << fmt::format("{}", packed);
  unit.output_tail_shape_alignment = 0;
  EXPECT_EQ(unit.derive_sliced_shape(true).error().message(),
            "a commit aligned to the tail needs tail alignments other than 0 (output 0, input 8)");
  unit.output_tail_shape_alignment = 8;
  EXPECT_EQ(unit.derive_sliced_shape(true).value().second, 32U);
}

TEST(CommitUnit, VerificationRules) {
  const CommitUnit base = built(4, 64);
  const auto changed = [&](auto edit) {
    CommitUnit unit = base;
    edit(unit);
    return verified(unit);
  };
  EXPECT_EQ(changed([](CommitUnit& u) { u.commit_in_size = 40; }), "invalid commit in size: 40");
  EXPECT_EQ(changed([](CommitUnit& u) {
              u.execution_context = execution_context::Main{true};
              u.commit_in_size = 40;
            }),
            "verified");
  EXPECT_EQ(changed([](CommitUnit& u) { u.execution_context = execution_context::Main{true}; }),
            "invalid commit in size: 32");
  EXPECT_EQ(changed([](CommitUnit& u) {
              u.commit_in_size = 17;
              u.conversion = CommitConversion::CommitF32ToBf16;
            }),
            "try get sfr config <- commit_in_size: 17, commit_size: 8, conversion: CommitF32ToBf16");
  EXPECT_EQ(changed([](CommitUnit& u) { u.valid_count = 3; }),
            "shape packing is not allowed in main context: self.valid_count (3) != 0 (0)");
  EXPECT_EQ(changed([](CommitUnit& u) {
              u.input_element_type = ElementKind::Float16;
              u.conversion = CommitConversion::CommitF32ToBf16Relu;
            }),
            "input_element_type should be `ElementType::Float32` for CommitF32ToBf16Relu");
  const auto sub = [&](uint64_t valid_count, CommitConversion conversion) {
    return changed([&](CommitUnit& u) {
      u.execution_context = execution_context::Sub{};
      u.valid_count = valid_count;
      u.conversion = conversion;
    });
  };
  EXPECT_EQ(sub(40000, CommitConversion::NoCommitConversion), "too large tail volume to be packed");
  EXPECT_EQ(sub(16383, CommitConversion::NoCommitConversion), "verified");
  EXPECT_EQ(sub(0, CommitConversion::CommitF32ToBf16), "shape packing should be done with no conversion");
  EXPECT_EQ(changed([](CommitUnit& u) { u.output_tail_shape_alignment = 3; }),
            "invalid output_tail_shape_alignment(3)");
}

TEST(CommitUnit, VerificationChecksTheSliceVolumeBeforeTheDataWidth) {
  // Both operands of the first check fail: the slice volume's error is the one reported.
  CommitUnit unit = built(4, 64);
  const auto axis = [](std::string_view label) {
    return npu_ir_common::MultiShapeAxis::from_tagged_axis(TaggedAxis::with_label_stride(label, 1, uint64_t{1} << 32));
  };
  unit.input_shape = MultiShape::from_class_axes({{npu_ir_common::AxisClass::InSlice, {axis("h"), axis("w")}}});
  npu_config::Config config = npu_config::global_config();
  config.fetch_network_width = 6;
  const npu_config::testing::ScopedConfigOverride configured(config);
  const auto volume = unit.input_shape.in_slice_volume();
  ASSERT_FALSE(volume);
  ASSERT_FALSE(unit.data_width());
  EXPECT_EQ(unit.verify().error().message(), volume.error().message());
}

TEST(CommitSequencer, BlocksOfManyCommitsSplitIntoLoops) {
  const auto sizes = [](uint64_t count) {
    std::vector<std::pair<uint64_t, int64_t>> loops;
    const std::vector<StridedAxis> split = commit_block_loops(count, 8).value();
    for (const StridedAxis& loop : split) loops.emplace_back(loop.size, loop.stride);
    return loops;
  };
  EXPECT_EQ(sizes(65535), (std::vector<std::pair<uint64_t, int64_t>>{{65535, 8}}));
  EXPECT_EQ(sizes(65536), (std::vector<std::pair<uint64_t, int64_t>>{{2, 32768 * 8}, {32768, 8}}));
  EXPECT_EQ(sizes(1048576),
            (std::vector<std::pair<uint64_t, int64_t>>{
                {2, 524288 * 8}, {2, 262144 * 8}, {2, 131072 * 8}, {2, 65536 * 8}, {2, 32768 * 8}, {32768, 8}}));
  for (const uint64_t count : {uint64_t{65537}, uint64_t{131074}}) {
    EXPECT_EQ(commit_block_loops(count, 8).error().message(), "infeasible commit size(65537)");
  }
  // The whole projection: 65536 commits of 32 bytes stay two loops, their product past 65535.
  const CommitUnit unit = built(4096, 128);
  const CommitSfrConfig sfr = unit.sfr_config(0).value();
  EXPECT_EQ(sfr.loops, (std::vector<StridedAxis>{{AxisTag{}, 2, 32768 * 32}, {AxisTag{}, 32768, 32}}));
  EXPECT_EQ(sfr.sequencer.limits[0], 32768);
  EXPECT_EQ(sfr.sequencer.strides[1], 32768 * 32);
}

TEST(CommitSequencer, CommitSizeIsTheLargestThatDivides) {
  EXPECT_EQ(largest_commit_size(48, 1), 24U);
  npu_config::Config standard = npu_config::global_config();
  standard.architecture_id = 1;
  const npu_config::testing::ScopedConfigOverride configured(standard);
  EXPECT_EQ(largest_commit_size(48, 2), 48U);
  EXPECT_EQ(largest_commit_size(12, 1), std::nullopt);
}

// The built unit with an axis r of `size` committed to no destination axis: stride 0 in the
// projection.
CommitUnit repeated(uint64_t size) {
  CommitUnit unit = built(4, 64);
  std::vector<npu_ir_common::MultiShapeAxis> axes(
      unit.sliced_shape.axes_of_class(npu_ir_common::AxisClass::InSlice).begin(),
      unit.sliced_shape.axes_of_class(npu_ir_common::AxisClass::InSlice).end());
  axes.insert(axes.begin(),
              npu_ir_common::MultiShapeAxis::from_tagged_axis(TaggedAxis::with_label_stride("r", 1, size)));
  unit.sliced_shape.shape.insert_or_assign(npu_ir_common::AxisClass::InSlice, std::move(axes));
  return unit;
}

TEST(CommitSequencer, ZeroStrideLoopsOnlyOfSizeOne) {
  const auto one = repeated(1).commit_projection();
  EXPECT_TRUE(one) << one.error().message();
  const CommitUnit four = repeated(4);
  const auto refused = four.commit_projection();
  ASSERT_FALSE(refused);
  std::string text;
  ASSERT_TRUE(four.print(text));
  EXPECT_EQ(refused.error().message().rfind("commit projection does not allow zero stride. \n" + text + " \n", 0), 0U)
      << refused.error().message();
}

// Rows of 5 f32 (a 20-byte block) 8 elements apart, committed unpadded: under an outer loop
// labelled "dummy" the block counts as 24 bytes, one commit of 24; under "h" its 20 bytes share
// only 4 with the 24-byte commit input, which no commit size divides.
TEST(CommitSequencer, DummyOuterLoopsRoundTheBlockUpToTheAccessWidth) {
  npu_config::Config config = npu_config::global_config();
  config.sram_access_width = 8;
  const npu_config::testing::ScopedConfigOverride configured(config);
  const auto sfr_under = [](std::string_view row_label) {
    BufferShape placement;
    placement.in_slice_shape.inner = {TaggedAxis::with_label_stride(row_label, 5, 4)};
    placement.tail_shape.inner = {TaggedAxis::with_label_stride("w", 1, 5)};
    placement.tail_shape_alignment = 8;
    MultiShape input = MultiShape::from_buffer_shape(placement, true).value();
    CommitUnit unit = CommitUnit::build(std::move(input), placement, ElementKind::Float32, {}).value();
    EXPECT_EQ(unit.commit_in_size, 24U);
    unit.sliced_shape = MultiShape::from_class_axes(
        {{npu_ir_common::AxisClass::InSlice,
          {npu_ir_common::MultiShapeAxis::from_tagged_axis(TaggedAxis::with_label_stride(row_label, 5, 4)),
           npu_ir_common::MultiShapeAxis::from_tagged_axis(TaggedAxis::with_label_stride("w", 1, 5))}}});
    return unit.sfr_config(0);
  };
  const auto dummy = sfr_under("dummy_h");
  ASSERT_TRUE(dummy) << dummy.error().message();
  EXPECT_EQ(dummy->commit_size, 24U);
  EXPECT_EQ(dummy->loops, (std::vector<StridedAxis>{{AxisTag{}, 4, 32}}));
  const auto plain = sfr_under("h");
  ASSERT_FALSE(plain) << base::debug_string(*plain);
  EXPECT_NE(plain.error().message().find("is not aligned with commit size(24)"), std::string::npos)
      << plain.error().message();
}

}  // namespace
}  // namespace npu_ir
