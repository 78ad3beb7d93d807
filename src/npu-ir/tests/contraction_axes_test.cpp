// The axis queries of the tensor-unit contraction record over small hand-built records.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "base/testing/read_json_text.h"
#include "npu-ir/tu_contraction/contraction_axes.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;

AxisTag label(std::string_view text) { return AxisTag::new_label(text); }
AxisTag stride(std::string_view text) {
  return AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(std::string(text)), 1);
}

ContractionAxis axis(AxisTag tag, uint64_t size, bool output_tile = false) {
  return {std::move(tag), size, false, false, false, output_tile};
}

TEST(ContractionAxes, FoldAndWindowFactorsCountRelatedAccumulationAxes) {
  TuContractionAxes axes;
  axes.acc.axes = {axis(label("x/f"), 2), axis(label("x/w"), 5), axis(stride("x/f"), 11)};
  axes.lat.axes = {axis(label("x/f"), 3), axis(label("x/fw"), 13), axis(label("xf"), 17)};
  axes.chip.axes = {axis(label("x/f"), 7)};
  axes.split.axes = {axis(label("x/f"), 7)};
  axes.mac_rows.axes = {axis(label("/f"), 19), axis(AxisTag(npu_ir_common::DummyTag{}), 23)};

  const struct {
    AxisTag target;
    uint64_t fold;
    uint64_t window;
  } cases[] = {
      {label("x"), 6, 5},    // chip and split take no part
      {label("x/w"), 6, 5},  // the root is the text up to the first '/'
      {label("xy"), 1, 1},   //
      {stride("x"), 11, 1},  // stride kinds share roots with stride kinds only
      {label(""), 19, 1},    // "/f" is a fold label with the empty root
      {AxisTag(), 1, 1},     // tags without a label
      {AxisTag(npu_ir_common::DummyTag{}), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.target));
    EXPECT_EQ(axes.fold_factor_size(c.target).value(), c.fold);
    EXPECT_EQ(axes.window_factor_size(c.target).value(), c.window);
  }
  EXPECT_EQ(TuContractionAxes{}.fold_factor_size(label("x")).value(), 1U);
}

TEST(ContractionAxes, AFactorBeyond64BitsIsAnError) {
  TuContractionAxes axes;
  axes.acc.axes = {axis(label("x/f"), uint64_t{1} << 32), axis(label("x/f"), uint64_t{1} << 31)};
  EXPECT_EQ(axes.fold_factor_size(label("x")).value(), uint64_t{1} << 63);
  axes.lat.axes = {axis(label("x/f"), 2)};
  const auto overflow = axes.fold_factor_size(label("x"));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "the \"/f\" factor size of x exceeds 64 bits");
}

TEST(ContractionAxes, TileRolesAndOutputTilesFollowTheFullWalk) {
  TuContractionAxes axes;
  EXPECT_TRUE(axes.tile_roles().empty());
  EXPECT_TRUE(std::ranges::empty(axes.output_tile_axes()));

  axes.chip.axes = {{label("a"), 1, true, false, false, true}};
  axes.split.axes = {{label("a"), 2, false, true, false, true}, {label("b"), 3, false, true, false, false}};
  axes.cluster.axes = {axis(label("c"), 4, true)};
  axes.lat.axes = {{label("b"), 5, false, false, true, true}, axis(AxisTag(), 6, true)};

  const auto roles = axes.tile_roles();
  EXPECT_EQ(roles.size(), 3U);
  EXPECT_EQ(roles.at("a"), (TileRoles{true, false, false}));  // chip is walked after split
  EXPECT_EQ(roles.at("b"), (TileRoles{false, false, true}));  // lat is walked last

  std::vector<uint64_t> sizes;
  for (const ContractionAxis& a : axes.output_tile_axes()) sizes.push_back(a.size);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{2, 1, 4, 5, 6}));
}

TEST(ContractionAxes, ReadsItsStoredForm) {
  std::string json = R"({"dpe_element_type": "RawInt8", "trf_element_type": "RawInt8")";
  for (const char* list :
       {"chip", "cluster", "split", "slice_dummy", "pe", "slice", "gat", "outer_acc", "acc", "shift_reuse_acc",
        "feed_reuse", "feed_reuse_acc", "mac_rows", "dpe_reg_tile", "dpe_elementwise"}) {
    json += fmt::format(R"(, "{}": {{"axes": []}})", list);
  }
  const std::string with_lat =
      json +
      R"(, "lat": {"axes": [{"tag": {"Label": {"inner": {"inner": "k/w"}}}, "size": 4, "is_input_tile": true,
                              "is_filter_tile": false, "is_contraction": true, "is_output_tile": false}]}})";
  const auto axes = base::testing::read_json_text<TuContractionAxes>(with_lat);
  ASSERT_TRUE(axes) << base::json::to_string(axes.error());
  EXPECT_EQ(axes->lat.axes, (std::vector<ContractionAxis>{{label("k/w"), 4, true, false, true, false}}));
  EXPECT_EQ(axes->window_factor_size(label("k")).value(), 4U);
  EXPECT_EQ(base::json::to_string(base::testing::read_json_text_error<TuContractionAxes>(json + "}")),
            "field errors (lat: missing field)");
}

