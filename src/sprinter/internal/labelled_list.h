// Lists whose items are labelled with their position ("b0=0x100* b1=0x400", "I0 = <Buffer ..>"):
// before each item its prefix, its position from 0 and its suffix, the items apart by the
// separator. An empty list is the empty text.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace sprinter::internal {

// `form(out, item)` appends the item's own text.
template <class Items, class Form>
std::string labelled_list(std::string_view prefix, std::string_view suffix, std::string_view separator,
                          const Items& items, Form&& form) {
  std::string out;
  size_t position = 0;
  for (const auto& item : items) {
    if (position > 0) out += separator;
    fmt::format_to(std::back_inserter(out), "{}{}{}", prefix, position++, suffix);
    form(out, item);
  }
  return out;
}

}  // namespace sprinter::internal
