/*
 * Selects the `n` best entries of a probability row in one pass with a heap bounded to `n`, so the
 * whole row is never sorted. The heap's front is the weakest entry kept, which makes the test for
 * a newcomer a single comparison. Sorting the heap then gives the reported order, and `chosen` is
 * appended if it was not among them.
 */
#include "generator/frontend/top_logprobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/panic.h"

namespace generator {

PositionLogprobs top_logprobs(std::span<const float> probabilities, std::uint64_t n, std::uint32_t chosen) {
  if (chosen >= probabilities.size()) {
    base::panic_index_out_of_bounds(fmt::format("{}", probabilities.size()), fmt::format("{}", chosen));
  }
  struct Entry {
    float probability;
    std::uint32_t token;
  };
  // Ranks before: more probable, or as probable with a lower id.
  const auto before = [](const Entry& a, const Entry& b) {
    return a.probability > b.probability || (!(a.probability < b.probability) && a.token < b.token);
  };
  // With `n` 0 nothing is kept, the loop does not run and the result is `chosen` alone.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, probabilities.size()));
  std::vector<Entry> best;
  best.reserve(keep);
  // A heap whose front is the entry that ranks last.
  for (std::uint32_t token = 0; token < probabilities.size() && keep > 0; ++token) {
    const Entry entry{probabilities[token], token};
    if (best.size() < keep) {
      best.push_back(entry);
      std::push_heap(best.begin(), best.end(), before);
    } else if (entry.probability > best.front().probability) {
      // pop_heap moves the weakest entry to the back, where the new one overwrites it. For {0.1,
      // 0.4, 0.4, 0.1} with `n` 2 and `chosen` 3, token 2 replaces token 0, and the output lists
      // tokens 1, 2, 3.
      std::pop_heap(best.begin(), best.end(), before);
      best.back() = entry;
      std::push_heap(best.begin(), best.end(), before);
    }
  }
  std::sort_heap(best.begin(), best.end(), before);
  PositionLogprobs out;
  out.reserve(best.size() + 1);
  bool listed = false;
  for (const Entry& entry : best) {
    // A probability of 0 is reported as minus infinity.
    out.emplace_back(static_cast<std::int32_t>(entry.token), std::log(entry.probability));
    listed = listed || entry.token == chosen;
  }
  if (!listed) out.emplace_back(static_cast<std::int32_t>(chosen), std::log(probabilities[chosen]));
  return out;
}

}  // namespace generator
