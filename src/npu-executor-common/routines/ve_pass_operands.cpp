#include "npu-executor-common/routines/ve_pass_operands.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/arith.h"
#include "base/debug.h"

namespace npu_executor_common {

using npu_ir_common::BufferType;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using Index = base::Result<TensorIndex, base::Report>;

Index resolve_pass_operand(const npu_ir::ValueSource& source, TensorIndices inputs, const PassResults& results,
                           const MaskedOperands& masked) {
  const auto copy = std::ranges::find(masked, source, &MaskedOperands::value_type::first);
  if (copy != masked.end()) return copy->second;
  if (const auto* external = std::get_if<npu_ir::value_source::External>(&source)) {
    if (external->index >= inputs.size()) {
      return base::unexpected(base::Report(
          fmt::format("operand source External({}) names no input of the {} inputs", external->index, inputs.size())));
    }
    return inputs[external->index];
  }
  return *VL_TRY(get_or_error(results, std::get<npu_ir::value_source::Internal>(source).index));
}

Index insert_fresh_tensor(TensorTable& work, TensorLike tensor) {
  uint64_t fresh = 0;
  if (!work.empty()) {
    const uint64_t largest = std::ranges::max_element(work, {}, &TensorTable::value_type::first)->first;
    const std::optional<uint64_t> next = base::checked_add(largest, uint64_t{1});
    if (!next) return base::unexpected(base::Report(fmt::format("no tensor index after {} is free", largest)));
    fresh = *next;
  }
  work.emplace(fresh, std::move(tensor));
  return TensorIndex{fresh};
}

Index ve_pass_rhs_operand(TensorTable& work, TensorIndex index, RhsList list, EvaluationConversion to_evaluation_type) {
  const TensorLike* tensor = VL_TRY(get_or_error(work, index.value));
  if (list == RhsList::Vrf && tensor->buffer_type == BufferType::Sram) {
    TensorLike in_vrf = *tensor;
    in_vrf.buffer_type = BufferType::Vrf;
    to_evaluation_type(in_vrf);
    return insert_fresh_tensor(work, std::move(in_vrf));
  }
  const BufferType expected = list == RhsList::Vrf ? BufferType::Vrf : BufferType::Sram;
  if (tensor->buffer_type != expected) return base::unexpected(base::Report("Other types of rhs is not considered."));
  return index;
}

base::Result<std::vector<TensorIndex>, base::Report> resolve_ve_pass_operands(
    std::span<const npu_ir::ValueSource> sources, RhsList list, TensorIndices inputs,
    const PassResults& operand_results, const MaskedOperands& masked, TensorTable& work,
    EvaluationConversion to_evaluation_type) {
  std::vector<TensorIndex> operands;
  operands.reserve(sources.size());
  for (const npu_ir::ValueSource& source : sources) {
    const TensorIndex resolved = VL_TRY(resolve_pass_operand(source, inputs, operand_results, masked));
    operands.push_back(VL_TRY(ve_pass_rhs_operand(work, resolved, list, to_evaluation_type)));
  }
  return operands;
}

}  // namespace npu_executor_common
