#include "generator/scheduler/slot_planning.h"

#include <algorithm>

#include "base/panic.h"

namespace generator {

std::vector<std::uint64_t> choose_batch_groups(std::span<const std::uint64_t> sizes, std::uint64_t k,
                                               std::uint64_t capacity) {
  const auto fail = [] { base::panic("No decode batches were chosen"); };
  if (k == 0 || sizes.empty()) fail();
  // The best total is the largest reachable t <= capacity; it is below k x max(sizes), so the
  // table never needs more columns than that.
  const std::uint64_t limit = std::min(capacity, k * sizes.back());
  const std::uint64_t width = limit + 1;
  // reach[j][t]: some k-j values from sizes[i..] sum to t. The tie rule (later combination in
  // lexicographic index order) is a greedy walk that takes, at each position, the largest
  // index that can still complete the total exactly.
  const std::size_t n = sizes.size();
  // can[i][j][t] flattened: values at index >= i, j values, total t.
  std::vector<std::vector<bool>> can((n + 1) * (k + 1), std::vector<bool>(width, false));
  const auto at = [&](std::size_t i, std::uint64_t j) -> std::vector<bool>& { return can[i * (k + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0)[0] = true;
  for (std::size_t i = n; i-- > 0;) {
    for (std::uint64_t j = 1; j <= k; ++j) {
      std::vector<bool>& row = at(i, j);
      const std::vector<bool>& skip = at(i + 1, j);
      const std::vector<bool>& take = at(i, j - 1);
      for (std::uint64_t t = 0; t < width; ++t) {
        row[t] = skip[t] || (t >= sizes[i] && take[t - sizes[i]]);
      }
    }
  }
  std::uint64_t best = width;
  for (std::uint64_t t = width; t-- > 0;) {
    if (at(0, k)[t]) {
      best = t;
      break;
    }
  }
  if (best == width) fail();
  // The combinations of the best total, in enumeration order, end with the one whose index
  // vector is lexicographically largest: take the largest feasible index at each position.
  std::vector<std::uint64_t> chosen;
  std::uint64_t left = best;
  std::size_t from = 0;
  for (std::uint64_t j = k; j > 0; --j) {
    for (std::size_t i = n; i-- > from;) {
      if (left >= sizes[i] && at(i, j - 1)[left - sizes[i]]) {
        chosen.push_back(sizes[i]);
        left -= sizes[i];
        from = i;
        break;
      }
    }
  }
  return chosen;
}

std::uint64_t target_fill_level(std::span<const std::uint64_t> levels, std::uint64_t fill_volume) {
  if (levels.empty()) return 0;
  std::vector<std::uint64_t> sorted(levels.begin(), levels.end());
  std::ranges::sort(sorted);
  std::uint64_t remaining = fill_volume;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::uint64_t cost = (sorted[i] - previous) * i;
    if (remaining < cost) return previous + (remaining + i - 1) / i;
    remaining -= cost;
    previous = sorted[i];
  }
  const std::uint64_t n = sorted.size();
  return sorted.back() + (remaining + n - 1) / n;
}

std::vector<std::uint64_t> fill_to_target(std::span<const std::uint64_t> levels, std::uint64_t target,
                                          std::uint64_t packs) {
  std::vector<std::uint64_t> added;
  for (const std::uint64_t level : levels) {
    const std::uint64_t room = level < target ? target - level : 0;
    const std::uint64_t take = std::min(room, packs);
    added.push_back(take);
    packs -= take;
  }
  return added;
}

}  // namespace generator
