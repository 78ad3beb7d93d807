/*
 * Plain passes over shapes, token rows and tensor tables, without shared state; the name list is
 * built from the entry list, so both use the same KV-cache test.
 */
#include "generator/pipeline/shape_utilities.h"

#include <algorithm>

#include "base/arith.h"
#include "generator/pipeline/kv_names.h"

namespace generator {

std::optional<std::uint64_t> shape_element_count(std::span<const std::uint64_t> dimensions) {
  std::uint64_t count = 1;
  for (const std::uint64_t dimension : dimensions) {
    // Checked at each step in order: [0, 2^32, 2^32] gives 0, but [2^32, 2^32, 0] gives nothing
    // because the overflow comes first.
    const std::optional<std::uint64_t> product = base::checked_mul(count, dimension);
    if (!product) return std::nullopt;
    count = *product;
  }
  return count;
}

std::vector<std::int32_t> prompt_tokens_by_mask(std::span<const std::int32_t> tokens,
                                                std::span<const std::uint8_t> mask) {
  std::vector<std::int32_t> kept;
  const std::size_t length = std::min(tokens.size(), mask.size());
  for (std::size_t i = 0; i < length; ++i) {
    // Other mask bytes, 2 included, drop the token.
    if (mask[i] == 1) kept.push_back(tokens[i]);
  }
  return kept;
}

std::vector<const TensorMetadataMap::value_type*> non_kv_cache_entries(const TensorMetadataMap& table) {
  std::vector<const TensorMetadataMap::value_type*> entries;
  for (const auto& entry : table) {
    // The pointer refers into the table, which must outlive the result.
    if (!is_past_key_values_name(entry.first)) entries.push_back(&entry);
  }
  return entries;
}

std::vector<std::string> non_kv_cache_names(const TensorMetadataMap& table) {
  std::vector<std::string> names;
  for (const auto* entry : non_kv_cache_entries(table)) names.push_back(entry->first);
  return names;
}

}  // namespace generator
