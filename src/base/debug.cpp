#include "base/debug.h"

#include "base/panic.h"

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

void panic_no_display_text() { panic("this type has no display text; render it with {:?}"); }

}  // namespace base::debug_detail
