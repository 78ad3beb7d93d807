// The values a vector-ops program has defined so far, by DefId: the caller's input tensors,
// borrowed (they must outlive the map), and the values of instructions, owned. Copying the map
// shares every value, so a branch's arm can extend its own copy for nothing; defining a DefId
// again replaces its value for the lookups after it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_executor_common {

class ValueMap {
 public:
  void bind(npu_ir::DefId def, const npu_ir_common::TensorLike& borrowed);
  void define(npu_ir::DefId def, npu_ir_common::TensorLike owned);
  // The tensor of a Tensor operand; a constant or a DefId nothing defined: "the operand {} has
  // no value".
  base::Result<const npu_ir_common::TensorLike*, base::Report> find(const npu_ir::VectorOperand& operand) const;
  // The value of `def` (a record copy sharing the buffer), leaving the map without it.
  base::Result<npu_ir_common::TensorLike, base::Report> take(npu_ir::DefId def);

 private:
  std::unordered_map<uint64_t, std::shared_ptr<const npu_ir_common::TensorLike>> values_;
};

}  // namespace npu_executor_common
