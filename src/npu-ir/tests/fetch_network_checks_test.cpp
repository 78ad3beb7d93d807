// The checks and sizes of a fetch network, and the packed axes' names and lookup.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "npu-ir/tu_commands/packed_axis.h"

namespace npu_ir {
namespace {

using npu_config::testing::ScopedConfigOverride;
using npu_ir_common::AxisClass;
using npu_ir_common::CustomBroadcastAxisInfo;
using npu_ir_common::ElementKind;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;

// Sets just the element type, the packet volume and one channel. The shapes and the broadcast kind
// keep their defaults, so each test fills in what its check reads and nothing else can cause the
// failure it expects.
FetchNetwork network_of(ElementKind kind, uint64_t packet_volume) {
  FetchNetwork network;
  network.element_type = kind;
  network.packet_volume = packet_volume;
  network.num_channels = 1;
  return network;
}

// The alias is what a packed axis is looked up by: an axis aliased DIM0 is the one that
// PackedAxis::Kind::DIM0 finds. The name just labels the underlying tag.
MultiShapeAxis labelled_axis(const std::string& name, uint64_t size, const std::string& alias) {
  MultiShapeAxis axis = MultiShapeAxis::from_tagged_axis({testing::labelled(name), size});
  axis.add_alias(npu_ir_common::AxisTagLabel::owned(alias));
  return axis;
}

// A passing check carries no value, so the word ok stands for it and lets success and failure
// share one table of expected strings.
std::string outcome(const base::Result<void, base::Report>& checked) {
  return checked ? "ok" : checked.error().message();
}

TEST(FetchNetworkChecks, WordsPerPacket) {
  const ScopedConfigOverride configured(testing::widths(32));
  struct Case {
    ElementKind kind;
    uint64_t packet_volume;
    std::string expected;
  };
  // Bytes are rounded up, then divided into words of 32: 1024 Float32 elements are 4096 bytes, or
  // 128 words, and 1023 half-byte elements round up to 512 bytes, or 16 words. The count must lie
  // between 1 and 65535, so both neighbours of that range are refused. 48 bytes are one and a half
  // words, and the last volume times 4 no longer fits 64 bits.
  const std::vector<Case> cases = {
      {ElementKind::Float32, 1024, "128"},
      {ElementKind::RawInt4, 1023, "16"},
      {ElementKind::RawInt8, 65535 * 32, "65535"},
      {ElementKind::RawInt8, 65536 * 32, "unsupported broadcast kind, words_per_packet = 65536"},
      {ElementKind::RawInt8, 0, "unsupported broadcast kind, words_per_packet = 0"},
      {ElementKind::RawInt8, 48, "aligned_tail_shape_volume should be multiples of sram_access_width"},
      {ElementKind::Float32, UINT64_MAX / 2, "a packet of 9223372036854775807 elements passes 64 bits of bytes"},
  };
  for (const Case& c : cases) {
    const auto words = words_per_packet(network_of(c.kind, c.packet_volume));
    EXPECT_EQ(words ? std::to_string(*words) : words.error().message(), c.expected) << c.packet_volume;
  }
  // Shadows the 32-byte width for the rest of the test. A width of 0 must be reported as such,
  // because the volume would otherwise be divided by it.
  const ScopedConfigOverride no_width(testing::widths(0));
  EXPECT_EQ(words_per_packet(network_of(ElementKind::RawInt8, 32)).error().message(),
            "sram_access_width of the configuration is 0");
}

// A channel count whose flit passes 64 bits is refused, and shown refused in both printed
// forms, not wrapped.
TEST(FetchNetworkChecks, FlitSizeInBytesAndLength) {
  const ScopedConfigOverride configured(testing::widths(32, 64));
  // The second width is the flit size of one channel in bytes, so two channels give 2 * 64 = 128.
  EXPECT_EQ(*flit_size_in_bytes(2), 128u);
  // 2^58 * 64 is exactly 2^64, the first product that 64 bits cannot hold.
  EXPECT_EQ(flit_size_in_bytes(uint64_t{1} << 58).error().message(),
            "a flit over 288230376151711744 channels passes 64 bits");

  FetchNetwork network = network_of(ElementKind::RawInt8, 32);
  network.num_channels = 2;
  // RawInt8 elements are one byte each, so the length in elements equals the size in bytes.
  EXPECT_EQ(*flit_length(network), 128u);
  network.num_channels = uint64_t{1} << 58;
  // The printed forms wrap the error message in angle brackets. The length in elements has its own
  // wording, which ends in "of elements", unlike the byte size above.
  const std::string refused = "<a flit over 288230376151711744 channels passes 64 bits of elements>";
  EXPECT_EQ("<" + flit_length(network).error().message() + ">", refused);
  EXPECT_NE(fmt::format("{:?}", network).find("flit_length: " + refused), std::string::npos);
  // In the plain form the length comes last, directly before the closing parenthesis.
  EXPECT_NE(fmt::format("{}", network).find("flit_length: " + refused + ")"), std::string::npos);
}

TEST(FetchNetworkChecks, CustomDim1BroadcastAxes) {
  const ScopedConfigOverride configured(testing::widths(32));
  struct Case {
    std::vector<CustomBroadcastAxisInfo> axes;
    std::string expected;
  };
  // An axis lists its stride, its size and the part copied into the slice. Axes run from outer to
  // inner, and each stride must equal the next axis's stride times its size: 8 = 2 * 4 passes,
  // while 2 * 2 = 4 leaves a gap below 8. A size of 0 counts as no power of two, so it gets the
  // same message as 3.
  const std::vector<Case> cases = {
      {{}, "CustomDim1Broadcast should have at least one axis"},
      {{{8, 2, 1}, {2, 4, 1}}, "ok"},
      {{{8, 2, 1}, {2, 2, 1}}, "CustomDim1Broadcast should have consecutive axes"},
      {{{1, 3, 1}}, "Condition failed: `broadcast_axes.iter().all(|axis| axis.size.is_power_of_two())`"},
      {{{1, 0, 1}}, "Condition failed: `broadcast_axes.iter().all(|axis| axis.size.is_power_of_two())`"},
  };
  for (const Case& c : cases) {
    FetchNetwork network = network_of(ElementKind::RawInt8, 32);
    network.broadcast_kind = npu_ir_common::CustomDim1Broadcast{c.axes, 1};
    EXPECT_EQ(outcome(check(network)), c.expected);
  }
}

TEST(FetchNetworkChecks, ShiftsNeedADim1OfMoreThanTwo) {
  const ScopedConfigOverride configured(testing::widths(32));
  // 2 and 3 lie on either side of the limit. A shift keeps DIM1 - 1 elements, so 2 would leave a
  // single one and 3 leaves two.
  for (const uint64_t dim1 : {2, 3}) {
    FetchNetwork network = network_of(ElementKind::RawInt8, 32);
    // The check finds DIM0 and DIM1 through these aliases in the packed shape, so the axes must
    // carry them before either shift is tried.
    network.packed_input_shape.shape = MultiShape::from_class_axes(
        {{AxisClass::Partitioning, {labelled_axis("p", 4, "DIM0"), labelled_axis("q", dim1, "DIM1")}}});
    network.broadcast_kind = npu_ir_common::Dim1LeftwardBroadcast{4, dim1};
    const std::string leftward = outcome(check(network));
    network.broadcast_kind = npu_ir_common::Dim1RightwardBroadcast{4, dim1};
    const std::string rightward = outcome(check(network));
    // The two directions refuse a DIM1 of 2 with different texts, which is why both outcomes are
    // collected before they are compared.
    if (dim1 == 3) {
      EXPECT_EQ(leftward, "ok");
      EXPECT_EQ(rightward, "ok");
    } else {
      EXPECT_EQ(leftward, "This is not HW restriction. BufferShape cannot express non-2's power axis with size 1");
      EXPECT_EQ(rightward, "Dim1Rightward keeps DIM1 - 1 elements and needs a DIM1 of more than 2, not 2");
    }
  }
  FetchNetwork unpacked = network_of(ElementKind::RawInt8, 32);
  // The packed shape is empty here, so the lookup of DIM1 fails before its size can be judged,
  // although 3 would be allowed.
  unpacked.broadcast_kind = npu_ir_common::Dim1LeftwardBroadcast{4, 3};
  EXPECT_EQ(outcome(check(unpacked)), "Cannot find packed_axes: DIM1");
}

TEST(FetchNetworkChecks, TargetPartitioningOfCustomBroadcast) {
  npu_config::Config config = testing::widths(32);
  // The sizes of the target partitioning must multiply to this number.
  config.num_slices = 8;
  const ScopedConfigOverride configured(config);
  // Builds a shape with one partitioning axis per given size, all under the same tag t, so that
  // the cases differ in sizes alone.
  const auto target = [](std::vector<uint64_t> sizes) {
    std::vector<MultiShapeAxis> axes;
    for (const uint64_t size : sizes) axes.push_back(MultiShapeAxis::from_tagged_axis({testing::labelled("t"), size}));
    return MultiShape::from_class_axes({{AxisClass::Partitioning, std::move(axes)}});
  };
  FetchNetwork network = network_of(ElementKind::RawInt8, 32);
  // 12 breaks both rules, being no power of two and not 8. The message shows that the power of two
  // is tested first.
  network.broadcast_kind = npu_ir_common::CustomBroadcast{target({12}), {}};
  EXPECT_EQ(outcome(check(network)),
            "Condition failed: `target_partitioning_shape.iter_axes().all(|axis|\naxis.size().is_power_of_two())`");
  // Each 4 is a power of two, but 4 * 4 = 16 is not the 8 slices of the configuration.
  network.broadcast_kind = npu_ir_common::CustomBroadcast{target({4, 4}), {}};
  EXPECT_EQ(outcome(check(network)),
            "Condition failed: `target_partitioning_shape.iter_axes().map(|axis|\naxis.size()).product::<usize>() == "
            "global_config().num_slices()`");
  // A target made of the input's own partitioning passes.
  network.input_shape = MultiShape::from_class_axes(
      {{AxisClass::Partitioning, {MultiShapeAxis::from_tagged_axis({testing::labelled("t"), 8})}},
       {AxisClass::InSlice, {labelled_axis("x", 32, "fn_packet")}}});
  network.broadcast_kind = npu_ir_common::CustomBroadcast{target({8}), {}};
  EXPECT_EQ(outcome(check(network)), "ok");
}

TEST(FetchNetworkQueries, BufferShapesAndProjection) {
  const ScopedConfigOverride configured(testing::one_slice());
  FetchNetwork network = network_of(ElementKind::RawInt8, 32);
  network.input_shape = MultiShape::from_class_axes(
      {{AxisClass::InSlice, {MultiShapeAxis::from_tagged_axis({testing::labelled("x"), 64})}}});
  network.broadcasted_shape = network.input_shape;
  network.output_shape = network.input_shape;
  // Set after the copy, so the output differs from the input in its alignment alone. The two
  // conversions below must then give different alignments, 32 and 16.
  network.output_shape.tail_alignment = 16;
  network.flit_aligned_packet_volume = 64;
  const auto input = input_buffer_shape(network);
  // A failed conversion has to stop the test here, since the next line dereferences the result.
  ASSERT_TRUE(input) << input.error().long_form();
  EXPECT_EQ(input->tail_shape_alignment, 32u);
  const auto output = output_buffer_shape(network);
  ASSERT_TRUE(output) << output.error().long_form();
  EXPECT_EQ(output->tail_shape_alignment, 16u);

  // The broadcast kind is still the default one, for which a projection exists.
  const auto direct = projection(network, true);
  ASSERT_TRUE(direct) << direct.error().long_form();
  EXPECT_FALSE(direct->axes.empty());
  // Neither shift direction has a projection, whichever shape is asked for; the call returns an
  // error instead of a partial result.
  for (const bool of_output : {true, false}) {
    network.broadcast_kind = npu_ir_common::Dim1RightwardBroadcast{4, 4};
    EXPECT_EQ(projection(network, of_output).error().message(), "not implemented");
    network.broadcast_kind = npu_ir_common::Dim1LeftwardBroadcast{4, 4};
    EXPECT_EQ(projection(network, of_output).error().message(), "not implemented");
  }
}

TEST(PackedAxes, NamesAndLookup) {
  // A tiled axis groups several packed axes under an optional label. The absent label prints as
  // None.
  const PackedAxis tiled = PackedAxis::tiled_of({{PackedAxis::Kind::DIM0}, {PackedAxis::Kind::DIM1}}, std::nullopt);
  EXPECT_EQ(tiled.debug_form(), "Tiled([DIM0, DIM1], None)");
  EXPECT_EQ(PackedAxis{PackedAxis::Kind::InSliceDIM0Chunk}.debug_form(), "InSliceDIM0Chunk");
  const MultiShape shape = MultiShape::from_class_axes({{AxisClass::Partitioning, {labelled_axis("p", 4, "DIM0")}},
                                                        {AxisClass::InSlice, {labelled_axis("h", 6, "InSliceHead")}}});
  // The alias is searched across axis classes: DIM0 sits in the partitioning and InSliceHead
  // inside the slice.
  EXPECT_EQ(*PackedAxis{PackedAxis::Kind::DIM0}.size_in(shape), 4u);
  EXPECT_EQ(*PackedAxis{PackedAxis::Kind::InSliceHead}.size_in(shape), 6u);
  // The group is looked up as one axis. That DIM0 alone is present does not count as a match, and
  // the message prints the whole group in its debug form.
  EXPECT_EQ(tiled.find_axis(shape).error().message(), "Cannot find packed_axes: Tiled([DIM0, DIM1], None)");
}

}  // namespace
}  // namespace npu_ir
