// The valid-count generator: its construction checks, loop levels, limits and validity mask,
// and the walks and per-slot test beneath them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "npu-ir/tu_commands/valid_count_generator.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::TaggedAxis;

// The label goes in together with a stride, so the tag reads like h_1 in messages. A label may
// carry a suffix after a '/', as in "h/0" and "h/1", to tell apart pieces of one axis.
TaggedAxis strided(std::string_view label, uint64_t stride, uint64_t size) {
  return TaggedAxis::with_label_stride(label, stride, size);
}
// An original axis has a label and its true element count but no stride. The generator compares
// this count with the pieces that strided() builds, so h=5 against a piece of 8 means three padded
// positions.
TaggedAxis original(std::string_view label, uint64_t size) { return TaggedAxis{AxisTag::new_label(label), size}; }

// Within each list the axes run from outermost to innermost. The chip and cluster parts keep their
// defaults, and a test that needs them sets them on the returned shape. The alignment of 8 matters
// to the expected masks: a tail of 6 elements takes 8 slots, 2 of them padding.
BufferShape layout(std::vector<TaggedAxis> partitioning, std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> tail) {
  BufferShape shape;
  shape.partitioning_shape.inner = std::move(partitioning);
  shape.in_slice_shape.inner = std::move(in_slice);
  shape.tail_shape.inner = std::move(tail);
  shape.tail_shape_alignment = 8;
  return shape;
}

// Success becomes the text "created", so that accepted and refused layouts can be compared in the
// same way. Both arguments are taken by value and moved on, which leaves the test's own tables
// unchanged.
std::string create_error(BufferShape shape, std::vector<TaggedAxis> originals, bool allow = false) {
  auto made = ValidCountGenerator::create(std::move(shape), std::move(originals), allow);
  return made ? std::string("created") : made.error().message();
}

// The mask as the slot walk makes it: per row of the levels outside the tail, the tail's
// elements through valid_position_flags and then its padding as clear slots.
std::vector<uint8_t> walked_mask(const ValidCountGenerator& generator) {
  const std::vector<LoopLevel> levels = generator.loop_levels().value();
  const std::vector<uint64_t> limits = generator.limits();
  const uint64_t tail = generator.shape().tail_volume().value();
  const uint64_t padding = generator.shape().tail_padding().value();
  uint64_t rows = 1;
  for (const LoopLevel& level : levels) rows *= level.size;
  // The product above includes the tail's own levels, so dividing by the tail volume leaves the
  // rows outside it: in the worked example 8 x 6 / 6 = 8. The tail volume must not be zero here.
  rows /= tail;
  std::vector<uint8_t> slots;
  for (uint64_t row = 0; row < rows; ++row) {
    slots.insert(slots.end(), tail, 1);
    slots.insert(slots.end(), padding, 0);
  }
  // The walk starts at the origin with one counter per level. Clear slots do not move the
  // counters, so the padding put in after each row does not shift the position of the next row's
  // first element.
  std::vector<uint64_t> counters(levels.size(), 0);
  return valid_position_flags(slots, counters, levels, limits, partition_tail_dims(levels)).value();
}

TEST(ValidCountGenerator, WorkedExampleGivesItsLevelsLimitsAndMask) {
  const auto generator =
      ValidCountGenerator::create(layout({}, {strided("h", 1, 8)}, {strided("w", 1, 6)}),
                                  {original("h", 5), original("w", 6)}, false)
          .value();
  // A level reads as size, stride, dimension and part, innermost first. The tail axis w has
  // dimension 0 and h dimension 1, and the limits below are indexed by these numbers. w has a
  // dimension although its piece holds exactly its 6 elements, because the tail is aligned up to
  // 8.
  EXPECT_EQ(generator.loop_levels().value(),
            (std::vector<LoopLevel>{{6, 1, 0, ShapePart::Tail}, {8, 1, 1, ShapePart::InSlice}}));
  EXPECT_EQ(generator.limits(), (std::vector<uint64_t>{6, 5}));
  std::vector<uint8_t> expected;
  // Written out by hand as 8 rows of 8 slots: 5 x 6 = 30 flags are set, and the other 34 are h
  // positions from 5 up or tail slots 6 and 7.
  for (int row = 0; row < 8; ++row) {
    for (int k = 0; k < 8; ++k) expected.push_back(row < 5 && k < 6 ? 1 : 0);
  }
  EXPECT_EQ(generator.validity_mask().value(), expected);
  EXPECT_EQ(walked_mask(generator), expected);
}

