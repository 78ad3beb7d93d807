// The shapes a dot-product engine derives, from the worked example of an engine with an
// adder-tree data width of 8, and the records they refuse.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"

namespace npu_ir {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::TaggedAxis;

// Stride 1 is why each label prints with the suffix _1, as in k_1=8.
TaggedAxis axis(const char* label, uint64_t size) { return TaggedAxis::with_label_stride(label, 1, size); }

// A type of the kind, quantized where the kind needs it.
npu_ir_common::ElementType type(ElementKind kind) {
  // These two kinds are built with an empty second argument; the other kinds convert straight from
  // the enumerator in the return below.
  if (kind == ElementKind::Int8 || kind == ElementKind::DoubleInt4) return npu_ir_common::ElementType(kind, {});
  return kind;
}

// In-slice [k:8, c:16], tail [w:20], alignment 32, Int8 both sides, the head contraction over
// position 1 and four mac rows; the slices of the configuration partition the input.
DotProductEngine example() {
  DotProductEngine engine;
  engine.input_shape.partitioning_shape.inner = {axis("p", npu_config::global_config().num_slices)};
  engine.input_shape.in_slice_shape.inner = {axis("k", 8), axis("c", 16)};
  engine.input_shape.tail_shape.inner = {axis("w", 20)};
  engine.input_shape.tail_shape_alignment = 32;
  engine.input_element_type = type(ElementKind::Int8);
  engine.filter_element_type = type(ElementKind::Int8);
  // Position 1 of [k:8, c:16] is c, so c is the axis missing from the output shapes expected
  // below.
  engine.head_contraction_mode = head_contraction_mode::ContractionByAdd{{1}};
  engine.mac_rows_axes = {axis("m", 4)};
  return engine;
}

// "[in-slice] [tail] alignment".
std::string parts(const base::Result<BufferShape, base::Report>& shape) {
  // Turning a refusal into text lets one table hold expected shapes and expected errors side by
  // side.
  if (!shape) return "error: " + shape.error().message();
  return fmt::format("[{}] [{}] {}", fmt::join(shape->in_slice_shape.inner, ", "),
                     fmt::join(shape->tail_shape.inner, ", "), shape->tail_shape_alignment);
}

TEST(DotProductShapes, TheWorkedExample) {
  // The alignments below hold only for a data width of 8, for instance 24 as 20 rounded up to a
  // multiple of 8. Another configuration ends the test here instead of failing on every shape.
  ASSERT_EQ(npu_config::global_config().gat_data_width, 8U);
  DotProductEngine engine = example();
  EXPECT_EQ(mac_rows(engine).value(), 4U);
  // The filter keeps c and the input's alignment of 32, because the contraction comes later; it
  // only gains the mac-row axis at the end of the in-slice part.
  EXPECT_EQ(parts(filter_shape(engine)), "[k_1=8, c_1=16, m_1=4] [w_1=20] 32");
  EXPECT_EQ(parts(contraction_output_shape(engine)), "[k_1=8, m_1=4] [w_1=20] 8");
  EXPECT_EQ(parts(output_shape(engine)), "[k_1=8, m_1=4] [w_1=20] 24");
  // Column major swaps the roles: the tail axis w moves into the slice and the mac-row axis
  // becomes the tail. The aligned volume is now 4 instead of 20, which rounds up to 8.
  engine.acc_major_mode = AccMajorMode::ColMajor;
  EXPECT_EQ(parts(output_shape(engine)), "[k_1=8, w_1=20] [m_1=4] 8");
  // The operation unit delivers its engine's output.
  OperationUnit unit;
  unit.dot_product_engine = engine;
  EXPECT_EQ(parts(output_shape(unit)), "[k_1=8, w_1=20] [m_1=4] 8");
}

TEST(DotProductShapes, TailsAlignmentsAndHeadOrder) {
  // Each case changes a fresh copy of the example, so no change carries over into the next case.
  const auto with = [](auto change) {
    DotProductEngine engine = example();
    change(engine);
    return engine;
  };
  const struct {
    const char* what;
    DotProductEngine engine;
    std::string output;
  } cases[] = {
      {"one mac row: nothing appended, an empty column-major tail", with([](DotProductEngine& e) {
         // The axis m is still listed, but with a volume of 1 it must not show up in the output.
         // In column major that leaves the tail empty, with the data width 8 as its alignment.
         e.mac_rows_axes = {axis("m", 1)};
         e.acc_major_mode = AccMajorMode::ColMajor;
       }),
       "[k_1=8, w_1=20] [] 8"},
      {"an input axis equal to a mac-row axis leaves column major too", with([](DotProductEngine& e) {
         // The input already has m=4 and the mac rows add an equal axis. Column major must take
         // both out of the slice, otherwise m would appear in the slice and in the tail. The axis
         // c goes with the head contraction.
         e.input_shape.in_slice_shape.inner = {axis("m", 4), axis("c", 16)};
         e.acc_major_mode = AccMajorMode::ColMajor;
       }),
       "[w_1=20] [m_1=4] 8"},
      {"a tail of volume 16 stays aligned to 16",
       with([](DotProductEngine& e) { e.input_shape.tail_shape.inner = {axis("w", 16)}; }),
       "[k_1=8, m_1=4] [w_1=16] 16"},
      {"an empty tail aligns to the data width",
       with([](DotProductEngine& e) { e.input_shape.tail_shape.inner.clear(); }), "[k_1=8, m_1=4] [] 8"},
      {"a tail contraction of more axes than the tail leaves it",
       with([](DotProductEngine& e) { e.tail_contraction_mode = tail_contraction_mode::ContractionByMax{3}; }),
       "[k_1=8, m_1=4] [w_1=20] 24"},
      {"a tail contraction removes the last axes", with([](DotProductEngine& e) {
         // Contracting one axis takes w from the end and leaves v. The volume drops from 40 to 2,
         // and 2 rounds up to 8.
         e.input_shape.tail_shape.inner = {axis("v", 2), axis("w", 20)};
         e.tail_contraction_mode = tail_contraction_mode::ContractionByAdd{1};
       }),
       "[k_1=8, m_1=4] [v_1=2] 8"},
      {"a double int4 input without a tail contraction gains an axis of 2", with([](DotProductEngine& e) {
         // A contraction over zero axes counts as none, so the unlabelled axis of 2 is still
         // appended: 20 x 2 = 40, already a multiple of 8.
         e.input_element_type = type(ElementKind::DoubleInt4);
         e.tail_contraction_mode = tail_contraction_mode::ContractionByAdd{0};
       }),
       "[k_1=8, m_1=4] [w_1=20, None=2] 40"},
      {"descending head axes: position 0 first, then 2 of what is left", with([](DotProductEngine& e) {
         // The positions are applied from the back of the list, each to the axes still left.
         // Position 0 removes a, then position 2 of [b, c, d, m] removes d, leaving b and c.
         // Taking both positions from the original list would remove a and c instead. The next
         // case relies on the same order: of {0, 3}, the 3 is tried first, while k, c and m are
         // all still there.
         e.input_shape.in_slice_shape.inner = {axis("a", 2), axis("b", 3), axis("c", 5), axis("d", 7)};
         e.head_contraction_mode = head_contraction_mode::ContractionByMax{{2, 0}};
       }),
       "[b_1=3, c_1=5, m_1=4] [w_1=20] 24"},
      {"a head axis past the axes left is refused",
       with([](DotProductEngine& e) { e.head_contraction_mode = head_contraction_mode::ContractionByAdd{{0, 3}}; }),
       "error: head-contraction axis 3 is past the 3 in-slice axes left"},
      {"mac rows past 64 bits are refused", with([](DotProductEngine& e) {
         // Each size fits in 64 bits, but 2^32 x 2^32 is 2^64, one more than the largest uint64_t.
         // The product has to be checked, since plain unsigned arithmetic would wrap it to 0.
         e.mac_rows_axes = {axis("m", uint64_t{1} << 32), axis("n", uint64_t{1} << 32)};
       }),
       "error: the volume of [m_1=4294967296, n_1=4294967296] passes 64 bits"},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(output_shape(c.engine)), c.output) << c.what;
}

TEST(DotProductShapes, DoubleInt4FiltersOfRawInt5InputsHalveTheTail) {
  DotProductEngine engine = example();
  engine.input_element_type = ElementKind::RawInt5;
  engine.filter_element_type = type(ElementKind::DoubleInt4);
  // An odd size shows the rounding: 7 values in pairs need 4 elements, while the alignment 8
  // halves exactly to 4.
  engine.input_shape.tail_shape.inner = {axis("w", 7)};
  engine.input_shape.tail_shape_alignment = 8;
  EXPECT_EQ(parts(filter_shape(engine)), "[k_1=8, c_1=16, m_1=4] [w_1=4] 4");
  // With no tail axis there is nothing to halve and none is added, yet the alignment is still
  // halved.
  engine.input_shape.tail_shape.inner.clear();
  EXPECT_EQ(parts(filter_shape(engine)), "[k_1=8, c_1=16, m_1=4] [] 4");
  // A tail size may round up, but an alignment must divide evenly, so 7 is refused instead of
  // becoming 3 or 4.
  engine.input_shape.tail_shape_alignment = 7;
  EXPECT_EQ(parts(filter_shape(engine)), "error: the tail alignment 7 of a double int4 filter is odd");
}

}  // namespace
}  // namespace npu_ir

