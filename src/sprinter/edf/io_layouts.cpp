/*
 * Derives tensor layouts from the shapes of the listed tensors, stopping at the first shape that
 * has none.
 */
#include "sprinter/edf/io_layouts.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace sprinter {

base::Result<std::vector<TensorLayout>, TensorLayoutError> collect_layouts(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> indices) {
  std::vector<TensorLayout> layouts;
  layouts.reserve(indices.size());
  for (const npu_ir_common::TensorIndex index : indices) {
    const base::Result<const npu_ir_common::TensorLike*, base::Report> tensor = tensors.get(index);
    // The result's error type carries layout errors only, so a missing index cannot be returned
    // and panics instead.
    if (!tensor) base::panic(fmt::format("no tensor exists for {}", index.value));
    layouts.push_back(VL_TRY(TensorLayout::from_shape((*tensor)->shape)));
  }
  return layouts;
}

}  // namespace sprinter
