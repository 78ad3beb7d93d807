// In-place rewrites of tensor data: slicing, axis permutation, pad-value fills, region copies
// and padding.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/access/tensor_pad.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/access/tensor_slice.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/tests/tag_builders.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tensor_test;
using K = ElementKind;

// Each byte equals its own position in the buffer, so expected lists can be read as source
// positions. The count is itself a byte, which limits the result to 255 elements.
std::vector<uint8_t> iota_bytes(uint8_t count) {
  std::vector<uint8_t> bytes;
  for (uint8_t value = 0; value < count; ++value) bytes.push_back(value);
  return bytes;
}

// The elements of a 1-byte tensor in index order.
std::vector<int> values_of(const TensorLike& tensor) {
  std::vector<int> values;
  // Two 4-bit values share a byte and cannot be referenced one by one, so they are unpacked into
  // an array first.
  if (is_packed_int4(tensor.element_type.kind())) {
    const base::NdArray<i4> unpacked = tensor.i4_view().value();
    for (const i4 value : unpacked.elements()) values.push_back(value.value());
    return values;
  }
  // The bytes are read as signed whatever the element type says: 0x80 shows up as -128 and 0xFF as
  // -1 in expected lists, even for Bool data.
  tensor.view_unchecked<int8_t>().value().for_each([&](int8_t value) { values.push_back(value); });
  return values;
}

// Each pair is a size and a stride, and the offset counts elements: {{2, 2}} with offset 1 names
// elements 1 and 3.
StridedShape region(std::vector<std::pair<uint64_t, int64_t>> axes, int64_t offset = 0) {
  return *strided(std::move(axes), offset).get_if<StridedShape>();
}

// --- slicing -----------------------------------------------------------------------------------