// Compares validity_mask() with walked_mask(), which reaches the flags by stepping a multi-index.
// In the first layout the h position is 4 x in-slice + partitioning, so of the 61 valid positions
// the last in-slice step (60 to 63) has just one, in partition 0.
TEST(ValidCountGenerator, MaskFollowsTheSlotWalk) {
  // A transposed split (in-slice stride 4 outside partitioning stride 1) beside a padded tail
  // axis, and an axis padded by its partitioning piece.
  const auto transposed = ValidCountGenerator::create(
                              layout({strided("h", 1, 4)}, {strided("h", 4, 16), strided("c", 1, 3)},
                                     {strided("w", 1, 5)}),
                              {original("h", 61), original("w", 5), original("c", 3)}, false)
                              .value();
  EXPECT_EQ(transposed.validity_mask().value(), walked_mask(transposed));
  // Here h runs over 4 partitions of 16, and 50 = 3 x 16 + 2, so three partitions are full and the
  // last holds 2 valid rows.
  const auto split = ValidCountGenerator::create(layout({strided("h", 16, 4)}, {strided("h", 1, 16)},
                                                        {strided("w", 1, 8)}),
                                                 {original("h", 50), original("w", 8)}, false)
                         .value();
  const std::vector<uint8_t> mask = split.validity_mask().value();
  EXPECT_EQ(mask, walked_mask(split));
  // A count that relies on neither way of making the mask: 400 of the 4 x 16 x 8 = 512 slots are
  // set.
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 50 * 8);
}

TEST(ValidCountGenerator, ConstructionRefusesUnsupportedLayouts) {
  // The stride-1 piece sits outside the stride-4 piece, covering 4 x 16 = 64 positions. With 50
  // elements, in-slice steps 13 to 15 would hold nothing in any partition, which is refused. With
  // 61 elements all 16 steps are used by at least one partition, so the layout is accepted.
  const auto transposed = [](uint64_t size) {
    return create_error(layout({strided("h", 1, 4)}, {strided("h", 4, 16)}, {strided("w", 1, 8)}),
                        {original("h", size), original("w", 8)});
  };
  EXPECT_EQ(transposed(50), "in_slice axes should not have margin in size when transposed");
  EXPECT_EQ(transposed(61), "created");

  // Five axes are padded from 3 to 4, which is more than the generator takes. The shared label of
  // w is added last, and w itself fills its 8 slots without padding.
  std::vector<TaggedAxis> five_in_slice;
  std::vector<TaggedAxis> five_originals;
  for (const char* label : {"a", "b", "c", "d", "e"}) {
    five_in_slice.push_back(strided(label, 1, 4));
    five_originals.push_back(original(label, 3));
  }
  five_originals.push_back(original("w", 8));
  EXPECT_EQ(create_error(layout({}, five_in_slice, {strided("w", 1, 8)}), five_originals), "too many original axes");

  // The repeated label b has no piece in the shape at all, and the duplicate is still refused.
  EXPECT_EQ(create_error(layout({}, {strided("a", 1, 4)}, {strided("w", 1, 8)}),
                         {original("a", 3), original("b", 2), original("b", 2), original("w", 8)}),
            "original axes should not have duplicate labels");

  struct Case {
    BufferShape shape;
    std::vector<TaggedAxis> originals;
    std::string message;
  };
  // Two padded original axes under one key: equal labels are duplicates; labels that differ
  // past a '/' pass that check but cannot share the key's entry.
  const Case shared_keys[] = {
      {layout({}, {strided("a", 1, 4), strided("b", 1, 4)}, {strided("w", 1, 8)}),
       {original("a", 3), original("b", 2), original("b", 2), original("w", 8)},
       "original axes should not have duplicate labels"},
      {layout({}, {strided("b", 1, 4)}, {strided("w", 1, 8)}),
       {original("b", 3), original("b", 3), original("w", 8)},
       "original axes should not have duplicate labels"},
      {layout({}, {strided("b", 1, 4)}, {strided("w", 1, 8)}),
       {original("b/0", 3), original("b/1", 3), original("w", 8)},
       "original axes should not share the valid-count key b_1"},
  };
  // The message is streamed as well, so a failure names the table entry it came from.
  for (const Case& c : shared_keys) EXPECT_EQ(create_error(c.shape, c.originals), c.message) << c.message;

  // The originals leave out w here, yet the alignment of 0 is what gets reported. The message
  // prints the shape's parts between bars, with the alignment in parentheses after the tail.
  BufferShape unaligned = layout({}, {strided("h", 1, 8)}, {strided("w", 1, 6)});
  unaligned.tail_shape_alignment = 0;
  // Both axes are exactly filled and 16 is a multiple of 8, so nothing but the alignment itself
  // can be refused.
  BufferShape sixteen = layout({}, {strided("h", 1, 8)}, {strided("w", 1, 16)});
  sixteen.tail_shape_alignment = 16;
  // Two cases need arithmetic. With h at strides 8 and 1, the inner piece has 4 steps, so the
  // outer stride would have to be 4 x 1 = 4. With h split into 2 x 6, the pieces match its 12
  // elements exactly, but the tail of 6 is aligned up to 8, and that alone counts as padding of a
  // split axis.
  const Case cases[] = {
      {unaligned, {original("h", 5)}, "the valid-count shape [] | [] | [] | [h_1=8] | [w_1=6](0) has a tail alignment of 0"},
      {layout({}, {strided("h", 1, 8)}, {strided("h", 8, 2), strided("w", 1, 3)}),
       {original("h", 5), original("w", 3)},
       "tail shape with multiple axes are not yet supported"},
      {layout({}, {strided("h", 2, 4)}, {strided("w", 1, 8)}), {original("h", 7), original("w", 8)},
       "minimum stride should be 1"},
      {layout({}, {strided("h", 8, 2), strided("h", 1, 4)}, {strided("w", 1, 8)}),
       {original("h", 7), original("w", 8)},
       "outer_stride should be product of inner limit and stride"},
      {layout({strided("h", 4, 4)}, {strided("w", 1, 8)}, {strided("h", 1, 4)}),
       {original("h", 15), original("w", 8)},
       "axis should not be padded in both partitioning shape and tail shape"},
      {layout({}, {strided("h", 6, 2)}, {strided("h", 1, 6)}), {original("h", 12)},
       "axis should not be padded when it is split into in-slice shape and tail shape"},
      {sixteen, {original("h", 8), original("w", 16)}, "tail shape should be aligned to ve_max_access_width"},
      {layout({}, {strided("h", 1, 8)}, {strided("w", 1, 8)}),
       {TaggedAxis{AxisTag{}, 8}},
       "the original axis None=8 carries no label"},
  };
  for (const Case& c : cases) EXPECT_EQ(create_error(c.shape, c.originals), c.message) << c.message;
  // The partition-tail padding is accepted when asked for.
  EXPECT_EQ(create_error(layout({strided("h", 4, 4)}, {strided("w", 1, 8)}, {strided("h", 1, 4)}),
                         {original("h", 15), original("w", 8)}, true),
            "created");
}

