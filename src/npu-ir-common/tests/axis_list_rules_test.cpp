// The rules applied to whole axis lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tag_test;
using namespace sym_test;

using shape_test::axes_text;

// Lets results that come back as pointers be printed like lists of values. The pointed-to axes are
// copied, so the inner call gets a vector of values, picks the overload from shape_test and does
// not call itself again. The pointers must not be null, since each is dereferenced.
std::string axes_text(const std::vector<const StridedAxis*>& axes) {
  std::vector<StridedAxis> copies;
  for (const StridedAxis* axis : axes) copies.push_back(*axis);
  return axes_text(copies);
}

// The input mixes label strides, buffer strides and sizes so that each selection drops a different
// axis. Printed axes read as tag=size:stride, so C_8=2:0 has label stride 8, size 2 and buffer
// stride 0.
TEST(AxisListRules, Selections) {
  const std::vector<StridedAxis> axes = {{LS("C", 8), 2, 0}, {LS("C", 1), 8, 1}, {LS("C", 16), 1, 4},
                                         {L("C"), 4, 2},     {L("H"), 0, 1},     {Sparse("s", 4, 1, "C", 2), 3, 5}};
  // The plain C axis is not selected by a tag that has a label stride, and C_16, the axis of size
  // 1, is absent even without a bound. The sparse axis takes part through the label C inside it.
  EXPECT_EQ(axes_text(axes_with_same_label(axes, LS("C", 1), std::nullopt)), "[C_8=2:0, C_1=8:1, s$C_2=3:5]");
  // A bound of 8 drops C_8, while C_1 and s$C_2 with label strides 1 and 2 stay.
  EXPECT_EQ(axes_text(axes_with_same_label(axes, LS("C", 1), 8)), "[C_1=8:1, s$C_2=3:5]");
  EXPECT_EQ(axes_text(axes_with_same_label(axes, L("C"), 8)), "[C=4:2]");
  // H matches by label, but its size is 0, so nothing is selected.
  EXPECT_EQ(axes_text(axes_with_same_label(axes, L("H"), std::nullopt)), "[]");
  // This filter looks at the buffer stride alone: sizes 0 and 1 stay, and just the axis with
  // stride 0 goes.
  EXPECT_EQ(axes_text(axes_with_nonzero_stride(axes)), "[C_1=8:1, C_16=1:4, C=4:2, H=0:1, s$C_2=3:5]");
  EXPECT_EQ(axes_text(tagged_axes_of_strided(std::span(axes).first(2))), "[C_8=2, C_1=8]");
  // The given indices come first in their own order, then the unused ones below the count in
  // ascending order: 2, 0, then 1, 3.
  EXPECT_THAT(indices_first(std::vector<uint64_t>{2, 0}, 4), ::testing::ElementsAre(2, 0, 1, 3));
  // Given indices are neither range-checked nor deduplicated. 5 lies beyond the count of 3 and 1
  // comes twice, yet all three are kept before the missing 0 and 2.
  EXPECT_THAT(indices_first(std::vector<uint64_t>{5, 1, 1}, 3), ::testing::ElementsAre(5, 1, 1, 0, 2));
}

