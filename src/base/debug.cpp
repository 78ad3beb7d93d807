#include "base/debug.h"

namespace base::debug_detail {

// The float forms put "-" first; padding goes between the sign and the digits when
// zero-padding is asked for, so the sign is passed apart.
bool render_float_text(DebugWriter& writer, std::string_view text) {
  std::string_view sign = writer.spec().plus ? "+" : "";
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  if (text == "NaN") sign = "";
  return writer.write_number(sign, "", text);
}

}  // namespace base::debug_detail
