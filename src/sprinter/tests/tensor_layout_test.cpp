// Tensor layouts: canonical strides, the base that negative steps need, the span, slicing,
// layouts of tensor shapes, the layouts buffers are exported under, and the errors of each.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "npu-ir-common/shape/shape.h"
#include "sprinter/buffer/export_layout.h"
#include "sprinter/buffer/tensor_layout.h"

namespace sprinter {
namespace {

using E = TensorLayoutError;
namespace s = slice_item;

// Turns success and failure into one string, so a table row can expect either. The second half of
// the pair is the span, which make returns beside the layout.
std::string made(std::vector<uint64_t> shape, std::vector<int64_t> strides) {
  base::Result<std::pair<TensorLayout, uint64_t>, E> layout = TensorLayout::make(std::move(shape), std::move(strides));
  if (!layout) return fmt::format("{:?}", layout.error());
  return fmt::format("{:?} span {}", base::dbg(layout->first), layout->second);
}

// An empty strides list in the result means row-major. The stride 100 in the second row belongs to
// an axis of size 1, which is never stepped along, so that layout still counts as row-major. For
// {4} with stride -1 the base is 3, so that the last element lands on 3 - 3 = 0. An empty shape
// may not carry explicit strides, even the row-major ones.
TEST(TensorLayout, MakeCanonicalisesAndChecks) {
  // 2^40 fits in 64 bits but its square, 2^80, does not, so {huge, huge} overflows. With a zero
  // extent added the element count is 0, and the same extents are accepted.
  const uint64_t huge = uint64_t{1} << 40;
  const struct {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    std::string text;
  } cases[] = {
      {{2, 3}, {3, 1}, "TensorLayout { base: 0, shape: [2, 3], strides: [] } span 6"},
      {{2, 1, 3}, {3, 100, 1}, "TensorLayout { base: 0, shape: [2, 1, 3], strides: [] } span 6"},
      {{2, 3}, {1, 2}, "TensorLayout { base: 0, shape: [2, 3], strides: [1, 2] } span 6"},
      {{4}, {-1}, "TensorLayout { base: 3, shape: [4], strides: [-1] } span 4"},
      {{0, 3}, {3, 1}, "ExplicitStridesForEmpty"},
      {{0, 3}, {}, "TensorLayout { base: 0, shape: [0, 3], strides: [] } span 0"},
      {{2, 3}, {1}, "NdimMismatch"},
      {{huge, huge}, {}, "OutOfBounds"},
      {{huge, huge, 0}, {}, "TensorLayout { base: 0, shape: [1099511627776, 1099511627776, 0], strides: [] } span 0"},
      {{huge, 2}, {huge * 8, 1}, "OutOfBounds"},
      {{}, {}, "TensorLayout { base: 0, shape: [], strides: [] } span 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(made(c.shape, c.strides), c.text);
  // Plain formatting gives the sentence for users, while {:?} gives the enumerator's name, as the
  // table above expects.
  EXPECT_EQ(fmt::format("{}", E::ExplicitStridesForEmpty),
            "Empty tensors should be considered C-contiguous and shouldn't use explicit strides");
}

// Here the caller names the base and it is checked, not derived: from base 2 four steps of -1
// would end at 2 - 3 = -1, while base 3 ends at 0. The minimum length is the highest position plus
// one, so base 5 with shape [2, 3] and strides [1, 2] needs 5 + 1 + 4 + 1 = 11.
TEST(TensorLayout, BasesAndMinimumLengths) {
  EXPECT_EQ(TensorLayout::with_base({4}, {-1}, 2).error(), E::OutOfBounds);
  const TensorLayout reversed = *TensorLayout::with_base({4}, {-1}, 3);
  EXPECT_EQ(reversed.min_len(), 4u);
  // Unlike make, with_strides doesn't read an empty list as row-major.
  EXPECT_EQ(TensorLayout::with_strides({2, 3}, {}).error(), E::NdimMismatch) << "strides for every axis";
  EXPECT_EQ(TensorLayout::contiguous({})->min_len(), 1u) << "a scalar";
  EXPECT_EQ(TensorLayout::with_base({2, 3}, {1, 2}, 5)->min_len(), 11u);
}

// The grid has strides [5, 1], so index 1 and range 2 to 4 start at 1 * 5 + 2 = 7. Two columns out
// of five leave gaps between rows, which keeps the strides [5, 1] explicit. An empty range is
// valid and still moves the base, but a range whose start passes its end is refused. A negative
// index doesn't count from the end, and every axis needs an item.
TEST(TensorLayout, Slicing) {
  const TensorLayout grid = *TensorLayout::contiguous({4, 5});
  const auto sliced = [&](std::vector<SliceItem> items) {
    base::Result<TensorLayout, E> layout = grid.slice(items);
    return layout ? fmt::format("{:?}", base::dbg(*layout)) : fmt::format("{:?}", layout.error());
  };
  EXPECT_EQ(sliced({s::Index{1}, s::Range{2, 4}}), "TensorLayout { base: 7, shape: [2], strides: [] }");
  EXPECT_EQ(sliced({s::Range{1, 3}, s::Range{{}, 2}}), "TensorLayout { base: 5, shape: [2, 2], strides: [5, 1] }");
  EXPECT_EQ(sliced({s::NewAxis{}, s::Range{}, s::Index{4}}),
            "TensorLayout { base: 4, shape: [1, 4], strides: [1, 5] }");
  EXPECT_EQ(sliced({s::Range{2, 2}, s::Range{}}), "TensorLayout { base: 10, shape: [0, 5], strides: [] }");
  EXPECT_EQ(sliced({s::Range{3, 2}, s::Range{}}), "OutOfBounds");
  EXPECT_EQ(sliced({s::Index{0}, s::Index{5}}), "OutOfBounds");
  EXPECT_EQ(sliced({s::Index{-1}, s::Index{0}}), "OutOfBounds");
  EXPECT_EQ(sliced({s::Index{0}}), "SliceNdimMismatch");

  // On a reversed axis, skipping one element lowers the base: 3 + 1 * -1 = 2. The step stays -1.
  const TensorLayout reversed = *TensorLayout::with_base({4}, {-1}, 3);
  const std::vector<SliceItem> tail{s::Range{1, {}}};
  EXPECT_EQ(fmt::format("{:?}", base::dbg(*reversed.slice(tail))),
            "TensorLayout { base: 2, shape: [3], strides: [-1] }");
}

TEST(TensorLayout, FromTensorShapes) {
  using namespace npu_ir_common;
  using enum AxisLabel;
  // Builds a strided shape from pairs of size and stride, with untagged axes. The offset is
  // expected to become the layout's base.
  const auto strided = [](std::vector<std::pair<uint64_t, int64_t>> axes, int64_t offset) {
    StridedShape shape{{}, offset};
    for (const auto& [size, stride] : axes) shape.axes.push_back(StridedAxis{NoneTag{}, size, stride});
    return Shape(std::move(shape));
  };
  // Three partitions of 5 rows of 3 elements, each row padded to 4: the shape reaches 80
  // element slots, not the 45 elements.
  BufferShape padded;
  padded.partitioning_shape.inner = {{AxisTag::new_label("p"), 3}};
  padded.in_slice_shape.inner = {{AxisTag::new_label("h"), 5}};
  padded.tail_shape.inner = {{AxisTag::new_label("w"), 3}};
  padded.tail_shape_alignment = 4;
  // A zero stride is kept, so all four elements share position 2. An empty strided shape loses its
  // strides but keeps its base. Stride -1 from offset 3 is refused here, although with_base
  // accepts that same layout. The labeled shape flattens to one axis of 2 * 3 * 4 * 5 = 120, and
  // 2^32 * 2^32 is just past the 64-bit range.
  const struct {
    Shape shape;
    std::string layout;
  } cases[] = {
      {UnlabeledShape{{3, 5}}, "TensorLayout { base: 0, shape: [3, 5], strides: [] }"},
      {UnlabeledShape{{2, 0, 3}}, "TensorLayout { base: 0, shape: [2, 0, 3], strides: [] }"},
      {WrappedScalarShape{}, "TensorLayout { base: 0, shape: [], strides: [] }"},
      {strided({{4, 1}, {2, 8}}, 3), "TensorLayout { base: 3, shape: [4, 2], strides: [1, 8] }"},
      {strided({{4, 0}}, 2), "TensorLayout { base: 2, shape: [4], strides: [0] }"},
      {strided({{4, 1}, {0, 8}}, 3), "TensorLayout { base: 3, shape: [4, 0], strides: [] }"},
      {strided({{4, -1}}, 3), "OutOfBounds"},
      {strided({{4, 1}}, -1), "OutOfBounds"},
      {LabeledShape{{LabelSizeMap{{Batch, 2}, {Channel, 3}, {Height, 4}, {Width, 5}}}},
       "TensorLayout { base: 0, shape: [120], strides: [] }"},
      {padded, "TensorLayout { base: 0, shape: [80], strides: [] }"},
      {LabeledShape{{LabelSizeMap{{Batch, uint64_t{1} << 32}, {Channel, uint64_t{1} << 32}}}}, "OutOfBounds"},
  };
  for (const auto& c : cases) {
    const base::Result<TensorLayout, E> layout = TensorLayout::from_shape(c.shape);
    EXPECT_EQ(layout ? fmt::format("{:?}", base::dbg(*layout)) : fmt::format("{:?}", layout.error()), c.layout)
        << fmt::format("{}", c.shape);
  }
}

// Errors come out as the text of export_layout_message, so the table below pins the wording that
// callers see as well as the kind of error.
std::string exported(std::vector<uint64_t> shape, std::vector<int64_t> strides, uint64_t offset, uint64_t len) {
  base::Result<TensorLayout, ExportLayoutError> layout =
      export_layout(std::move(shape), std::move(strides), offset, len);
  if (!layout) return export_layout_message(layout.error());
  return fmt::format("{:?}", base::dbg(*layout));
}

// With strides [1, 2] the last element of [2, 3] lies at 1 + 4 = 5, so a length of 6 is enough and
// 5 is not. With strides [-3, 1] the offset must be at least 3 to keep the lowest element at 0,
// and offset 4 reaches position 6, one past the end. Extents are accepted up to INT64_MAX, even
// when the layout is empty.
TEST(TensorLayout, AnExportedLayoutLiesInsideItsBuffer) {
  const struct {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    // The position of element zero, taken as given: it isn't moved to make room for negative
    // strides, as make would do.
    uint64_t offset;
    uint64_t len;
    std::string text;
  } cases[] = {
      {{2, 3}, {1, 2}, 0, 6, "TensorLayout { base: 0, shape: [2, 3], strides: [1, 2] }"},
      {{2, 3}, {1, 2}, 0, 5, "Insufficient buffer for given TensorLayout"},
      {{2, 3}, {-3, 1}, 0, 6, "TensorLayout implies a negative buffer offset"},
      // Elements 0 to 5 from element zero at 3.
      {{2, 3}, {-3, 1}, 3, 6, "TensorLayout { base: 3, shape: [2, 3], strides: [-3, 1] }"},
      {{2, 3}, {-3, 1}, 4, 6, "Insufficient buffer for given TensorLayout"},
      // Row-major strides are dropped; the offset stays.
      {{2, 3}, {3, 1}, 2, 8, "TensorLayout { base: 2, shape: [2, 3], strides: [] }"},
      {{4}, {}, UINT64_MAX, UINT64_MAX, "Insufficient buffer for given TensorLayout"},
      {{2, 3}, {1}, 0, 6, "TensorLayout error: `shape` and `strides` do not agree on the number of dimensions"},
      // An empty layout spans nothing, but its extents reach the consumer as signed numbers.
      {{uint64_t{1} << 63, 0}, {}, 0, 0, "TensorLayout error: Overflow or underflow happened during the calculation"},
      {{0, UINT64_MAX}, {}, 0, 0, "TensorLayout error: Overflow or underflow happened during the calculation"},
      {{0, uint64_t{INT64_MAX}}, {}, 0, 0, "TensorLayout { base: 0, shape: [0, 9223372036854775807], strides: [] }"},
      // The layout's own refusals come first.
      {{0, UINT64_MAX}, {}, 1, 0, "Insufficient buffer for given TensorLayout"},
      {{UINT64_MAX, 0}, {1}, 0, 0, "TensorLayout error: `shape` and `strides` do not agree on the number of dimensions"},
  };
  for (const auto& c : cases) {
    // The offset is printed to help tell rows apart, since several share the same shape and
    // strides.
    EXPECT_EQ(exported(c.shape, c.strides, c.offset, c.len), c.text) << fmt::format("offset {}", c.offset);
  }
}

}  // namespace
}  // namespace sprinter
