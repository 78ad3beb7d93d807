/*
 * Multiplies the sizes of the axes whose stride is 0, or of those whose stride is not; both public
 * volumes share this checked product and differ only in the kind they select and the part of the
 * list they pass.
 */
#include "npu-ir/ve_pass/pass_volumes.h"

#include <algorithm>

#include "base/arith.h"

namespace npu_ir {

namespace {

base::Result<uint64_t, base::Report> product_of_sizes(std::span<const npu_ir_common::StridedAxis> axes,
                                                      bool reduce_axes) {
  uint64_t product = 1;
  for (const npu_ir_common::StridedAxis& axis : axes) {
    if ((axis.stride == 0) != reduce_axes) continue;
    const std::optional<uint64_t> next = base::checked_mul(product, axis.size);
    if (!next) return base::unexpected(base::Report("the volume of the pass's axes exceeds 64 bits"));
    product = *next;
  }
  return product;
}

}  // namespace

base::Result<uint64_t, base::Report> non_reduce_volume_before_pop(std::span<const npu_ir_common::StridedAxis> axes) {
  const auto first_reduce =
      std::find_if(axes.begin(), axes.end(), [](const npu_ir_common::StridedAxis& axis) { return axis.stride == 0; });
  if (first_reduce == axes.end()) return uint64_t{1};
  // The first reduce axis itself is left out: sizes 4, 3, 2, 5 with strides 8, 0, 2, 0 leave 2 and
  // 5, of which only the 2 is non-reduce, so the result is 2.
  return product_of_sizes(axes.subspan(static_cast<std::size_t>(first_reduce - axes.begin()) + 1), false);
}

base::Result<uint64_t, base::Report> reduce_volume(std::span<const npu_ir_common::StridedAxis> axes) {
  return product_of_sizes(axes, true);
}

}  // namespace npu_ir
