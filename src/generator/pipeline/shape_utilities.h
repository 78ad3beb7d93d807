// Small passes that the pipeline code shares: the element count of a shape, the real tokens
// of a padded prompt row, and the tensors of a name-keyed table that are not KV-cache tensors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "llm-common/schema_values.h"
#include "llm-common/tensor_metadata.h"

namespace generator {

// The product of the dimensions, 1 for none; nothing beyond 64 bits.
std::optional<std::uint64_t> shape_element_count(std::span<const std::uint64_t> dimensions);

// The tokens whose mask byte is 1, side by side until either row ends.
std::vector<std::int32_t> prompt_tokens_by_mask(std::span<const std::int32_t> tokens,
                                                std::span<const std::uint8_t> mask);

using TensorMetadataMap = llm_common::StringMap<llm_common::TensorMetadata>;

// The entries whose names are no KV-cache names, in the table's order.
std::vector<const TensorMetadataMap::value_type*> non_kv_cache_entries(const TensorMetadataMap& table);
std::vector<std::string> non_kv_cache_names(const TensorMetadataMap& table);

}  // namespace generator
