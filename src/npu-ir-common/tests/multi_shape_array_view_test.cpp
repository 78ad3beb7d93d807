// Copies through multi-shape array views: worked layouts, buffer checks, and random layouts
// against a naive index reference.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/access/multi_shape_array_view.h"
#include "npu-ir-common/tests/multi_shape_builders.h"
#include "npu-ir-common/tests/tag_builders.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using base::testing::panic_message;
using K = ElementKind;
using tensor_test::bytes_of;

// A part of (size, stride) axes labelled a, b, c, ...
SignedStridedShape lettered_part(std::vector<std::pair<uint64_t, int64_t>> axes, int64_t offset) {
  SignedStridedShape layout{{}, offset};
  char label = 'a';
  // Labels go by position in the list, so two parts built from equally long lists carry the same
  // labels, and their axes match up however their strides differ.
  for (const auto& [size, stride] : axes)
    layout.axes.push_back(StridedAxis{LS(std::string(1, label++), 1), size, stride});
  return layout;
}

// The element type is set last, because a view made from parts has none and refuses to copy until
// it gets one.
MultiShapeArrayView view_of(std::vector<SignedStridedShape> parts, ElementType type) {
  return MultiShapeArrayView::from_parts(std::move(parts)).value().with_element_type(std::move(type));
}

// Byte i holds 100 + i, so an expected text reads directly as source positions: 104 came from byte
// 4. This holds up to byte 155; the next one wraps to 0, which is also the fill of the
// destinations.
IrBuffer counting(std::size_t n) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{100});
  return IrBuffer::from_bytes(bytes);
}

// Runs one copy and gives either the destination bytes or the error as text, so that both outcomes
// fit in one table column.
std::string copied(const MultiShapeArrayView& view, std::size_t destination_size, std::size_t source_size,
                   bool between_parts = false) {
  // Zero does not occur in the short sources used here, so a 0 in the output marks a byte the copy
  // left alone.
  IrBuffer destination = IrBuffer::from_bytes(std::vector<uint8_t>(destination_size, 0));
  const IrBuffer source = counting(source_size);
  // The two calls take their buffers in opposite order: copy has the destination first,
  // copy_between_parts the source.
  const auto result = between_parts ? view.copy_between_parts(source, destination) : view.copy(destination, source);
  if (!result) return "error: " + result.error().message();
  return fmt::format("{}", fmt::join(bytes_of(destination), " "));
}