namespace npu_ir {
namespace {

// The axes come back in the order the mode stores them, {2, 0} and not sorted, whichever of the
// two contraction kinds holds them. The mode without a contraction gives an empty list, not an
// error.
TEST(DotProductQueries, HeadAxesAndAccumulator) {
  DotProductEngine engine = example();
  EXPECT_EQ(head_contraction_axes(engine), (std::vector<uint64_t>{1}));
  engine.head_contraction_mode = head_contraction_mode::ContractionByMax{{2, 0}};
  EXPECT_EQ(head_contraction_axes(engine), (std::vector<uint64_t>{2, 0}));
  engine.head_contraction_mode = head_contraction_mode::None{};
  EXPECT_TRUE(head_contraction_axes(engine).empty());

  // The second member is the name of the accumulator's kind, except in the last row, where it is
  // the error message. Float32 is what the smaller floats accumulate to, but it is itself refused
  // as an input.
  const std::vector<std::pair<ElementKind, std::string>> cases = {
      {ElementKind::Bfloat16, "Float32"}, {ElementKind::Float8e5m2, "Float32"},
      {ElementKind::RawInt5, "RawInt32"}, {ElementKind::DoubleInt4, "RawInt32"},
      {ElementKind::Int8, "RawInt32"},    {ElementKind::Float32, "the dot-product engine accumulates no Float32 input"},
  };
  for (const auto& [kind, expected] : cases) {
    engine.input_element_type = type(kind);
    const auto accumulator = accumulator_element_type(engine);
    EXPECT_EQ(
        accumulator ? std::string(base::reflect::enumerator_name(accumulator->kind())) : accumulator.error().message(),
        expected);
  }
}

TEST(DotProductQueries, PrintedWithTheDerivedShapes) {
  DotProductEngine engine = example();
  engine.tail_contraction_mode = tail_contraction_mode::ContractionByMax{1};
  const std::string printed = fmt::format("{:?}", engine);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(printed.rfind("DotProductEngine { input_shape: ", 0), 0u) << printed;
  for (const char* part : {"filter_shape: ", "head_contraction_mode: ContractionByAdd { axes: [1] }",
                           "tail_contraction_mode: ContractionByMax { num_axes: 1 }", "mac_rows: 4",
                           "acc_major_mode: RowMajor", "fxp_shift_rounding_mode: AwayFromZero", "output_shape: "}) {
    EXPECT_NE(printed.find(part), std::string::npos) << part << "\n" << printed;
  }
  EXPECT_EQ(printed.find("fp_ieee_nan_multiplication"), std::string::npos);
  // The rows are printed as their volume, "mac_rows: 4", so the field that holds their axes must
  // not appear as well.
  EXPECT_EQ(printed.find("mac_rows_axes"), std::string::npos);
  // Position 7 is past the axes of the example, so no output shape can be derived. Printing must
  // still succeed, with a text in angle brackets in the place of the shape, so that a bad engine
  // can be shown while debugging.
  engine.head_contraction_mode = head_contraction_mode::ContractionByAdd{{7}};
  const std::string refused = fmt::format("{:?}", engine);
  EXPECT_NE(refused.find("output_shape: <"), std::string::npos) << refused;
}

}  // namespace
}  // namespace npu_ir
