// The text form of vector-ops programs, the one `VectorOps::parse` reads (parser.cpp):
//
//   %4 = %4 - %5          %6 = exp %6            %7 = max_f t[N C ] %4
//   %2 = %2 to_i16        %3 = %1 f32_to_bf16(mock)      %5 = + p[0 1 ] f2.5
//   %3 = if %1 != i0 {
//       %4 = %0 * f0.5
//       %4
//   }
//   else {
//       f-3
//   }
//
// A float prints as the shortest positional decimal that reads back to the same f32 (no
// exponent; -0, NaN, inf, -inf). A branch writes its blocks one indentation unit (four
// spaces) deeper than its own line and ends with "}" without a line feed: the instruction
// ends the line. The display of a program is that of each instruction, each with its line
// feed; its `inputs` are not shown.
#pragma once

#include <cstddef>

#include <fmt/core.h>

#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir {

// The expression at an indentation level (it matters for branches only).
fmt::appender write_expr(fmt::appender out, const VectorExpr& expr, size_t level);
// The level's indentation, the instruction and a line feed.
fmt::appender write_instruction(fmt::appender out, const VectorInstruction& inst, size_t level);

}  // namespace npu_ir