TEST(MultiShapeArrayView, CopiesTheWorkedLayouts) {
  struct Case {
    std::vector<SignedStridedShape> parts;
    ElementType type;
    // Both buffer sizes are in bytes, whereas the sizes, strides and offsets of the parts count
    // elements.
    std::size_t destination;
    std::size_t source;
    bool between_parts;
    std::string expected;
  };
  // The range in the messages is the last position reached plus one. For the first layout that is
  // 4 + 1 * 8 + 2 * 1 + 1 = 15, so 15 source bytes pass and 14 fail; its dense destination needs 2
  // * 3 = 6. In the cases between parts, element (i, j) goes to 1 + i + 2 * j, which leaves byte 0
  // untouched and reaches 1 + 1 + 4 + 1 = 7.
  const std::vector<Case> cases = {
      // Bytes 4, 5, 6 and 12, 13, 14 of the source.
      {{lettered_part({{2, 8}, {3, 1}}, 4)}, K::RawInt8, 6, 15, false, "104 105 106 112 113 114"},
      // Quantized kinds copy their stored integers.
      {{lettered_part({{2, 8}, {3, 1}}, 4)},
       ElementType(K::Int8, QuantizationInfo{{{-1, 1}}, {}}),
       6,
       15,
       false,
       "104 105 106 112 113 114"},
      {{lettered_part({{2, 8}, {3, 1}}, 4)},
       K::RawInt8,
       6,
       14,
       false,
       "error: shape range(15) exceeds the buffer(14):\nShapeWithStride { shape: [2, 3], stride: [8, 1] }"},
      {{lettered_part({{2, 8}, {3, 1}}, 4)},
       K::RawInt8,
       5,
       15,
       false,
       "error: shape range(6) exceeds the buffer(5):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }"},
      // Both too short: the destination is named.
      {{lettered_part({{2, 8}, {3, 1}}, 4)},
       K::RawInt8,
       5,
       3,
       false,
       "error: shape range(6) exceeds the buffer(5):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }"},
      // Wider elements move whole: two 2-byte elements from element 1 with stride 2.
      {{lettered_part({{2, 2}}, 1)}, K::RawInt9, 4, 10, false, "102 103 106 107"},
      {{lettered_part({{2, 1}}, 0)},
       K::Float64,
       16,
       16,
       false,
       fmt::format("{}", fmt::join(bytes_of(counting(16)), " "))},
      // An empty axis copies nothing: only the offset has to lie in the buffers.
      {{lettered_part({{0, 8}, {3, 1}}, 4)}, K::RawInt8, 0, 4, false, ""},
      {{lettered_part({{0, 8}, {3, 1}}, 4)},
       K::RawInt8,
       0,
       3,
       false,
       "error: shape range(4) exceeds the buffer(3):\nShapeWithStride { shape: [0, 3], stride: [8, 1] }"},
      // No axes: one element at the offset.
      {{lettered_part({}, 3)}, K::Float16, 2, 8, false, "106 107"},
      // 4-bit kinds take a byte an element: packed storage for 6 values is too short.
      {{lettered_part({{2, 3}, {3, 1}}, 0)},
       K::RawInt4,
       6,
       3,
       false,
       "error: shape range(6) exceeds the buffer(3):\nShapeWithStride { shape: [2, 3], stride: [3, 1] }"},
      // Between parts: each element to the same index under the transposed second part.
      {{lettered_part({{2, 8}, {3, 1}}, 4), lettered_part({{2, 1}, {3, 2}}, 1)},
       K::RawInt8,
       7,
       15,
       true,
       "0 104 112 105 113 106 114"},
      {{lettered_part({{2, 8}, {3, 1}}, 4), lettered_part({{2, 1}, {3, 2}}, 1)},
       K::RawInt8,
       6,
       15,
       true,
       "error: shape range(7) exceeds the buffer(6):\nShapeWithStride { shape: [2, 3], stride: [1, 2] }"},
  };
  for (const Case& c : cases) {
    // The layouts are printed on a mismatch because the cases carry no names.
    EXPECT_EQ(copied(view_of(c.parts, c.type), c.destination, c.source, c.between_parts), c.expected)
        << fmt::format("{}", fmt::join(c.parts, " / "));
  }
}

TEST(MultiShapeArrayView, AlignsThePartsToTheFirst) {
  // The second part splits w into 2 x 4; the first takes the split.
  const SignedStridedShape whole{{{LS("h", 1), 2, 8}, {LS("w", 1), 8, 1}}, 0};
  const SignedStridedShape split{{{LS("h", 1), 2, 1}, {LS("w", 4), 2, 8}, {LS("w", 1), 4, 2}}, 0};
  const MultiShapeArrayView view = MultiShapeArrayView::from_parts({whole, split}).value();
  EXPECT_EQ(fmt::format("{}", fmt::join(view.dense_axes(), ", ")), "h_1=2, w_4=2, w_1=4");
  // Splitting w=8:1 into 2 x 4 gives w_4 the stride 4, as one step of the outer half passes over
  // four elements. The second part already has the split and keeps its strides.
  EXPECT_EQ(fmt::format("{}", fmt::join(view.parts(), " / ")),
            "offset: 0, [h_1=2:8, w_4=2:4, w_1=4:1] / offset: 0, [h_1=2:1, w_4=2:8, w_1=4:2]");

  // Holds 16 elements just as the first part does, but under a label that part lacks. Equal
  // element counts are not enough to align two parts.
  const SignedStridedShape other{{{LS("c", 1), 16, 1}}, 0};
  EXPECT_FALSE(MultiShapeArrayView::from_parts({whole, other}).has_value());
  // An empty list stops the program, while parts that do not match come back as an error the
  // caller can handle.
  EXPECT_EQ(panic_message([] { (void)MultiShapeArrayView::from_parts({}); }),
            "a multi-shape array view needs at least one ram shape");
}

