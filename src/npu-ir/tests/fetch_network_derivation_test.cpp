// Deriving a fetch network from a buffer shape: the packed input, the broadcasted shape of each
// kind, the flit-aligned output and the debug form.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/event.h"
#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir/tu_commands/custom_broadcast.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "npu-ir/tu_commands/packed_axis.h"

namespace npu_ir {
namespace {

using npu_config::testing::ScopedConfigOverride;
using npu_ir_common::AxisClass;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::BroadcastKind;
using npu_ir_common::ElementKind;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;

// 32 slices, SRAM words of 16 bytes, flits of 32 bytes (16 Bfloat16 elements).
npu_config::Config network_config() {
  npu_config::Config config = testing::widths(16, 32);
  // With one chip of one cluster, the 32 slices are the whole partitioning, which is what the
  // default buffer below fills with its axis p.
  config.num_chips = 1;
  config.num_clusters = 1;
  config.num_slices = 32;
  return config;
}

// A partitioning axis p, an in-slice axis h (none for 1) and a tail of 24 elements.
npu_ir_common::BufferShape buffer_of(uint64_t partitioning, uint64_t in_slice = 2, uint64_t tail = 24) {
  npu_ir_common::BufferShape buffer;
  buffer.partitioning_shape.inner = {{testing::labelled("p"), partitioning}};
  // A size of 1 leaves the in-slice shape empty instead of adding a unit axis. The test for a
  // missing head relies on this.
  if (in_slice > 1) buffer.in_slice_shape.inner = {{testing::labelled("h"), in_slice}};
  buffer.tail_shape.inner = {{testing::labelled("w"), tail}};
  // 24 is a multiple of 8, so the alignment adds no padding and the packet volume stays at 24.
  buffer.tail_shape_alignment = 8;
  return buffer;
}

// Fixes everything but the kind and the two buffer sizes: Bfloat16 elements of 2 bytes and a
// single channel. A packet is therefore 24 * 2 = 48 bytes, which is three SRAM words of 16, and a
// flit holds 16 elements.
base::Result<FetchNetwork, base::Report> derived(const BroadcastKind& kind, uint64_t partitioning = 32,
                                                 uint64_t in_slice = 2) {
  return make_fetch_network(buffer_of(partitioning, in_slice), ElementKind::Bfloat16, kind, 1, false, nullptr);
}

// Renders one axis class at a time, so a failing comparison shows whether the partitioning or the
// slice is wrong. In the text p_4=2 reads as axis p at stride 4 with size 2.
std::string class_text(const MultiShape& shape, AxisClass axis_class) {
  return npu_ir_common::axes_text(shape.axes_of_class(axis_class));
}

// Finds the packed axis by its alias and returns its size, so the tests can state the grouping in
// plain numbers.
uint64_t packed_size(const MultiShape& shape, PackedAxis::Kind kind) { return PackedAxis(kind).size_in(shape).value(); }

TEST(FetchNetworkDerivation, DirectMarksThePacketAndAlignsItToFlits) {
  const ScopedConfigOverride configured(network_config());
  const auto network = derived(npu_ir_common::DirectBroadcast{});
  ASSERT_TRUE(network) << network.error().message();
  EXPECT_EQ(network->packet_volume, 24u);
  // The derivation marks the tail with the fn_packet alias, and the marked axis must cover the
  // whole packet.
  const auto packet = network->input_shape.find_axis_with_alias(AxisClass::InSlice, "fn_packet");
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->axis->volume(), 24u);
  // A direct broadcast regroups and moves nothing, so the input, packed and broadcasted shapes are
  // one and the same.
  EXPECT_EQ(network->packed_input_shape.shape, network->input_shape);
  EXPECT_EQ(network->broadcasted_shape, network->input_shape);
  // 24 elements round up to two flits of 16.
  EXPECT_EQ(network->flit_aligned_packet_volume, 32u);
  EXPECT_EQ(network->output_shape.tail_alignment, 16u);
  // Two steps of h times the flit-aligned packet of 32 give 64; the unaligned packet would give
  // 48.
  EXPECT_EQ(network->output_shape.in_slice_volume().value(), 64u);
  // The alias is gone from the output because the packet axis there is padded, and the alias would
  // no longer describe 24 elements.
  EXPECT_FALSE(network->output_shape.position_of_alias(AxisClass::InSlice, "fn_packet"));
  EXPECT_FALSE(network->auto_merge);

