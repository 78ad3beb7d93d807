/*
 * Turns a pass operation into its one-line text by visiting the variant, with one case for each
 * alternative. Every case writes through the same output iterator and gives back the advanced one,
 * so the caller can go on appending after it.
 */
#include "npu-ir/ve_pass/pass_op.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

#include "base/overloaded.h"

namespace npu_ir {
namespace {

std::string_view operand_name(uint64_t position) { return position == 0 ? "%l" : "%r"; }

}  // namespace

// The text is not a full record of the operation. The cache allocation type, the filter flags, the
// store settings of a local reduction and the broadcast flag of a global one are left out, so
// unequal operations can print alike.
fmt::appender format_display(fmt::appender out, const VePassOp& op) {
  using vector_ops_common::BufferingMode;
  const auto mode_name = [](BufferingMode mode) { return mode == BufferingMode::Bypass ? "Bypass" : "Buffering"; };
  return std::visit(
      base::Overloaded{
          [&](const ve_pass_op::Ternary& ternary) {
            return fmt::format_to(out, "{}, pos:[{}]", ternary.op, fmt::join(ternary.position, ", "));
          },
          [&](const ve_pass_op::Binary& binary) {
            // The operator serves as the separator between operands: positions [0, 1] give "%l",
            // then the operator with a space on each side, then "%r". A single position prints no
            // operator, and an empty list prints nothing.
            const std::string separator = fmt::format(" {} ", binary.op);
            for (std::size_t i = 0; i < binary.position.size(); ++i) {
              if (i != 0) out = fmt::format_to(out, "{}", separator);
              out = fmt::format_to(out, "{}", operand_name(binary.position[i]));
            }
            return out;
          },
          [&](const ve_pass_op::Unary& unary) { return fmt::format_to(out, "{}", unary.op); },
          [&](const ve_pass_op::WriteCache&) { return fmt::format_to(out, "WriteCache"); },
          [&](const ve_pass_op::FxpToFp& to_fp) { return fmt::format_to(out, "ToFp(fxp_int:{})", to_fp.int_width); },
          [&](const ve_pass_op::FpToFxp& to_fxp) { return fmt::format_to(out, "ToFxp(fxp_int:{})", to_fxp.int_width); },
          [&](const ve_pass_op::Filter&) { return fmt::format_to(out, "Filter"); },
          [&](const ve_pass_op::WriteVrf&) { return fmt::format_to(out, "WriteVrf"); },
          [&](const ve_pass_op::Split& split) { return fmt::format_to(out, "Split{}", mode_name(split.mode)); },
          [&](const ve_pass_op::Concat& concat) { return fmt::format_to(out, "Concat{}", mode_name(concat.mode)); },
          [&](const ve_pass_op::LocalReduce& reduce) {
            return fmt::format_to(out, "LReduce({}) [axes={}]", fmt::join(reduce.ops, ","),
                                  fmt::join(reduce.reduce_axes, " "));
          },
          [&](const ve_pass_op::GlobalReduce& reduce) {
            return fmt::format_to(out, "{} [ratio={}]", reduce.op, reduce.reduction_ratio);
          },
      },
      static_cast<const VePassOp::variant&>(op));
}

}  // namespace npu_ir
