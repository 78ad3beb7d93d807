/*
 * Describes a unit by its own debug text, or by its address when it has none.
 */
#include "sprinter/sprint/run.h"

#include <fmt/format.h>

namespace sprinter {

std::string run_debug_text(const Run& unit, bool pretty) {
  if (std::optional<std::string> text = pretty ? unit.pretty_debug_text() : unit.debug_text()) {
    return *std::move(text);
  }
  return fmt::format("*{} as dyn Run", static_cast<const void*>(&unit));
}

}  // namespace sprinter
