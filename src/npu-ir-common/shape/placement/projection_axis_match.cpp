/*
 * Pairs two axis lists by position and keeps the smaller size of each pair, for projection shapes
 * and strided buffer shapes alike. Both overloads forward to one template, which compares the tags
 * first and then narrows its own copy of the first list.
 */
#include "npu-ir-common/shape/placement/projection_axis_match.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/debug.h"

namespace npu_ir_common {

namespace {

// The two shapes serve just the error text; the result depends on the lists alone.
template <class FiveParts>
base::Result<std::vector<TaggedAxis>, base::Report> matched(const FiveParts& first, const FiveParts& second,
                                                            std::vector<TaggedAxis> first_axes,
                                                            const std::vector<TaggedAxis>& second_axes) {
  // Given both end iterators, std::equal is false for lists of different lengths, so the loop
  // below can index second_axes with the positions of first_axes.
  const bool same_tags = std::equal(first_axes.begin(), first_axes.end(), second_axes.begin(), second_axes.end(),
                                    [](const TaggedAxis& a, const TaggedAxis& b) { return a.tag == b.tag; });
  if (!same_tags) {
    return base::unexpected(base::Report(fmt::format("invalid axis match between {} and {}", first, second)));
  }
  for (std::size_t k = 0; k < first_axes.size(); ++k) {
    // Sizes 8 and 6 give 6. The list was passed by value, so the narrowing does not reach a list
    // the caller still holds.
    first_axes[k].size = std::min(first_axes[k].size, second_axes[k].size);
  }
  return first_axes;
}

}  // namespace

base::Result<std::vector<TaggedAxis>, base::Report> match_projection_axes(const ProjectionShape& first,
                                                                          const ProjectionShape& second,
                                                                          std::vector<TaggedAxis> first_axes,
                                                                          std::vector<TaggedAxis> second_axes) {
  return matched(first, second, std::move(first_axes), second_axes);
}

base::Result<std::vector<TaggedAxis>, base::Report> match_projection_axes(const BufferStridedShape& first,
                                                                          const BufferStridedShape& second,
                                                                          std::vector<TaggedAxis> first_axes,
                                                                          std::vector<TaggedAxis> second_axes) {
  return matched(first, second, std::move(first_axes), second_axes);
}

}  // namespace npu_ir_common
