// The display text of an error enumeration derived from std::variant: one lambda per variant.
#pragma once

#include <fmt/format.h>

#include <variant>

#include "base/overloaded.h"

namespace sprinter::internal {

template <class E, class... F>
fmt::appender visit_text(const E& error, F... texts) {
  return std::visit(base::Overloaded<F...>{texts...}, static_cast<const typename E::variant&>(error));
}

}  // namespace sprinter::internal
