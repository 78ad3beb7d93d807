// The records of a vector-engine pass as the IR stores them: the pass (`VePass`) with its
// operand shapes, nodes and branch and write-back settings; a pass bound to its operands
// (`VePassWithContext`); and a sequence of bound passes run as one operator (`VeMultiPass`).
// Read by the stored-record rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/out_of_line.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/operators/value_source.h"
#include "npu-ir/ve_pass/branch_settings.h"
#include "npu-ir/ve_pass/pass_branch.h"
#include "npu-ir/ve_pass/pass_ids.h"
#include "npu-ir/ve_pass/pass_op.h"
#include "vector-ops-common/pass_values.h"

namespace npu_ir {

// The mode of a pass's split and concat nodes.
using SplitConcatMode = vector_ops_common::BufferingMode;
using vector_ops_common::CacheAllocType;
using vector_ops_common::StoreMode;

namespace rhs_operand {
inline constexpr char kVrf[] = "Vrf";
inline constexpr char kVacc[] = "Vacc";
inline constexpr char kBrLog[] = "BrLog";
// A register source by its id.
template <const char* kName>
struct Register {
  uint64_t id = 0;
  friend bool operator==(const Register&, const Register&) = default;
  VL_RECORD_IN_CLASS(Register, kName, id)
};
using Vrf = Register<kVrf>;
using Vacc = Register<kVacc>;
using BrLog = Register<kBrLog>;
struct ScalarRegSram {
  uint64_t id = 0;
  RowId row_id;
  friend bool operator==(const ScalarRegSram&, const ScalarRegSram&) = default;
};
VL_RECORD(ScalarRegSram, "ScalarRegSram", id, row_id)
}  // namespace rhs_operand

// A right-hand operand whose shape a pass declares.
struct RhsOperand : std::variant<rhs_operand::Vrf, rhs_operand::Vacc, rhs_operand::BrLog, rhs_operand::ScalarRegSram> {
  using variant::variant;
};

VL_ENUM_CLASS(CacheWriteBackOption, uint8_t, WriteBack, WithoutWriteBack, WriteBackSpecTest, WithoutWriteBackSpecTest)

// One node of a pass: the ALU that runs it, its operation and its branches. Printed as the
// ALU's name, its operation and each branch followed by ", ":
// "FxpAdd: exp [true] %r=2e0f, ".
struct VePassNode {
  StoredAluId alu_id;
  VePassOp pass_op;
  std::vector<VePassBranch> branches;
  // The checked ALU index: "AluId(31) is not alu id" above 30.
  base::Result<vector_ops_common::AluId, base::Report> alu() const;
  // The shape after the node's operation (pass_shapes.h, next_shape).
  base::Result<npu_ir_common::MultiShape, base::Report> next_shape(npu_ir_common::MultiShape shape,
                                                                   bool has_original_shape) const;
  friend bool operator==(const VePassNode&, const VePassNode&) = default;
  // Fails (writing nothing) for an ALU index above 30.
  friend base::Result<void, base::Report> print_node(std::string& out, const VePassNode& node);
};
VL_RECORD(VePassNode, "VePassNode", alu_id, pass_op, branches)

struct VePass {
  npu_ir_common::MultiShape input_shape;
  npu_ir_common::ElementType input_element_type;
  std::vector<std::pair<RhsOperand, npu_ir_common::MultiShape>> rhs_shapes;
  std::optional<npu_ir_common::MultiShape> branch_log_shape;
  std::optional<npu_ir_common::MultiShape> cache_shape;
  std::optional<npu_ir_common::ElementType> cache_element_type;
  std::optional<uint64_t> cache_size_in_8way;
  // The unpadded shape of the input; needed when valid counts are simulated by branches.
  std::optional<npu_ir_common::TaggedShape> original_shape;
  std::optional<npu_ir_common::MultiShape> output_shape;
  std::optional<npu_ir_common::ElementType> output_element_type;
  std::vector<VePassNode> nodes;
  GenBranch gen_branch;
  AugBranch aug_branch;
  bool write_log = false;
  bool is_split_concat_noop = false;
  uint64_t num_branch_ids = 0;
  bool is_valid_count_simulated_by_branch = false;
  CacheWriteBackOption cache_write_back_option = CacheWriteBackOption::WriteBack;
  VL_OUT_OF_LINE(VePass)
};
VL_RECORD(VePass, "VePass", input_shape, input_element_type, rhs_shapes, branch_log_shape, cache_shape,
          cache_element_type, cache_size_in_8way, original_shape, output_shape, output_element_type, nodes, gen_branch,
          aug_branch, write_log, is_split_concat_noop, num_branch_ids, is_valid_count_simulated_by_branch,
          cache_write_back_option)

// The right-hand operands of a bound pass; each names an external or internal value.
struct RhsMap {
  std::vector<ValueSource> vrfs;
  std::vector<ValueSource> scalar_reg_srams;
  friend bool operator==(const RhsMap&, const RhsMap&) = default;
};
VL_RECORD(RhsMap, "RhsMap", vrfs, scalar_reg_srams)

// A pass bound to its operands: external inputs or values of earlier passes.
struct VePassWithContext {
  VePass ve_pass;
  ValueSource lhs;
  RhsMap rhs_map;
  std::optional<ValueSource> branch_log;
  std::optional<ValueSource> interleaving_group_0_operand;
  std::optional<npu_ir_common::MultiShape> input_shape;
  std::optional<npu_ir_common::MultiShape> output_shape;
  friend bool operator==(const VePassWithContext&, const VePassWithContext&) = default;
};
VL_RECORD(VePassWithContext, "VePassWithContext", ve_pass, lhs, rhs_map, branch_log, interleaving_group_0_operand,
          input_shape, output_shape)

// Passes run as one operator, with the tagged shape of each masked operand.
struct VeMultiPass {
  uint64_t num_inputs = 0;
  std::vector<VePassWithContext> pass_contexts;
  std::vector<std::pair<ValueSource, npu_ir_common::TaggedShape>> mask_operands;

  // The tagged shape of the first masked operand that is `source` (same kind, same index).
  const npu_ir_common::TaggedShape* mask_operand(const ValueSource& source) const;
  VL_OUT_OF_LINE(VeMultiPass)
};
VL_RECORD(VeMultiPass, "VeMultiPass", num_inputs, pass_contexts, mask_operands)

}  // namespace npu_ir
