// The split shapes (pieces in one buffer, pieces in DRAM with valid sizes) and the broadcast
// kinds of the fetch network: stored and printed forms and their operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu-config/config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/split_shape.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using shape_test::read_outcome;

using shape_test::text;

// Split axes s=2, t=3 over pieces of 16 elements.
SplitShape split_2x3() {
  BufferShape inner;
  inner.in_slice_shape.inner = {{L("h"), 16}};
  return SplitShape{TaggedShape{{{L("s"), 2}, {L("t"), 3}}}, inner};
}

std::string runs_text(const base::Result<std::optional<ValidSizeRuns>, base::Report>& runs) {
  if (!runs) return "error: " + runs.error().message();
  if (!*runs) return "none";
  std::vector<std::string> pairs;
  for (const auto& [value, count] : **runs) pairs.push_back(fmt::format("({}, {})", value, count));
  return fmt::format("{}", fmt::join(pairs, " "));
}

TEST(SplitShapes, PiecesInOneBuffer) {
  const SplitShape shape = split_2x3();
  EXPECT_EQ(text(shape), "[s=2, t=3] | [] | [] | [] | [h=16] | [](0)");
  EXPECT_EQ(text(shape.to_strided_shape().value()), "0:[s=2:48, t=3:16, h=16:1]");
  EXPECT_THAT(shape.to_shape_with_stride().value().first.stride, ::testing::ElementsAre(48, 16, 1));
  EXPECT_EQ(shape.inner_offset(std::vector<uint64_t>{1, 2}).value(), 80u);
  EXPECT_EQ(shape.inner_offset(std::vector<uint64_t>{1}).value(), 48u);
  EXPECT_EQ(shape.inner_offset(std::vector<uint64_t>{1, 2, 9}).value(), 80u);

  const SplitShape square{TaggedShape{{{L("s"), 2}, {L("t"), 2}}}, BufferShape{}};
  EXPECT_THAT(square.split_coordinates(),
              ::testing::ElementsAre(::testing::ElementsAre(0, 0), ::testing::ElementsAre(0, 1),
                                     ::testing::ElementsAre(1, 0), ::testing::ElementsAre(1, 1)));
  EXPECT_EQ(SplitShape{}.split_coordinates().size(), 1u);
  EXPECT_TRUE((SplitShape{TaggedShape{{{L("s"), 0}}}, BufferShape{}}.split_coordinates().empty()));

  SplitShape one{TaggedShape{{{L("s"), 2}}}, BufferShape{}};
  one.inner.in_slice_shape.inner = {{L("a"), 4}};
  EXPECT_EQ(text(one.to_buffer_shape(true)), "[] | [] | [] | [s=2, a=4] | [](0)");
  EXPECT_EQ(one.to_buffer_shape(false), one.inner);

  EXPECT_EQ(shape.without_outer_loop(0).value(), shape);
  EXPECT_EQ(text(shape.without_outer_loop(2).value()), "[] | [] | [] | [] | [h=16] | [](0)");
  EXPECT_EQ(shape.without_outer_loop(3).error().message(), "Condition failed: `ndim_outer_loop <= self.split.ndim()`");

  SplitShape huge = shape;
  huge.inner.in_slice_shape.inner = {{L("h"), uint64_t{1} << 62}};
  EXPECT_EQ(huge.to_strided_shape().error().message(),
            "the strided form of the split shape [s=2, t=3] | [] | [] | [] | [h=4611686018427387904] | [](0) exceeds "
            "64 bits");
}