// Misuse of a view panics, in contrast to buffers that are too short, which give an error result.
TEST(MultiShapeArrayView, BrokenInvariantsStop) {
  const MultiShapeArrayView untyped = MultiShapeArrayView::from_parts({lettered_part({{2, 1}}, 0)}).value();
  // Both buffers are long enough for the two elements, so the missing element type is the one
  // reason left for the stop.
  IrBuffer destination = counting(2);
  const IrBuffer source = counting(2);
  EXPECT_EQ(panic_message([&] { (void)untyped.copy(destination, source); }),
            "a multi-shape array view copies only after its element type is set");
  // This view has its element type, so what stops the copy here is the number of parts.
  const MultiShapeArrayView one = view_of({lettered_part({{2, 1}}, 0)}, K::RawInt8);
  EXPECT_EQ(panic_message([&] { (void)one.copy_between_parts(source, destination); }),
            "a copy between parts needs two ram shapes, the view has 1");
  // The second element type replaces the first, quantization and all.
  const MultiShapeArrayView retyped =
      view_of({lettered_part({{2, 1}}, 0)}, ElementType(K::Int8, QuantizationInfo{{{-1, 1}}, {}}))
          .with_element_type(K::Float32);
  EXPECT_EQ(retyped.element_type(), ElementType(K::Float32));
}

TEST(MultiShapeArrayView, DestinationIsMadeItsOwn) {
  const MultiShapeArrayView view = view_of({lettered_part({{3, 1}}, 0)}, K::RawInt8);
  IrBuffer destination = IrBuffer::from_bytes(std::vector<uint8_t>{1, 2, 3});
  // Copied before the write, so it would show any change made through storage shared with the
  // destination. The copy must leave these bytes as they were.
  const IrBuffer other = destination;
  ASSERT_TRUE(view.copy(destination, counting(3)).has_value());
  EXPECT_EQ(bytes_of(destination), (std::vector<uint8_t>{100, 101, 102}));
  EXPECT_EQ(bytes_of(other), (std::vector<uint8_t>{1, 2, 3}));
}

// Lists the parts separated by slashes, or gives the error with the same prefix that copied uses.
std::string view_text(const base::Result<MultiShapeArrayView, base::Report>& view) {
  if (!view) return "error: " + view.error().message();
  return fmt::format("{}", fmt::join(view->parts(), " / "));
}

// The stream fixes the order and sizes of the axes, and each ram shape gives one part with its own
// strides for them. The flag beside a shape tells whether it is written through the view.
TEST(MultiShapeArrayView, ProjectsRamShapesOntoTheStream) {
  using namespace multi_test;
  const MultiShape stream = in_slice({A("h", 2), A("w", 3)});
  // w padded by one position in the first ram shape; the second is laid out as the stream.
  const MultiShape padded = in_slice({A("h", 2), P(0, {A("w", 3)}, 1)});
  const auto view = MultiShapeArrayView::from_shapes(stream, {{padded, false}, {stream, false}});
  // The padding makes w four positions long in the first shape, so h steps by 4 there and by 3 in
  // the stream layout.
  EXPECT_EQ(view_text(view), "offset: 0, [h_1=2:4, w_1=3:1] / offset: 0, [h_1=2:3, w_1=3:1]");
  // Sets the type on a copy, since the result is const.
  const MultiShapeArrayView typed = MultiShapeArrayView(*view).with_element_type(K::RawInt8);
  // The source has 2 * 4 = 8 bytes. Bytes 3 and 7 are padding, so 103 and 107 are missing from the
  // output.
  EXPECT_EQ(copied(typed, 6, 8), "100 101 102 104 105 106");
  // The second part is laid out exactly like the dense stream, which is why both kinds of copy
  // give the same bytes.
  EXPECT_EQ(copied(typed, 6, 8, true), "100 101 102 104 105 106");

  // A ram shape written through the view may be reached in its padding; a read one may not.
  const MultiShape short_w = in_slice({A("h", 2), P(0, {A("w", 2)}, 1)});
  // The shape holds two of the three positions of w and one of padding. Its extent is still 3, so
  // h steps by 3 and the third stream position falls into the padding.
  EXPECT_EQ(view_text(MultiShapeArrayView::from_shapes(stream, {{short_w, true}})), "offset: 0, [h_1=2:3, w_1=3:1]");
  // Compares just the first 40 characters, which show that the access was refused without fixing
  // the rest of the long debug text.
  EXPECT_EQ(view_text(MultiShapeArrayView::from_shapes(stream, {{short_w, false}})).substr(0, 40),
            "error: info: AccessInfo { orig_axis: Som");
}

