// The operator record of the graph IR: a name and an OperatorOption, one of 79 kinds with its
// payload. The kinds, their fields and their printed forms come from the one table in
// operator_table.h; the kind index (0 to 78) is the order of that table.
//
// Stored form: {"name": "model/add", "option": {"Noop": {"input": 3, "output": 4}}}. Every
// kind has a payload, so a bare kind name reads as a missing payload; of several kind names in
// one object the kind declared first wins. Renderings ("{:?}"): Noop { input: TensorIndex(3),
// output: TensorIndex(4) }. Printed form ("{}"): the kind's own text (operator_table.h); an
// operator adds its name split at "/", one piece per line.
//
// This header only declares the payload records: an option is copied, moved, compared and
// destroyed through its table of one function per kind, so a graph can hold operators without
// the records of all 79 kinds and everything their fields name. Building an option from a
// payload, reaching a payload's fields and visiting the payloads take their definitions,
// operator.h.
#pragma once

#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/debug_fwd.h"
#include "base/kind_payload.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-aten/payload_table.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir/operators/index_hash.h"
#include "npu-ir/operators/operator_fwd.h"
#include "npu-ir/operators/operator_table.h"

namespace npu_ir {

using npu_ir_common::TensorIndex;

struct Clipping;
struct Graph;
struct NestedBufferMap;

// The kinds and their printed forms (operator_table.h): kOperatorKinds.
NPU_IR_ATEN_KIND_ENUM_WITH_FORMS(OperatorKind, NPU_IR_OPERATORS, 79)

#define NPU_IR_OPERATOR_PAYLOAD_(Kind, ...) , op::Kind

class OperatorOption
    : public base::KindPayload<OperatorKind, NPU_IR_ATEN_PAYLOAD_LIST(NPU_IR_OPERATORS, NPU_IR_OPERATOR_PAYLOAD_)> {
 public:
  using KindPayload::KindPayload;
  // A Noop with its default payload. Out of line, so that a record holding an operator can be
  // made and read where the payloads are only declared.
  OperatorOption();
  VL_OUT_OF_LINE(OperatorOption)
  friend fmt::appender format_display(fmt::appender out, const OperatorOption& option);

  // The kind's name, the key of its stored form.
  std::string_view name() const noexcept;
  // The name, for the tactic kernels with the kernel's kind: "TacticKernel(Elementwise)".
  std::string kind_name() const;

  // The tensors the operator reads and writes, in the order the host executor takes them.
  // Errors: an ill-formed repeat or `MorvanthCommandSpec` wrapper, and the kinds whose inputs lie in
  // records held in their stored form (not yet implemented).
  base::Result<std::vector<TensorIndex>, base::Report> inputs() const;
  base::Result<std::vector<TensorIndex>, base::Report> outputs() const;
  // The tensor at a position: "invalid input index#3" past the end. For the kinds with an
  // `inputs` list of their own the position counts that list (a repeat's valid lengths are
  // not among them).
  base::Result<TensorIndex, base::Report> input(uint64_t position) const;
  base::Result<TensorIndex, base::Report> output(uint64_t position) const;
  base::Result<TensorIndex, base::Report> first_input() const { return input(0); }
  base::Result<TensorIndex, base::Report> first_output() const { return output(0); }

  // The clipping of the convolutions; null for every other kind.
  const Clipping* clipping() const noexcept;
  // The graphs nested in the operator, in the order its buffer maps list them, valid as long
  // as it is: the one inner graph of SubGraph, Repeat and RepeatedContraction, the graphs of a
  // split operation; none for every other kind.
  std::vector<const Graph*> inner_graphs() const;
  std::vector<Graph*> inner_graphs_mut();
};

#undef NPU_IR_OPERATOR_PAYLOAD_

struct Operator {
  std::string name;
  OperatorOption option;
  friend bool operator==(const Operator&, const Operator&) = default;
  // The option's printed form, then "name: " and the name's pieces between "/", one a line.
  friend fmt::appender format_display(fmt::appender out, const Operator& op);
};
VL_RECORD(Operator, "Operator", name, option)

// The key of an operator within its group.
struct OperatorIndex {
  uint64_t value = 0;
  friend auto operator<=>(const OperatorIndex&, const OperatorIndex&) = default;
};
VL_TUPLE_RECORD(OperatorIndex, "OperatorIndex", value)

// The operator that writes each tensor.
using ProducerMap = std::unordered_map<TensorIndex, OperatorIndex, IndexHash>;

// Operators by index in insertion order; renders as a map.
class OperatorMap {
 public:
  using key_type = OperatorIndex;
  using mapped_type = Operator;
  using value_type = std::pair<OperatorIndex, Operator>;

  void insert_or_assign(OperatorIndex index, Operator op);
  const Operator* find(OperatorIndex index) const;
  Operator* find(OperatorIndex index);
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  friend bool operator==(const OperatorMap&, const OperatorMap&) = default;

 private:
  std::vector<value_type> entries_;
  // Each index with its entry's position, sorted by index: a graph's copy copies two arrays.
  std::vector<std::pair<OperatorIndex, std::size_t>> positions_;
};

// The operators of a graph, stored as {"operators": {"<index>": <operator>, ...},
// "next_operator_index": n}; document order is group order, and a repeated index keeps its
// first position with the operator read last.
struct OperatorGroup {
  OperatorMap operators;
  uint64_t next_operator_index = 0;
  friend bool operator==(const OperatorGroup&, const OperatorGroup&) = default;

  // The operator with the smallest index (the one a host node computes); null for none.
  const Operator* first_operator() const;
  // Each output tensor to the operator writing it, operators taken by ascending index, so a
  // tensor that several operators write maps to the highest of them. Errors: an operator whose
  // outputs cannot be listed.
  base::Result<ProducerMap, base::Report> producer_map() const;
  // Gives each nested entry's maps to the inner graphs of the operator it names, map i to
  // graph i (Graph::attach_buffer_map). The table's own buffers must be empty. The first
  // failure ends it.
  base::Result<void, base::Report> attach_buffer_maps(NestedBufferMap map);
};
VL_RECORD(OperatorGroup, "OperatorGroup", operators, next_operator_index)

}  // namespace npu_ir