TEST(SplitShapes, Stored) {
  EXPECT_EQ(read_outcome<SplitShape>(R"({"split": {"inner": [{"tag": "None", "size": 2}]},
                                         "inner": {"partitioning_shape": {"inner": []}, "in_slice_shape": {"inner": []},
                                                   "tail_shape": {"inner": []}, "tail_shape_alignment": 8}})"),
            "SplitShape { split: [None=2], inner: [] | [] | [] | [] | [](8) }");
  const std::string dram = R"({"split": {"axes": [{"tag": "None", "size": 2, "stride": 4}], "offset": 0},
                               "inner": {"inter_chip_axes": {"inner": []}, "intra_chip_axes": {"axes": [], "offset": 0}},
                               "valid_sizes": )";
  EXPECT_EQ(read_outcome<SplitDramShape>(dram + R"([[{"inner": "h"}, 6, "more"]]})"),
            "SplitDramShape { split: offset: 0, [None=2:4], inner: DramShape { inter_chip_axes: [], intra_chip_axes: "
            "offset: 0, [] }, valid_sizes: [(AxisTagLabel { inner: \"h\" }, 6)] }");
  EXPECT_EQ(read_outcome<SplitDramShape>(dram + R"([[{"inner": "h"}]]})"),
            "error: field errors (valid_sizes: invalid value (an array of length 2 expected))");
  EXPECT_EQ(read_outcome<SplitDramShape>(dram + R"({}})"),
            "error: field errors (valid_sizes: invalid value (array expected))");
  EXPECT_EQ(read_outcome<SplitDramShape>(dram + R"([[{"inner": "h"}, -6]]})"),
            "error: field errors (valid_sizes: value is out of bounds)");
  EXPECT_EQ(read_outcome<SplitDramShape>("[]"), "error: invalid value (object expected)");
}

TEST(SplitDramShapes, ValidSizeRuns) {
  const auto shape = [](AxisTag tag, uint64_t size, std::vector<std::pair<AxisTagLabel, uint64_t>> valid) {
    return SplitDramShape{StridedShape{{{std::move(tag), size, 1}}, 0}, DramShape{}, std::move(valid)};
  };
  const AxisTagLabel h = AxisTagLabel::owned("h");
  const struct {
    SplitDramShape shape;
    std::string_view runs;
  } cases[] = {
      {shape(L("h"), 4, {{h, 6}}), "(6, 2) (4, 2)"},
      {shape(L("h"), 4, {{h, 8}}), "none"},
      {shape(L("w"), 4, {{h, 6}}), "none"},
      {shape(LS("h", 2), 4, {{h, 5}}), "(5, 2) (1, 1) (0, 2)"},
      // The first entry of a label counts.
      {shape(L("h"), 4, {{h, 6}, {h, 7}}), "(6, 2) (4, 2)"},
      {shape(L("h"), 0, {{h, 6}}),
       "error: the split axis h=0:1 of offset: 0, [h=0:1] | DramShape { inter_chip_axes: [], intra_chip_axes: offset: "
       "0, [] } spans 0 positions of its label: no runs of valid sizes"},
      {shape(None(), 4, {{h, 6}}),
       "error: the split axis None=4:1 of offset: 0, [None=4:1] | DramShape { inter_chip_axes: [], intra_chip_axes: "
       "offset: 0, [] } carries no label to find its valid size by"},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_text(c.shape.valid_size_runs(0)), c.runs) << text(c.shape);
  EXPECT_EQ(shape(L("h"), 4, {}).valid_size_runs(1).error().message(),
            "Condition failed: `axis_index < self.split().ndim()`");

  const SplitDramShape pieces = shape(L("h"), 4, {{h, 6}});
  const auto sizes_at = [&](std::vector<uint64_t> coordinates) {
    const auto sizes = pieces.valid_sizes_at(coordinates);
    if (!sizes) return "error: " + sizes.error().message();
    std::vector<std::string> pairs;
    for (const auto& [label, size] : *sizes) pairs.push_back(fmt::format("{}:{}", label, size));
    return fmt::format("{}", fmt::join(pairs, " "));
  };
  EXPECT_EQ(sizes_at({1}), "h:6");
  EXPECT_EQ(sizes_at({3}), "h:4");
  EXPECT_EQ(sizes_at({4}), "error: cannot find position: coordinate=4, sizes= [(6, 2), (4, 2)]");
  EXPECT_EQ(sizes_at({1, 1}), "error: coordinates.len() (2) != self.split().ndim() (1)");
  EXPECT_EQ(sizes_at({}), "error: coordinates.len() (0) != self.split().ndim() (1)");
}

