// The text form of vector-ops programs: the parser's grammar and failures, the printer's
// forms and table rows, and printing followed by parsing on random programs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "npu-ir/tensor_kernel/text_table.h"
#include "npu-ir/vector_program/printer.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir {
namespace {

namespace e = vector_expr;
namespace o = vector_operand;
using Op = BinaryOperator;

VectorOperand tensor(uint64_t def) { return o::Tensor{DefId{def}}; }

// The parsed program printed back, or "error: " and the failure's message.
std::string reparsed(std::string_view text) {
  // VectorOps::parse gives back instructions alone, so they are wrapped with an empty input list
  // before printing. The texts compared say nothing about a program's inputs.
  const auto insts = VectorOps::parse(text);
  if (!insts) return "error: " + insts.error().message();
  return fmt::format("{}", VectorOps{{}, *insts});
}

// Each pair holds a text and what the printer makes of it after parsing. Two instructions may
// share a line on the way in and are printed one per line. A text of blanks alone is an empty
// program, not a failure.
TEST(VectorOpsParse, ReadsEachFormAndRefusesMisplacedBlanks) {
  // Numbers outside a type's range still read in some rows: f1e39 is too large for a float and
  // becomes finf, f-1e-60 rounds to zero but keeps its sign, and %-1 wraps to 2^64 - 1. In the
  // >=_unsigned row, %2 = %1 is accepted as a complete instruction and parsing then fails on the
  // text behind it.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {" \n\t\r\n ", ""},
      {"\n%3 = %1 + %2\r\n%4 = %3\n\n", "%3 = %1 + %2\n%4 = %3\n"},
      {"%3 =\t%1", "%3 = %1\n"},
      {"%3 = %1 +_fxp_sat %2 %4 = %1 <<_sat i-7", "%3 = %1 +_fxp_sat %2\n%4 = %1 <<_sat i-7\n"},
      {"%3 = + t[N C] %1", "%3 = + t[N C ] %1\n"},
      {"%3 = max_f p[ 0  1 ] %1", "%3 = max_f p[0 1 ] %1\n"},
      {"%3 = min_i p[2]%1", "%3 = min_i p[2 ] %1\n"},
      {"%3 = exp %1", "%3 = exp %1\n"},
      {"%3 = neg_exp %1", "%3 = neg_exp %1\n"},
      {"%2 = %1 to_i16", "%2 = %1 to_i16\n"},
      {"%2 = %1 to_f8", "%2 = %1 to_f8\n"},
      {"%2 = %1 f32_to_bf16(mock)", "%2 = %1 f32_to_bf16(mock)\n"},
      {"%2 = %1 >=_unsigned i3",
       "error: failed to parse vector-ops(input: %2 = %1 >=_unsigned i3, remaining: >=_unsigned i3)"},
      {"%1 = f1e5 %2 = f.5 %3 = f5. %4 = f-0.25 %5 = f+2E-1",
       "%1 = f100000\n%2 = f0.5\n%3 = f5\n%4 = f-0.25\n%5 = "
       "f0.2\n"},
      {"%1 = fNaN %2 = finf %3 = fINF %4 = f1e39 %5 = f-1e-60",
       "%1 = fNaN\n%2 = finf\n%3 = finf\n%4 = finf\n%5 = f-0\n"},
      {"%1 = %+4 %2 = i-2147483648 %3 = i2147483647", "%1 = %4\n%2 = i-2147483648\n%3 = i2147483647\n"},
      {"%-1 = %0", "%18446744073709551615 = %0\n"},
      {"%3 = if %1 != i0 { %0 } else { %4 = %0 * f2 %4 }",
       "%3 = if %1 != i0 {\n    %0\n}\nelse {\n    %4 = %0 * f2\n    %4\n}\n"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(reparsed(text), printed) << text;
}

TEST(VectorOpsParse, LeavesWhatItCannotReadInItsMessage) {
  // The words "parsed" and "message: " keep an unexpected success, or a message of another shape,
  // from passing as an unread tail. For "%3 = finfinity" the message goes on after the head with
  // "inity)", and "inity" is returned.
  const auto remaining = [](std::string_view text) -> std::string {
    const auto insts = VectorOps::parse(text);
    if (insts) return "parsed";
    const std::string message = insts.error().message();
    const std::string head = fmt::format("failed to parse vector-ops(input: {}, remaining: ", text);
    if (!message.starts_with(head) || !message.ends_with(")")) return "message: " + message;
    return message.substr(head.size(), message.size() - head.size() - 1);
  };
  // The tail shows how far parsing got. A right-hand side that cannot be read leaves its whole
  // instruction, as with exp%1, while a readable start leaves what follows it, as with *_mask
  // after %3 = %1. A fault inside a branch block leaves the outer instruction from its %3 on. Both
  // i2147483648 and %2147483648 are one past the largest signed 32-bit value.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"%3=%1", "%3=%1"},
      {"%3 = %1 *_mask %2", "*_mask %2"},
      {"%3 = \n%1", "%3 = \n%1"},
      {"%1 = %0\n  %3 = +t[N] %1", "%3 = +t[N] %1"},
      {"%3 = + p[] %1", "%3 = + p[] %1"},
      {"%3 = max_f p[0,2] %1", "%3 = max_f p[0,2] %1"},
      {"%3 = exp%1", "%3 = exp%1"},
      {"%3 = f-inf", "%3 = f-inf"},
      {"%3 = finfinity", "inity"},
      {"%3 = i2147483648", "%3 = i2147483648"},
      {"%2147483648 = %0", "%2147483648 = %0"},
      {"%2 = %1 to_f4294967296", "to_f4294967296"},
      {"%2 = %1 to_i 8", "to_i 8"},
      {"%2 = %1 BF16_TO_F32(mock)", "BF16_TO_F32(mock)"},
      {"%2 = %1 + %2\n%3 = if %1 != i0 {\n %0}\nelse {\n %4\n}", "%3 = if %1 != i0 {\n %0}\nelse {\n %4\n}"},
      {"%3 = if %1 != i0 { %5 = exp%0\n %0 } else { %4 }", "%3 = if %1 != i0 { %5 = exp%0\n %0 } else { %4 }"},
      {"%3 = + t[None] %1", "%3 = + t[None] %1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(remaining(text), expected) << text;
}

// The message here is the bare text from behind the f to the end of the input, without the usual
// frame: "%1 = f1e %2 = %0" gives "1e %2 = %0".
TEST(VectorOpsParse, StopsAtAnExponentWithoutDigits) {
  for (const std::string_view text : {"%1 = f1e", "%1 = %0 + f1e", "%3 = if %1 != f1E+ {\n %0\n}\nelse {\n %4\n}",
                                      "%1 = f1e %2 = %0", "%3 = f-1.5e- %4"}) {
    const auto insts = VectorOps::parse(text);
    ASSERT_FALSE(insts) << text;
    const std::string_view message = insts.error().message();
    // Searching from the back finds the number because none of these texts has a letter f behind
    // it. A new row has to keep to that.
    const size_t number = text.rfind('f') + 1;
    EXPECT_EQ(message, text.substr(number)) << text;
  }
}

// %3 = if %1 != i0 { %9 = if %1 != i0 { .. } else { %2 } %9 } else { %2 }, `depth` branches deep.
std::string nested_branches(size_t depth) {
  std::string text = "%3 = ";
  // Counts from 1 because the innermost branch is added on its own below. A depth of 0 would give
  // the same text as 1.
  for (size_t i = 1; i < depth; ++i) text += "if %1 != i0 {\n%9 = ";
  text += "if %1 != i0 {\n%0\n} else {\n%2\n}";
  for (size_t i = 1; i < depth; ++i) text += "\n%9\n} else {\n%2\n}";
  return text;
}

TEST(VectorOpsParse, BoundsHowDeepBranchesNest) {
  const auto shallow = VectorOps::parse(nested_branches(100));
  ASSERT_TRUE(shallow) << shallow.error().message();
  // nested_branches writes no indentation, so the parsed program is printed first and the round
  // trip is checked on that printed text.
  EXPECT_EQ(reparsed(fmt::format("{}", VectorOps{{}, *shallow})), fmt::format("{}", VectorOps{{}, *shallow}));
  for (const size_t depth : {size_t{129}, size_t{10'000}}) {
    EXPECT_EQ(reparsed(nested_branches(depth)), "error: vector-ops branches nested deeper than 128 levels") << depth;
  }
  EXPECT_TRUE(VectorOps::parse(nested_branches(128)));
}

// The printer writes more than the parser reads: + p[], *_mask and f-inf have a printed form here,
// yet LeavesWhatItCannotReadInItsMessage finds them unread.
TEST(VectorOpsPrint, WritesEachNodeInItsTextForm) {
  // Floats are written without an exponent, however long that gets: bit pattern 1, the smallest
  // positive float, takes 45 decimals.
  const std::vector<std::pair<VectorExpr, std::string_view>> cases = {
      {e::Binary{Op::SubF, tensor(4), tensor(5)}, "%4 - %5"},
      {e::Unary{UnaryOperator::Exp, tensor(6)}, "exp %6"},
      {e::Reduce{LocalReduceOperator::LocalReduceMaxF, axis_selector::Tag{{npu_ir_common::AxisTagLabel::owned("N")}},
                 tensor(4)},
       "max_f t[N ] %4"},
      {e::Reduce{LocalReduceOperator::LocalReduceAddF, axis_selector::Position{{0, 1}}, tensor(1)}, "+ p[0 1 ] %1"},
      {e::Reduce{LocalReduceOperator::LocalReduceAddF, axis_selector::Position{}, tensor(1)}, "+ p[] %1"},
      {e::Conversion{fixed_point_conversion::FpToFxp{16}, tensor(2)}, "%2 to_i16"},
      {e::MockCast{MockCastKind::Bf16ToF32, tensor(2)}, "%2 bf16_to_f32(mock)"},
      {e::Binary{Op::MaskMulF, o::ConstFloat{2.5F}, o::ConstFloat{-3.0F}}, "f2.5 *_mask f-3"},
      {e::Binary{Op::AbsMaxI, o::ConstInt{-7}, o::ConstFloat{-0.0F}}, "i-7 |max|_i f-0"},
      {e::Identity{o::ConstFloat{std::bit_cast<float>(uint32_t{1})}},
       "f0.000000000000000000000000000000000000000000001"},
      {e::Identity{o::ConstFloat{1e20F}}, "f100000000000000000000"},
      {e::Identity{o::ConstFloat{1e-7F}}, "f0.0000001"},
      {e::Identity{o::ConstFloat{-std::numeric_limits<float>::infinity()}}, "f-inf"},
  };
  for (const auto& [expr, text] : cases) EXPECT_EQ(fmt::format("{}", expr), text);
}

VectorExpr branch(BranchInsts true_branch, BranchInsts false_branch) {
  return e::Branch{Condition{ComparisonOperator::NotEqual, tensor(1), o::ConstInt{0}}, std::move(true_branch),
                   std::move(false_branch)};
}

// The block's result comes first here but is printed last, after the instructions.
BranchInsts block(VectorOperand value, std::vector<VectorInstruction> insts = {}) {
  return BranchInsts{VectorExpr(e::Identity{value}), std::move(insts)};
}

TEST(VectorOpsPrint, IndentsBranchBlocksByLevel) {
  const VectorExpr empty = branch(block(tensor(0)), block(o::ConstFloat{1.0F}));
  EXPECT_EQ(fmt::format("{}", empty), "if %1 != i0 {\n    %0\n}\nelse {\n    f1\n}");
  const VectorExpr nested = branch(block(tensor(5), {VectorInstruction{DefId{5}, empty, ""}}), block(tensor(2)));
  // An instruction prints with a line break at its end and an expression does not, which is why
  // this text ends in one and the text of the bare branch above does not. The source "src" does
  // not appear, so parsing cannot bring it back.
  const std::string text = fmt::format("{}", VectorInstruction{DefId{3}, nested, "src"});
  EXPECT_EQ(text,
            "%3 = if %1 != i0 {\n"
            "    %5 = if %1 != i0 {\n"
            "        %0\n"
            "    }\n"
            "    else {\n"
            "        f1\n"
            "    }\n"
            "    %5\n"
            "}\n"
            "else {\n"
            "    %2\n"
            "}\n");
  EXPECT_EQ(reparsed(text), text);
}

TEST(VectorOpsPrint, AlignsTheSourcesOfTableRows) {
  const VectorOps program{{0},
                          {{DefId{1}, e::Unary{UnaryOperator::Exp, tensor(0)}, "softmax"},
                           {DefId{2}, e::Binary{Op::MaxF, tensor(1), o::ConstFloat{0.5F}}, ""},
                           {DefId{3}, e::Identity{tensor(2)}, "out"}}};
  const std::vector<tensor_kernel::TableRow> rows = program.table_rows();
  // Texts are padded to the longest one, here the 18 columns of "%2 = %1 max_f f0.5": 11 + 7 in
  // the first row and 7 + 11 in the last. A row without a source keeps the line break of the
  // printed instruction. The number after # is the position in the program, not the definition.
  const std::vector<tensor_kernel::TableRow> expected = {{"VectorOps", ""},
                                                         {"#0", "%1 = exp %0" + std::string(7, ' ') + " // softmax"},
                                                         {"#1", "%2 = %1 max_f f0.5\n"},
                                                         {"#2", "%3 = %2" + std::string(11, ' ') + " // out"}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(VectorOps{}.table_rows(), (std::vector<tensor_kernel::TableRow>{{"VectorOps", ""}}));
  EXPECT_EQ(fmt::format("{}", VectorOps{}), "");
}

// The first cell of the second column has three bytes but fills two columns, so it needs one blank
// more than xyz. Padding by bytes would give it none.
TEST(TextTable, PadsCellsByDisplayWidth) {
  const std::vector<tensor_kernel::TableRow> rows = {{"ab", "\xe5\xb9\x85"}, {"\xc3\xa9", "xyz"}};
  EXPECT_EQ(tensor_kernel::render_table(rows),
            "+----+-----+\n"
            "| ab | \xe5\xb9\x85  |\n"
            "| \xc3\xa9  | xyz |\n"
            "+----+-----+\n");
}

// Random programs within what the text form expresses: block results are identities, no
// MaskMulF, no negative infinity, definitions below 2^31, lists not empty.
class RandomProgram {
 public:
  explicit RandomProgram(uint32_t seed) : random_(seed) {}

  std::vector<VectorInstruction> insts(int depth) {
    // The top level gets 1 to 4 instructions and a branch block 0 to 3, so blocks holding just a
    // result occur too.
    std::vector<VectorInstruction> list(below(4) + (depth == 0 ? 1 : 0));
    // The source stays empty because the text form does not carry one.
    for (VectorInstruction& inst : list) inst = {DefId{below(1U << 31)}, expr(depth), ""};
    return list;
  }

 private:
  // The bound must be at least 1, as 0 would wrap bound - 1 to the largest uint32_t.
  uint32_t below(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random_); }

  VectorOperand operand() {
    switch (below(3)) {
      case 0: return tensor(below(1U << 31));
      case 1: return o::ConstInt{static_cast<int32_t>(random_())};
      default: break;
    }
    float value = std::bit_cast<float>(static_cast<uint32_t>(random_()));
    // The text fNaN does not tell one NaN's bits from another's, and the parser refuses f-inf, so
    // both are replaced.
    if (std::isnan(value) || value == -std::numeric_limits<float>::infinity()) value = 0.5F;
    // A quarter of the floats are whole numbers from 0 to 99, which random bits would rarely give.
    return o::ConstFloat{below(4) == 0 ? static_cast<float>(below(100)) : value};
  }

  AxisSelector axes() {
    if (below(2) == 0) {
      std::vector<uint64_t> positions(1 + below(3));
      for (uint64_t& position : positions) position = random_();
      return axis_selector::Position{positions};
    }
    std::vector<npu_ir_common::AxisTagLabel> labels(1 + below(3));
    for (auto& label : labels) label = npu_ir_common::AxisTagLabel::owned(fmt::format("L{}x", below(50)));
    return axis_selector::Tag{labels};
  }

  VectorExpr expr(int depth) {
    // Value 6 is a branch and can be drawn at depths 0 and 1 alone. Its blocks are built at depth
    // + 1, so branches nest at most two deep and the recursion ends.
    switch (below(depth < 2 ? 7 : 6)) {
      case 0: return e::Identity{operand()};
      case 1: return e::Unary{static_cast<UnaryOperator>(below(10)), operand()};
      case 2: {
        auto op = static_cast<Op>(below(30));
        // MaskMulF prints as *_mask, which the parser leaves unread.
        if (op == Op::MaskMulF) op = Op::MulF;
        return e::Binary{op, operand(), operand()};
      }
      case 3: return e::Reduce{static_cast<LocalReduceOperator>(below(6)), axes(), operand()};
      case 4:
        if (below(2) == 0)
          return e::Conversion{fixed_point_conversion::FxpToFp{static_cast<uint32_t>(random_())}, operand()};
        return e::Conversion{fixed_point_conversion::FpToFxp{below(40)}, operand()};
      case 5: return e::MockCast{below(2) == 0 ? MockCastKind::F32ToBf16 : MockCastKind::Bf16ToF32, operand()};
      default:
        return e::Branch{Condition{static_cast<ComparisonOperator>(below(5)), operand(), operand()},
                         block(operand(), insts(depth + 1)), block(operand(), insts(depth + 1))};
    }
  }

  std::mt19937 random_;
};

TEST(VectorOpsPrint, ReadsBackWhatItPrints) {
  for (uint32_t seed = 0; seed < 10000; ++seed) {
    const VectorOps program{{}, RandomProgram(seed).insts(0)};
    const std::string text = fmt::format("{}", program);
    const auto parsed = VectorOps::parse(text);
    ASSERT_TRUE(parsed) << text << parsed.error().message();
    // Comparing instructions instead of printed text also catches a misreading that happens to
    // print the same.
    ASSERT_EQ(*parsed, program.insts) << text;
  }
}

}  // namespace
}  // namespace npu_ir