// --- random layouts against the naive reference -----------------------------------------------

struct RandomLayout {
  // Shared by both parts, which differ in strides and offset but not in the sizes of their axes.
  std::vector<uint64_t> sizes;
  SignedStridedShape first;
  SignedStridedShape second;
};

// Sizes 1..3 on up to four axes; each part a random axis order laid out densely with gaps,
// from a random offset, so that parts transpose, pad and overlap nothing.
RandomLayout random_two_part_layout(std::mt19937_64& rng) {
  RandomLayout layout;
  // Gives 0 to 4 axes; rank 0 covers the layout of a single element at the offset.
  const std::size_t rank = rng() % 5;
  for (std::size_t k = 0; k < rank; ++k) layout.sizes.push_back(1 + rng() % 3);
  // Draws a fresh order, gaps and offset on each call, while the sizes stay as drawn above.
  const auto laid_out = [&]() {
    std::vector<std::size_t> order(rank);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::pair<uint64_t, int64_t>> axes(rank);
    int64_t stride = 1;
    // Walks the order backwards, so its last axis gets stride 1, but stores each result at the
    // axis's own place. Labels therefore still follow the axis number and not the memory order.
    for (auto k = order.rbegin(); k != order.rend(); ++k) {
      axes[*k] = {layout.sizes[*k], stride};
      // The stride grows by the size or by one more, which leaves a gap. As it grows by at least
      // the size, no two indices share a position: sizes 2 and 3, innermost first, give strides 1
      // and then 2 or 3.
      stride *= static_cast<int64_t>(layout.sizes[*k] + rng() % 2);
    }
    return lettered_part(axes, static_cast<int64_t>(rng() % 4));
  };
  layout.first = laid_out();
  layout.second = laid_out();
  return layout;
}

// The element positions of a part in row-major order.
std::vector<uint64_t> part_positions(const SignedStridedShape& layout) {
  std::vector<uint64_t> result;
  std::vector<uint64_t> index(layout.axes.size(), 0);
  // Adds the current position before looking at any size, so every size has to be at least 1, as
  // the random layouts guarantee.
  for (;;) {
    int64_t position = layout.base;
    for (std::size_t k = 0; k < index.size(); ++k) position += static_cast<int64_t>(index[k]) * layout.axes[k].stride;
    result.push_back(static_cast<uint64_t>(position));
    // Counts like an odometer: the last index advances first, and one that reaches its size
    // returns to 0 and carries to the left. When k gets to 0 the outermost index has wrapped and
    // the walk is over. Without axes k starts at 0, so the offset is the single position.
    std::size_t k = index.size();
    while (k > 0 && ++index[k - 1] == layout.axes[k - 1].size) index[--k] = 0;
    if (k == 0) return result;
  }
}

// The number of elements a buffer needs for this part: the largest position plus one. The walk
// yields at least one position, so the maximum exists.
uint64_t reach(const SignedStridedShape& layout) {
  const std::vector<uint64_t> all = part_positions(layout);
  return *std::max_element(all.begin(), all.end()) + 1;
}

