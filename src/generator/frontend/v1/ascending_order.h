// The column order that sorts a row of logits ascending, stably: equal values keep ascending
// column order. A least-significant-digit radix sort over the floats' bit patterns (mapped so
// that unsigned order is float order) is stable by construction and gives the order of any
// stable comparison sort for every row without NaN; -0 is read as +0 so that the two zeros
// tie as they compare. NaNs sort by their bits (above +inf, or below -inf when negative).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace generator {

class AscendingOrder {
 public:
  // The columns of `values` in ascending order of value; valid until the next call.
  std::span<const std::uint32_t> sort(std::span<const float> values);

 private:
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> keys_scratch_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> order_scratch_;
};

}  // namespace generator
