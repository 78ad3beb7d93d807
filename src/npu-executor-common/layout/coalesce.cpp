// Coalesce: several inputs placed into one output, each at its own offset, its outer axes
// stepping by the output's chip blocks when the output spans several clusters.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::StridedShape;
using npu_ir_common::TensorLike;

base::Report coalesce_error(std::string text) { return base::Report("Coalesce: " + std::move(text)); }

// The strides given to the leading axes of every input's placement.
base::Result<std::vector<int64_t>, base::Report> placement_strides(const npu_ir_common::Shape& output,
                                                                   uint64_t clusters) {
  std::vector<int64_t> strides;
  if (clusters < 2) return strides;
  const npu_ir_common::DramShape* dram = VL_TRY(output.as_dram_shape());
  for (const npu_ir_common::StridedAxis& axis : VL_TRY(dram->inter_chip_strided_axes())) strides.push_back(axis.stride);
  return strides;
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_coalesce(const npu_ir::op::Coalesce& coalesce,
                                                        const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* output = VL_TRY(tensors.get(coalesce.output));
  const uint64_t clusters = npu_config::global_config().num_clusters;
  const std::vector<int64_t> strides = VL_TRY(placement_strides(output->shape, clusters));
  TensorLike destination(output->shape, output->element_type);
  const uint64_t bytes = VL_TRY(output->shape.size_in_bytes(output->element_type));
  VL_TRY(destination.set_buffer(IrBuffer::allocate(bytes)));
  const std::size_t count = std::min(coalesce.offset.size(), coalesce.inputs.size());
  for (std::size_t i = 0; i < count; ++i) {
    const TensorLike* input = VL_TRY(tensors.get(coalesce.inputs[i]));
    const StridedShape layout = VL_TRY(input->shape.original_shape());
    if (clusters == 0 || coalesce.offset[i] % clusters != 0) {
      return base::unexpected(
          coalesce_error(fmt::format("offset {} is not a multiple of the {} clusters", coalesce.offset[i], clusters)));
    }
    if (layout.axes.size() < strides.size()) {
      return base::unexpected(
          coalesce_error(fmt::format("input {} has fewer axes than the {} chip axes of the output", layout, strides.size())));
    }
    if (!coalesce.limits.empty() && i >= coalesce.limits.size()) {
      return base::unexpected(coalesce_error(fmt::format("no limits for input {} of {}", i, coalesce.limits.size())));
    }
    StridedShape placement = layout;
    for (std::size_t k = 0; k < strides.size(); ++k) placement.axes[k].stride = strides[k];
    placement.offset = static_cast<int64_t>(coalesce.offset[i] / clusters);
    std::vector<npu_ir_common::LabelLimit> pins;
    if (!coalesce.limits.empty()) {
      for (const auto& [label, limit] : coalesce.limits[i]) pins.push_back({std::string(label.text()), limit});
    }
    // The elements go straight into the output's buffer, whose window keeps the output's size
    // (refitting it to each placement would drop what earlier inputs wrote past a shorter one).
    destination.shape = placement;
    npu_ir_common::ShapeIndexer pairs = VL_TRY(npu_ir_common::index_pairs(destination, layout, pins));
    VL_TRY(npu_ir_common::copy_by_index_pairs(destination, input->buffer, std::move(pairs)));
  }
  return std::move(destination).into_buffer();
}

}  // namespace npu_executor_common