  // The marked shapes still convert back, and the output projects onto the input.
  const auto input = input_buffer_shape(*network);
  ASSERT_TRUE(input) << input.error().message();
  // The conversion must not pick up the flit padding: the input still has 24 elements where the
  // output is aligned to 16.
  EXPECT_EQ(input->aligned_tail_volume().value(), 24u);
  const auto output = output_buffer_shape(*network);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->tail_shape_alignment, 16u);
  const auto projected = projection(*network, true);
  ASSERT_TRUE(projected) << projected.error().message();
}

TEST(FetchNetworkDerivation, TransposeSwapsTheTwoInnerPartitioningGroups) {
  const ScopedConfigOverride configured(network_config());
  // The two volumes are DIM0 and DIM1, counted from the innermost stride. For p of 32 this gives
  // DIM0 = 4 at stride 1, DIM1 = 2 at stride 4 and DIM2 = 32 / (4 * 2) = 4 at stride 8.
  const BroadcastKind kind = npu_ir_common::TransposeBroadcast{4, 2};
  const auto network = derived(kind);
  ASSERT_TRUE(network) << network.error().message();
  const MultiShape& packed = network->packed_input_shape.shape;
  EXPECT_EQ(packed_size(packed, PackedAxis::Kind::DIM0), 4u);
  EXPECT_EQ(packed_size(packed, PackedAxis::Kind::DIM1), 2u);
  EXPECT_EQ(packed_size(packed, PackedAxis::Kind::DIM2), 4u);
  // The head is what remains of the slice outside the packet, here the axis h.
  EXPECT_EQ(packed_size(packed, PackedAxis::Kind::InSliceHead), 2u);
  // DIM2, then DIM0, then DIM1.
  EXPECT_EQ(class_text(network->broadcasted_shape, AxisClass::Partitioning), "[<>p_8=4, p_1=4<>, p_4=2]");

  // Too few slices for the two groups, a group of no element.
  for (const BroadcastKind& refused : {kind, BroadcastKind{npu_ir_common::TransposeBroadcast{0, 2}}}) {
    // The first kind needs 4 * 2 = 8 partitions, so it gets a buffer of 4. The second keeps the
    // full 32, so its DIM0 of zero is the sole reason for the refusal.
    const auto small = derived(refused, std::get<npu_ir_common::TransposeBroadcast>(refused).dim0_volume ? 4 : 32);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "Invalid BroadcastKind: " + base::debug_string(refused));
  }
}

// The messages of the derivation's events, which it logs on the calling thread.
class DerivationEvents : public base::log::Subscriber {
 public:
  // Other code may log on the same thread during the derivation. The target filter keeps those
  // messages out, so the list can be compared exactly.
  void on_event(const base::log::Event& event) override {
    if (event.target == std::string_view("npu_ir::tu_commands::fetch_network")) messages.push_back(event.message);
  }
  // Spans carry none of the messages under test, so entering and leaving them records nothing.
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  std::vector<std::string> messages;
};