TEST(SplitDramShapes, AxesVolumeAndOffsets) {
  SplitDramShape shape{StridedShape{{{L("x"), 2, 100}, {L("y"), 3, 10}}, 5},
                       DramShape{TaggedShape{{{L("c"), 2}}}, StridedShape{{{L("a"), 4, 1}}, 0}},
                       {}};
  EXPECT_EQ(text(StridedAxes{shape.axes().value(), 0}), "0:[x=2:100, y=3:10, c=2:4, a=4:1]");
  EXPECT_EQ(shape.volume().value(), 1u + 100 + 20 + 4 + 3);
  shape.inner.intra_chip_axes.axes[0].size = 0;
  EXPECT_EQ(shape.volume().value(), 0u);

  npu_config::Config config;
  config.num_chips = 2;
  const npu_config::testing::ScopedConfigOverride override(config);
  EXPECT_EQ(shape.split_offset(std::vector<uint64_t>{1, 2}).value(), 240);
}

// --- broadcast kinds -----------------------------------------------------------------------------

TEST(BroadcastKinds, Stored) {
  const struct {
    std::string_view json;
    std::string_view outcome;
  } cases[] = {
      {R"("Direct")", "Direct"},
      {R"({"Direct": 0})", "Direct"},
      {R"("Transpose")", "error: missing enum variant content"},
      {R"("Sideways")", "error: unknown enum variant"},
      {R"(3)", "error: invalid value (enum variant expected)"},
      {R"({"Transpose": {"dim0_volume": 4, "dim1_volume": 8}})", "Transpose { dim0_volume: 4, dim1_volume: 8 }"},
      {R"({"Transpose": {"dim0_volume": 4}})", "error: field errors (dim1_volume: missing field)"},
      {R"({"Transpose": 1})", "error: invalid value (object expected)"},
      // The variant declared first decides.
      {R"({"Dim1Broadcast": {}, "Transpose": {"dim0_volume": 1, "dim1_volume": 2}})",
       "Transpose { dim0_volume: 1, dim1_volume: 2 }"},
      {R"({"Dim0Broadcast": {"dim0_volume": 4, "dim1_volume": 8, "dim0_chunk_volume": 2, "tile_label": {"inner": "t"}}})",
       "Dim0Broadcast { dim0_volume: 4, dim1_volume: 8, dim0_chunk_volume: 2, tile_label: Some(AxisTagLabel { inner: "
       "\"t\" }) }"},
      {R"({"Dim1Broadcast": {"dim0_volume": 2, "dim1_volume": 4, "dim0_chunk_volume": 1, "tile_label": null}})",
       "Dim1Broadcast { dim0_volume: 2, dim1_volume: 4, dim0_chunk_volume: 1, tile_label: None }"},
      {R"({"Dim0Broadcast": {"dim0_volume": 2, "dim1_volume": 4, "dim0_chunk_volume": 1}})",
       "error: field errors (tile_label: missing field)"},
      {R"({"Dim1Leftward": {"dim0_volume": -1, "dim1_volume": 2.0}})",
       "error: field errors (dim0_volume: value is out of bounds, dim1_volume: conversion not supported)"},
      {R"({"InterTranspose": {"dim0_volume": "4", "dim1_volume": 1, "dim0_chunk_volume": 1}})",
       "error: field errors (dim0_volume: invalid value (unsigned integer expected))"},
      {R"({"CustomDim1Broadcast": {"broadcast_axes": [{"class_stride": 1, "size": 2, "slice_size": 4}],
           "dim0_chunk_volume": 8}})",
       "CustomDim1Broadcast { broadcast_axes: [CustomBroadcastAxisInfo { class_stride: 1, size: 2, slice_size: 4 }], "
       "dim0_chunk_volume: 8 }"},
      {R"({"CustomDim1Broadcast": {"broadcast_axes": {}, "dim0_chunk_volume": 8}})",
       "error: field errors (broadcast_axes: invalid value (array expected))"},
      {R"({"CustomBroadcast": {"target_partitioning_shape": {"shape": [], "packing": {"map": []}, "tail_alignment": 1,
           "calculation_buffer_config": "NoConfig"}, "in_slice_broadcast_axes": 2}})",
       "error: field errors (in_slice_broadcast_axes: invalid value (object expected))"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<BroadcastKind>(c.json), c.outcome) << c.json;
  EXPECT_EQ(read_outcome<StridedAxes>(R"({"axes": []})"), "error: field errors (base: missing field)");
}

}  // namespace
}  // namespace npu_ir_common
