/*
 * Checks the records of a tensor kernel from stored JSON to printed table. Reads are either parsed
 * or built by read_hw, then output_axes applies their paddings, slides, strides and tiles to the
 * input axes; output_descriptor adds the element type that results. The table functions print
 * these steps between the input and the derived output, so a read whose steps do not fit its axes
 * also fails the long form of its kernel. Integer and symbolic sizes are both covered.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

#include "npu-ir-common/shape/multi/multi_shape_axis.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir/tensor_kernel/kernel_table.h"
#include "npu-ir/tensor_kernel/read_derivations.h"
#include "operator_test_support.h"

namespace npu_ir::tensor_kernel {
namespace {

using namespace npu_ir::testing;
using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::ElementKind;
using npu_ir_common::SymExpr;
using npu_ir_common::TaggedAxis;
using npu_ir_common::sym_test::V;

// Short forms for the two kinds of tag used below. A label tag prints as its bare text, as in "w",
// while a stride tag prints the stride too, as in "w_2".
AxisTag label(std::string_view text) { return AxisTag::new_label(text); }
AxisTag label_stride(std::string_view text, uint64_t stride) {
  return AxisTag::label_stride(AxisTagLabel::owned(std::string(text)), stride);
}

// Stored forms.
std::string tag_json(std::string_view text) {
  // The label text sits inside two nested "inner" objects. It is inserted unescaped, so it must
  // not contain quotes.
  return fmt::format(R"({{"Label": {{"inner": {{"inner": "{}"}}}}}})", text);
}
// Both arguments are raw JSON: axes is a comma-separated list that may be empty, and a plain
// element type must bring its own quotes, as the default does. This also lets a caller pass an
// object for a quantized type.
std::string descriptor_json(std::string_view axes, std::string_view element_type = R"("Float32")") {
  return fmt::format(R"({{"shape": {{"inner": [{}]}}, "element_type": {}}})", axes, element_type);
}
// The size is pasted in as JSON text, not as a number.
std::string axis_json(std::string_view text, std::string_view size) {
  return fmt::format(R"({{"tag": {}, "size": {}}})", tag_json(text), size);
}

// A read of h (10) and w (8) with the given steps.
std::string read_json(std::string_view steps) {
  // The steps are object members without surrounding braces. They must not be empty, since the
  // comma before them would then be left dangling and the JSON would not parse.
  return fmt::format(R"({{"input": {}, "subtraction": "None", {}}})",
                     descriptor_json(axis_json("h", "10") + ", " + axis_json("w", "8")), steps);
}
// All four lists are spelled out even when empty, because a missing one is a read error.
constexpr std::string_view kNoSteps = R"("paddings": [], "slides": [], "strides": [], "tiles": [])";

// An integer read over h (10) and w (8) of the element type.
Read read_hw(ElementKind element_type = ElementKind::Float32) {
  // No subtraction or steps are set, so its output axes equal its input axes until a test adds
  // some.
  Read read;
  read.input = {{{{label("h"), 10}, {label("w"), 8}}}, element_type};
  return read;
}

// The "error: " prefix keeps a failure from being mistaken for a list of axes.
std::string axes_text(const base::Result<std::vector<TaggedAxis>, base::Report>& axes) {
  if (!axes) return "error: " + axes.error().message();
  return fmt::format("[{}]", fmt::join(*axes, ", "));
}

// Reading checks the form only. The tile names c, which the input does not have, and the key
// "unknown" is skipped without an error. The printed forms show that each value reached its own
// field: the custom padding 255 comes out as 0xff.
TEST(TensorKernel, ReadsItsRecords) {
  const Read read = read_ok<Read>(
      read_json(fmt::format(R"("paddings": [{{"axis": {0}, "left": 1, "right": 2, "value": {{"Custom": 255}}}}],
                     "slides": [{{"axis": {1}, "window": 3}}], "strides": [{{"axis": {0}, "step": 2}}],
                     "tiles": [{{"axis": {2}, "size": 4}}], "unknown": 1)",
                            tag_json("h"), tag_json("w"), tag_json("c"))));
  EXPECT_EQ(fmt::format("{}", read.paddings.at(0)), "pad h, (1, 2), Custom(0xff)");
  EXPECT_EQ(fmt::format("{}", read.slides.at(0)), "slide w, 3");
  EXPECT_EQ(fmt::format("{}", read.strides.at(0)), "stride h, 2");
  EXPECT_EQ(fmt::format("{}", read.tiles.at(0)), "tile c, 4");
  EXPECT_TRUE(fmt::format("{:?}", read).starts_with("Read { input: TensorDescriptor { shape: [h=10, w=8]"));

  // A symbolic size is an expression tree and prints in infix form with parentheses, here n times
  // 2.
  const SymTile tile = read_ok<SymTile>(fmt::format(R"({{"axis": {}, "size": {{"BinOp": {{"inner": {{"op": "Mul",
      "args": [{{"Var": "n"}}, {{"Const": 2}}]}}}}}}}})",
                                                    tag_json("h")));
  EXPECT_EQ(fmt::format("{}", tile), "sym_tile h, (n * 2)");
  EXPECT_TRUE(fmt::format("{:?}", tile).starts_with("SymTile { axis: "));

  const auto ein_ops = read_ok<EinOps>(
      fmt::format(R"({{"reduce": {{"input": {}, "axes": [{}], "mode": "Max", "source": "x"}}, "mul_source": ""}})",
                  descriptor_json(axis_json("h", "2")), tag_json("h")));
  EXPECT_EQ(ein_ops.reduce.mode, ReduceKind::Max);
}

TEST(TensorKernel, ReadErrors) {
  // Wraps an error as the only failing field of the read.
  const auto in_read = [](std::string field, ReadError error) {
    return fields({{std::move(field), std::move(error)}});
  };
  const struct {
    std::string json;
    ReadError error;
  } cases[] = {
      {read_json(R"("paddings": [], "slides": [], "strides": [])"), in_read("tiles", re::MissingMember{})},
      // Every bad key is reported, in declaration order.
      {R"({"input": 1, "subtraction": "Some", "paddings": [], "slides": {}, "strides": [], "tiles": []})",
       fields(
           {{"input", wrong_kind("object")}, {"subtraction", re::UnknownVariant{}}, {"slides", wrong_kind("array")}})},
      {read_json(fmt::format(R"("paddings": [], "slides": [], "strides": [], "tiles": [{{"axis": {}, "size": -1}}])",
                             tag_json("c"))),
       in_read("tiles", fields({{"size", re::OutOfRange{}}}))},
      {read_json(fmt::format(R"("paddings": [], "slides": [], "strides": [], "tiles": [{{"axis": {}, "size": 1.5}}])",
                             tag_json("c"))),
       in_read("tiles", fields({{"size", re::NoConversion{}}}))},
      {read_json(fmt::format(R"("paddings": [], "slides": [], "strides": [], "tiles": [{{"axis": {}, "size": "4"}}])",
                             tag_json("c"))),
       in_read("tiles", fields({{"size", wrong_kind("unsigned integer")}}))},
      {fmt::format(R"({{"input": {}, "subtraction": {{"Double": {{"values": [1], "axis": 0}}}}, {}}})",
                   descriptor_json(""), kNoSteps),
       in_read("subtraction", fields({{"values", wrong_kind("an array of length 2")}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(base::testing::read_json_text_error<Read>(c.json), c.error);
  }
}

TEST(TensorKernel, TheTacticKernelOperatorsHoldTheirForm) {
  // One kernel with a symbolic tile: the symbolic operator kind reads it, the integer one refuses
  // the size.
  const std::string kernel = fmt::format(
      R"({{"reads": [{}], "ein_ops": null, "vector_ops": {{"inputs": [0], "insts": [{{"def": 1, "source": "relu",
          "expr": {{"Binary": {{"operator": "MaxF", "lhs": {{"Tensor": 0}}, "rhs": {{"ConstFloat": {{"inner": 0}}}}}}}}}}]}},
          "write": {{"input": {}, "output": {}}}}})",
      fmt::format(R"({{"input": {}, "subtraction": "None", "paddings": [], "slides": [], "strides": [],
                     "tiles": [{{"axis": {}, "size": {{"Var": "n"}}}}]}})",
                  descriptor_json(""), tag_json("t")),
      descriptor_json(""), descriptor_json(""));
  // Only the variant name differs between the two uses, so a difference in outcome comes from the
  // operator kind and not from the payload.
  const auto tactic = [&](std::string_view kind) {
    return fmt::format(R"({{"{}": {{"inputs": [1], "output": 2, "inner": {{"inner": {}, "kind": "EinsumByVe",
        "sparsity": "None"}}}}}})",
                       kind, kernel);
  };
  const OperatorOption sym = option(tactic("SymTacticKernel"));
  EXPECT_EQ(sym.kind_name(), "SymTacticKernel(EinsumByVe)");
  EXPECT_EQ(fmt::format("{}", sym), "SymTacticKernel\ninner: kind: EinsumByVe\n");
  const auto& payload = *sym.get_if<op::SymTacticKernel>();
  EXPECT_EQ(fmt::format("{}", payload.inner.inner.reads.at(0).tiles.at(0)), "sym_tile t, n");
  // The read takes three lines: its input, its tile, and the output derived from them, where the
  // tile has become the axis t=n of an otherwise empty shape. Instruction 1 prints its source name
  // as a trailing comment.
  EXPECT_EQ(long_form(payload.inner).value(),
            "kind: EinsumByVe\n"
            "+-----------+----------------------------------------+\n"
            "| INPUT[0]  | shape: Dynamic[], element_type: f32    |\n"
            "|           | sym_tile t, n                          |\n"
            "|           | shape: Dynamic[t=n], element_type: f32 |\n"
            "| VectorOps |                                        |\n"
            "| #0        | %1 = %0 max_f f0 // relu               |\n"
            "| Write     | shape: Dynamic[], element_type: f32    |\n"
            "|           | shape: Dynamic[], element_type: f32    |\n"
            "+-----------+----------------------------------------+\n");

  // The same size that was accepted as an expression is refused here as not being an unsigned
  // integer. The error is nested along the path from the operator's inner record through the
  // kernel and its reads to the tile.
  const ReadError size_error = fields({{"size", wrong_kind("unsigned integer")}});
  EXPECT_EQ(base::testing::read_json_text_error<OperatorOption>(tactic("TacticKernel")),
            fields({{"inner", fields({{"inner", fields({{"reads", fields({{"tiles", size_error}})}})}})}}));
}

// With several keys present, the kind declared first wins, whatever their order in the text:
// ReduceByVe is chosen although EinsumByVe is written before it. The values under the keys are not
// looked at, so null, 5 and {} are all accepted. A name that matches no kind fails in the same way
// as a bare string and as a key.
TEST(TensorKernel, KindsReadInTheirOwnOrder) {
  const struct {
    std::string_view json;
    TacticKernelKind kind;
  } cases[] = {
      {R"("ReduceByVe")", TacticKernelKind::ReduceByVe},
      {R"({"Interleaving": null, "EinsumByDpe": 5})", TacticKernelKind::EinsumByDpe},
      {R"({"EinsumByVe": {}, "ReduceByVe": {}})", TacticKernelKind::ReduceByVe},
      {R"({"EinsumByVe": 1, "TensorOperation": 1})", TacticKernelKind::TensorOperation},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok<TacticKernelKind>(c.json), c.kind) << c.json;
  EXPECT_EQ(base::testing::read_json_text_error<TacticKernelKind>("3"), wrong_kind("enum variant"));
  EXPECT_EQ(base::testing::read_json_text_error<TacticKernelKind>(R"("Einsum")"), ReadError(re::UnknownVariant{}));
  EXPECT_EQ(base::testing::read_json_text_error<TacticKernelKind>(R"({"Einsum": 1})"), ReadError(re::UnknownVariant{}));
}

// Covers the four forms: two are bare names, a single value is stored directly under its key, and
// the double form is an object with exactly two values and an axis.
TEST(TensorKernel, SubtractionsPrint) {
  const struct {
    std::string_view json;
    std::string_view printed;
  } cases[] = {
      {R"("None")", "sub: None"},
      {R"({"Single": -3})", "sub: Single(-3)"},
      {R"({"Double": {"values": [1, -2], "axis": 4}})", "sub: Double{values=[1,-2],axis=4}"},
      {R"("Tensor")", "sub: Tensor"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", read_ok<Subtraction>(c.json)), c.printed);
}

// The steps act in the order padding, slide, stride, tile. A slide replaces its axis by two: w/f,
// the number of places the window fits, and w/w, the window itself. Here w grows from 8 to 1 + 8 +
// 1 = 10 before the window of 3 is taken.
TEST(TensorKernel, OutputAxesOfARead) {
  Read padded_slide = read_hw();
  padded_slide.paddings = {{label("w"), 1, 1, {}}};
  padded_slide.slides = {{label("w"), 3}};
  // The slide counts the padded size: 10 - 3 + 1.
  EXPECT_EQ(axes_text(output_axes(padded_slide)), "[h=10, w/f=8, w/w=3]");

  // A stride divides the size and rounds up: 7 by 2 gives 4, and 9 by 3 gives 3. Tiles are
  // appended at the end in their own order, and one that shares its tag with an existing axis is
  // neither merged with it nor refused.
  Read stepped = read_hw();
  stepped.input.shape.inner = {{label("a"), 7}, {label("b"), 9}};
  stepped.strides = {{label("a"), 2}, {label("b"), 3}};
  stepped.tiles = {{label("t"), 4}, {label("a"), 2}};
  EXPECT_EQ(axes_text(output_axes(stepped)), "[a=4, b=3, t=4, a=2]");
  EXPECT_EQ(axes_text(output_axes(read_hw())), "[h=10, w=8]");

  // A window one longer than the axis fits nowhere.
  Read whole = read_hw();
  // The count is 10 - 11 + 1 = 0, which is still a valid size. This is the longest window allowed;
  // one longer would make the count negative and is an error.
  whole.slides = {{label("h"), 11}};
  EXPECT_EQ(axes_text(output_axes(whole)), "[h/f=0, h/w=11, w=8]");
}

// Each message names the step and, for a missing axis, lists the axes as they stand at that step,
// not those of the input. That makes the effect of earlier steps visible.
TEST(TensorKernel, BrokenReadsAreErrors) {
  // Every edit gets a fresh read, so no change carries over to the next expectation.
  const auto with = [](auto edit) {
    Read read = read_hw();
    edit(read);
    return axes_text(output_axes(read));
  };
  EXPECT_EQ(with([](Read& r) { r.paddings = {{label("x"), 1, 1, {}}}; }),
            "error: pad x, (1, 1), Zero names no axis of [h=10, w=8]");
  // A later slide cannot name an axis by the tag an earlier slide replaced.
  EXPECT_EQ(with([](Read& r) { r.slides = {{label("w"), 3}, {label("w"), 2}}; }),
            "error: slide w, 2 names no axis of [h=10, w/f=6, w/w=3]");
  // The slide uses the same tag as the axis, so the lookup succeeds and the check of the tag
  // itself is what fails. A slide needs a label with stride 1, because the two new axes are named
  // after that label; the dummy tag below has no label at all.
  EXPECT_EQ(with([](Read& r) {
              r.input.shape.inner[1].tag = label_stride("w", 2);
              r.slides = {{label_stride("w", 2), 3}};
            }),
            "error: slide axis should have stride 1 (axis: w_2)");
  EXPECT_EQ(with([](Read& r) {
              r.input.shape.inner[1].tag = npu_ir_common::DummyTag{};
              r.slides = {{npu_ir_common::DummyTag{}, 3}};
            }),
            "error: slide axis should have a label (axis: Dummy)");
  // The limit for w is 8 + 1 = 9, so 10 is the first window refused.
  EXPECT_EQ(with([](Read& r) { r.slides = {{label("w"), 10}}; }),
            "error: slide w, 10: the window is longer than the axis w=8 plus one");
  EXPECT_EQ(with([](Read& r) { r.strides = {{label("h"), 0}}; }), "error: stride step should not be 0 (axis: h)");
  // The padded size would be UINT64_MAX - 10 + 10 + 1, one more than 64 bits can hold, so this is
  // the smallest left padding that fails with a right padding of 1.
  EXPECT_EQ(with([](Read& r) { r.paddings = {{label("h"), UINT64_MAX - 10, 1, {}}}; }),
            "error: pad h, (18446744073709551605, 1), Zero: padding the axis h=10 leaves 64 bits");
}

// The same steps work on expressions, and the result is simplified: h becomes n + 1 + 1 - 3 + 1 =
// n places for the window of 3, and w becomes 8 / 2 = 4.
TEST(TensorKernel, SymbolicOutputAxes) {
  SymRead read;
  read.input.shape.inner = {{label("h"), V("n")}, {label("w"), SymExpr::constant(8)}};
  read.paddings = {{label("h"), SymExpr::constant(1), SymExpr::constant(1), {}}};
  read.slides = {{label("h"), SymExpr::constant(3)}};
  read.strides = {{label("w"), SymExpr::constant(2)}};
  const auto axes = output_axes(read);
  // ASSERT stops the test here on failure, since the axes are dereferenced right after.
  ASSERT_TRUE(axes.has_value()) << axes.error().message();
  EXPECT_EQ(fmt::format("{}", fmt::join(*axes, ", ")), "h/f=n, h/w=3, w=4");

  // A step that is a constant zero is caught in the symbolic form too, with the same message as
  // for an integer read.
  read.strides = {{label("w"), SymExpr::constant(0)}};
  EXPECT_EQ(output_axes(read).error().message(), "stride step should not be 0 (axis: w)");
}

// The output type is widened to a 32-bit working type by family: floating-point inputs give
// Float32, which narrows Float64, while Bool and the integer types give RawInt32.
TEST(TensorKernel, OutputElementTypes) {
  const struct {
    ElementKind input;
    ElementKind output;
  } cases[] = {
      {ElementKind::Bfloat16, ElementKind::Float32},
      {ElementKind::Float64, ElementKind::Float32},
      {ElementKind::Bool, ElementKind::RawInt32},
      {ElementKind::RawInt8, ElementKind::RawInt32},
  };
  for (const auto& c : cases) EXPECT_EQ(output_descriptor(read_hw(c.input)).value().element_type.kind(), c.output);
  // A quantized type is stored as an object with its parameters, so it is parsed here instead of
  // being built through read_hw. It follows the integer rule.
  Read quantized = read_ok<Read>(fmt::format(R"({{"input": {}, "subtraction": "None", {}}})",
                                             descriptor_json(axis_json("h", "2"), R"({"Int8": {"quantization_info": {
                      "quantization_parameters": [{"min": -1, "max": 1}], "axes": []}}})"),
                                             kNoSteps));
  EXPECT_EQ(output_descriptor(quantized).value().element_type.kind(), ElementKind::RawInt32);
}

// A read's first row is its input and carries the label, its last row is the derived output, and
// the steps stand between them with empty labels. Without steps the descriptor therefore appears
// twice.
TEST(TensorKernel, TableRows) {
  const auto rows_text = [](const std::vector<TableRow>& rows) {
    std::string text;
    for (const TableRow& row : rows) text += fmt::format("{}|{}\n", row.label, row.text);
    return text;
  };
  EXPECT_EQ(fmt::format("{}", TensorDescriptor{{}, ElementKind::Float32}), "shape: [], element_type: f32");
  Read read = read_hw();
  EXPECT_EQ(rows_text(table_rows(read, "INPUT[0]").value()),
            "INPUT[0]|shape: [h=10, w=8], element_type: f32\n"
            "|shape: [h=10, w=8], element_type: f32\n");
  // No "sub" row appeared above because a read without a subtraction prints none. The last row
  // shows the combined effect of the steps: w is 2 + 8 + 3 = 13 and the tile t is added at the
  // end. The subtraction changes neither shape nor type.
  read.subtraction = subtraction::Single{2};
  read.paddings = {{label("w"), 2, 3, {}}};
  read.tiles = {{label("t"), 2}};
  EXPECT_EQ(rows_text(table_rows(read, "X").value()),
            "X|shape: [h=10, w=8], element_type: f32\n"
            "|sub: Single(2)\n"
            "|pad w, (2, 3), Zero\n"
            "|tile t, 2\n"
            "|shape: [h=10, w=13, t=2], element_type: f32\n");

  // Both source texts are empty here, and an empty one leaves out its row or trailing comment. The
  // reduce mode prints as an operator sign, + for Add and * for Mul.
  EinOps ein_ops{{read_hw().input, {label("h"), label("w")}, ReduceKind::Add, ""}, ""};
  EXPECT_EQ(rows_text(table_rows(ein_ops)), "EinOps|shape: [h=10, w=8], element_type: f32\n|reduce: + h, w\n");
  ein_ops.mul_source = "INPUT[0] * INPUT[1]";
  ein_ops.reduce.source = "sum";
  ein_ops.reduce.mode = ReduceKind::Mul;
  EXPECT_EQ(rows_text(table_rows(ein_ops)),
            "EinOps|shape: [h=10, w=8], element_type: f32\n"
            "|(mul source: INPUT[0] * INPUT[1])\n"
            "|reduce: * h, w      // sum\n");
}

// A row is as high as its taller cell, and the shorter cell is filled with blanks: "B\nC" beside
// an empty text takes two lines. Column widths come from the longest single line, here "longer",
// not from the whole cell.
TEST(TensorKernel, TableCellsOfSeveralLines) {
  const std::vector<TableRow> rows = {{"A", "x\nlonger"}, {"", "z"}, {"B\nC", ""}};
  EXPECT_EQ(render_table(rows),
            "+---+--------+\n"
            "| A | x      |\n"
            "|   | longer |\n"
            "|   | z      |\n"
            "| B |        |\n"
            "| C |        |\n"
            "+---+--------+\n");
  // With no rows both columns have width zero, so only the padding of one blank on each side
  // remains, and the top and bottom rules stand together.
  EXPECT_EQ(render_table({}), "+--+--+\n+--+--+\n");
  // The rule follows each row of the list, not each printed line, so a cell of several lines is
  // never cut. The default style draws only the outer frame.
  EXPECT_EQ(render_table(rows, TableRules::EveryRow),
            "+---+--------+\n"
            "| A | x      |\n"
            "|   | longer |\n"
            "+---+--------+\n"
            "|   | z      |\n"
            "+---+--------+\n"
            "| B |        |\n"
            "| C |        |\n"
            "+---+--------+\n");
}

// The short form prints the kind alone and needs nothing derived. The long form adds the table of
// reads and the write, and rows for vector operations or a sparsity appear only when the kernel
// has them.
TEST(TensorKernel, TacticKernelPrintedForms) {
  TacticKernel kernel;
  kernel.kind = TacticKernelKind::Elementwise;
  kernel.inner.reads = {read_hw()};
  kernel.inner.write = {read_hw().input, read_hw().input};
  EXPECT_EQ(fmt::format("{}", kernel), "kind: Elementwise\n");
  EXPECT_EQ(long_form(kernel).value(),
            "kind: Elementwise\n"
            "+----------+---------------------------------------+\n"
            "| INPUT[0] | shape: [h=10, w=8], element_type: f32 |\n"
            "|          | shape: [h=10, w=8], element_type: f32 |\n"
            "| Write    | shape: [h=10, w=8], element_type: f32 |\n"
            "|          | shape: [h=10, w=8], element_type: f32 |\n"
            "+----------+---------------------------------------+\n");

  kernel.sparsity = read_ok<KernelSparsity>(fmt::format(
      R"({{"Sparse": {{"valid_pattern": {{"Linear": {{"axis": {}}}}}, "batch_axes": [], "valid_len": 7}}}})",
      pattern_axis("s", 16)));
  // The sparsity follows the kind on a line of its own, so only its start and the total of two
  // line breaks are checked, not the text of the pattern.
  EXPECT_EQ(fmt::format("{}", kernel).find("kind: Elementwise\nsparsity: "), 0U) << fmt::format("{}", kernel);
  EXPECT_EQ(std::ranges::count(fmt::format("{}", kernel), '\n'), 2);

  // The long form derives the reads' axes, so a broken read fails it.
  kernel.inner.reads[0].strides = {{label("h"), 0}};
  EXPECT_EQ(long_form(kernel).error().message(), "stride step should not be 0 (axis: h)");
}

TEST(TensorKernel, ReducibleAxes) {
  using npu_ir_common::MultiShapeAxis;
  std::vector<MultiShapeAxis> axes;
  for (uint64_t size : {2, 3, 4}) axes.push_back(MultiShapeAxis::new_axis({}, label_stride("a", 1), 0, size));
  const std::vector<AxisSubstitution> entries = reducible_axes(axes);
  ASSERT_EQ(entries.size(), 3U);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, axes[i]);
    EXPECT_EQ(entries[i].second.label().text(), fmt::format("REDUCIBLE<{}>", i));
    EXPECT_EQ(entries[i].second.volume(), axes[i].volume());
  }
}

}  // namespace
}  // namespace npu_ir::tensor_kernel