TEST(FetchNetworkDerivation, LogsItsShapesAtDebugLevel) {
  const ScopedConfigOverride configured(network_config());
  const auto events = std::make_shared<DerivationEvents>();
  // The previous subscriber and level are kept, because both are shared state that outlives this
  // test.
  const std::shared_ptr<base::log::Subscriber> previous = base::log::set_subscriber(events);
  const base::log::LevelFilter previous_level = base::log::max_level();
  // The derivation logs at debug level, and a stricter limit would leave the list empty.
  base::log::set_max_level(base::log::LevelFilter::Debug);
  const BroadcastKind kind = npu_ir_common::TransposeBroadcast{4, 2};
  const auto network = derived(kind);
  // Both settings are restored before the first assertion. ASSERT_TRUE returns from the test on
  // failure, and the recording subscriber would otherwise stay installed for the tests that
  // follow.
  base::log::set_subscriber(previous);
  base::log::set_max_level(previous_level);
  ASSERT_TRUE(network) << network.error().message();
  // The first message shows the input before the packet is marked, so the expected text is built
  // from the buffer itself and not from network->input_shape, which already carries the fn_packet
  // alias.
  const MultiShape unmarked = MultiShape::from_buffer_shape(buffer_of(32), false).value();
  // Compares the whole list, so an additional message, a missing one or a changed order fails as
  // well.
  EXPECT_EQ(events->messages, (std::vector<std::string>{
                                  fmt::format("FetchNetwork input_shape={}", unmarked),
                                  "FetchNetwork broadcast_kind=" + base::debug_string(kind),
                                  fmt::format("input_shape with fn_alias: {}", network->packed_input_shape.shape),
                              }));
}

TEST(FetchNetworkDerivation, OneHeadIsAUnitAxisOutsideThePacket) {
  const ScopedConfigOverride configured(network_config());
  // The last argument leaves out h, so nothing in the slice lies outside the packet.
  const auto network = derived(npu_ir_common::TransposeBroadcast{4, 2}, 32, 1);
  ASSERT_TRUE(network) << network.error().message();
  const MultiShape& packed = network->packed_input_shape.shape;
  // The outermost in-slice axis must still carry the InSliceHead alias. With a size of 1 it
  // changes no volume, but a lookup of the head succeeds instead of failing on a missing axis.
  EXPECT_TRUE(packed.axes_of_class(AxisClass::InSlice).front().has_alias("InSliceHead", false));
  EXPECT_EQ(packed_size(packed, PackedAxis::Kind::InSliceHead), 1u);
}

TEST(FetchNetworkDerivation, TileLabelNamesTheBroadcastGroup) {
  const ScopedConfigOverride configured(network_config());
  struct Case {
    std::optional<AxisTagLabel> label;
    std::string partitioning;
  };
  // With a label, DIM0 and DIM1 collapse into one tile axis of 4 * 2 = 8 named t. Without one, the
  // group stays nested and shows DIM0 outside DIM1 with the strides of p. The outer p_8=4 is
  // untouched in both.
  const std::vector<Case> cases = {
      {AxisTagLabel::owned("t"), "[<>p_8=4, #t_1=8]"},
      {std::nullopt, "[<>p_8=4, [<DIM0>[p_1=4<>]=4<DIM0>, <DIM1>p_4=2<DIM1>]=8]"},
  };
  for (const Case& c : cases) {
    const auto network = derived(npu_ir_common::Dim0Broadcast{4, 2, 1, c.label});
    ASSERT_TRUE(network) << network.error().message();
    EXPECT_EQ(class_text(network->broadcasted_shape, AxisClass::Partitioning), c.partitioning);
    // DIM1 and DIM0 are copied into the slice outside the packet; the chunk of one packet
    // leaves no axis.
    EXPECT_EQ(class_text(network->broadcasted_shape, AxisClass::InSlice),
              "[<>h_1=2<>, p_4=2, p_1=4<>, <fn_packet>[<>w_1=24<>]=24<fn_packet>]");
  }
}