TEST(MultiShapeArrayView, RandomLayoutsMatchTheNaiveIndexWalk) {
  // The fixed seed repeats the same run with a given standard library. Sizes, layouts, types and
  // contents all draw from this one generator, so an added or moved draw changes everything after
  // it.
  std::mt19937_64 rng(17);
  // Covers elements of 1, 2, 4 and 8 bytes.
  const std::vector<ElementType> types = {K::RawInt8, K::Bfloat16, K::Float32, K::RawInt64};
  for (int round = 0; round < 200; ++round) {
    const RandomLayout layout = random_two_part_layout(rng);
    const ElementType& type = types[rng() % types.size()];
    const std::size_t width = type.size_in_bytes();
    const MultiShapeArrayView view = view_of({layout.first, layout.second}, type);
    // Both parts list their axes in the same order, so entry n of the two walks belongs to the
    // same index, and from[n] and to[n] are the two places of one element.
    const std::vector<uint64_t> from = part_positions(layout.first);
    const std::vector<uint64_t> to = part_positions(layout.second);
    // Exactly as long as the part reaches, so a range check that asked for one element too many
    // would fail here.
    std::vector<uint8_t> source_bytes(reach(layout.first) * width);
    for (uint8_t& byte : source_bytes) byte = static_cast<uint8_t>(rng());
    const IrBuffer source = IrBuffer::from_bytes(source_bytes);

    IrBuffer dense = IrBuffer::from_bytes(std::vector<uint8_t>(from.size() * width, 0));
    ASSERT_TRUE(view.copy(dense, source).has_value());
    std::vector<uint8_t> expected_dense(from.size() * width);
    // In the dense buffer element n sits at n itself, because the walk runs in row-major order.
    for (std::size_t n = 0; n < from.size(); ++n) {
      std::copy_n(source_bytes.begin() + static_cast<std::ptrdiff_t>(from[n] * width), width,
                  expected_dense.begin() + static_cast<std::ptrdiff_t>(n * width));
    }
    // The round number tells which random layout failed.
    EXPECT_EQ(bytes_of(dense), expected_dense) << round;

    // The fill makes the gaps and the space before the offset part of the check: bytes outside the
    // layout must still hold 0xEE after the copy.
    std::vector<uint8_t> expected_moved(reach(layout.second) * width, 0xEE);
    // Built while expected_moved still holds the bare fill, so it has to come before the loop that
    // writes the expected elements.
    IrBuffer moved = IrBuffer::from_bytes(expected_moved);
    ASSERT_TRUE(view.copy_between_parts(source, moved).has_value());
    for (std::size_t n = 0; n < from.size(); ++n) {
      std::copy_n(source_bytes.begin() + static_cast<std::ptrdiff_t>(from[n] * width), width,
                  expected_moved.begin() + static_cast<std::ptrdiff_t>(to[n] * width));
    }
    EXPECT_EQ(bytes_of(moved), expected_moved) << round;

    // One buffer on both sides: every element is read before any is written.
    std::vector<uint8_t> shared_bytes(std::max(reach(layout.first), reach(layout.second)) * width);
    for (uint8_t& byte : shared_bytes) byte = static_cast<uint8_t>(rng());
    // The reference reads from shared_bytes and writes to this separate copy. Where the two parts
    // overlap, it still sees the original value of each element.
    std::vector<uint8_t> expected_shared = shared_bytes;
    for (std::size_t n = 0; n < from.size(); ++n) {
      std::copy_n(shared_bytes.begin() + static_cast<std::ptrdiff_t>(from[n] * width), width,
                  expected_shared.begin() + static_cast<std::ptrdiff_t>(to[n] * width));
    }
    IrBuffer shared = IrBuffer::from_bytes(shared_bytes);
    ASSERT_TRUE(view.copy_between_parts(shared, shared).has_value());
    EXPECT_EQ(bytes_of(shared), expected_shared) << round;
  }
}

}  // namespace
}  // namespace npu_ir_common