TEST(ContractionAxes, SlidingExtentOverTheAccumulationLevels) {
  TuContractionAxes axes;
  const struct {
    uint64_t stride;
    SlidingExtent extent;
  } empty[] = {{1, {1, 1, 1}}, {3, {1, 1, 3}}};
  for (const auto& c : empty) EXPECT_EQ(axes.sliding_extent(label("x"), c.stride).value(), c.extent);
  // Chip, cluster and split tiles never count.
  axes.chip.axes = {axis(label("x/f"), 7)};
  axes.cluster.axes = {axis(label("x/w"), 7)};
  axes.split.axes = {axis(label("x/f"), 7)};
  EXPECT_EQ(axes.sliding_extent(label("x"), 2).value(), (SlidingExtent{1, 1, 2}));
  axes.acc.axes = {axis(label("x/f"), 4)};
  axes.lat.axes = {axis(label("x/w"), 3)};
  EXPECT_EQ(axes.sliding_extent(label("x"), 2).value(), (SlidingExtent{4, 3, 10}));
  EXPECT_FALSE(axes.sliding_extent(label("x"), 0));
  axes.lat.axes[0].size = 0;
  EXPECT_FALSE(axes.sliding_extent(label("x"), 2));
  axes.lat.axes[0].size = 2;
  axes.acc.axes[0].size = uint64_t{1} << 63;
  EXPECT_FALSE(axes.sliding_extent(label("x"), 2));
}

TEST(ContractionAxes, LevelWalks) {
  TuContractionAxes axes;
  axes.split.axes = {axis(label("s"), 1)};
  axes.chip.axes = {axis(label("c"), 2)};
  axes.slice_dummy.axes = {axis(label("d"), 3)};
  axes.gat.axes = {axis(label("g"), 4)};
  axes.outer_acc.axes = {axis(label("o"), 5)};
  axes.mac_rows.axes = {axis(label("m"), 6)};
  axes.dpe_reg_tile.axes = {axis(label("r"), 7)};
  axes.lat.axes = {axis(label("l"), 8)};
  const auto sizes = [](auto&& tiles) {
    std::vector<uint64_t> out;
    for (const ContractionAxis& tile : tiles) out.push_back(tile.size);
    return out;
  };
  EXPECT_EQ(sizes(axes.slice_axes()), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(sizes(axes.accumulation_axes()), (std::vector<uint64_t>{5, 6, 7, 8}));
  EXPECT_EQ(sizes(axes.reuse_axes()), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(sizes(axes.dpe_axes()), (std::vector<uint64_t>{7, 8}));
  std::vector<std::string> all;
  for (const auto& [tile, level] : axes.all_axes())
    all.push_back(fmt::format("{}@{}", tile->size, base::reflect::enumerator_name(level)));
  EXPECT_EQ(all, (std::vector<std::string>{"1@Split", "2@Chip", "3@SliceDummy", "4@Gat", "5@OuterAcc", "6@MacRows",
                                           "7@DpeRegTile", "8@Lat"}));
  EXPECT_EQ(axes.in_split_axes().size(), 6U);
  EXPECT_EQ(axes.in_split_axes().front().second, TilingLevel::SliceDummy);
}

TEST(ContractionAxes, PrintedForm) {
  TuContractionAxes axes;
  axes.dpe_element_type = npu_ir_common::ElementKind::Float32;
  axes.trf_element_type = npu_ir_common::ElementKind::Bfloat16;
  EXPECT_EQ(fmt::format("{}", axes), "dpe: f32, trf: bf16\ncast_types: \noutput_broadcast: []\n\n");
  axes.pe.axes = {{label("c/f"), 4, true, false, false, true}};
  EXPECT_EQ(fmt::format("{}", axes), "dpe: f32, trf: bf16\ncast_types: c/f=BDD\noutput_broadcast: [c/f]\nPe=[c/f=4]\n");
  // A later tile of a label decides its code; split tiles come before chip tiles; a tile
  // without a label has no code.
  axes.split.axes = {{label("k"), 2, true, true, false, false}};
  axes.chip.axes = {{label("k"), 3, true, true, true, false}, axis(AxisTag(), 5, true)};
  axes.lat.axes = {axis(label("k"), 6)};
  EXPECT_EQ(fmt::format("{}", axes),
            "dpe: f32, trf: bf16\ncast_types: k=DDD, c/f=BDD\noutput_broadcast: [None, c/f]\n"
            "Chip=[k=3, None=5], Split=[k=2], Pe=[c/f=4], Lat=[k=6]\n");
  EXPECT_EQ(fmt::format("{:#?}", axes),
            "dpe: f32, trf: bf16\ncast_types: k=DDD, c/f=BDD\noutput_broadcast: [None, c/f]\n"
            "Chip=[k=3, None=5]\nSplit=[k=2]\nPe=[c/f=4]\nLat=[k=6]\n");
  // The debug form is the printed form (the operator's rendering embeds it).
  EXPECT_EQ(fmt::format("{:?}", axes), fmt::format("{}", axes));
}

}  // namespace
}  // namespace npu_ir