TEST(FetchNetworkDerivation, EachKindArrangesItsGroups) {
  const ScopedConfigOverride configured(network_config());
  MultiShape target;
  // A custom target has to cover all 32 slices, and q does so with a single axis that the input
  // does not have.
  target.shape.insert_or_assign(AxisClass::Partitioning,
                                {MultiShapeAxis::from_tagged_axis({testing::labelled("q"), 32})});
  MultiShape inserted;
  inserted.shape.insert_or_assign(AxisClass::InSlice, {MultiShapeAxis::from_tagged_axis({testing::labelled("p"), 4})});
  struct Case {
    BroadcastKind kind;
    std::string partitioning;
    std::string in_slice;
  };
  // In each case the partitioning still multiplies to 32, for example 4 * 2 * 4. Dim1Broadcast
  // puts a tile of 2 in the place of DIM1 and copies DIM1 into the slice. TransposedDim1Broadcast
  // copies DIM0 instead, with a tile of 4 in the middle and DIM1 moved innermost.
  const std::vector<Case> cases = {
      // DIM1 and the in-slice chunk outside the packet change places.
      {npu_ir_common::InterTransposeBroadcast{4, 2, 1}, "[<>p_8=4, h_1=2<>, p_1=4<>]",
       "[<>h_2=2, p_4=2, <fn_packet>[<>w_1=24<>]=24<fn_packet>]"},
      {npu_ir_common::Dim1Broadcast{4, 2, 1, AxisTagLabel::owned("t")}, "[<>p_8=4, #t_1=2, p_1=4<>]",
       "[<>h_1=4<>, p_4=2, <fn_packet>[<>w_1=24<>]=24<fn_packet>]"},
      {npu_ir_common::TransposedDim1Broadcast{4, 2, 1, AxisTagLabel::owned("t")}, "[<>p_8=4, #t_1=4, p_4=2]",
       "[<>h_1=4<>, p_1=4<>, <fn_packet>[<>w_1=24<>]=24<fn_packet>]"},
      // The target partitioning replaces the input's; p is copied in just outside the packet.
      {npu_ir_common::CustomBroadcast{target, inserted}, "[q_1=32]",
       "[<>h_1=4<>, p_1=4, <fn_packet>[<>w_1=24<>]=24<fn_packet>]"},
  };
  for (const Case& c : cases) {
    // An in-slice size of 4 is needed so that h can split: the inter transpose sends h_1=2 out to
    // the partitioning and keeps h_2=2 in the slice.
    const auto network = derived(c.kind, 32, 4);
    ASSERT_TRUE(network) << network.error().message();
    // Prints the kind with a failure, since the assertions of all cases share these lines.
    EXPECT_EQ(class_text(network->broadcasted_shape, AxisClass::Partitioning), c.partitioning)
        << base::debug_string(c.kind);
    EXPECT_EQ(class_text(network->broadcasted_shape, AxisClass::InSlice), c.in_slice) << base::debug_string(c.kind);
  }
}

TEST(FetchNetworkDerivation, Dim1ShiftsKeepAllButOneElement) {
  const ScopedConfigOverride configured(network_config());
  // 4 * 8 uses up all 32 partitions, so DIM2 is an empty group of size 1 in the expected text.
  const auto leftward = derived(npu_ir_common::Dim1LeftwardBroadcast{4, 8});
  ASSERT_TRUE(leftward) << leftward.error().message();
  // Elements 1 to 7, padded to 8.
  EXPECT_EQ(class_text(leftward->broadcasted_shape, AxisClass::Partitioning),
            "[<DIM2>[]=1<DIM2>, <DIM1>[[<>p_4=(1,7)]+1]=8<DIM1>, <DIM0>[p_1=4<>]=4<DIM0>]");
  // The padding now stands in front, and the kept range starts at 0, so it prints as a plain size
  // of 7 where the leftward one needs its start, (1,7).
  const auto rightward = derived(npu_ir_common::Dim1RightwardBroadcast{4, 8});
  ASSERT_TRUE(rightward) << rightward.error().message();
  // Elements 0 to 6 after one of padding.
  EXPECT_EQ(class_text(rightward->broadcasted_shape, AxisClass::Partitioning),
            "[<DIM2>[]=1<DIM2>, <DIM1>[1+[<>p_4=7]]=8<DIM1>, <DIM0>[p_1=4<>]=4<DIM0>]");

  // A DIM1 of 2 would keep a single element. The derivation returns an error here with the same
  // wording as the check on a finished network, so callers see one message for one rule.
  const auto short_left = derived(npu_ir_common::Dim1LeftwardBroadcast{4, 2});
  ASSERT_FALSE(short_left);
  EXPECT_EQ(short_left.error().message(),
            "This is not HW restriction. BufferShape cannot express non-2's power axis with size 1");
  const auto short_right = derived(npu_ir_common::Dim1RightwardBroadcast{4, 2});
  ASSERT_FALSE(short_right);
  EXPECT_EQ(short_right.error().message(),
            "Dim1Rightward keeps DIM1 - 1 elements and needs a DIM1 of more than 2, not 2");
}

