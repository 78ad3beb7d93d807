// Stream packing of multi-part shapes: projections of a stream onto a ram, and the sizes and
// strides of a shape projected onto itself.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/stream_pack_options.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;
using namespace tag_test;

// Renders a projection, or the message of its error, as one string, so that a single comparison
// covers success and failure. The projected axes print as size:stride in the order they come back,
// followed by the base, as in "[2:8, 8:1]+8".
std::string projected(const MultiShape& ram, const MultiShape& stream, bool write = false) {
  const auto projection = MultiShape::stream_pack_class(ram, stream, AxisClass::InSlice, 1, write);
  if (!projection) return "error: " + projection.error().message();
  std::vector<std::string> axes;
  for (const StridedAxis& axis : projection->axes) axes.push_back(fmt::format("{}:{}", axis.size, axis.stride));
  return fmt::format("[{}]+{}", fmt::join(axes, ", "), projection->base);
}

TEST(MultiShapeStreamPack, StreamOverRam) {
  // The last axis is innermost: w has stride 1 and h steps over 8 positions. The expected strides
  // 8 and 1 below belong to these ram axes, whatever order the stream walks them in. The window
  // starts at h = 1, hence its base of 1 * 8 = 8.
  const MultiShape ram = one_class(AxisClass::InSlice, {A("h", 4), A("w", 8)});
  struct Case {
    MultiShape stream;
    std::string expected;
  };
  const Case cases[] = {
      // The same layout, and the transposed walk.
      {one_class(AxisClass::InSlice, {A("h", 4), A("w", 8)}), "[4:8, 8:1]+0"},
      {one_class(AxisClass::InSlice, {A("w", 8), A("h", 4)}), "[8:1, 4:8]+0"},
      // A window of the ram: its offset moves the base.
      {one_class(AxisClass::InSlice, {A("h", 2, 1), A("w", 8)}), "[2:8, 8:1]+8"},
      // A unit axis yields no projected axis.
      {one_class(AxisClass::InSlice, {A("h", 4), A("x", 1), A("w", 8)}), "[4:8, 8:1]+0"},
  };
  for (const Case& c : cases) EXPECT_EQ(projected(ram, c.stream), c.expected) << fmt::format("{}", c.stream);
}

TEST(MultiShapeStreamPack, PackedStreamGroupsArePackedInTheRam) {
  // The stream walks h and w as one packed axis of 8; the ram packs them likewise.
  const MultiShape ram = one_class(AxisClass::InSlice, {A("c", 3), A("h", 2), A("w", 4)});
  // In the ram w has stride 1, h stride 4 and c stride 8. Walking h and w together covers 2 * 4 =
  // 8 adjacent positions, so the pack projects to the single axis 8:1 instead of 2:4 and 4:1.
  const MultiShape stream = one_class(AxisClass::InSlice, {P(0, {A("h", 2), A("w", 4)}, 0), A("c", 3)});
  EXPECT_EQ(projected(ram, stream), "[8:1, 3:8]+0");
}

TEST(MultiShapeStreamPack, WriteProjections) {
  const MultiShape ram = one_class(AxisClass::InSlice, {A("h", 3), A("w", 4)});
  // A stream that reaches past the ram's window of h.
  const MultiShape beyond = one_class(AxisClass::InSlice, {A("h", 4), A("w", 4)});
  // The ram holds 3 positions of h and the stream asks for 4. Just the prefix is compared; the
  // "info: " after "error: " is part of the message itself.
  EXPECT_TRUE(projected(ram, beyond, true).starts_with("error: info: ")) << projected(ram, beyond, true);
  EXPECT_EQ(projected(ram, ram, true), "[3:4, 4:1]+0");
}

