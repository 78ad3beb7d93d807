/*
 * Turns vector-ops expressions, instructions and whole programs into text, and lays a program out
 * as table rows. An instruction writes its indentation and target, then hands its expression to
 * write_expr; for a branch that goes on to write_block, which writes the nested instructions
 * through write_instruction one level deeper, so the recursion follows the nesting. The level
 * travels down as an argument, and the output iterator is the only thing carried along: each step
 * returns it and the next continues from there. The format_display overloads for expressions,
 * instructions and programs start at level 0.
 */
#include "npu-ir/vector_program/printer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/overloaded.h"
#include "npu-ir/tensor_kernel/text_table.h"

namespace npu_ir {

namespace {

fmt::appender write_text(fmt::appender out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

fmt::appender indent(fmt::appender out, size_t level) { return std::fill_n(out, 4 * level, ' '); }

// The shortest digits that read back to the value, written out without an exponent.
fmt::appender write_float(fmt::appender out, float value) {
  // NaN and the infinities leave first because the code below relies on finding an 'e' and digits.
  // The sign of a NaN is dropped, that of an infinity kept.
  if (std::isnan(value)) return write_text(out, "NaN");
  if (std::isinf(value)) return write_text(out, value < 0 ? "-inf" : "inf");
  // The longest shortest-form f32 takes 15 characters (sign, nine digits, point, "e-38"), so the
  // conversion cannot run out of room and its error code is not looked at.
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific);
  const std::string_view scientific(text.data(), static_cast<size_t>(result.ptr - text.data()));
  const size_t marker = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, marker);
  int exponent = 0;
  // std::from_chars accepts a leading minus but not a plus, so a '+' is skipped along with the 'e'
  // while a '-' stays in the text.
  const std::string_view exponent_text = scientific.substr(marker + (scientific[marker + 1] == '+' ? 2 : 1));
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The sign is taken from the text and not from a comparison with zero, which keeps it for
  // negative zero: "-0e+00" comes out as "-0".
  if (mantissa.starts_with('-')) {
    *out++ = '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  // The mantissa is either one digit or a digit, a point and more digits; the point is dropped
  // here, so "1.25" gives "125".
  if (mantissa.size() > 2) digits += mantissa.substr(2);
  // The digits stand for 0.d1d2... times 10^(exponent + 1).
  const int point = exponent + 1;
  // Values below 1: 0.05 is "5e-02", so point is -1 and one zero goes between "0." and "5".
  if (point <= 0) {
    out = write_text(out, "0.");
    out = std::fill_n(out, -point, '0');
    return write_text(out, digits);
  }
  const auto whole = static_cast<size_t>(point);
  // Whole numbers get zeros up to the point and no fraction: 1500 is "1.5e+03", digits "15" and
  // point 4, so two zeros follow.
  if (digits.size() <= whole) {
    out = write_text(out, digits);
    return std::fill_n(out, whole - digits.size(), '0');
  }
  // The point falls inside the digits: 12.5 is "1.25e+01", digits "125" and point 2, split into
  // "12" and "5".
  out = write_text(out, std::string_view(digits).substr(0, whole));
  *out++ = '.';
  return write_text(out, std::string_view(digits).substr(whole));
}

// Writes the instructions of a branch side, then its result expression on a line of its own. The
// result comes last even when there are no instructions, as the parser's block rule expects.
fmt::appender write_block(fmt::appender out, const BranchInsts& block, size_t level) {
  for (const VectorInstruction& inst : block.insts) out = write_instruction(out, inst, level);
  out = indent(out, level);
  out = write_expr(out, *block.expr, level);
  *out++ = '\n';
  return out;
}

}  // namespace

fmt::appender format_display(fmt::appender out, DefId def) { return fmt::format_to(out, "%{}", def.value); }

fmt::appender format_display(fmt::appender out, MockCastKind kind) {
  return write_text(out, kind == MockCastKind::F32ToBf16 ? "f32_to_bf16(mock)" : "bf16_to_f32(mock)");
}

fmt::appender format_display(fmt::appender out, const VectorOperand& operand) {
  return std::visit(base::Overloaded{
                        [&](const vector_operand::Tensor& tensor) { return format_display(out, tensor.def); },
                        [&](const vector_operand::ConstFloat& value) {
                          *out++ = 'f';
                          return write_float(out, value.inner);
                        },
                        [&](const vector_operand::ConstInt& value) { return fmt::format_to(out, "i{}", value.value); },
                    },
                    static_cast<const VectorOperand::variant&>(operand));
}

fmt::appender format_display(fmt::appender out, const AxisSelector& axes) {
  return std::visit(base::Overloaded{
                        [&](const axis_selector::Tag& tag) {
                          out = write_text(out, "t[");
                          // The blank follows the last label too. The parser's axis_label cuts its
                          // token at the next white space, so this blank keeps the "]" out of the
                          // token.
                          for (const auto& label : tag.labels) out = fmt::format_to(out, "{} ", label.text());
                          *out++ = ']';
                          return out;
                        },
                        [&](const axis_selector::Position& position) {
                          out = write_text(out, "p[");
                          for (const uint64_t axis : position.positions) out = fmt::format_to(out, "{} ", axis);
                          *out++ = ']';
                          return out;
                        },
                    },
                    static_cast<const AxisSelector::variant&>(axes));
}

fmt::appender format_display(fmt::appender out, const FixedPointConversion& conversion) {
  if (const auto* to_float = std::get_if<fixed_point_conversion::FxpToFp>(&conversion)) {
    // The width follows without a blank, as in "to_f16"; the parser reads its digits directly
    // after the symbol.
    return fmt::format_to(out, "to_f{}", to_float->int_width);
  }
  return fmt::format_to(out, "to_i{}", std::get<fixed_point_conversion::FpToFxp>(conversion).int_width);
}

fmt::appender format_display(fmt::appender out, const Condition& condition) {
  out = format_display(out, condition.lhs);
  *out++ = ' ';
  out = write_text(out, vector_ops_common::alu_text(condition.op));
  *out++ = ' ';
  return format_display(out, condition.rhs);
}

fmt::appender write_expr(fmt::appender out, const VectorExpr& expr, size_t level) {
  namespace e = vector_expr;
  return std::visit(
      base::Overloaded{
          [&](const e::Identity& identity) { return format_display(out, identity.operand); },
          [&](const e::Unary& unary) {
            return fmt::format_to(out, "{} {}", vector_ops_common::alu_text(unary.op), unary.operand);
          },
          [&](const e::Binary& binary) {
            return fmt::format_to(out, "{} {} {}", binary.lhs, vector_ops_common::alu_text(binary.op), binary.rhs);
          },
          [&](const e::Reduce& reduce) {
            return fmt::format_to(out, "{} {} {}", vector_ops_common::alu_text(reduce.op), reduce.axes, reduce.operand);
          },
          [&](const e::Branch& branch) {
            out = fmt::format_to(out, "if {} {{\n", branch.condition);
            // Each block ends with a line feed, so the closing brace starts a new line and has the
            // white space before it that the parser requires. Only the later lines of a branch are
            // indented here; its first line was indented by whoever called.
            out = write_block(out, branch.true_branch, level + 1);
            out = indent(out, level);
            out = write_text(out, "}\n");
            out = indent(out, level);
            out = write_text(out, "else {\n");
            out = write_block(out, branch.false_branch, level + 1);
            out = indent(out, level);
            *out++ = '}';
            return out;
          },
          [&](const e::Conversion& conversion) {
            return fmt::format_to(out, "{} {}", conversion.operand, conversion.conversion);
          },
          [&](const e::MockCast& cast) { return fmt::format_to(out, "{} {}", cast.operand, cast.mock_cast); },
      },
      static_cast<const VectorExpr::variant&>(expr));
}

fmt::appender write_instruction(fmt::appender out, const VectorInstruction& inst, size_t level) {
  out = indent(out, level);
  out = fmt::format_to(out, "{} = ", inst.def);
  out = write_expr(out, inst.expr, level);
  *out++ = '\n';
  return out;
}

fmt::appender format_display(fmt::appender out, const VectorExpr& expr) { return write_expr(out, expr, 0); }

fmt::appender format_display(fmt::appender out, const VectorInstruction& inst) {
  return write_instruction(out, inst, 0);
}

fmt::appender format_display(fmt::appender out, const VectorOps& program) {
  for (const VectorInstruction& inst : program.insts) out = write_instruction(out, inst, 0);
  return out;
}

// Rows with a source end in " // " and the source, all at the column after the longest
// instruction text (counted in bytes, line feeds of branches included).
std::vector<tensor_kernel::TableRow> VectorOps::table_rows() const {
  // The texts are built in a first pass because the padding of any row depends on the longest of
  // them all, rows without a source included.
  std::vector<std::string> texts;
  texts.reserve(insts.size());
  size_t longest = 0;
  for (const VectorInstruction& inst : insts) {
    texts.push_back(fmt::format("{}", inst));
    longest = std::max(longest, texts.back().size());
  }
  std::vector<tensor_kernel::TableRow> rows;
  rows.reserve(insts.size() + 1);
  rows.push_back({"VectorOps", ""});
  for (size_t i = 0; i < insts.size(); ++i) {
    std::string text = std::move(texts[i]);
    if (!insts[i].source.empty()) {
      const size_t length = text.size();
      // The instruction's final line feed has to go so that the source stays on the same line.
      // Padding uses the length from before the removal: with a longest text of 20 bytes, one of
      // 13 shrinks to 12, gains 7 blanks and reaches 19, as does every other row with a source.
      // Rows without a source keep their line feed.
      text.pop_back();
      text.append(longest - length, ' ');
      text += " // ";
      text += insts[i].source;
    }
    rows.push_back({fmt::format("#{}", i), std::move(text)});
  }
  return rows;
}

}  // namespace npu_ir
