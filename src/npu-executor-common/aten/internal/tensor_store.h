// The two places the ATen operators of aten/ look their tensors up in: the tensor map, by
// index, and a list of tensors, by position (the list made for operands converted to another
// element type). Each also turns the results of a libtorch call into the outputs' buffers
// over itself (torch_results.h).
#pragma once

#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/aten/internal/torch_support.h"
#include "npu-executor-common/aten/torch_results.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

using AtenBuffers = base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report>;

struct MapTensors {
  const npu_ir_common::TensorLikeMap& tensors;
  base::Result<const npu_ir_common::TensorLike*, base::Report> get(npu_ir_common::TensorIndex index) const {
    return tensors.get(index);
  }
  AtenBuffers store(std::span<const npu_ir_common::TensorIndex> outputs, TorchResults&& results,
                    std::span<const npu_ir_common::TensorIndex> inputs) const {
    return aten_output_buffers(tensors, outputs, std::move(results), inputs);
  }
};

struct ListTensors {
  std::span<const npu_ir_common::TensorLike> tensors;
  base::Result<const npu_ir_common::TensorLike*, base::Report> get(npu_ir_common::TensorIndex position) const {
    if (position.value >= tensors.size()) return base::unexpected(position_out_of_bounds(tensors.size(), position));
    return &tensors[position.value];
  }
  AtenBuffers store(std::span<const npu_ir_common::TensorIndex> outputs, TorchResults&& results,
                    std::span<const npu_ir_common::TensorIndex> inputs) const {
    return aten_output_buffers_at(tensors, outputs, std::move(results), inputs);
  }
};

}  // namespace npu_executor_common
