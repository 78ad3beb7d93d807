/*
 * Collects the definitions that instructions read from outside by walking them in order with a
 * growing set of known definitions. Branch blocks are handled by mutual recursion between
 * free_inputs and add_block_reads, so nested branches follow the same rule.
 */
#include "npu-ir/vector_program/inputs.h"

#include <variant>

#include "base/overloaded.h"

namespace npu_ir {

namespace {

void add_read(const VectorOperand& operand, const DefIdSet& defined, DefIdSet& found) {
  if (const auto* tensor = std::get_if<vector_operand::Tensor>(&operand)) {
    if (!defined.contains(tensor->def.value)) found.insert(tensor->def.value);
  }
}

void add_block_reads(const BranchInsts& block, const DefIdSet& defined, DefIdSet& found) {
  // Each block works on its own copy, so what one branch defines is not visible to the other or
  // after the branch.
  DefIdSet scope = defined;
  for (const VectorInstruction& inst : block.insts) {
    // Reads are gathered before the definition is added, so an instruction that reads its own
    // result, or one defined later, reports it as an input.
    found.merge(free_inputs(inst.expr, scope));
    scope.insert(inst.def.value);
  }
  // The block's final expression sees all of the block's definitions: if the block defines %5 from
  // %3 and ends by reading %5, only %3 is reported.
  found.merge(free_inputs(*block.expr, scope));
}

}  // namespace

DefIdSet free_inputs(const VectorExpr& expr, const DefIdSet& defined) {
  namespace e = vector_expr;
  DefIdSet found;
  const auto read = [&](const VectorOperand& operand) { add_read(operand, defined, found); };
  std::visit(base::Overloaded{
                 [&](const e::Identity& identity) { read(identity.operand); },
                 [&](const e::Binary& binary) {
                   read(binary.lhs);
                   read(binary.rhs);
                 },
                 [&](const e::Branch& branch) {
                   read(branch.condition.lhs);
                   add_block_reads(branch.true_branch, defined, found);
                   add_block_reads(branch.false_branch, defined, found);
                 },
                 [&](const auto& single) { read(single.operand); },
             },
             static_cast<const VectorExpr::variant&>(expr));
  return found;
}

std::vector<DefId> infer_inputs(std::span<const VectorInstruction> insts) {
  DefIdSet defined;
  DefIdSet found;
  for (const VectorInstruction& inst : insts) {
    found.merge(free_inputs(inst.expr, defined));
    defined.insert(inst.def.value);
  }
  std::vector<DefId> inputs;
  inputs.reserve(found.size());
  for (const uint64_t def : found) inputs.push_back(DefId{def});
  // The set iterates in no specified order; sorting makes the result deterministic.
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

VectorOps from_insts(std::span<const VectorInstruction> insts) {
  VectorOps program;
  for (const DefId def : infer_inputs(insts)) program.inputs.push_back(def.value);
  program.insts.assign(insts.begin(), insts.end());
  return program;
}

}  // namespace npu_ir
