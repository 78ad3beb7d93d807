/*
 * Sorts column indices by turning each float into an unsigned key and distributing keys and
 * columns together, lowest digit first, between the main and scratch vectors. All digit counts are
 * taken in the pass that builds the keys, since reordering the keys does not change them. The
 * returned span points into the object's own vector, which the next sort overwrites.
 */
#include "generator/frontend/v1/ascending_order.h"

#include <array>
#include <bit>
#include <cstddef>

#include "base/panic.h"

namespace generator {

namespace {

constexpr unsigned kDigitBits = 11;
constexpr std::uint32_t kDigits = 1U << kDigitBits;
constexpr unsigned kPasses = 3;  // 3 x 11 bits cover the 32-bit keys

// Unsigned order of the result is the float order: negative floats have every bit flipped,
// others only the sign bit.
std::uint32_t ordered_key(float value) {
  // The comparison is true for -0 as well, so both zeros get the key 0x80000000. For the rest, -2
  // maps to 0x3FFFFFFF, -1 to 0x407FFFFF and 1 to 0xBF800000, which ascend as the floats do.
  const float canonical = value == 0.0F ? 0.0F : value;
  const auto bits = std::bit_cast<std::uint32_t>(canonical);
  return (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
}

}  // namespace

std::span<const std::uint32_t> AscendingOrder::sort(std::span<const float> values) {
  const std::size_t n = values.size();
  // Columns and counts are held in 32 bits.
  if (n > std::size_t{UINT32_MAX}) base::panic("a logits row of 2^32 columns or more cannot be sorted");
  keys_.resize(n);
  keys_scratch_.resize(n);
  order_.resize(n);
  order_scratch_.resize(n);
  std::array<std::array<std::uint32_t, kDigits>, kPasses> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = ordered_key(values[i]);
    keys_[i] = key;
    order_[i] = static_cast<std::uint32_t>(i);
    for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass][(key >> (pass * kDigitBits)) & (kDigits - 1)];
  }
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    std::array<std::uint32_t, kDigits>& offsets = counts[pass];
    // A digit that every key shares moves nothing.
    if (n == 0 || offsets[(keys_[0] >> (pass * kDigitBits)) & (kDigits - 1)] == n) continue;
    std::uint32_t total = 0;
    // Turns counts into the first slot of each digit: counts 2, 0, 3 become 0, 2, 2.
    for (std::uint32_t& count : offsets) {
      const std::uint32_t here = count;
      count = total;
      total += here;
    }
    // Going through the entries in their current order keeps equal digits in the order of the
    // earlier passes, on which both stability and the final order rest.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t key = keys_[i];
      const std::uint32_t slot = offsets[(key >> (pass * kDigitBits)) & (kDigits - 1)]++;
      keys_scratch_[slot] = key;
      order_scratch_[slot] = order_[i];
    }
    // After the swap the main vectors hold the latest order, so the result is in `order_` however
    // many passes were skipped.
    keys_.swap(keys_scratch_);
    order_.swap(order_scratch_);
  }
  return order_;
}

}  // namespace generator