// The conversion beneath create() is called directly. It keeps both pieces of h, outermost first,
// because a position in h is 16 x partition + in-slice step. The unpadded w gets no entry, so the
// single limit is that of h.
TEST(ValidCountGenerator, StridedShapeKeepsThePiecesOfAPaddedSplit) {
  const auto generator = to_buffer_strided_shape(layout({strided("h", 16, 4)}, {strided("h", 1, 16)},
                                                        {strided("w", 1, 8)}),
                                                 {original("h", 50), original("w", 8)}, false)
                             .value();
  // The key is the bare label with stride 1, so both pieces of h lead to one entry although the
  // partitioning piece has stride 16.
  const AxisTag key = AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared("h"), 1);
  ASSERT_EQ(generator.entries().size(), 1U);
  // A piece lists its size before its stride: 4 steps of 16 in the partitioning part, then 16
  // steps of 1 in the slice.
  EXPECT_EQ(generator.entries().at(key),
            ValidCountEntry(valid_count_entry::PaddedAxis{original("h", 50),
                                                          {{0, 4, 16, ShapePart::Partitioning},
                                                           {0, 16, 1, ShapePart::InSlice}},
                                                          0}));
  EXPECT_EQ(generator.limits(), std::vector<uint64_t>{50});
}

TEST(ValidCountGenerator, StridedShapeRefusesUnsupportedSplits) {
  // "c" between two pieces of "h" keeps them apart through the merge of labelled neighbours.
  const TaggedAxis c = strided("c", 1, 2);
  // layout() cannot place an axis on the chip or cluster, so these two shapes are completed by
  // hand. In both, h covers 2 x 8 = 16 positions.
  BufferShape chip = layout({}, {strided("h", 1, 8)}, {strided("w", 1, 8)});
  chip.chip_shape.inner = {strided("h", 8, 2)};
  BufferShape cluster = layout({}, {strided("h", 1, 8)}, {strided("w", 1, 8)});
  cluster.cluster_shape.inner = {strided("h", 8, 2)};
  struct Case {
    BufferShape shape;
    uint64_t size;
    std::string message;
  };
  // The sizes keep h padded in all of these cases: 15 of 16 positions or 30 of 32. The order of
  // strides decides the message. For example, partitioning pieces at 16 and 1 with the in-slice
  // piece at 4 between them are not placed together.
  const Case cases[] = {
      {chip, 15, "chip position should be empty"},
      {cluster, 15, "cluster position should be empty"},
      {layout({strided("h", 1, 4), c, strided("h", 4, 4)}, {}, {strided("w", 1, 8)}), 15,
       "all partitioning axes should be sorted"},
      {layout({strided("h", 16, 2), c, strided("h", 1, 4)}, {strided("h", 4, 4)}, {strided("w", 1, 8)}), 30,
       "all partitioning axes should be placed together"},
      {layout({strided("h", 4, 4)}, {strided("h", 16, 2), c, strided("h", 1, 4)}, {strided("w", 1, 8)}), 30,
       "all in_slice axes shoud be placed together"},
      {layout({strided("h", 1, 4), c}, {}, {strided("h", 4, 4)}), 15,
       "assume axes are ordered in stride descending order"},
      {layout({strided("h", 16, 2)}, {strided("h", 4, 4)}, {strided("h", 1, 4)}), 30,
       "the padded axis h=30 is split over the partitioning, in-slice and tail parts at once, which is not "
       "supported"},
  };
  for (const Case& k : cases) {
    // The original c is passed even where the shape has no piece of it, and this does not hide the
    // expected message.
    const auto made = to_buffer_strided_shape(k.shape, {original("h", k.size), original("c", 2), original("w", 8)},
                                              false);
    EXPECT_EQ(made ? std::string("created") : made.error().message(), k.message) << k.message;
  }
}

