/*
 * Stores every value behind a shared pointer to a const tensor, keyed by the DefId's number, so
 * that lookups treat borrowed and owned values alike. bind and define both overwrite an earlier
 * entry of the same DefId.
 */
#include "npu-executor-common/tensor_kernel/vector_ops/value_map.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace npu_executor_common {

using npu_ir_common::TensorLike;

void ValueMap::bind(npu_ir::DefId def, const TensorLike& borrowed) {
  // A handle that shares nothing and releases nothing.
  values_[def.value] = std::shared_ptr<const TensorLike>(std::shared_ptr<void>(), &borrowed);
}

void ValueMap::define(npu_ir::DefId def, TensorLike owned) {
  values_[def.value] = std::make_shared<const TensorLike>(std::move(owned));
}

base::Result<const TensorLike*, base::Report> ValueMap::find(const npu_ir::VectorOperand& operand) const {
  // An operand of another kind carries no tensor DefId and falls through to the same error as an
  // unknown one.
  if (const auto* tensor = std::get_if<npu_ir::vector_operand::Tensor>(&operand)) {
    if (auto found = values_.find(tensor->def.value); found != values_.end()) return found->second.get();
  }
  return base::unexpected(base::Report(fmt::format("the operand {} has no value", operand)));
}

base::Result<TensorLike, base::Report> ValueMap::take(npu_ir::DefId def) {
  auto found = values_.find(def.value);
  if (found == values_.end()) return base::unexpected(base::Report(fmt::format("the value {} is not defined", def)));
  // Copied and not moved, since the tensor is const and another map may share it; the copy must
  // precede the erase, which can release the tensor.
  TensorLike value = *found->second;
  values_.erase(found);
  return value;
}

}  // namespace npu_executor_common
