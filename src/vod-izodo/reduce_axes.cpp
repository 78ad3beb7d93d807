/*
 * Merges neighbouring axes that are all reduced or all kept into groups, so that the folds walk
 * fewer, longer runs.
 */
#include "vod-izodo/reduce_axes.h"

#include <boost/container/small_vector.hpp>

namespace vod_izodo {

ReductionGroups reduction_groups(std::span<const size_t> shape, std::span<const size_t> axes, bool keep_dims) {
  ReductionGroups groups;
  boost::container::small_vector<bool, 6> reduced_group;
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    const bool reduced = std::ranges::find(axes, axis) != axes.end();
    // A rank-0 shape never gets here and leaves no groups, which reduce_runs takes as one run of
    // one element.
    if (reduced_group.empty() || reduced_group.back() != reduced) {
      reduced_group.push_back(reduced);
      groups.sizes.push_back(1);
    }
    groups.sizes.back() *= shape[axis];
    if (!reduced || keep_dims) groups.result_shape.push_back(reduced ? 1 : shape[axis]);
  }
  // Row-major strides over the kept groups; a reduced group does not move the output.
  groups.output_strides.assign(groups.sizes.size(), 0);
  size_t stride = 1;
  // Shape {2,3,4,5} over axes {1,2} has sizes {2,12,5} and gets strides {5,0,1}.
  for (size_t group = groups.sizes.size(); group-- > 0;) {
    if (reduced_group[group]) continue;
    groups.output_strides[group] = static_cast<ptrdiff_t>(stride);
    stride *= groups.sizes[group];
  }
  return groups;
}

}  // namespace vod_izodo
