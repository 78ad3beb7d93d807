// The small routines of the executor: alignment arithmetic, axis lookups by tag and label,
// padding lists (with the window that passes its axis refused), trim ranges, the positions and
// offsets of strided layouts, DMA address sequences, einsum labels and product terms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-executor-common/kernels/einsum_terms.h"
#include "npu-executor-common/routines/alignment.h"
#include "npu-executor-common/routines/axis_lookups.h"
#include "npu-executor-common/routines/layout_routines.h"
#include "npu-executor-common/routines/padding_lists.h"
#include "npu-ir-common/buffer/typed_view.h"

namespace npu_executor_common {
namespace {

using base::testing::panic_message;
using npu_ir_common::AxisPadding;
using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;

AxisTag label(std::string_view text) { return AxisTag::new_label(text); }

TEST(Alignment, RoundsUpAndDividesExactly) {
  EXPECT_EQ(align_up(0, 8), 0U);
  EXPECT_EQ(align_up(1, 8), 8U);
  EXPECT_EQ(align_up(8, 8), 8U);
  EXPECT_EQ(align_up(9, 1), 9U);
  EXPECT_EQ(align_up(0, 3), 0U);
  // The alignment need not be a power of two: 7 rounds up to 9, which masking off low bits could
  // not give.
  EXPECT_EQ(align_up(7, 3), 9U);
  EXPECT_EQ(panic_message([] { align_up(1, 0); }), "assertion failed: alignment != 0");
  EXPECT_EQ(exact_div(12, 4), 3);
  // A remainder gives nullopt rather than a rounded quotient, for negative dividends too: -7 by 3
  // is neither -2 nor -3.
  EXPECT_EQ(exact_div(13, 4), std::nullopt);
  EXPECT_EQ(exact_div(0, 5), 0);
  EXPECT_EQ(exact_div(-12, 4), -3);
  EXPECT_EQ(exact_div(-7, 3), std::nullopt);
  EXPECT_EQ(panic_message([] { (void)exact_div(1, 0); }), "attempt to calculate the remainder with a divisor of zero");
  // The quotient would be 2^63, one more than int64_t holds, so this pair has to be caught before
  // the machine division, whose overflow is undefined in C++.
  EXPECT_EQ(panic_message([] { (void)exact_div(std::numeric_limits<int64_t>::min(), -1); }),
            "attempt to calculate the remainder with overflow");
}

// One chip axis "n", two cluster axes ("c", a broadcast), partitioning axes "B" and "p", an
// in-slice axis "x" of 10, a dummy tail axis.
BufferShape layout() {
  // Counted through the parts in the order filled here, the positions are n 0, c 1, the broadcast
  // 2, B 3, p 4, x 5, the dummy 6 and c/f 7. The lookups and window paddings below expect these
  // numbers, so an axis added in front shifts them.
  BufferShape shape;
  shape.chip_shape = TaggedShape{{{label("n"), 2}}};
  shape.cluster_shape = TaggedShape{{{label("c"), 2}, {npu_ir_common::BroadcastTag{}, 1}}};
  shape.partitioning_shape = TaggedShape{{{label("B"), 4}, {label("p"), 3}}};
  shape.in_slice_shape = TaggedShape{{{label("x"), 10}}};
  shape.tail_shape = TaggedShape{{{npu_ir_common::DummyTag{}, 8}, {label("c/f"), 2}}};
  return shape;
}

TEST(AxisLookups, CountAcrossTheFivePartsAndTakeTheFirst) {
  const BufferShape shape = layout();
  // The tag lookup compares whole tags, so the broadcast axis at 2 is passed over and the axis
  // labelled B is found at 3. The text lookup below stops at 2 for the same letter.
  EXPECT_EQ(position_of_tag(label("B"), shape), 3U);
  EXPECT_EQ(position_of_tag(label("q"), shape), std::nullopt);
  // "B" names the broadcast axis before the axis labelled "B"; "D" the dummy axis.
  EXPECT_EQ(position_of_label("B", shape), 2U);
  EXPECT_EQ(position_of_label("D", shape), 6U);
  EXPECT_EQ(position_of_label("c", shape), 1U);
  // The text is compared as a whole: "c/f" does not stop at the axis "c" in position 1, nor does
  // "c" need the longer label.
  EXPECT_EQ(position_of_label("c/f", shape), 7U);
  EXPECT_EQ(tag_label_text(AxisTag()), "");

  // The label "c" stands at both 2 and 3, so the expected 2 shows that the first match wins.
  const std::vector<npu_ir_common::StridedAxis> axes = {
      {label("a"), 2, 1}, {label("b"), 2, 1}, {label("c"), 2, 1}, {label("c"), 2, 1}, {label("e"), 2, 1}};
  const AxisTag c = label("c");
  const AxisTag z = label("z");
  // An arbitrary first bound, easy to recognise: it comes back unchanged at the front of the list,
  // whatever the axes are.
  constexpr uint64_t kAll = ~uint64_t{0};
  EXPECT_EQ(tag_boundaries(kAll, &c, axes, 5), (std::vector<uint64_t>{kAll, 2, 5}));
  // A tag that no axis carries drops the middle bound and leaves the two outer ones, so a caller
  // gets one piece instead of two.
  EXPECT_EQ(tag_boundaries(kAll, &z, axes, 5), (std::vector<uint64_t>{kAll, 5}));
  std::set<uint64_t> positions;
  // A null tag adds nothing, which the set holding just 2 after the next call confirms.
  insert_tag_position(nullptr, {}, positions);
  insert_tag_position(&c, axes, positions);
  EXPECT_EQ(positions, (std::set<uint64_t>{2}));
  // Here a tag that is not among the axes panics, unlike in tag_boundaries, where it is an
  // ordinary outcome.
  EXPECT_NE(panic_message([&] { insert_tag_position(&z, axes, positions); }), "<no panic>");
  const std::map<AxisTag, uint64_t> map = {{label("a"), 4}, {label("b"), 1}};
  // The result follows the order of the tags asked for, b then a, not the key order of the map,
  // which would give 4 before 1.
  EXPECT_EQ(tag_positions(std::vector<AxisTag>{label("b"), label("a")}, map), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(panic_message([&] { (void)tag_positions(std::vector<AxisTag>{z}, map); }), "no entry found for key");
}

// The middle bound of a split by selector: a tag matches the first axis carrying it, a
// position-like selector gives the bound it names (the place after the last axis included), and
// a selector that names no axis leaves the middle out.
TEST(AxisLookups, BoundariesBySelectorResolveTagsAndPositions) {
  using npu_ir_common::AxisSelector;
  const std::vector<npu_ir_common::StridedAxis> axes = {
      {label("a"), 2, 1}, {label("b"), 2, 1}, {label("c"), 2, 1}, {label("c"), 2, 1}, {label("e"), 2, 1}};
  constexpr uint64_t kAll = ~uint64_t{0};
  // With five axes, counting from the end turns LastIndexSelector 1 into 5 - 1 - 1 = 3, while 5
  // reaches before the first axis and names nothing. IndexSelector 5 names no axis either and
  // drops out, but AfterLastSelector means the place 5 itself, so that bound is kept and appears
  // twice.
  const struct {
    AxisSelector selector;
    std::vector<uint64_t> bounds;
  } cases[] = {
      {npu_ir_common::TagSelector{label("c")}, {kAll, 2, 5}}, {npu_ir_common::TagSelector{label("z")}, {kAll, 5}},
      {npu_ir_common::IndexSelector{4}, {kAll, 4, 5}},        {npu_ir_common::IndexSelector{5}, {kAll, 5}},
      {npu_ir_common::LastSelector{}, {kAll, 4, 5}},          {npu_ir_common::LastIndexSelector{1}, {kAll, 3, 5}},
      {npu_ir_common::LastIndexSelector{5}, {kAll, 5}},       {npu_ir_common::AfterLastSelector{}, {kAll, 5, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tag_boundaries_by_bound(kAll, &c.selector, axes, 5), c.bounds) << "case " << (&c - cases);
  }
  EXPECT_EQ(tag_boundaries_by_bound(kAll, nullptr, axes, 5), (std::vector<uint64_t>{kAll, 5}));
  const AxisSelector after_last = npu_ir_common::AfterLastSelector{};
  const AxisSelector last = npu_ir_common::LastSelector{};
  // Outer bounds given as nullopt are left out, so the middle one stands alone. Without axes the
  // place after the last is 0, whereas there is no last axis to name and the list stays empty.
  EXPECT_EQ(tag_boundaries_by_bound(std::nullopt, &after_last, {}, std::nullopt), (std::vector<uint64_t>{0}));
  EXPECT_EQ(tag_boundaries_by_bound(std::nullopt, &last, {}, std::nullopt), (std::vector<uint64_t>{}));
}

TEST(PaddingLists, BuildersLeaveOutAxesThatGainNothing) {
  // The arguments run before, axis, after, as do the fields of AxisPadding. Axis 2 gains nothing
  // on either side here, so there is no entry for it; the 2 is a position and not an amount.
  EXPECT_EQ(single_padding(0, 2, 0), std::nullopt);
  EXPECT_EQ(single_padding(1, 2, 0), (AxisPadding{1, 2, 0}));
  EXPECT_EQ(padding_to_multiple(0, 5, 4), (AxisPadding{0, 0, 3}));
  EXPECT_EQ(padding_to_multiple(0, 8, 4), std::nullopt);
  // The first argument is the axis, not a size: axis 3 of size 7 needs 1 more element to reach 8,
  // and the padding goes after it.
  EXPECT_EQ(padding_to_multiple(3, 7, 8), (AxisPadding{0, 3, 1}));
  EXPECT_EQ(padding_to_multiple(0, 1, 1), std::nullopt);

  const BufferShape shape = layout();
  // The window on x starts at 2 and takes 3 of 10, leaving 2 before and 10 - 2 - 3 = 5 after. The
  // other 5 in the expected entry is the position of x in the shape. The window on p covers its
  // whole axis of 3 and so yields no entry.
  const std::vector<WindowAxis> window = {{label("x"), {2, 3}}, {label("p"), {0, 3}}};
  EXPECT_EQ(window_paddings(window, shape).value(), (std::vector<AxisPadding>{{2, 5, 5}}));
  // A window past its axis would wrap the count behind it.
  const std::vector<WindowAxis> past = {{label("x"), {8, 4}}};
  EXPECT_EQ(window_paddings(past, shape).error().message(),
            "window of x (offset 8, size 4) passes its axis of size 10");
  // A label that the shape does not have panics, while the window past its axis above comes back
  // as an error the caller can report.
  const std::vector<WindowAxis> unknown = {{label("q"), {0, 1}}};
  EXPECT_NE(panic_message([&] { (void)window_paddings(unknown, shape); }), "<no panic>");

  const std::vector<AxisPadding> list = {{2, 1, 0}, {0, 3, 1}};
  // The results are pointers to the entries of the list, compared here by address, so the list
  // must outlive them and must not reallocate meanwhile.
  EXPECT_EQ(paddings_with_before(list), (std::vector<const AxisPadding*>{&list[0]}));
  EXPECT_EQ(paddings_with_after(list), (std::vector<const AxisPadding*>{&list[1]}));
}

TEST(PaddingLists, TrimRangesEnumerateThePositionsPastTheStarts) {
  const std::vector<TaggedAxis> axes = {{label("h"), 2}, {label("w"), 5}};
  // The starts pair up with the axes in order, and a range runs from its start to the size of its
  // axis: 0 to 2 for h and 3 to 5 for w.
  std::vector<ProductRange> ranges = trim_ranges(std::vector<uint64_t>{0, 3}, axes);
  EXPECT_EQ(ranges, (std::vector<ProductRange>{{0, 2, 0, 2}, {3, 5, 3, 5}}));
  EXPECT_EQ(first_product_index(ranges), (std::vector<uint64_t>{0, 3}));
  // Taking the first index also advances the ranges it is given, from 0 to 1 and from 3 to 4, so
  // they no longer stand at their starts.
  EXPECT_EQ(ranges[0].next, 1U);
  EXPECT_EQ(ranges[1].next, 4U);
  // A start of 9 on an axis of 5 is accepted and gives an empty range. One empty range empties the
  // product, so there is no first index even though h still has positions.
  std::vector<ProductRange> empty = trim_ranges(std::vector<uint64_t>{0, 9}, axes);
  EXPECT_EQ(first_product_index(empty), std::nullopt);
  EXPECT_NE(panic_message([&] { (void)trim_ranges(std::vector<uint64_t>{0, 1, 2}, axes); }), "<no panic>");
}

TEST(LayoutRoutines, PositionsAndOffsetsOfStridedLayouts) {
  const std::vector<uint8_t> bytes = {10, 11, 12, 13, 14, 15};
  const std::vector<size_t> three = {3};
  const std::vector<ptrdiff_t> two = {2};
  // Three steps of stride 2 give the offsets 0, 2 and 4. Read from base 1 they select the bytes at
  // 1, 3 and 5.
  const vod_izodo::BoxedOffsets offsets = vod_izodo::boxed_indexer(three, two);
  EXPECT_EQ(gather_strided_bytes(bytes, 1, *offsets), (std::vector<uint8_t>{11, 13, 15}));
  const vod_izodo::BoxedOffsets past = vod_izodo::boxed_indexer(three, two);
  // From base 2 the last offset lands on 2 + 4 = 6, one past the six bytes, and the read panics
  // instead of running over.
  EXPECT_NE(panic_message([&] { (void)gather_strided_bytes(bytes, 2, *past); }), "<no panic>");
  EXPECT_EQ(absolute_offsets(vod_izodo::boxed_indexer(three, two), 5), (std::vector<int64_t>{5, 7, 9}));

  // The 2 coordinates from axis 1 on, here 1 and 2, give way to the single gathered index 9, so 4,
  // 1, 2, 7 becomes 4, 9, 7. In the next case one coordinate at axis 2 is replaced and the length
  // stays 3.
  EXPECT_EQ(gather_data_position(std::vector<size_t>{4, 1, 2, 7}, 1, 9, 2, 0, 3), (base::NdDims{4, 9, 7}));
  EXPECT_EQ(gather_data_position(std::vector<size_t>{1, 2, 3}, 2, 0, 1, 0, 3), (base::NdDims{1, 2, 0}));
  // Replacing the one coordinate by one index still gives a single coordinate, which does not
  // match the 2 asked for.
  EXPECT_NE(panic_message([] { (void)gather_data_position(std::vector<size_t>{1}, 0, 0, 1, 0, 2); }), "<no panic>");

  const std::vector<IrBuffer> outputs = {IrBuffer::allocate(96), IrBuffer::allocate(10)};
  // The lengths are divided among 4 slices with the remainder dropped: 96 bytes give 24, and 10
  // bytes give 2, with 2 bytes belonging to no slice.
  const std::vector<IrBuffer> slices = allocate_exec_slices(outputs, 4);
  EXPECT_EQ(slices[0].len(), 24U);
  EXPECT_EQ(slices[1].len(), 2U);
  EXPECT_EQ(panic_message([&] { (void)allocate_exec_slices(outputs, 0); }), "attempt to divide by zero");
}

TEST(LayoutRoutines, DmaAddressesRunTheFirstDimensionFastest) {
  // The first index weighs 10 and the second 1, so the order of the walk can be read off the
  // addresses: 0, 10 and then 1, 11.
  DmaAddressSequence sequence({2, 3}, [](std::span<const uint16_t> i) { return 10 * int64_t{i[0]} + i[1]; });
  std::vector<int64_t> addresses;
  while (const std::optional<int64_t> address = sequence.next()) addresses.push_back(*address);
  EXPECT_EQ(addresses, (std::vector<int64_t>{0, 10, 1, 11, 2, 12}));
  // The optional last argument brings a negative address back into range: -3 + 8 = 5. Without it
  // the same address panics, and does so in next, not at construction.
  DmaAddressSequence wrapped({1}, [](std::span<const uint16_t>) { return int64_t{-3}; }, 8);
  EXPECT_EQ(wrapped.next(), 5);
  DmaAddressSequence negative({1}, [](std::span<const uint16_t>) { return int64_t{-3}; });
  EXPECT_EQ(panic_message([&] { (void)negative.next(); }), "generated address(-3) should be positive.");
}

TEST(LayoutRoutines, TensorsLabelsAndAxisSequences) {
  const auto map =
      testing::map_of({npu_ir_common::TensorLike(testing::dims({1}), npu_ir_common::ElementKind::Float32),
                       npu_ir_common::TensorLike(testing::dims({2}), npu_ir_common::ElementKind::Float32)});
  const std::vector<npu_ir_common::TensorIndex> wanted = {{1}, {0}};
  // The number paired with a tensor is its place in the wanted list, not its index: tensor 1 was
  // asked for first and gets 0. The pointer leads into the map, which must outlive the result.
  const auto found = get_all_enumerated(map, wanted).value();
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].first, 0U);
  EXPECT_EQ(found[0].second, &map.index({1}));
  const std::vector<npu_ir_common::TensorIndex> missing = {{0}, {7}};
  // One missing index fails the whole call, although tensor 0 was there to be found.
  EXPECT_EQ(get_all_enumerated(map, missing).error().message(), "no tensor exists for 7");

  const npu_ir_common::Shape rank3 = testing::dims({2, 3, 4});
  EXPECT_EQ(label_operand_axes(rank3, "abc", 0, 3), (std::vector<AxisTag>{label("a"), label("b"), label("c")}));
  // Two labels for three axes panic rather than leave an axis unlabelled.
  EXPECT_NE(panic_message([&] { (void)label_operand_axes(rank3, "ab", 0, 3); }), "<no panic>");

  // The empty group in the middle contributes no axis and must not end the walk early.
  const std::vector<std::vector<TaggedAxis>> groups = {{{label("a"), 2}}, {}, {{label("b"), 3}}};
  const auto step = [&](std::vector<TaggedAxis> other) {
    // The cursor is local, so the three comparisons below do not continue from one another.
    size_t next = 0;
    return axis_sequence_step(groups, other, next);
  };
  EXPECT_EQ(step({{label("a"), 2}, {label("b"), 3}}), SequenceStep::GroupsExhausted);
  // The tags agree and only the sizes 3 and 4 differ, which is enough for a mismatch.
  EXPECT_EQ(step({{label("a"), 2}, {label("b"), 4}}), SequenceStep::AxisDiffers);
  EXPECT_EQ(step({{label("a"), 2}}), SequenceStep::OtherExhausted);

  const std::vector<AxisTag> from = {label("a"), label("b"), label("c")};
  const std::vector<AxisTag> filter = {label("a"), label("c"), label("d")};
  // The filter removes b, then c and a are found at positions 2 and 0 of the first list, in the
  // order of the second.
  EXPECT_EQ(claim_filtered_positions(from, std::vector<AxisTag>{label("b"), label("c"), label("a")}, filter),
            (std::vector<size_t>{2, 0}));
  // The tag d passes the filter but is not in the first list, so the whole result is nullopt and
  // not just the position of c.
  EXPECT_EQ(claim_filtered_positions(from, std::vector<AxisTag>{label("c"), label("d")}, filter), std::nullopt);
}

TEST(LayoutRoutines, ChunksReduceToOneWordEach) {
  using vector_ops_common::LocalReduceOp;
  const std::vector<uint32_t> words = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Ten words make two full chunks of four; the trailing 9 and 10 are dropped, not reduced as a
  // short chunk.
  EXPECT_EQ(reduce_chunks(words, 4, LocalReduceOp::LocalReduceMaxI, 0, false).value(), (std::vector<uint32_t>{4, 8}));
  // Integer sums saturate at every step.
  const std::vector<uint32_t> large = {0x7FFFFFFF, 1, 0xFFFFFFFF};
  // The first sum sticks at 0x7FFFFFFF, and adding -1 then gives 0x7FFFFFFE. Wrapping, or clamping
  // just the final sum, would give 0x7FFFFFFF instead.
  EXPECT_EQ(reduce_chunks(large, 3, LocalReduceOp::LocalReduceAddFxpSat, 0, false).value(),
            (std::vector<uint32_t>{0x7FFFFFFE}));
  const std::vector<uint32_t> floats = {std::bit_cast<uint32_t>(1.5F), std::bit_cast<uint32_t>(2.0F)};
  EXPECT_EQ(reduce_chunks(floats, 2, LocalReduceOp::LocalReduceAddF, 0, true).value(),
            (std::vector<uint32_t>{std::bit_cast<uint32_t>(3.5F)}));
  // The same words and operation as above; with the last argument false, the float sum has no
  // value to return.
  EXPECT_FALSE(reduce_chunks(floats, 2, LocalReduceOp::LocalReduceAddF, 0, false).has_value());
  EXPECT_EQ(panic_message([&] { (void)reduce_chunks(words, 0, LocalReduceOp::LocalReduceMaxI, 0, false); }),
            "assertion failed: size != 0");
}

TEST(LayoutRoutines, BuffersFromValues) {
  const std::vector<uint8_t> bytes = {0x00, 0x7F, 0x80, 0xFF};
  // Flipping the top bit maps unsigned bytes onto signed ones in the same order: 0x00 becomes
  // 0x80, which is -128 as int8, and 0xFF becomes 0x7F, which is 127.
  EXPECT_EQ(testing::values_of<uint8_t>(buffer_from_bytes_flip_msb(bytes)),
            (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F}));
  EXPECT_TRUE(buffer_from_bytes_flip_msb({}).is_empty());
  // 4-bit values pack two a byte, the first in the low half; only their low four bits count.
  const auto packed = [](std::vector<int8_t> values) {
    return testing::values_of<uint8_t>(IrBuffer::pack_int4(values));
  };
  // An odd count leaves the high half of the last byte zero, so three values take two bytes.
  EXPECT_EQ(packed({0x1, 0x2, 0x3}), (std::vector<uint8_t>{0x21, 0x03}));
  EXPECT_EQ(packed({static_cast<int8_t>(0xAB), static_cast<int8_t>(0xCD)}), (std::vector<uint8_t>{0xDB}));
  EXPECT_EQ(packed({0x0F, 0x0F}), (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(packed({}), std::vector<uint8_t>{});
  const std::vector<double> values = {1.5, -0.0};
  // The bit patterns are compared because -0.0 equals 0.0 as a double, and a lost sign would go
  // unnoticed.
  EXPECT_EQ(testing::values_of<uint64_t>(buffer_from_f64s(values)),
            (std::vector<uint64_t>{0x3FF8000000000000, 0x8000000000000000}));
}

// The row-major copy of a typed view that a reshape of a strided tensor makes.
TEST(RowMajorCopy, WalksAnyStridesInRowMajorOrder) {
  struct Case {
    // A shape, strides counted in elements, and the offset of the first element. In the first case
    // the element at row i and column j is at i + 2j, so row 0 reads 0, 2, 4. A stride of -1 has
    // to start at offset 2 to stay inside the memory, and a layout without axes still holds one
    // element.
    base::NdLayout layout;
    std::vector<int32_t> expected;
  };
  const std::vector<int32_t> memory = {0, 1, 2, 3, 4, 5};
  const std::vector<Case> cases = {
      {{{2, 3}, {1, 2}, 0}, {0, 2, 4, 1, 3, 5}},
      // The axis of size 1 does not break the standard layout whatever its stride.
      {{{2, 1, 3}, {3, 7, 1}, 0}, {0, 1, 2, 3, 4, 5}},
      {{{3}, {-1}, 2}, {2, 1, 0}},
      {{{2, 0, 3}, {5, 9, 1}, 0}, {}},
      {{{}, {}, 4}, {4}},
  };
  const auto bytes = std::as_bytes(std::span(memory));
  for (const Case& c : cases) {
    const auto view = base::NdView<int32_t>::over_bytes(bytes, c.layout).value();
    const npu_ir_common::HostVec<int32_t> copied = npu_ir_common::to_row_major_vec(view);
    EXPECT_EQ(std::vector<int32_t>(copied.begin(), copied.end()), c.expected);
  }
  // 9-bit values keep their 16-bit storage: the buffer's length is twice the element count.
  const std::vector<int16_t> words = {-256, 255, 7};
  const auto i9_view =
      base::NdView<npu_ir_common::i9>::over_bytes(std::as_bytes(std::span(words)), base::row_major_layout({3})).value();
  EXPECT_EQ(IrBuffer::from_vec(npu_ir_common::to_row_major_vec(i9_view)).len(), 6U);
}

TEST(EinsumProductTerms, ZeroFactorsGivePlusZeroAndIntegersWrap) {
  const auto terms = []<class T>(std::vector<T> lhs, std::vector<T> rhs) {
    const std::vector<size_t> lhs_shape = {lhs.size()};
    const std::vector<size_t> rhs_shape = {rhs.size()};
    const std::vector<ptrdiff_t> unit = {1};
    // The terms read through raw pointers, so both vectors must stay alive until the walk ends; as
    // parameters of the lambda they do.
    EinsumProductTerms<T> products(vod_izodo::boxed_indexer(lhs_shape, unit), lhs.data(),
                                   vod_izodo::boxed_indexer(rhs_shape, unit), rhs.data());
    std::vector<T> out;
    while (const std::optional<T> term = products.next()) out.push_back(*term);
    return out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> floats =
      terms(std::vector<float>{0.0F, 0.0F, -0.0F, -2.0F}, std::vector<float>{inf, std::nanf(""), 5.0F, 3.0F, 9.0F});
  ASSERT_EQ(floats.size(), 4U);  // the longer walk's extra offset is never used
  // By IEEE rules zero times infinity or NaN is NaN, and -0.0 times 5 is -0.0, so a plain product
  // would fail all three. Comparing bits is what tells plus zero from minus zero.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(floats[i]), 0U) << i;
  EXPECT_EQ(floats[3], -6.0F);
  // 65536 squared is 2^32, which wraps to 0, and INT32_MIN times -1 is 2^31, which wraps back to
  // INT32_MIN.
  EXPECT_EQ(terms(std::vector<int32_t>{65536, INT32_MIN}, std::vector<int32_t>{65536, -1}),
            (std::vector<int32_t>{0, INT32_MIN}));
}

}  // namespace
}  // namespace npu_executor_common
