// The inputs of vector-ops instructions: the definitions they read through tensor operands
// before any of them defines it. A branch reads the lhs of its condition (never the rhs) and
// the operands of its blocks; definitions made inside a block count within that block only.
//
//   %1 = %0 + %9;  %2 = %1 * %0;  %9 = exp %2        inputs [0, 9]
#pragma once

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir {

using DefIdSet = std::unordered_set<uint64_t>;

// The definitions `expr` reads that are not in `defined`.
DefIdSet free_inputs(const VectorExpr& expr, const DefIdSet& defined);
// The inputs of the instructions, ascending, each once.
std::vector<DefId> infer_inputs(std::span<const VectorInstruction> insts);
// A program of copies of the instructions with their inferred inputs.
VectorOps from_insts(std::span<const VectorInstruction> insts);

// The values of the bindings whose definition is an inferred input of the program's
// instructions (its stored `inputs` are not consulted), in the order of the bindings.
template <class Value>
std::vector<Value> select_inputs(const VectorOps& program, std::span<const std::pair<DefId, Value>> bindings) {
  const std::vector<DefId> inputs = infer_inputs(program.insts);
  std::vector<Value> selected;
  for (const auto& [def, value] : bindings) {
    if (std::find(inputs.begin(), inputs.end(), def) != inputs.end()) selected.push_back(value);
  }
  return selected;
}

}  // namespace npu_ir
