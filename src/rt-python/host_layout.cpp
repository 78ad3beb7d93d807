#include "rt-python/host_layout.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/arith.h"
#include "base/panic.h"

namespace rt_python {

namespace {

constexpr uint64_t kSignedMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

base::Unexpected<std::string> bad_layout(const char* what) {
  return base::unexpected(std::string("bad shape and/or strides: ") + what);
}

uint64_t magnitude(int64_t stride) {
  return stride < 0 ? uint64_t{0} - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
}

// (|stride|, length) of one axis longer than 1. The direction of an axis does not decide
// whether two index tuples meet: reversing it only renumbers its indices.
using AxisSpan = std::pair<uint64_t, uint64_t>;

// Whether two index tuples address one element, for `count` elements within `reach`.
bool indices_meet(std::span<AxisSpan> spans, uint64_t reach, uint64_t count) {
  // Axes sorted by stride never meet when each stride passes the reach of the shorter ones.
  std::sort(spans.begin(), spans.end());
  uint64_t covered = 0;
  bool nested = true;
  for (const auto& [stride, length] : spans) {
    nested = nested && stride > covered;
    covered += (length - 1) * stride;
  }
  if (nested) return false;
  if (count > reach + 1) return true;
  // Interleaved axes may still keep apart: the offsets are marked one by one, a walk no longer
  // than the reach, which lies within the buffer.
  std::vector<bool> taken(reach + 1);
  boost::container::small_vector<uint64_t, 8> index(spans.size());
  uint64_t offset = 0;
  while (true) {
    if (taken[offset]) return true;
    taken[offset] = true;
    size_t axis = 0;
    for (; axis < spans.size(); ++axis) {
      const auto& [stride, length] = spans[axis];
      if (++index[axis] < length) {
        offset += stride;
        break;
      }
      offset -= (length - 1) * stride;
      index[axis] = 0;
    }
    if (axis == spans.size()) return false;
  }
}

}  // namespace

base::Result<PlacedLayout, std::string> place_layout(std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                                     uint64_t elements, uint64_t element_size) {
  if (strides.size() != shape.size()) return bad_layout("the strides do not match the axes");
  bool empty = false;
  uint64_t count = 1;
  uint64_t reach = 0;
  PlacedLayout placed;
  boost::container::small_vector<AxisSpan, 8> spans;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) {
      empty = true;
      continue;
    }
    const std::optional<uint64_t> product = base::checked_mul(count, shape[i]);
    const std::optional<uint64_t> extent = base::checked_mul(shape[i] - 1, magnitude(strides[i]));
    const std::optional<uint64_t> total = extent ? base::checked_add(reach, *extent) : std::nullopt;
    if (!product || *product > kSignedMax || !total || *total > kSignedMax) return bad_layout("the layout overflows");
    count = *product;
    reach = *total;
    if (strides[i] < 0) placed.origin += *extent;
    if (shape[i] >= 2) spans.emplace_back(magnitude(strides[i]), shape[i]);
  }
  const std::optional<uint64_t> reach_bytes = base::checked_mul(reach, element_size);
  if (!reach_bytes || *reach_bytes > kSignedMax) return bad_layout("the layout overflows");
  // A layout with an empty axis addresses no element at all, but its other axes still span
  // no more than the buffer.
  if (empty) {
    if (reach > elements) return bad_layout("the layout reaches past the buffer");
    placed.origin = 0;
    return placed;
  }
  if (reach >= elements) return bad_layout("the layout reaches past the buffer");
  if (indices_meet(spans, reach, count)) return bad_layout("two indices address one element");
  placed.dense = reach + 1 == count;
  return placed;
}

}  // namespace rt_python
