// What a slice's placements measure: one (start, end) range per axis, end exclusive. Ranges
// read from Python never end before they start (the readers refuse such a range).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "llm-common/schema_values.h"

namespace generator {

// end - start per axis; nothing when a range ends before it starts.
std::optional<std::vector<std::uint64_t>> placement_extents(const llm_common::Placements& placements);
// The product of the extents, 1 for no axis; nothing for a reversed range or beyond 64 bits.
std::optional<std::uint64_t> placement_element_count(const llm_common::Placements& placements);

}  // namespace generator
