#include "llm-common/schema_values.h"

#include <fmt/format.h>

namespace llm_common {

base::Result<sprinter::TensorLayout, sprinter::TensorLayoutError> contiguous_layout(const TensorShape& shape) {
  return sprinter::TensorLayout::contiguous(shape);
}

std::string placements_text(const Placements& placements) {
  std::string text;
  for (const auto& [start, end] : placements) {
    if (!text.empty()) text += ',';
    fmt::format_to(std::back_inserter(text), "({}, {})", start, end);
  }
  return text;
}

}  // namespace llm_common
