// A dataflow graph as the IR stores it: its tensors, inputs, outputs, operators and hidden
// outputs, read in that order; every key is required. The operators stand in an operator group
// keyed by operator index, in document order (a repeated index replaces the earlier
// operator). The tensor map is held in its stored form until the tensor map record is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/reflect.h"
#include "npu-ir/operators/operator.h"

namespace npu_ir {

struct OperatorIndex {
  uint64_t value = 0;
  friend auto operator<=>(const OperatorIndex&, const OperatorIndex&) = default;
};
VL_TUPLE_RECORD(OperatorIndex, "OperatorIndex", value)

// Operators by index in insertion order; renders as a map.
class OperatorMap {
 public:
  using key_type = OperatorIndex;
  using mapped_type = Operator;
  using value_type = std::pair<OperatorIndex, Operator>;

  void insert_or_assign(OperatorIndex index, Operator op);
  const Operator* find(OperatorIndex index) const;
  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  friend bool operator==(const OperatorMap&, const OperatorMap&) = default;

 private:
  std::vector<value_type> entries_;
  std::map<OperatorIndex, std::size_t> positions_;
};

struct OperatorGroup {
  OperatorMap operators;
  uint64_t next_operator_index = 0;
  friend bool operator==(const OperatorGroup&, const OperatorGroup&) = default;
};
VL_RECORD(OperatorGroup, "OperatorGroup", operators, next_operator_index)

struct GraphParts {
  HeldRecord tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  OperatorGroup operators;
  std::vector<TensorIndex> hidden_outputs;
  friend bool operator==(const GraphParts&, const GraphParts&) = default;
};
VL_RECORD(GraphParts, "GraphParts", tensors, inputs, outputs, operators, hidden_outputs)

}  // namespace npu_ir
