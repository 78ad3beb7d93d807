// The text form of axis tags read by the vector-ops language. A parser consumes a prefix of its
// input and returns the value and the rest; when nothing fits it fails without consuming, so
// that the caller can try other forms.
//
//   tag    := "None" | "Dummy" | "Broadcast"                      (plain prefixes)
//           | "sym_" label ["_" stride-expr]                      LabelSymbolicStride (stride 1)
//           | label ["_" u32]                                     LabelStride (stride 1)
//   label  := (alnum-run | paren-run)+  |  "[" [tag ("," tag)*] "]"
//   stride-expr := ["-" | "+"] i32 digits  |  alnum-run (a decimal i64 or a variable name)
// A bracketed label becomes "[" + the printed tags joined by "," + "]": '[a,b_2]' is '[a_1,b_2]'.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/reflect.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"

namespace npu_ir_common {

// The input at which no axis tag or label starts.
struct AxisTagTextError {
  std::string input;
  friend bool operator==(const AxisTagTextError&, const AxisTagTextError&) = default;
  friend fmt::appender format_display(fmt::appender out, const AxisTagTextError& error) {
    return fmt::format_to(out, "no axis tag at \"{}\"", error.input);
  }
};
VL_RECORD(AxisTagTextError, "AxisTagTextError", input)

template <class T>
using Parsed = base::Result<std::pair<T, std::string_view>, AxisTagTextError>;

// Bracketed labels nest; deeper nesting than this is refused.
inline constexpr int kMaxLabelNesting = 32;

Parsed<AxisTag> parse_axis_tag(std::string_view input);
Parsed<AxisTagLabel> parse_axis_label(std::string_view input);

}  // namespace npu_ir_common