TEST(FetchNetworkDerivation, CustomDim1BroadcastCopiesLeadingElementsIntoTheSlice) {
  const ScopedConfigOverride configured(network_config());
  struct Case {
    uint64_t slice_size;
    std::string in_slice;
  };
  // The third value of the group says how many of its leading elements go into the slice. 1 adds
  // no axis at all; 2 adds p_4=2 under the custom_br_axis alias, between the head and the packet.
  const std::vector<Case> cases = {
      {1, "[<>h_1=2<>, <fn_packet>[<>w_1=24<>]=24<fn_packet>]"},
      {2, "[<>h_1=2<>, <custom_br_axis>[<>p_4=2]=2<custom_br_axis>, <fn_packet>[<>w_1=24<>]=24<fn_packet>]"},
  };
  for (const Case& c : cases) {
    const auto network = derived(npu_ir_common::CustomDim1Broadcast{{{4, 8, c.slice_size}}, 1});
    ASSERT_TRUE(network) << network.error().message();
    // The group of 8 at stride 4 becomes a tile axis named by its tag.
    EXPECT_EQ(class_text(network->broadcasted_shape, AxisClass::Partitioning), "[#p_4_1=8, p_1=4<>]");
    EXPECT_EQ(class_text(network->broadcasted_shape, AxisClass::InSlice), c.in_slice);
  }
  // Same group as above with the second argument raised from 1 to 2: that case is reported as an
  // error, not derived with wrong shapes.
  const auto chunked = derived(npu_ir_common::CustomDim1Broadcast{{{4, 8, 1}}, 2});
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().message(), "not yet implemented");
  // A group without positions spans no stride range: refused, not divided by.
  const auto empty_group = derived(npu_ir_common::CustomDim1Broadcast{{{4, 0, 1}}, 1});
  ASSERT_FALSE(empty_group);
  EXPECT_EQ(empty_group.error().message(), "the limit stride of a packed range is 0");
}

TEST(FetchNetworkDerivation, DebugFormShowsTheDerivedSizes) {
  const ScopedConfigOverride configured(network_config());
  const auto network = derived(npu_ir_common::DirectBroadcast{});
  ASSERT_TRUE(network) << network.error().message();
  // The sizes are computed while printing: a flit of 32 bytes holds 16 Bfloat16 elements, and a
  // packet of 48 bytes is 3 words of 16. The number in parentheses after each shape is its tail
  // alignment, 8 for the input and 16 for the flit-aligned output.
  EXPECT_EQ(base::debug_string(*network),
            "FetchNetwork { input_shape: [ Partitioning: [<>p_1=32<>] | InSlice: [<>h_1=2<>, "
            "<fn_packet>[<>w_1=24<>]=24<fn_packet>] ] (8), packed_input_shape: FetchNetworkInputShape { shape: [ "
            "Partitioning: [<>p_1=32<>] | InSlice: [<>h_1=2<>, <fn_packet>[<>w_1=24<>]=24<fn_packet>] ] (8) }, "
            "broadcasted_shape: [ Partitioning: [<>p_1=32<>] | InSlice: [<>h_1=2<>, "
            "<fn_packet>[<>w_1=24<>]=24<fn_packet>] ] (8), output_shape: [ Partitioning: [<>p_1=32<>] | InSlice: "
            "[<>h_1=2<>, [[<>w_1=24<>]+8]=32] ] (16), flit_length: 16, element_type: Bfloat16, words_per_packet: 3, "
            "broadcast_kind: Direct }");
  FetchNetwork unaligned = *network;
  // Three elements are 6 bytes, no whole 16-byte word. Changing the volume alone on a copy shows
  // that the word count comes from it and not from the shapes, and that an error is printed in
  // place instead of aborting the text.
  unaligned.packet_volume = 3;
  EXPECT_NE(base::debug_string(unaligned).find(
                "words_per_packet: <aligned_tail_shape_volume should be multiples of sram_access_width>"),
            std::string::npos);
}

