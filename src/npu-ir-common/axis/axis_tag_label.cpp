/*
 * Builds the labels of axis positions, taking single digits from a static table and formatting
 * larger numbers into text of their own.
 */
#include "npu-ir-common/axis/axis_tag_label.h"

#include <array>

namespace npu_ir_common {

VL_OUT_OF_LINE_SPECIAL_MEMBERS_DEFINE(LabelText)

AxisTagLabel axis_position_label(uint64_t position) {
  // The views point at string literals, which meets the lifetime that shared requires.
  static constexpr std::array<std::string_view, 10> kDigits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  if (position < kDigits.size()) return AxisTagLabel::shared(kDigits[position]);
  return AxisTagLabel::owned(fmt::format("{}", position));
}

}  // namespace npu_ir_common
