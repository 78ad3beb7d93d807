/*
 * Copies both views into flat vectors, pairs them by index and leaves the text to
 * format_value_pairs.
 */
#include "vod-izodo/value_pairs.h"

#include <vector>

#include "vod-izodo/indexer.h"

namespace vod_izodo {

std::string pairs_to_string(base::NdView<int32_t> first, base::NdView<int32_t> second, std::string_view separator) {
  // Must come first: the loop below indexes b by the length of a.
  if (first.size() != second.size()) panic_lock_step(first.size(), second.size());
  std::vector<int32_t> a(first.size());
  std::vector<int32_t> b(second.size());
  first.copy_to(a);
  second.copy_to(b);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (size_t i = 0; i < a.size(); ++i) pairs.emplace_back(a[i], b[i]);
  return format_value_pairs(pairs, separator);
}

}  // namespace vod_izodo