// The custom broadcast that copies the 32 partitions of p, 4 at a time, into every partition q.
TEST(CustomBroadcastTopology, FoundFromTheTwoShapesAndProvenByItsNetwork) {
  const ScopedConfigOverride configured(network_config());
  const npu_ir_common::BufferShape input = buffer_of(32, 4);
  // Starting from a copy gives both buffers the same tail and tail alignment, which the search
  // requires before it looks at any other axis.
  npu_ir_common::BufferShape output = input;
  output.partitioning_shape.inner = {{testing::labelled("q"), 32}};
  // Axes are listed from outer to inner, so the copied p lies inside h and next to the tail.
  output.in_slice_shape.inner = {{testing::labelled("h"), 4}, {testing::labelled("p"), 4}};
  const auto found = find_custom_broadcast(input, output);
  ASSERT_TRUE(found) << found.error().message();
  // The target is the output's partitioning taken over whole, 32 positions of q.
  EXPECT_EQ(class_text(found->target_partitioning_shape, AxisClass::Partitioning), "[<>q_1=32<>]");
  // h lies within the input's slice (stride 1 below its in-slice volume 4) and is dropped.
  EXPECT_EQ(class_text(found->in_slice_broadcast_axes, AxisClass::InSlice), "[<>p_1=4<>]");

  // Returns a fixed text when a kind is found, so an unexpected success fails the comparison
  // visibly.
  const auto error = [](const npu_ir_common::BufferShape& from, const npu_ir_common::BufferShape& to) {
    const auto kind = find_custom_broadcast(from, to);
    return kind ? std::string("a kind") : kind.error().message();
  };
  const std::string tails = "CustomBroadcast: input/output tail shape and alignment should be the same";
  npu_ir_common::BufferShape longer = output;
  // An axis of size 1 leaves the volume at 24, yet the tails count as different: the axes
  // themselves are compared, not the element count.
  longer.tail_shape.inner.push_back({testing::labelled("v"), 1});
  npu_ir_common::BufferShape wider = output;
  wider.tail_shape.inner[0].size = 32;
  npu_ir_common::BufferShape realigned = output;
  // 24 is a multiple of 4 as well as 8, so the padded tail would be no larger, but the alignments
  // must still be equal.
  realigned.tail_shape_alignment = 4;
  for (const auto& mismatched : {longer, wider, realigned}) EXPECT_EQ(error(input, mismatched), tails);
  // Eight of p in each slice of q is no shape the network reaches: both shapes are named.
  npu_ir_common::BufferShape unreachable = output;
  // The tail is unchanged, so this case passes the first test and fails later, when no in-slice
  // arrangement of the network matches the requested output.
  unreachable.in_slice_shape.inner = {{testing::labelled("p"), 8}, {testing::labelled("h"), 4}};
  EXPECT_EQ(error(input, unreachable),
            fmt::format("CustomBroadcast topology for matching input_shape({}), output_shape({}) does not exist", input,
                        unreachable));
}

}  // namespace
}  // namespace npu_ir