// The pieces h/0 and h/1 belong to h and are contiguous, since the outer stride of 300 equals the
// inner size times its stride. Original h is one short of the full product, which makes it padded
// and gives its levels a dimension.
TEST(ValidCountGenerator, LoopLevelsMergeContiguousLevelsBelowTheLimit) {
  const auto levels = [](uint64_t outer) {
    return ValidCountGenerator::create(layout({}, {strided("h/0", 300, outer), strided("h/1", 1, 300)},
                                              {strided("w", 1, 8)}),
                                       {original("h", outer * 300 - 1), original("w", 8)}, false)
        .value()
        .loop_levels()
        .value();
  };
  // 300 x 300 = 90000 is too large for one level, so the two stay apart. The unpadded w is still
  // walked, but with stride 0 and no dimension it is held to no limit.
  EXPECT_EQ(levels(300), (std::vector<LoopLevel>{{8, 0, kNoValidCountDim, ShapePart::Tail},
                                                  {300, 1, 0, ShapePart::InSlice},
                                                  {300, 300, 0, ShapePart::InSlice}}));
  // 200 x 300 = 60000 still fits, and the merged level takes the inner stride of 1.
  EXPECT_EQ(levels(200), (std::vector<LoopLevel>{{8, 0, kNoValidCountDim, ShapePart::Tail},
                                                  {60000, 1, 0, ShapePart::InSlice}}));
}

// h fills its piece and w fills the alignment, so there are no entries to test against and all 3 x
// 8 = 24 slots are set.
TEST(ValidCountGenerator, WithoutPaddedAxesEverySlotIsValid) {
  const auto generator =
      ValidCountGenerator::create(layout({}, {strided("h", 1, 3)}, {strided("w", 1, 8)}),
                                  {original("h", 3), original("w", 8)}, false)
          .value();
  EXPECT_TRUE(generator.entries().empty());
  EXPECT_EQ(generator.validity_mask().value(), std::vector<uint8_t>(24, 1));
}

// A tail without elements leaves no slot in any row: the mask is empty.
TEST(ValidCountGenerator, ATailWithoutElementsGivesAnEmptyMask) {
  for (const uint64_t rows : {1, 4}) {
    const auto generator =
        ValidCountGenerator::create(layout({}, {strided("h", 1, rows)}, {strided("w", 1, 0)}),
                                    {original("h", rows), original("w", 0)}, false);
    // The generator is dereferenced below, so the test must stop here if creation failed. The mask
    // is compared with a literal empty vector, since walked_mask() divides by the tail volume.
    ASSERT_TRUE(generator) << generator.error().message();
    EXPECT_EQ(generator->validity_mask().value(), std::vector<uint8_t>{}) << rows;
  }
}

