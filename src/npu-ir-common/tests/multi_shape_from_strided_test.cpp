// Multi-part shapes built from strided layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;

StridedShape strided_shape(std::vector<StridedAxis> axes, int64_t offset = 0) { return {std::move(axes), offset}; }

// Turns both outcomes into one string, so a single table can expect either a composed shape with
// its buffer setting or, behind "error: ", a refusal.
std::string composed(const StridedShape& shape) {
  const auto result = MultiShape::from_strided(shape);
  if (!result) return "error: " + result.error().message();
  return fmt::format("{} {}", *result, result->calculation_buffer_config);
}

TEST(MultiShapeFromStrided, ComposesTheMemoryLayout) {
  struct Case {
    StridedShape shape;
    std::string expected;
  };
  // Each axis gives its tag, size and stride, outermost first. The unslid pair ends at (3-1)*2 +
  // (4-1) = 7, hence a volume of 8; the offset row spans 3 + 2*6 = 15. An empty h passes at stride
  // 4, which w's 4 positions just fill, but is refused at stride 2, inside them. The last row
  // fails because 2^40 positions stepping by 2^30 reach about 2^70.
  const std::vector<Case> cases = {
      // Contiguous: the inner axis spans the outer stride, one pack of 32 positions.
      {strided_shape({{LS("h", 1), 4, 8}, {LS("w", 1), 8, 1}}), "[ InSlice: [h_1=4, w_1=8] ] (8) NoConfig"},
      // Inner stride 2: a filler of 2 under w, padded up to h's stride of 10.
      {strided_shape({{LS("h", 1), 3, 10}, {LS("w", 1), 5, 2}}), "[ InSlice: [h_1=3, w_1=5, [[]+1]=2] ] (8) NoConfig"},
      // h steps by 2 inside the 4 positions of w: an unslid axis.
      {strided_shape({{LS("h", 1), 3, 2}, {LS("w", 1), 4, 1}}),
       "[ InSlice: [$[(h_1=3:2)+(w_1=4:1)\n]=8] ] (8) NoConfig"},
      // Room between the rows, and the offset before the first element.
      {strided_shape({{LS("h", 1), 2, 6}, {L("w"), 4, 1}}, 3),
       "[ InSlice: [[3+[h_1=2, [[w_1=4]+2]=6]]=15] ] (8) NoConfig"},
      {strided_shape({}, 5), "[ InSlice: [[5+[]]=6] ] (8) NoConfig"},
      {strided_shape({{LS("h", 1), 0, 4}, {LS("w", 1), 4, 1}}), "[ InSlice: [h_1=0, w_1=4] ] (8) NoConfig"},
      {strided_shape({{LS("h", 1), 0, 2}, {LS("w", 1), 4, 1}}),
       "error: the empty axis h_1=0:2 overlaps the layout inside it in offset: 0, [h_1=0:2, w_1=4:1]"},
      {strided_shape({{LS("h", 1), 2, 6}, {LS("w", 1), 4, -1}}), "error: negative stride is not supported yet"},
      {strided_shape({{None(), 2, 1}}), "error: the strided axis None=2:1 needs a label and a tag stride other than 0"},
      {strided_shape({{LS("h", 1), uint64_t{1} << 40, uint64_t{1} << 30}}),
       "error: the layout offset: 0, [h_1=1099511627776:1073741824] spans more than 2^64 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(composed(c.shape), c.expected) << fmt::format("{}", c.shape);
}

TEST(MultiShapeFromStrided, KeepsTheAxesOneByOne) {
  // These strides leave no trace in the result: h prints its tag stride 2, not its layout stride
  // 4. The stride 0 of b shows up as the # mark and as TileAsStrideZero.
  const std::vector<StridedAxis> axes = {{LS("h", 2), 3, 4}, {L("b"), 2, 0}, {LS("w", 1), 4, 1}};
  const MultiShape plain = MultiShape::from_strided_axes(axes, false);
  EXPECT_EQ(fmt::format("{}", plain), "[ InSlice: [h_2=3, #b_1=2, w_1=4] ] (8), calc_buffer: TileAsStrideZero");
  // The flag changes only the markers, which then stand on both sides of each axis.
  const MultiShape marked = MultiShape::from_strided_axes(axes, true);
  EXPECT_EQ(fmt::format("{}", marked),
            "[ InSlice: [<>h_2=3<>, <>#b_1=2<>, <>w_1=4<>] ] (8), calc_buffer: TileAsStrideZero");
  const std::vector<StridedAxis> unlabelled = {{None(), 2, 1}};
  // The same bad axis that from_strided reports as an error stops this call with a panic, so
  // callers must check labels first.
  EXPECT_EQ(base::testing::panic_message([&] { MultiShape::from_strided_axes(unlabelled, false); }),
            "the strided axis None=2:1 needs a label and a tag stride other than 0");
}

}  // namespace
}  // namespace npu_ir_common