TEST(MultiShapeStreamPack, SizesAndStrides) {
  struct Case {
    MultiShape shape;
    bool trim_padding;
    std::string expected;
  };
  // The result is a pair: the sizes with their strides, then the offset. Both go into one string,
  // and a failed conversion becomes its message.
  const auto text = [](const MultiShape& shape, bool trim) {
    const auto form = shape.to_shape_with_stride(trim);
    if (!form) return "error: " + form.error().message();
    return fmt::format("[{}]/[{}]+{}", fmt::join(form->first.shape, ","), fmt::join(form->first.stride, ","),
                       form->second);
  };
  // Partitioning is inserted first and so is the outer class. Its stride is the volume of the
  // InSlice axes, 3 * 4 = 12.
  MultiShape two_classes = one_class(AxisClass::Partitioning, {A("p", 2)});
  two_classes.shape.insert_or_assign(AxisClass::InSlice, {A("h", 3), A("w", 4)});
  const Case cases[] = {
      {one_class(AxisClass::InSlice, {A("h", 3), P(0, {A("w", 5)}, 3)}), false, "[3,8]/[8,1]+0"},
      {one_class(AxisClass::InSlice, {A("h", 3), P(0, {A("w", 5)}, 3)}), true, "[3,5]/[8,1]+0"},
      {two_classes, false, "[2,3,4]/[12,4,1]+0"},
  };
  // Trimming changes the size of a padded pack but not the strides around it. The pack of w spans
  // 5 + 3 = 8 positions, so h keeps stride 8 even where the size of the pack is cut to 5.
  for (const Case& c : cases) EXPECT_EQ(text(c.shape, c.trim_padding), c.expected) << fmt::format("{}", c.shape);
  // The same strides must come out when the multi-part shape is converted through the general
  // Shape.
  EXPECT_EQ(Shape(two_classes).to_shape_with_stride().value().first.stride, (std::vector<uint64_t>{12, 4, 1}));
}

TEST(MultiShapeStreamPack, StridedAndDramShapes) {
  const MultiShape ram = one_class(AxisClass::InSlice, {A("h", 4), A("w", 8)});
  // The window lists w before h, and the strided shape keeps that order. Starting h at 1 skips one
  // row of 8, which gives the offset 8.
  const MultiShape window = one_class(AxisClass::InSlice, {A("w", 8), A("h", 2, 1)});
  EXPECT_EQ(fmt::format("{}", StridedShape::from_stream_pack(window, ram).value()), "offset: 8, [w_1=8:1, h_1=2:8]");
  const MultiShape beyond = one_class(AxisClass::InSlice, {A("h", 5)});
  // Five positions of h do not fit a ram of 4, so no strided shape is returned.
  EXPECT_FALSE(StridedShape::from_stream_pack(beyond, one_class(AxisClass::InSlice, {A("h", 4)})));

  // The tagged part holds 2 chips and the strided part 4 positions within a chip. The chips become
  // the Chip class, placed first, and the volume is 2 * 4 = 8.
  const DramShape dram{TaggedShape{{{LS("x", 1), 2}}}, StridedShape{{{LS("a", 1), 4, 1}}, 0}};
  const MultiShape multi = dram.to_multi_shape().value();
  EXPECT_EQ(multi.classes().front(), AxisClass::Chip);
  EXPECT_EQ(axes_text(multi.axes_of_class(AxisClass::Chip)), "[x_1=2]");
  EXPECT_EQ(multi.volume().value(), 8u);
  // Offset 3 with stride -1 describes the walk 3, 2, 1, 0. The conversion reports this as an error
  // and does not reorder it.
  const DramShape backwards{TaggedShape{{{LS("x", 1), 2}}}, StridedShape{{{LS("a", 1), 4, -1}}, 3}};
  EXPECT_EQ(backwards.to_multi_shape().error().message(), "negative stride is not supported yet");
  // A tag with label stride 0 comes back as a failed result here, so the caller can handle it.
  const DramShape zero_stride{TaggedShape{{{LS("x", 0), 2}}}, StridedShape{{{LS("a", 1), 4, 1}}, 0}};
  EXPECT_FALSE(zero_stride.to_multi_shape());
}

}  // namespace
}  // namespace npu_ir_common
