/*
 * Gives the shared schema values their layout and text forms: the layout and its error come
 * unchanged from the sprinter library, and the texts are built with fmt or through the debug
 * writer.
 */
#include "llm-common/schema_values.h"

#include <fmt/format.h>

#include "base/debug_writer.h"

namespace llm_common {

base::Result<sprinter::TensorLayout, sprinter::TensorLayoutError> contiguous_layout(const TensorShape& shape) {
  return sprinter::TensorLayout::contiguous(shape);
}

bool debug_fmt(base::DebugWriter& writer, const U64& value) {
  return writer.write_number("", "", fmt::format("{}", value.value));
}

bool debug_fmt(base::DebugWriter& writer, const TensorId& id) {
  return writer.tuple("TensorId")
      .value([&](base::DebugWriter& w) { return base::write_quoted_text(w, id.text); })
      .finish();
}

std::string placements_text(const Placements& placements) {
  std::string text;
  for (const auto& [start, end] : placements) {
    // Empty text marks the first pair, since each pair adds characters.
    if (!text.empty()) text += ',';
    fmt::format_to(std::back_inserter(text), "({}, {})", start, end);
  }
  return text;
}

}  // namespace llm_common