TEST(ValidCountWalks, LabelSearchMatchesByKind) {
  const BufferShape shape = layout({}, {strided("a", 2, 3)}, {strided("b", 1, 4)});
  // A plain label finds the axis whatever its stride, here 2. A match lists size 3 before stride
  // 2.
  EXPECT_EQ(find_label_matches(shape, AxisTag::new_label("a")),
            (std::vector<LabelMatch>{{0, 3, 2, ShapePart::InSlice}}));
  EXPECT_EQ(find_label_matches(shape, AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared("b"), 1)),
            (std::vector<LabelMatch>{{0, 4, 1, ShapePart::Tail}}));
  // The reverse does not hold: a key with a stride does not find an axis tagged with the bare
  // label.
  EXPECT_TRUE(find_label_matches(layout({}, {TaggedAxis{AxisTag::new_label("a"), 2}}, {}),
                                 AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared("a"), 1))
                  .empty());
}

TEST(ValidCountWalks, DimensionItemsRunInnermostFirst) {
  const AxisTag tail_key = AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared("t"), 1);
  const AxisTag strided_key = AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared("s"), 1);
  // The map gives each key a dimension and a flag. t is marked true, and its partitioning piece
  // comes out below with stride 0 and no dimension while its tail piece keeps dimension 2.
  const DimensionMap dimensions = {{tail_key, {2, true}}, {strided_key, {1, false}}};
  // The piece s/x is found under the key s_1: the suffix is ignored for the lookup, and the level
  // keeps the piece's own stride of 5.
  const BufferShape shape = layout({strided("t", 1, 4)}, {strided("s/x", 5, 3)}, {strided("t", 1, 7)});
  EXPECT_EQ(dimension_items(shape, dimensions).value(),
            (std::vector<LoopLevel>{{7, 1, 2, ShapePart::Tail},
                                    {3, 5, 1, ShapePart::InSlice},
                                    {4, 0, kNoValidCountDim, ShapePart::Partitioning}}));
  // With an empty map the same tail piece loses its stride and its dimension.
  EXPECT_EQ(dimension_items(shape, {}).value().front(), (LoopLevel{7, 0, kNoValidCountDim, ShapePart::Tail}));
}

TEST(ValidCountWalks, FlagsAdvanceTheMultiIndexFirstCounterFastest) {
  const std::vector<LoopLevel> levels = {{2, 1, kNoValidCountDim, ShapePart::Tail},
                                         {3, 1, kNoValidCountDim, ShapePart::InSlice}};
  std::vector<uint64_t> counters = {0, 0};
  std::vector<std::vector<uint64_t>> visited;
  // The counters are carried from call to call, one set slot at a time. Six steps cover 2 x 3
  // positions, and the last one wraps both counters back to zero.
  for (int step = 0; step < 6; ++step) {
    visited.push_back(counters);
    const std::vector<uint8_t> one = {1};
    EXPECT_EQ(valid_position_flags(one, counters, levels, {}, 0).value(), std::vector<uint8_t>{1});
  }
  EXPECT_EQ(visited, (std::vector<std::vector<uint64_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}));
  EXPECT_EQ(counters, (std::vector<uint64_t>{0, 0}));

  // Clear slots return clear flags and leave the counters where they were, even at the last
  // position, where one set slot would wrap them.
  const std::vector<uint8_t> clear(5, 0);
  counters = {1, 2};
  EXPECT_EQ(valid_position_flags(clear, counters, levels, {}, 0).value(), clear);
  EXPECT_EQ(counters, (std::vector<uint64_t>{1, 2}));
  // The counter count is checked against the levels even when no slot is set.
  std::vector<uint64_t> one_counter = {0};
  EXPECT_EQ(valid_position_flags(clear, one_counter, levels, {}, 0).error().message(),
            "a multi-index of 1 counters walks 2 valid-count axes");
}

TEST(ValidCountWalks, PartitioningLevelsOfATailDimensionAreSkipped) {
  // Dimension 0 is split over the tail and the partitioning part. The third level has dimension 9,
  // for which the one-element limit list used below has no entry, so it cannot make a position
  // invalid.
  const std::vector<LoopLevel> levels = {{4, 1, 0, ShapePart::Tail}, {2, 4, 0, ShapePart::Partitioning},
                                         {3, 1, 9, ShapePart::InSlice}};
  const uint32_t skip = partition_tail_dims(levels);
  // The value 1 marks dimension 0; passing 0 further down marks none.
  EXPECT_EQ(skip, 1U);
  const std::vector<uint64_t> counters = {1, 1, 2};
  // With the partitioning level skipped, the position in dimension 0 is 1 x 1 = 1, below the limit
  // of 2. Counted in, it is 1 x 1 + 1 x 4 = 5 and the position is invalid.
  EXPECT_TRUE(position_is_valid(counters, levels, std::vector<uint64_t>{2}, skip));
  EXPECT_FALSE(position_is_valid(counters, levels, std::vector<uint64_t>{2}, 0));
}

}  // namespace
}  // namespace npu_ir
