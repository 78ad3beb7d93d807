/*
 * Multiplies the leading extents into a row count, so a shape of {2, 3, 4} gives 6 rows of 4.
 */
#include "vod-izodo/gather_rows.h"

#include <functional>
#include <numeric>

namespace vod_izodo::gather_detail {

RowShape row_shape(std::span<const size_t> shape) {
  if (shape.empty()) return {1, 1};
  if (shape.size() == 1) return {shape[0], 1};
  return {std::reduce(shape.begin(), shape.end() - 1, size_t{1}, std::multiplies<>()), shape.back()};
}

}  // namespace vod_izodo::gather_detail
