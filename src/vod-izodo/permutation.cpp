/*
 * Tests the whole order up front, so that apply_permutation stops on a bad one before any item has
 * moved.
 */
#include "vod-izodo/permutation.h"

#include "base/panic.h"

namespace vod_izodo {

void check_order_covers(std::span<const size_t> order, size_t count) {
  if (order.size() < count) {
    // The first index missing from a short order equals its length.
    base::panic_index_out_of_bounds(std::to_string(order.size()), std::to_string(order.size()));
  }
  for (const size_t position : order.first(count)) {
    if (position >= count) base::panic_index_out_of_bounds(std::to_string(count), std::to_string(position));
  }
}

}  // namespace vod_izodo