TEST(TensorSlice, CopiesTheSelectedPositionsOfOneAxis) {
  struct Case {
    SliceEntry entry;
    std::string outcome;
    std::vector<int> values;
  };
  // An entry reads axis, start, count, step: {0, 1, 3, 2} takes positions 1, 3 and 5, and {0, 5,
  // 3, -2} takes 5, 3 and 1.
  const std::vector<Case> cases = {
      {{0, 1, 3, 2}, "ok", {1, 3, 5}},
      {{0, 5, 3, -2}, "ok", {5, 3, 1}},
      {{0, 7, 8, -1}, "ok", {7, 6, 5, 4, 3, 2, 1, 0}},
      {{0, 4, 0, 3}, "ok", {}},
      {{0, 9, 1, 1}, "ok", {7}},  // a start past the axis moves to its last position
      {{0, 0, 8, 1}, "ok", {0, 1, 2, 3, 4, 5, 6, 7}},
      {{0, 0, 9, 1}, "sliced size must be smaller or equal to original size", {0, 1, 2, 3, 4, 5, 6, 7}},
      // The selection would run below position 0: refused, never read from the other end.
      {{0, 3, 3, -2},
       "slice of axis 0 from 3 by step -2 for 3 positions reaches below position 0",
       {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    TensorLike tensor = tensor_on(unlabeled({8}), K::RawInt8, iota_bytes(8));
    EXPECT_EQ(outcome(slice(tensor, std::span(&c.entry, 1))), c.outcome) << fmt::format("{:?}", base::dbg(c.entry));
    EXPECT_EQ(values_of(tensor), c.values) << fmt::format("{:?}", base::dbg(c.entry));
    // Refused cases list the eight original values, so this also checks that a failed slice leaves
    // the shape alone.
    EXPECT_EQ(tensor.shape, unlabeled({c.values.size()}));
  }
}

TEST(TensorSlice, MeasuresEveryEntryAgainstTheUnslicedAxisAndSharesNothing) {
  const TensorLike original = tensor_on(unlabeled({3, 4}), K::RawInt8, iota_bytes(12));
  TensorLike tensor = original;
  // Axis 1 is named twice, and the later entry replaces the earlier one. It is measured against
  // the full 4 columns, so start 1 with count 3 fits; rows 1 and 2 with columns 1 to 3 give 5, 6,
  // 7, 9, 10, 11.
  const std::vector<SliceEntry> entries = {{1, 0, 2, 1}, {0, 1, 2, 1}, {1, 1, 3, 1}};
  ASSERT_TRUE(slice(tensor, entries));
  EXPECT_EQ(tensor.shape, unlabeled({2, 3}));
  EXPECT_EQ(values_of(tensor), (std::vector<int>{5, 6, 7, 9, 10, 11}));
  // The sliced tensor began as a copy of this one, whose bytes must survive the slice.
  EXPECT_EQ(bytes_of(original.buffer), iota_bytes(12));

  // Packed 4-bit data is sliced by value and stays packed.
  TensorLike packed = tensor_on(unlabeled({4}), K::RawInt4, {0x21, 0x43});
  // The low half of a byte comes first, so the data is 1, 2, 3, 4. Keeping three values leaves
  // 0x21 and 0x03, with the unused upper half zero.
  const SliceEntry odd{0, 0, 3, 1};
  ASSERT_TRUE(slice(packed, std::span(&odd, 1)));
  EXPECT_EQ(packed.element_type.kind(), K::RawInt4);
  EXPECT_EQ(bytes_of(packed.buffer), (std::vector<uint8_t>{0x21, 0x03}));
}

// Bool bytes other than 0 and 1 are moved as they are, not turned into their truth: into a
// dense result, and laid into a buffer shape whose padded axis leaves it non-compact.
TEST(TensorSlice, MovesBoolBytesAsTheyAre) {
  TensorLike dense = tensor_on(unlabeled({2, 3}), K::Bool, {0, 1, 2, 0x80, 0xFF, 3});
  // Columns 1 and 2 hold 1, 2 and 0xFF, 3. Converting to truth values would turn 2, 0xFF and 3
  // into 1, which the expected list would catch.
  const SliceEntry columns{1, 1, 2, 1};
  ASSERT_TRUE(slice(dense, std::span(&columns, 1)));
  EXPECT_EQ(values_of(dense), (std::vector<int>{1, 2, -1, 3}));

  BufferShape layout;
  // Size 3 on a partitioning axis occupies 4 places in the buffer, which is what leaves gaps
  // between elements.
  layout.partitioning_shape.inner = {{tag_test::L("a"), 2}, {tag_test::L("b"), 3}};
  layout.tail_shape.inner = {{tag_test::L("c"), 2}};
  TensorLike padded(Shape(layout), K::RawUint8);
  ASSERT_TRUE(padded.write_array(array_of<uint8_t>({2, 3, 2}, {0, 1, 2, 0x80, 0xFF, 3, 4, 5, 6, 7, 8, 9}).view()));
  // The data is written as RawUint8 and relabelled afterwards, so bytes such as 2 and 0x80 are in
  // place before the tensor counts as Bool.
  padded.set_element_type(K::Bool);
  // Keeps the second element of each pair along the last axis, that is 1, 0x80, 3, 5, 7 and 9.
  const SliceEntry last{2, 1, 1, 1};
  ASSERT_TRUE(slice(padded, std::span(&last, 1)));
  // Guards the setup: if the result were compact, the layout with gaps would go untested.
  ASSERT_FALSE(padded.shape.is_compact().value());
  EXPECT_EQ(values_of(padded), (std::vector<int>{1, -128, 3, 5, 7, 9}));
}

// Fixes the order of the checks when data is copied: an unreadable buffer comes first, then counts
// larger than their axis, and a zero step or a selection past the end panics last. An error can
// therefore be returned although another entry would panic.
TEST(TensorSlice, CopyingPathReportsBeforeItStopsOnABrokenRange) {
  const TensorLike original = tensor_on(unlabeled({4, 4}), K::RawInt8, iota_bytes(16));
  struct Case {
    TensorLike tensor;
    std::vector<SliceEntry> entries;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      // A zero step or a selection past the axis end, then an entry that keeps too much.
      {original, {{0, 0, 2, 0}, {1, 0, 9, 1}}, "sliced size must be smaller or equal to original size"},
      {original, {{0, 3, 3, 2}, {1, 0, 5, 1}}, "sliced size must be smaller or equal to original size"},
      // A later entry for the same axis replaces the broken one.
      {original, {{0, 0, 2, 0}, {0, 1, 2, 1}}, "ok"},
      {original, {{0, 3, 3, 2}, {0, 0, 4, 1}}, "ok"},
      // The view of a buffer too short for the shape comes first.
      {tensor_on(unlabeled({4, 4}), K::RawInt8, iota_bytes(8)),
       {{0, 0, 2, 0}},
       "shape range(16) exceeds the buffer(8):\nShapeWithStride { shape: [4, 4], stride: [4, 1] }"},
      {tensor_on(unlabeled({4}), ElementType(K::Int4, per_tensor(2)), {0x21, 0x43}),
       {{0, 0, 2, 1}},
       fmt::format("per-tensor quantization({}) should have a single parameter", ElementType(K::Int4, per_tensor(2)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:?}", base::dbg(c.entries)));
    TensorLike tensor = c.tensor;
    EXPECT_EQ(outcome(slice(tensor, c.entries)), c.outcome);
    // A returned error must leave the shape as it was.
    if (c.outcome != "ok") EXPECT_EQ(tensor.shape, c.tensor.shape);
  }
  TensorLike tensor = original;
  const std::vector<SliceEntry> zero_step = {{0, 0, 2, 0}};
  EXPECT_EQ(panic_message([&] { (void)slice(tensor, zero_step); }), "assertion failed: step != 0");
  // Positions 3, 5 and 7 are asked of an axis with 4. Running past the end panics, unlike a
  // negative step that falls below position 0, which comes back as an error.
  const std::vector<SliceEntry> past_end = {{1, 3, 3, 2}};
  EXPECT_EQ(panic_message([&] { (void)slice(tensor, past_end); }),
            "slice of axis 1 from 3 by step 2 for 3 positions runs past its 4 positions");
}

TEST(TensorSlice, NarrowsAStridedShapeWithoutTouchingItsBuffer) {
  const TensorLike original = tensor_on(strided({{3, 4}, {4, 1}}), K::RawInt8, iota_bytes(12));
  TensorLike tensor = original;
  // On a strided shape, entries for the same axis build on each other instead of replacing: the
  // second start of 1 counts from the already narrowed columns. The offset becomes 4 + 1 + 1 = 6,
  // and the two rows read elements 6 and 10.
  const std::vector<SliceEntry> entries = {{0, 1, 2, 1}, {1, 1, 2, 1}, {1, 1, 1, 1}};
  ASSERT_TRUE(slice(tensor, entries));
  EXPECT_EQ(tensor.shape, strided({{2, 4}, {1, 1}}, 6));
  EXPECT_EQ(values_of(tensor), (std::vector<int>{6, 10}));
  // The same address shows that narrowing changed the description without copying data.
  EXPECT_EQ(tensor.buffer.as_slice().data(), original.buffer.as_slice().data());

  // A size-0 entry empties the axis; inside the axis the offset moves to its start as for any
  // selection, at either end it stays. A step other than 1 undoes the whole call.
  for (const auto& [start, offset] : {std::pair<uint64_t, int64_t>{0, 0}, {1, 4}, {2, 8}, {3, 0}}) {
    const SliceEntry empty{0, start, 0, 1};
    // The tensor is reset within the call, so each start is tried on the full shape rather than on
    // the emptied result of the pass before.
    ASSERT_TRUE(slice(tensor = original, std::span(&empty, 1)));
    EXPECT_EQ(tensor.shape, strided({{0, 4}, {4, 1}}, offset)) << "start " << start;
  }
  tensor = original;
  // The first entry is valid alone and comes before the unsupported step, so an implementation
  // that narrowed as it went would leave a changed shape behind.
  const std::vector<SliceEntry> stepped = {{0, 1, 2, 1}, {1, 0, 2, 2}};
  EXPECT_EQ(outcome(slice(tensor, stepped)), "step != 1 is not supported, use stride()");
  EXPECT_EQ(tensor.shape, original.shape);
}

TEST(TensorSlice, CutsToSizesAndBuildsEntriesFromLists) {
  TensorLike tensor = tensor_on(unlabeled({4, 5}), K::RawInt8, iota_bytes(20));
  // Sizes keep the leading part of each axis: the first 2 rows and first 3 columns of 5 give 0, 1,
  // 2, 5, 6, 7.
  const std::vector<uint64_t> sizes = {2, 3};
  ASSERT_TRUE(slice_to_sizes(tensor, sizes));
  EXPECT_EQ(values_of(tensor), (std::vector<int>{0, 1, 2, 5, 6, 7}));
  // An axis number is one byte: sizes for more than 256 axes are refused before anything is
  // cut, rather than cutting axis 0 again with the size of axis 256.
  std::vector<uint64_t> wide(257, 1);
  // Axis 0 is the one axis with more than one position. Were axis 256 to wrap round to it, the
  // size 1 listed there would cut the data to a single value, which the check below would show.
  wide[0] = 2;
  TensorLike many_axes = tensor_on(unlabeled(wide), K::RawInt8, iota_bytes(2));
  EXPECT_EQ(outcome(slice_to_sizes(many_axes, wide)), "cannot cut 257 axes to sizes: an axis number is one byte");
  EXPECT_EQ(values_of(many_axes), (std::vector<int>{0, 1}));
  // The lists differ in length on purpose: entries are made up to the shortest one, so the third
  // start and the third step are dropped.
  const std::vector<uint64_t> starts = {1, 2, 3};
  const std::vector<uint64_t> lengths = {4, 5};
  const std::vector<int64_t> steps = {1, -1, 2};
  EXPECT_EQ(slice_entries_from_lists(starts, lengths, steps).value(),
            (std::vector<SliceEntry>{{0, 1, 4, 1}, {1, 2, 5, -1}}));
  // Entry 256 would name axis 0: lists of 257 entries are refused.
  const std::vector<uint64_t> wide_starts(257, 0);
  const std::vector<int64_t> wide_steps(257, 1);
  EXPECT_EQ(outcome(slice_entries_from_lists(wide_starts, wide, wide_steps)),
            "cannot slice 257 axes: an axis number is one byte");
  // New dimensions have to hold the same number of elements: [2, 3] may become [3, 2] with 6, but
  // [4, 2] would need 8.
  EXPECT_EQ(outcome(set_shape_dims(tensor, {3, 2})), "ok");
  EXPECT_EQ(outcome(set_shape_dims(tensor, {4, 2})), "invalid new shape([4, 2]) for [3, 2]");
  // Keeps the shape but carries no data, so the buffer length is 0.
  const TensorLike bare = tensor.clone_without_buffer();
  EXPECT_EQ(bare.buffer.len(), 0U);
  EXPECT_EQ(bare.shape, tensor.shape);
}

// --- axis permutation --------------------------------------------------------------------------

TEST(TensorPermute, MovesDataOrOnlyTheStridedDescription) {
  TensorLike bytes = tensor_on(unlabeled({2, 3}), ElementType(K::Int8, per_tensor(1)), {1, 2, 3, 4, 5, 6});
  const std::vector<uint64_t> transpose = {1, 0};
  // The rows 1, 2, 3 and 4, 5, 6 are rewritten column by column as 1, 4, 2, 5, 3, 6.
  ASSERT_TRUE(permute_axes(bytes, transpose));
  EXPECT_EQ(bytes.shape, unlabeled({3, 2}));
  EXPECT_EQ(bytes_of(bytes.buffer), (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));

  TensorLike packed = tensor_on(unlabeled({2, 3}), K::RawInt4, {0x21, 0x43, 0x65});
  // The packed values are also 1 to 6 and are moved as values: the pairs 1 4, 2 5 and 3 6 pack to
  // 0x41, 0x52 and 0x63, low half first.
  ASSERT_TRUE(permute_axes(packed, transpose));
  EXPECT_EQ(bytes_of(packed.buffer), (std::vector<uint8_t>{0x41, 0x52, 0x63}));

  const TensorLike original = tensor_on(strided({{2, 3}, {3, 1}}), K::RawInt8, iota_bytes(6));
  TensorLike view = original;
  // A strided tensor needs no data movement: swapping the size and stride pairs makes the old
  // buffer read in transposed order.
  ASSERT_TRUE(permute_axes(view, transpose));
  EXPECT_EQ(view.shape, strided({{3, 1}, {2, 3}}));
  EXPECT_EQ(view.buffer.as_slice().data(), original.buffer.as_slice().data());
  EXPECT_EQ(values_of(view), (std::vector<int>{0, 3, 1, 4, 2, 5}));
}

TEST(TensorPermute, RefusesOrdersThatAreNotPermutationsOnEveryPath) {
  TensorLike view = tensor_on(strided({{2, 3}, {3, 1}}), K::RawInt8, iota_bytes(6));
  // An order of the wrong length comes back as an error, whereas a repeated axis, tried next,
  // panics.
  EXPECT_EQ(outcome(permute_axes(view, std::vector<uint64_t>{0})),
            "offset: 0, [None=2:3, None=3:1] cannot be permuted with permutaion [0]");
  // A repeated axis would drop the other one from the description.
  EXPECT_EQ(panic_message([&] { (void)permute_axes(view, std::vector<uint64_t>{0, 0}); }),
            "each axis must be listed exactly once");
  TensorLike data = tensor_on(unlabeled({2, 3}), K::RawInt8, iota_bytes(6));
  EXPECT_EQ(panic_message([&] { (void)permute_axes(data, std::vector<uint64_t>{1, 1}); }),
            "each axis must be listed exactly once");
  EXPECT_EQ(data.shape, unlabeled({2, 3}));
  // Data that cannot be read is reported before the order is looked at.
  TensorLike short_data = tensor_on(unlabeled({2, 3}), K::RawInt8, iota_bytes(5));
  EXPECT_EQ(outcome(permute_axes(short_data, std::vector<uint64_t>{1, 1})),
            "shape range(6) exceeds the buffer(5):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }");
  EXPECT_EQ(short_data.shape, unlabeled({2, 3}));
  // The view has been through two refused calls by now, one returned and one panicking, and must
  // still have its first description.
  EXPECT_EQ(view.shape, strided({{2, 3}, {3, 1}}));
}

TEST(TensorPermute, PerAxisQuantizationFollowsItsAxis) {
  // Holds a separate value range for each of the two rows, so the axis number has to follow the
  // rows wherever a permutation puts them.
  const QuantizationInfo rows{{{-1.0, 1.0}, {-2.0, 2.0}}, {AxisIndex{0}}};
  // Runs once on the path that moves data and once on the path that only reorders the strided
  // description; both must update the quantized axis.
  for (const Shape& shape : {unlabeled({2, 3}), strided({{2, 3}, {3, 1}})}) {
    TensorLike tensor = tensor_on(shape, ElementType(K::Int8, rows), iota_bytes(6));
    ASSERT_TRUE(permute_axes(tensor, std::vector<uint64_t>{1, 0}));
    EXPECT_EQ(tensor.element_type.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex{1}});
  }
  // Position 256 has no one-byte axis number: moving the quantized axis there is refused
  // before anything moves, rather than quantizing along axis 0.
  std::vector<uint64_t> wide(257, 1);
  wide[0] = 2;
  std::vector<uint64_t> to_last(257);
  // Fills in 1 to 257, and the next line replaces the last entry with 0. The order is thus 1 to
  // 256 followed by 0, which sends old axis 0 to position 256.
  std::iota(to_last.begin(), to_last.end(), uint64_t{1});
  to_last.back() = 0;
  std::vector<std::pair<uint64_t, int64_t>> wide_strided(257, {1, 2});
  wide_strided[0] = {2, 1};
  for (const Shape& shape : {unlabeled(wide), strided(wide_strided)}) {
    TensorLike tensor = tensor_on(shape, ElementType(K::Int8, rows), iota_bytes(2));
    const Shape before = tensor.shape;
    EXPECT_EQ(outcome(permute_axes(tensor, to_last)),
              "the quantized axis 0 cannot move to position 256: an axis number is one byte");
    // The refusal has to come before any change, so neither the shape nor the quantized axis may
    // differ.
    EXPECT_EQ(tensor.shape, before);
    EXPECT_EQ(tensor.element_type.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex{0}});
  }
}

TEST(TensorPermute, SwapsAxesAndMergesPartitions) {
  TensorLike tensor = tensor_on(
      unlabeled({2, 3, 4}), ElementType(K::Int8, QuantizationInfo{{{-1, 1}, {-2, 2}}, {AxisIndex{0}}}), iota_bytes(24));
  // The data is quantized along axis 0, so after the swap its axis number must be 2.
  ASSERT_TRUE(swap_axes(tensor, 0, 2));
  EXPECT_EQ(tensor.shape, unlabeled({4, 3, 2}));
  EXPECT_EQ(tensor.element_type.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex{2}});

  TensorLike merged = tensor_on(unlabeled({2, 3, 4}), K::RawInt8, iota_bytes(24));
  // The listed axes move to the front in the given order, making [4, 2, 3], and are merged into
  // one of 4 * 2 = 8. The result holds what is needed to go back: that shape, and the order {1, 2,
  // 0} giving where old axes 0, 1 and 2 now stand.
  const PartitionMerge undo = partition_merge(merged, std::vector<uint64_t>{2, 0}).value();
  EXPECT_EQ(undo, (PartitionMerge{UnlabeledShape{{4, 2, 3}}, {1, 2, 0}}));
  EXPECT_EQ(merged.shape, unlabeled({8, 3}));
  EXPECT_EQ(values_of(merged)[1], 4);  // new [0][0][1] is old [0][1][0]
  TensorLike flat = tensor_on(unlabeled({2, 3}), K::RawInt8, iota_bytes(6));
  // With no partition axes the merged front axis has size 1 and the rest collapses into one axis
  // of 6.
  EXPECT_EQ(partition_merge(flat, {}).value().shape, (UnlabeledShape{{2, 3}}));
  EXPECT_EQ(flat.shape, unlabeled({1, 6}));
  TensorLike view = tensor_on(strided({{2, 1}}), K::RawInt8, iota_bytes(2));
  // A strided shape is refused even when no axes are listed.
  EXPECT_EQ(outcome(partition_merge(view, {})),
            "tensor should have unlabeled shape to use `Tensor::partition_merge`(shape: offset: 0, [None=2:1])");
}

// --- fills and region copies -----------------------------------------------------------------

TEST(TensorFill, WritesThePadPatternOfEachKind) {
  struct Case {
    ElementType type;
    uint64_t width;
    std::vector<uint8_t> element;
  };
  const std::vector<Case> cases = {
      {K::Float32, 4, {0x00, 0x00, 0x80, 0xFF}},
      {K::Bfloat16, 2, {0x80, 0xFF}},
      {K::Float16, 2, {0x00, 0xFC}},
      {K::Float64, 8, {0, 0, 0, 0, 0, 0, 0xF0, 0xFF}},
      {K::Float8e4m3, 1, {0xFE}},
      {K::Float8e5m2, 1, {0xFC}},
      {K::RawInt8, 1, {0x80}},
      {ElementType(K::Int8, per_tensor(1)), 1, {0x80}},
      {ElementType(K::Uint8, per_tensor(1)), 1, {0x00}},
  };
  // The width is the element size in bytes and scales both the buffer and the expected positions:
  // for Float32, elements 1 and 3 start at bytes 4 and 12.
  for (const Case& c : cases) {
    // Elements 1 and 3 of four; the others keep their 0x11 bytes.
    TensorLike tensor = tensor_on(unlabeled({4}), c.type, std::vector<uint8_t>(4 * c.width, 0x11));
    ASSERT_TRUE(fill_with_pad_value(tensor, region({{2, 2}}, 1), PadMin{})) << to_string(c.type);
    std::vector<uint8_t> expected(4 * c.width, 0x11);
    for (const uint64_t at : {1U, 3U}) std::copy(c.element.begin(), c.element.end(), expected.begin() + at * c.width);
    EXPECT_EQ(bytes_of(tensor.buffer), expected) << to_string(c.type);
  }
  // Zero is the zero point: {0, 2} as Int8 stands 0.0 at -128.
  TensorLike int8 = tensor_on(unlabeled({2}), ElementType(K::Int8, QuantizationInfo{{{0.0, 2.0}}, {}}), {1, 1});
  // The range begins at 0.0, so the lowest Int8 code, -128, stands for it, and the fill writes
  // 0x80 rather than a zero byte.
  ASSERT_TRUE(fill_with_pad_value(int8, region({{2, 1}}), PadZero{}));
  EXPECT_EQ(bytes_of(int8.buffer), (std::vector<uint8_t>{0x80, 0x80}));
}

TEST(TensorFill, WorksOnPackedValuesAndChecksTheRegion) {
  TensorLike packed = tensor_on(unlabeled({4}), K::RawInt4, {0x21, 0x43});
  // Elements 0 and 2 become -8, stored as 8 in the low half of each byte, while the neighbours 2
  // and 4 in the upper halves must be kept.
  ASSERT_TRUE(fill_with_pad_value(packed, region({{2, 2}}), PadMin{}));
  EXPECT_EQ(bytes_of(packed.buffer), (std::vector<uint8_t>{0x28, 0x48}));
  // The fill changes the element kind from RawInt4 to Int4 as well as the data.
  EXPECT_EQ(packed.element_type.kind(), K::Int4);

  TensorLike tensor = tensor_on(unlabeled({4}), K::RawInt8, {1, 2, 3, 4});
  // An empty region writes nothing, so its offset may lie past the end of the tensor.
  ASSERT_TRUE(fill_with_pad_value(tensor, region({{0, 1}}, 9), PadMin{}));
  // Elements 0, 2 and 4 are asked of a tensor of four. The failure must come before the first
  // write, as the unchanged bytes below confirm.
  EXPECT_FALSE(fill_with_pad_value(tensor, region({{3, 2}}), PadMin{}));
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(TensorRegionCopy, PairsElementsUntilTheShorterRegionEnds) {
  const TensorLike source = tensor_on(unlabeled({6}), K::RawInt8, {1, 2, 3, 4, 5, 6});
  TensorLike destination = tensor_on(unlabeled({6}), K::RawInt8, std::vector<uint8_t>(6, 0));
  // The destination region has two elements, at positions 1 and 3, so only the first two source
  // values are copied.
  ASSERT_TRUE(copy_region_to(source, region({{6, 1}}), destination, region({{2, 2}}, 1)));
  EXPECT_EQ(bytes_of(destination.buffer), (std::vector<uint8_t>{0, 1, 0, 2, 0, 0}));
  // Now the source is the shorter side: its elements 0 and 2, the values 1 and 3, land at
  // positions 0 and 1, and the rest stays from the previous copy.
  ASSERT_TRUE(copy_region_to(source, region({{2, 2}}), destination, region({{6, 1}})));
  EXPECT_EQ(bytes_of(destination.buffer), (std::vector<uint8_t>{1, 3, 0, 2, 0, 0}));

  // A destination sharing the source's memory writes its own copy.
  TensorLike alias = source;
  // The last three values go over the first three of the copy. The source is checked as well,
  // since writing through shared memory would change it too.
  ASSERT_TRUE(copy_region_to(source, region({{3, 1}}, 3), alias, region({{3, 1}})));
  EXPECT_EQ(bytes_of(alias.buffer), (std::vector<uint8_t>{4, 5, 6, 4, 5, 6}));
  EXPECT_EQ(bytes_of(source.buffer), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  TensorLike other =
      tensor_on(unlabeled({6}), ElementType(K::Int8, QuantizationInfo{{{-1.0, 2.0}}, {}}), std::vector<uint8_t>(6, 0));
  const TensorLike int8 = tensor_on(unlabeled({6}), ElementType(K::Int8, per_tensor(1)), iota_bytes(6));
  // Both sides are Int8 but differ in quantization, which is enough to make the element types
  // unequal: the same byte would stand for different real values.
  EXPECT_EQ(outcome(copy_region_to(int8, region({{6, 1}}), other, region({{6, 1}}))),
            "element types of source and destination should be same");
}

// --- padding -----------------------------------------------------------------------------------

TEST(TensorPad, GrowsAxesWithThePadValueAroundTheOldElements) {
  TensorLike columns = tensor_on(unlabeled({2, 3}), K::RawInt8, {1, 2, 3, 4, 5, 6});
  // An entry reads count before, axis, count after, with the axis in the middle, unlike a slice
  // entry. Here axis 1 gets 1 element in front and 2 behind, growing from 3 to 6.
  ASSERT_TRUE(pad(columns, std::vector<AxisPadding>{{1, 1, 2}}, PadMin{}));
  EXPECT_EQ(columns.shape, unlabeled({2, 6}));
  EXPECT_EQ(values_of(columns), (std::vector<int>{-128, 1, 2, 3, -128, -128, -128, 4, 5, 6, -128, -128}));

  TensorLike square = tensor_on(unlabeled({2, 2}), K::RawInt8, {1, 2, 3, 4});
  // The first entry pads axis 0 and the second axis 1, one element on both sides, so the 2 by 2
  // block sits in the middle of a 4 by 4 square.
  ASSERT_TRUE(pad(square, std::vector<AxisPadding>{{1, 0, 1}, {1, 1, 1}}, PadCustom{9}));
  EXPECT_EQ(values_of(square), (std::vector<int>{9, 9, 9, 9, 9, 1, 2, 9, 9, 3, 4, 9, 9, 9, 9, 9}));

  // The position of a pair in the list names its axis, and the pair itself is the count before and
  // after: axis 0 stays as it is, and axis 1 gets two elements in front.
  const std::vector<std::pair<uint64_t, uint64_t>> pairs = {{0, 0}, {2, 0}};
  TensorLike front = tensor_on(unlabeled({3, 4}), K::RawInt8, iota_bytes(12));
  ASSERT_TRUE(pad(front, paddings_from_pairs(pairs).value(), PadZero{}));
  EXPECT_EQ(front.shape, unlabeled({3, 6}));
  EXPECT_EQ(values_of(front), (std::vector<int>{0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 7, 0, 0, 8, 9, 10, 11}));

  // Pair 256 would name axis 0: 257 pairs are refused.
  const std::vector<std::pair<uint64_t, uint64_t>> wide_pairs(257, {0, 1});
  EXPECT_EQ(outcome(paddings_from_pairs(wide_pairs)), "cannot pad 257 axes: an axis number is one byte");

  // Three packed values and one more: Int4, two bytes.
  TensorLike packed = tensor_on(unlabeled({3}), K::RawInt4, {0x21, 0x03});
  // The added -8 goes into the free upper half of the second byte, turning 0x03 into 0x83, so the
  // buffer does not grow.
  ASSERT_TRUE(pad(packed, std::vector<AxisPadding>{{0, 0, 1}}, PadMin{}));
  EXPECT_EQ(packed.element_type.kind(), K::Int4);
  EXPECT_EQ(bytes_of(packed.buffer), (std::vector<uint8_t>{0x21, 0x83}));
}

TEST(TensorPad, RefusesWhatItCannotPadAndLeavesTheTensor) {
  struct Case {
    Shape shape;
    std::vector<AxisPadding> entries;
    std::string outcome;
  };
  const std::string strided_text = "Padding to (Buffer)StridedShape may occur invalid buffer manipulation.";
  // An inner axis of size 0 gives the axis outside it a row-major stride of 0, which is refused
  // with the same text as a strided shape. A lone axis of size 0 has stride 1, passes that check
  // and is refused for having no element.
  const std::vector<Case> cases = {
      {strided({{2, 1}}), {}, strided_text},
      {unlabeled({3, 0}), {{0, 1, 1}}, strided_text},  // row-major stride 0 on axis 0
      {unlabeled({2, 0}), {{1, 1, 1}}, strided_text},
      {unlabeled({0}), {{1, 0, 1}}, "axis 0 holds no element to pad"},
      {unlabeled({2, 2}), {{1, 1, 0}, {0, 1, 1}}, "axis 1 is padded by more than one entry"},
      {unlabeled({2, 2}), {{0, 1, 0}, {0, 0, 0}}, "ok"},
  };
  for (const Case& c : cases) {
    const TensorLike original = tensor_on(c.shape, K::RawInt8, std::vector<uint8_t>(4, 7));
    TensorLike tensor = original;
    EXPECT_EQ(outcome(pad(tensor, c.entries, PadZero{})), c.outcome) << fmt::format("{}", c.shape);
    EXPECT_EQ(tensor.shape, original.shape);
    // The address must stay the same even in the "ok" case, where the entries add nothing, so no
    // new buffer is made for zero padding.
    EXPECT_EQ(tensor.buffer.as_slice().data(), original.buffer.as_slice().data());
  }
}

TEST(TensorPad, PadsUpToAMultiple) {
  TensorLike tensor = tensor_on(unlabeled({10}), K::RawInt8, iota_bytes(10));
  // The next multiple of 4 after 10 is 12, so two elements are added at the end.
  ASSERT_TRUE(pad_to_multiple(tensor, 0, 4, PadCustom{0x7F}));
  EXPECT_EQ(values_of(tensor), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 127, 127}));
  TensorLike view = tensor_on(strided({{8, 1}}), K::RawInt8, iota_bytes(8));
  // 8 is already a multiple of 4, so there is nothing to pad and the strided shape is accepted. A
  // multiple of 3 would need a ninth element and is refused.
  EXPECT_EQ(outcome(pad_to_multiple(view, 0, 4, PadZero{})), "ok");
  EXPECT_EQ(outcome(pad_to_multiple(view, 0, 3, PadZero{})),
            "Padding to (Buffer)StridedShape may occur invalid buffer manipulation.");
  // A multiple of 0 panics instead of returning an error, even on a strided shape that could not
  // be padded anyway.
  EXPECT_EQ(panic_message([&] { (void)pad_to_multiple(view, 0, 0, PadZero{}); }),
            "the multiple to pad to must not be 0");
}

// The chip, cluster and partitioning axes of a buffer shape step by their power-of-two padded
// sizes in the buffer: the old elements and the padding go where the tensor's views find them.
TEST(TensorPad, PlacesElementsWhereTheViewsOfABufferShapeFindThem) {
  // Size 2 is its own power of two and leaves no gap, while 3 is padded to 4 in the buffer, so the
  // two passes cover a layout without and one with gaps.
  for (const uint64_t inner : {2, 3}) {
    BufferShape layout;
    layout.partitioning_shape.inner = {{tag_test::L("a"), 2}, {tag_test::L("b"), inner}};
    layout.tail_shape.inner = {{tag_test::L("c"), 2}};
    TensorLike tensor(Shape(layout), K::RawInt8);
    std::vector<int8_t> values(2 * inner * 2);
    std::iota(values.begin(), values.end(), int8_t{1});
    ASSERT_TRUE(tensor.write_array(array_of<int8_t>({2, inner, 2}, values).view()));
    // Adds one element in front of axis 2, so each pair along the last axis becomes a group of
    // three.
    ASSERT_TRUE(pad(tensor, std::vector<AxisPadding>{{1, 2, 0}}, PadCustom{0x7F}));
    std::vector<int> expected;
    // Each old pair is expected behind its padding value: 127, 1, 2, then 127, 3, 4, and so on in
    // index order, whatever gaps the buffer has.
    for (size_t row = 0; row < values.size() / 2; ++row) {
      expected.insert(expected.end(), {127, values[2 * row], values[2 * row + 1]});
    }
    EXPECT_EQ(values_of(tensor), expected) << fmt::format("{}", tensor.shape);
  }
}

}  // namespace
}  // namespace npu_ir_common