TEST(AxisListRules, Conversions) {
  const std::vector<int64_t> strides = {4, 1};
  const std::vector<uint64_t> sizes = {2, 3};
  const auto shared = label_stride_axes(AxisTagLabel::shared("x"), strides, sizes);
  EXPECT_EQ(axes_text(shared), "[x_4=2, x_1=3]");
  // Sharedness is a property of the label beside its text, so the printed form above cannot show
  // whether it was kept.
  EXPECT_TRUE(std::get<LabelStrideTag>(shared[1].tag).label.inner.is_shared());
  // A label stride cannot be negative, so the conversion of -1 panics instead of wrapping to a
  // huge value.
  EXPECT_THAT(panic_message([&] {
                label_stride_axes(AxisTagLabel::shared("x"), std::vector<int64_t>{-1}, std::vector<uint64_t>{2});
              }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
  // Two strides against one size is a panic here, unlike untagged_strided_axes below, which stops
  // at the shorter list.
  EXPECT_THAT(panic_message([&] { label_stride_axes(AxisTagLabel::shared("x"), strides, std::vector<uint64_t>{2}); }),
              ::testing::StartsWith("assertion `left == right` failed"));
  EXPECT_EQ(axes_text(labelled_axes_of_kind_map({{AxisLabel::Height, 4}, {AxisLabel::Width, 6}})), "[H=4, W=6]");
  EXPECT_EQ(axes_text(labelled_axes_of_kind_map({{AxisLabel::BatchOuter, 2}})), "[No=2]");
  // Twelve entries take the positions past 9, so the last label has two digits, 11. The odd size 5
  // at position 1 shows that sizes stay with their positions.
  std::vector<SymExpr> twelve(12, C(3));
  twelve[1] = C(5);
  const auto positions = position_labelled_axes(twelve, 0).value();
  EXPECT_EQ(axes_text(std::span(positions).first(2)), "[0_1=3, 1_1=5]");
  EXPECT_EQ(fmt::format("{}", positions[11]), "11_1=3");
  EXPECT_FALSE(positions[11].tag.find_label()->inner.is_shared());
  // A size that is still symbolic comes back as an error value, not as a panic.
  EXPECT_EQ(position_labelled_axes(std::vector<SymExpr>{C(3), V("n")}, 0).error().message(),
            "SymExpr is not a constant");
  EXPECT_EQ(axes_text(untagged_strided_axes(std::vector<uint64_t>{2, 3, 4}, std::vector<int64_t>{12, 4, 1})),
            "[None=2:12, None=3:4, None=4:1]");
  EXPECT_EQ(axes_text(untagged_strided_axes(sizes, std::vector<int64_t>{1})), "[None=2:1]");
  const std::vector<TaggedAxis> abc = {{L("a"), 1}, {L("b"), 2}, {L("c"), 3}};
  // Entry i of the result is the input at permutation[i], so (1, 2, 0) gives b, c, a. Applying the
  // inverse by mistake would give c, a, b.
  EXPECT_EQ(axes_text(gather_by_permutation<TaggedAxis>(abc, std::vector<uint64_t>{1, 2, 0})), "[b=2, c=3, a=1]");
  EXPECT_EQ(panic_message([&] { gather_by_permutation<TaggedAxis>(abc, std::vector<uint64_t>{0, 5, 1}); }),
            "index out of bounds: the len is 3 but the index is 5");
}

// The spans stand for the parts of a layout from the outermost inwards; here the fourth and fifth
// hold axes. The labels are chosen to look alike: H/o and H/i share the base label H, while Ho and
// x+H merely contain the letter.
TEST(AxisListRules, MatchingAxesOfAProjection) {
  const std::vector<StridedAxis> in_slice = {{L("H/o"), 2, 16}, {L("C"), 4, 1}, {L("Ho"), 3, 100}};
  const std::vector<StridedAxis> tail = {{LS("H/i", 1), 8, 2}, {L("x+H"), 2, 7}};
  const std::span<const StridedAxis> parts[] = {{}, {}, {}, in_slice, tail};
  // The result runs from the inside out, so the axis of the last part precedes the one of the part
  // before it. The sizes 8 and 2 multiply to the 16 asked for.
  EXPECT_EQ(axes_text(matching_axes_innermost_first({L("H"), 16}, parts)), "[H/i_1=8:2, H/o=2:16]");
  // Once the wanted tag has a label stride, H/o, which has none, no longer matches.
  EXPECT_EQ(axes_text(matching_axes_innermost_first({LS("H", 1), 16}, parts)), "[H/i_1=8:2]");
  // Even an axis with the identical tag and size in the last part is not found for a composite
  // label, and a tag without a label finds nothing either.
  EXPECT_EQ(axes_text(matching_axes_innermost_first({L("x+H"), 2}, parts)), "[]");
  EXPECT_EQ(axes_text(matching_axes_innermost_first({None(), 2}, parts)), "[]");
}

TEST(AxisListRules, SizesAndStridesOfParts) {
  const std::vector<StridedAxis> partitioning = {{None(), 2, 8}};
  const std::vector<StridedAxis> in_slice = {{None(), 3, 2}, {None(), 4, 1}};
  const std::span<const StridedAxis> parts[] = {{}, {}, partitioning, in_slice, {}};
  // The parts are joined in order and empty ones add nothing: 8 from the third part, then 2 and 1
  // from the fourth.
  EXPECT_THAT(nonnegative_strides_of_parts(parts), ::testing::ElementsAre(8, 2, 1));
  EXPECT_THAT(sizes_of_strided_parts(parts), ::testing::ElementsAre(2, 3, 4));
  const std::span<const StridedAxis> no_parts[5] = {};
  EXPECT_THAT(sizes_of_strided_parts(no_parts), ::testing::IsEmpty());
  const std::vector<StridedAxis> negative = {{None(), 3, -1}};
  const std::span<const StridedAxis> negative_parts[] = {negative};
  EXPECT_EQ(panic_message([&] { nonnegative_strides_of_parts(negative_parts); }),
            "Only supports stride >= 0, but got -1");

  const std::vector<TaggedAxis> slice = {{None(), 4}, {None(), 5}};
  const std::vector<TaggedAxis> tail_part = {{None(), 3}};
  const std::span<const TaggedAxis> with_tail[] = {{}, {}, {}, slice, tail_part};
  const std::span<const TaggedAxis> without_tail[] = {{}, {}, {}, slice, {}};
  const std::span<const TaggedAxis> empty[] = {{}, {}, {}, {}, {}};
  // Just the innermost size is rounded up. With a tail part that is its 3, which becomes 8;
  // without one, the next line, it is the 5 of the slice part.
  EXPECT_THAT(aligned_sizes_of_buffer_parts(with_tail, 8).value(), ::testing::ElementsAre(4, 5, 8));
  EXPECT_THAT(aligned_sizes_of_buffer_parts(without_tail, 8).value(), ::testing::ElementsAre(4, 8));
  EXPECT_THAT(aligned_sizes_of_buffer_parts(without_tail, 5).value(), ::testing::ElementsAre(4, 5));
  EXPECT_THAT(aligned_sizes_of_buffer_parts(with_tail, 1).value(), ::testing::ElementsAre(4, 5, 3));
  // An alignment of 0 means no alignment, like 1, and does not divide by zero.
  EXPECT_THAT(aligned_sizes_of_buffer_parts(with_tail, 0).value(), ::testing::ElementsAre(4, 5, 3));
  // With no axes there is no innermost size to round, and the result is simply empty.
  EXPECT_THAT(aligned_sizes_of_buffer_parts(empty, 0).value(), ::testing::IsEmpty());
  // This size is 2^64 - 3. The next multiple of 8 would be 2^64, which no longer fits, so the call
  // returns an error instead of wrapping to 0.
  const std::vector<TaggedAxis> huge = {{None(), UINT64_MAX - 2}};
  const std::span<const TaggedAxis> huge_parts[] = {huge};
  EXPECT_EQ(aligned_sizes_of_buffer_parts(huge_parts, 8).error().message(),
            "the size 18446744073709551613 aligned to 8 overflows");
}

TEST(AxisListRules, Offsets) {
  // Strides are consumed from left to right, each dividing what the previous ones left: 23 / 12 =
  // 1 leaves 11, 11 / 4 = 2 leaves 3, and 3 / 1 = 3 leaves 0.
  const auto [indices, rest] = split_offset_by_strides(23, std::vector<int64_t>{12, 4, 1});
  EXPECT_THAT(indices, ::testing::ElementsAre(1, 2, 3));
  EXPECT_EQ(rest, 0);
  // Division truncates toward zero, so the indices take the sign of the offset: -5 / 4 = -1 leaves
  // -1. Rounding down would give -2 and 3 instead.
  const auto [negative, negative_rest] = split_offset_by_strides(-5, std::vector<int64_t>{4, 1});
  EXPECT_THAT(negative, ::testing::ElementsAre(-1, -1));
  EXPECT_EQ(negative_rest, 0);
  EXPECT_EQ(panic_message([] { split_offset_by_strides(3, std::vector<int64_t>{0}); }), "attempt to divide by zero");
  // The negated lowest value does not fit in 64 signed bits, so this quotient panics just as a
  // zero stride does.
  EXPECT_EQ(panic_message([] { split_offset_by_strides(INT64_MIN, std::vector<int64_t>{-1}); }),
            "attempt to divide with overflow");
  const std::vector<int64_t> y = {1, 2, 3};
  // Entry i loses the base and the sum of y after position start + i. The first is 10 - (2 + 3) -
  // 1 = 4, the second 20 - 3 - 1 = 16.
  EXPECT_THAT(offsets_less_tail_sums(std::vector<int64_t>{10, 20}, y, 0, 1), ::testing::ElementsAre(4, 16));
  // With start 2 the tail begins at index 3, the end of y. That is an allowed empty range with sum
  // 0, so just the base 1 is taken off; start 3 in the next check goes one past it and panics.
  EXPECT_THAT(offsets_less_tail_sums(std::vector<int64_t>{10}, y, 2, 1), ::testing::ElementsAre(9));
  EXPECT_EQ(panic_message([&] { offsets_less_tail_sums(std::vector<int64_t>{10}, y, 3, 0); }),
            "range start index 4 out of range for slice of length 3");
  // With start 0 and base 0, the carries of a row-major walk: sizes (2, 3), strides (1, 2).
  EXPECT_THAT(offsets_less_tail_sums(std::vector<int64_t>{1, 2}, std::vector<int64_t>{1, 4}, 0, 0),
              ::testing::ElementsAre(-3, 2));
}

TEST(AxisListRules, LabelGroups) {
  // The pairs show when a group collapses. H/o and H/i rejoin as H with 4 * 8 = 32, and C_1 with
  // C_8 becomes C_1=16 because 1 * 8 reaches the outer label stride. C_8 with C/i_1 stays apart
  // but comes out outer first in either input order. A Broadcast axis keeps its neighbours from
  // merging, and in the last case the sizes 3 * 2 * 5 become one symbolic axis of 30.
  const struct {
    std::vector<TaggedAxis> group;
    std::string merged;
  } cases[] = {
      {{{L("H/o"), 4}, {LS("H/i", 1), 8}}, "[H=32]"},
      {{{LS("C", 8), 2}, {LS("C/i", 1), 8}}, "[C_8=2, C/i_1=8]"},
      {{{LS("C/i", 1), 8}, {LS("C", 8), 2}}, "[C_8=2, C/i_1=8]"},
      {{{LS("C", 1), 8}, {LS("C", 8), 2}}, "[C_1=16]"},
      {{{L("X/o"), 5}}, "[X=5]"},
      {{{L("C"), 2}, {None(), 3}}, "[C=2, None=3]"},
      {{{None(), 3}, {None(), 5}}, "[None=15]"},
      {{{None(), 3}, {Broadcast(), 4}, {None(), 5}}, "[None=3, Broadcast=4, None=5]"},
      {{{Sym("Q/i", V("n")), 3}, {None(), 2}, {Sparse("s", 4, 1, "Q/o", 8), 5}}, "[sym_Q_1=30]"},
  };
  for (const auto& c : cases) EXPECT_EQ(axes_text(merge_label_group(c.group)), c.merged) << axes_text(c.group);
  // The first axis is read without a check for emptiness, so a group must have at least one.
  EXPECT_EQ(panic_message([] { merge_label_group({}); }), "index out of bounds: the len is 0 but the index is 0");
  const std::vector<TaggedAxis> group = {
      {LS("x", 4), 3}, {L("x"), 4}, {Broadcast(), 7}, {Sym("x", V("n")), 2}, {Sparse("s", 4, 1, "x", 2), 5}};
  // An axis adds its label stride and that stride times its size: x_4=3 gives 4 and 12. Plain and
  // symbolic strides count as 1, Broadcast adds nothing, and the points are neither sorted nor
  // deduplicated.
  EXPECT_THAT(split_points_of_group(group), ::testing::ElementsAre(4, 12, 1, 4, 1, 2, 2, 10));
}

// The fields of an access record that the tile selection reads.
struct TileRecord {
  // The defaults are neutral, with no padding and a class stride of 1, so a case names just the
  // fields it tests.
  bool is_tile = true;
  uint64_t valid_size = 0;
  uint64_t axis_class_stride = 1;
  uint64_t lpad = 0;
  uint64_t rpad = 0;
  AxisClass axis_class = AxisClass::InSlice;
};

// Reduces the candidates to their positions so that they can be compared as plain numbers. It also
// checks that each returned pointer refers to the caller's own record at that position and not to
// a copy.
std::vector<std::size_t> positions(std::span<const TileRecord> records, uint64_t factor, uint64_t v, uint64_t m,
                                   bool exact, std::optional<AxisClass> axis_class = std::nullopt) {
  std::vector<std::size_t> found;
  for (const auto& [position, record] : tile_split_candidates(records, factor, v, m, exact, axis_class)) {
    EXPECT_EQ(record, &records[position]);
    found.push_back(position);
  }
  return found;
}

TEST(AxisListRules, StridesAndSelectionsOfLayouts) {
  EXPECT_THAT(row_major_strides(std::vector<uint64_t>{2, 3, 4}), ::testing::ElementsAre(12, 4, 1));
  EXPECT_THAT(row_major_strides(std::vector<uint64_t>{5}), ::testing::ElementsAre(1));
  // A zero size turns the strides outside it to 0, while those inside it stay as they were: 3 * 0
  // = 0, then 3 and 1.
  EXPECT_THAT(row_major_strides(std::vector<uint64_t>{2, 0, 3}), ::testing::ElementsAre(0, 3, 1));
  EXPECT_THAT(row_major_strides(std::vector<uint64_t>{}), ::testing::IsEmpty());
  EXPECT_THAT(row_major_strides_innermost_first(std::vector<TaggedAxis>{{None(), 2}, {None(), 3}, {None(), 4}}),
              ::testing::ElementsAre(1, 4, 12));
  EXPECT_THAT(row_major_strides_innermost_first(std::vector<uint64_t>{7}), ::testing::ElementsAre(1));
  // Unlike row_major_strides, this variant starts from the innermost stride 1 and returns it even
  // when there are no sizes.
  EXPECT_THAT(row_major_strides_innermost_first(std::vector<uint64_t>{}), ::testing::ElementsAre(1));

  const std::vector<StridedAxis> in_slice = {{None(), 3, 4}, {None(), 2, 2}};
  const std::vector<StridedAxis> tail = {{None(), 4, 1}};
  const std::span<const StridedAxis> parts[] = {{}, {}, {}, in_slice, tail};
  EXPECT_THAT(unsigned_strides_of_parts(parts), ::testing::ElementsAre(4, 2, 1));
  const std::vector<StridedAxis> negative = {{None(), 3, -1}};
  const std::span<const StridedAxis> negative_parts[] = {negative};
  EXPECT_THAT(panic_message([&] { unsigned_strides_of_parts(negative_parts); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));

  const std::vector<StridedAxis> axes = {{L("a"), 1, 8}, {L("b"), 3, 6}, {L("c"), 1, -4}, {L("d"), 0, 0}};
  // Just size 1 counts as a unit axis; the empty axis d is kept.
  EXPECT_EQ(axes_text(non_unit_axes(axes)), "[b=3:6, d=0:0]");
  // Zero and negative strides count as multiples: 8, -4 and 0 divide by 4 and 6 does not. The
  // sizes play no part.
  const auto [divisible, rest] = partition_by_stride_multiple(axes, 4).value();
  EXPECT_EQ(axes_text(divisible), "[a=1:8, c=1:-4, d=0:0]");
  EXPECT_EQ(axes_text(rest), "[b=3:6]");
  const std::vector<StridedAxis> lowest = {{None(), 2, INT64_MIN}};
  // The lowest value modulo -1 would overflow in plain signed arithmetic; here it counts as
  // divisible.
  EXPECT_EQ(axes_text(partition_by_stride_multiple(lowest, -1).value().first), "[None=2:-9223372036854775808]");
  // A divisor of 0 is refused just when there is a stride to test, so an empty list passes.
  EXPECT_TRUE(partition_by_stride_multiple({}, 0).value().first.empty());
  EXPECT_EQ(partition_by_stride_multiple(axes, 0).error().message(),
            "the strides of [a=1:8, b=3:6, c=1:-4, d=0:0] cannot be sorted by multiples of 0");

  const std::map<uint8_t, uint64_t> table = {{'N', 0}, {'C', 1}, {'H', 2}};
  EXPECT_THAT(axis_map_positions(table, std::vector<uint8_t>{'H', 'N', 'C'}), ::testing::ElementsAre(2, 0, 1));
  EXPECT_EQ(panic_message([&] { axis_map_positions(table, std::vector<uint8_t>{'W'}); }), "no entry found for key");

  const DramShape dram{TaggedShape{}, StridedShape{{{L("a"), 4, 1}, {L("b"), 2, 8}}, 3}};
  EXPECT_THAT(dram.axis_sizes(), ::testing::ElementsAre(4, 2));
  // The tagged axes come before the strided ones, and the strided ones lose their buffer strides
  // in the joined list.
  EXPECT_EQ(axes_text(DramShape{TaggedShape{{{L("c"), 2}}}, dram.intra_chip_axes}.all_axes()), "[c=2, a=4, b=2]");

  base::Groups<AxisTagLabel, TaggedAxis> groups;
  groups[AxisTagLabel::owned("x")] = {{L("x"), 2}, {L("x"), 3}};
  // Indexing alone creates the group. Its volume is the empty product, 1.
  groups[AxisTagLabel::owned("y")];
  const auto volumes = label_group_volumes(groups).value();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(fmt::format("{}:{} {}:{}", volumes[0].first, volumes[0].second, volumes[1].first, volumes[1].second),
            "x:6 y:1");
  // 2^32 * 2^32 is 2^64, one more than 64 bits can hold.
  groups[AxisTagLabel::owned("y")] = {{L("y"), uint64_t{1} << 32}, {L("y"), uint64_t{1} << 32}};
  EXPECT_EQ(label_group_volumes(groups).error().message(),
            "the axes of label y span more than 64 bits: [y=4294967296, y=4294967296]");
}

TEST(AxisListRules, LabelSearchesOverParts) {
  const std::vector<StridedAxis> in_slice = {{L("C/o"), 2, 8}, {L("Co"), 3, 1}, {Broadcast(), 4, 0}};
  const std::vector<StridedAxis> tail = {{L("C"), 4, 1}, {None(), 2, 1}, {Dummy(), 2, 0}};
  const std::span<const StridedAxis> parts[] = {{}, {}, {}, in_slice, tail};
  // The part before the slash is compared as a whole, so C/o matches and Co does not.
  EXPECT_EQ(axes_text(axes_of_base_label(parts, "C")), "[C/o=2:8, C=4:1]");
  // The search text must itself be a base label; C/o finds nothing although an axis has exactly
  // that label.
  EXPECT_EQ(axes_text(axes_of_base_label(parts, "C/o")), "[]");
  // Broadcast and Dummy axes are left out, but an axis tagged None is kept.
  EXPECT_EQ(axes_text(tagged_axes_of_parts(parts)), "[C/o=2, Co=3, C=4, None=2]");
  const std::span<const StridedAxis> empty[5] = {};
  EXPECT_TRUE(tagged_axes_of_parts(empty).empty());
}

TEST(AxisListRules, TileSplitCandidates) {
  const std::vector<TileRecord> sizes = {
      {.valid_size = 4}, {.valid_size = 8}, {.is_tile = false, .valid_size = 4}, {.valid_size = 2}};
  // Exact asks for a size equal to the factor, otherwise a multiple is enough, so 8 joins in the
  // next check. The third record has the right size but is not a tile, and 2 is no multiple of 4.
  EXPECT_THAT(positions(sizes, 4, 0, 100, true), ::testing::ElementsAre(0));
  EXPECT_THAT(positions(sizes, 4, 0, 100, false), ::testing::ElementsAre(0, 1));
  const std::vector<TileRecord> pads = {{.valid_size = 8, .lpad = 2}, {.valid_size = 8, .lpad = 8}};
  // The padding must divide by the factor too: 2 does not divide by 4, 8 does.
  EXPECT_THAT(positions(pads, 4, 0, 100, false), ::testing::ElementsAre(1));
  const std::vector<TileRecord> limits = {{.valid_size = 20, .axis_class_stride = 8},
                                          {.valid_size = 20, .axis_class_stride = 4}};
  // The two records differ just in their class stride. Raising the third argument from 10 to 200
  // turns the choice around.
  EXPECT_THAT(positions(limits, 4, 10, 100, false), ::testing::ElementsAre(1));
  EXPECT_THAT(positions(limits, 4, 200, 100, false), ::testing::ElementsAre(0));
  const std::vector<TileRecord> classes = {{.valid_size = 4, .axis_class = AxisClass::Chip}, {.valid_size = 4}};
  EXPECT_THAT(positions(classes, 4, 0, 100, true, AxisClass::InSlice), ::testing::ElementsAre(1));
  EXPECT_THAT(positions(classes, 4, 0, 100, true), ::testing::ElementsAre(0, 1));
  const std::vector<TileRecord> late = {{.is_tile = false}, {.is_tile = false}, {.is_tile = false}, {.valid_size = 4}};
  // Positions count through the whole list, including the records that are not tiles.
  EXPECT_THAT(positions(late, 4, 0, 100, true), ::testing::ElementsAre(3));
  // An exact search compares without dividing, so factor 0 finds nothing. The inexact search below
  // takes a remainder and panics.
  EXPECT_THAT(positions(std::vector<TileRecord>{{.valid_size = 3}}, 0, 0, 100, true), ::testing::IsEmpty());
  EXPECT_EQ(panic_message([] { positions(std::vector<TileRecord>{{.valid_size = 3}}, 0, 0, 100, false); }),
            "attempt to calculate the remainder with a divisor of zero");
}

}  // namespace
}  // namespace npu_ir_common
