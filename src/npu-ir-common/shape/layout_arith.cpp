/*
 * Computes strides, element counts, reached positions and byte sizes of buffer layouts with
 * checked products and sums. Volumes build on element_range, which finds the lowest and highest
 * position, and the count over axes builds on the count over sizes. Failures come back as reports
 * that print the sizes or axes involved.
 */
#include "npu-ir-common/shape/layout_arith.h"

#include <limits>

#include <fmt/format.h>

#include "base/arith.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_ir_common {

namespace {

constexpr uint64_t kSignedMax = std::numeric_limits<int64_t>::max();

base::Report overflow(std::string_view what, std::span<const uint64_t> sizes) {
  return base::Report(fmt::format("the {} of the sizes [{}] overflows", what, fmt::join(sizes, ", ")));
}

base::Report range_overflow(std::span<const StridedAxis> axes, int64_t offset) {
  return base::Report(
      fmt::format("the element positions of offset {} with the axes [{}] overflow", offset, fmt::join(axes, ", ")));
}

}  // namespace

// Walks from the innermost axis outward, with `product` holding the volume of the axes already
// passed: sizes [2, 3, 4] give strides [12, 4, 1].
base::Result<std::vector<int64_t>, base::Report> dense_strides(std::span<const uint64_t> sizes) {
  std::vector<int64_t> strides(sizes.size());
  uint64_t product = 1;
  for (std::size_t i = sizes.size(); i-- > 0;) {
    strides[i] = static_cast<int64_t>(product);
    const std::optional<uint64_t> next = base::checked_mul(product, sizes[i]);
    // Tested after the stride is stored, so the outermost size is covered too and the whole
    // element count must fit int64_t. A size of 0 passes and gives the axes outside it stride 0.
    if (!next || *next > kSignedMax) return base::unexpected(overflow("dense layout", sizes));
    product = *next;
  }
  return strides;
}

base::Result<uint64_t, base::Report> element_count(std::span<const uint64_t> sizes) {
  uint64_t count = 1;
  for (const uint64_t size : sizes) {
    const std::optional<uint64_t> next = base::checked_mul(count, size);
    if (!next) return base::unexpected(overflow("element count", sizes));
    count = *next;
  }
  return count;
}

base::Result<uint64_t, base::Report> element_count(std::span<const StridedAxis> axes) {
  std::vector<uint64_t> sizes;
  sizes.reserve(axes.size());
  for (const StridedAxis& axis : axes) sizes.push_back(axis.size);
  return element_count(sizes);
}

base::Result<std::optional<ElementRange>, base::Report> element_range(std::span<const StridedAxis> axes,
                                                                      int64_t offset) {
  // Empty axes are looked for first, because size - 1 below would wrap for a size of 0.
  for (const StridedAxis& axis : axes) {
    if (axis.size == 0) return std::optional<ElementRange>();
  }
  ElementRange range{offset, offset};
  for (const StridedAxis& axis : axes) {
    const std::optional<int64_t> last = base::checked_cast<int64_t>(axis.size - 1);
    const std::optional<int64_t> reach = last ? base::checked_mul(*last, axis.stride) : std::nullopt;
    // The last index moves furthest along an axis; a negative stride lowers the bottom, any other
    // raises the top. Offset 5 with size 3 at stride -2 and size 4 at stride 1 reaches 1 to 8.
    int64_t& bound = axis.stride < 0 ? range.lowest : range.highest;
    const std::optional<int64_t> moved = reach ? base::checked_add(bound, *reach) : std::nullopt;
    if (!moved) return base::unexpected(range_overflow(axes, offset));
    bound = *moved;
  }
  return std::optional<ElementRange>(range);
}

base::Result<uint64_t, base::Report> layout_volume(std::span<const StridedAxis> axes, int64_t offset) {
  const std::optional<ElementRange> range = VL_TRY(element_range(axes, offset));
  if (!range) return uint64_t{0};
  if (range->lowest < 0) {
    return base::unexpected(
        base::Report(fmt::format("offset {} with the axes [{}] reaches element {} before its buffer", offset,
                                 fmt::join(axes, ", "), range->lowest)));
  }
  // Here 0 <= lowest <= highest, so the cast keeps the value, and adding 1 in unsigned arithmetic
  // cannot wrap.
  return static_cast<uint64_t>(range->highest) + 1;
}

base::Result<uint64_t, base::Report> element_bytes(const ElementType& element_type, uint64_t n, ByteCount count) {
  const uint64_t bits = count == ByteCount::Calculation ? element_type.size_in_bits()
                        : count == ByteCount::Storage   ? element_type.storage_bits()
                                                        : element_type.codegen_bits();
  // Rounds half bytes up without computing n + 1, which would wrap for the largest n: 5 elements
  // take 5 - 2 = 3 bytes.
  if (bits == 4) return n - n / 2;
  const std::optional<uint64_t> bytes = base::checked_mul(n, bits / 8);
  if (!bytes) {
    return base::unexpected(
        base::Report(fmt::format("{} elements of {} take more bytes than 64 bits count", n, element_type)));
  }
  return *bytes;
}

}  // namespace npu_ir_common
