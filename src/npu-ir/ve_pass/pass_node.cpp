// The ALU of a pass node and the node's printed form.
#include <fmt/format.h>

#include <array>
#include <iterator>
#include <string_view>

#include "npu-ir/ve_pass/pass_records.h"

namespace npu_ir {
namespace {

// The ALU names by index, 0 to 30.
constexpr std::array<std::string_view, 31> kAluNames = {
    "Branch",        "LogicAnd",   "LogicOr", "LogicXor",   "LogicLshift", "LogicRshift", "FxpAdd",      "FxpLshift",
    "FxpMul",        "FxpRshift",  "FpFma",   "FpFpu",      "FpExp",       "FpMul0",      "FpMul1",      "ReduceFpDiv",
    "ClipAdd",       "ClipMax",    "ClipMin", "SplitLayer", "GReduceMul",  "GReduceAdd",  "GReduceMax",  "GReduceMin",
    "ReduceAccTree", "WriteCache", "FxpToFp", "FpToFxp",    "Filter",      "WriteVrf",    "ConcatLayer",
};

}  // namespace

// The index is kept as stored and checked only when the ALU is asked for. A node with an index
// above 30 can therefore be held, compared and even shaped, since next_shape reads the operation
// alone.
base::Result<vector_ops_common::AluId, base::Report> VePassNode::alu() const {
  return vector_ops_common::AluId::try_from(alu_id.value);
}

base::Result<void, base::Report> print_node(std::string& out, const VePassNode& node) {
  // Checked before the first write, so a bad index leaves `out` untouched. The check also bounds
  // the lookup in the 31 names below.
  const vector_ops_common::AluId alu = VL_TRY(node.alu());
  auto sink = fmt::format_to(std::back_inserter(out), "{}: {} ", kAluNames[alu.value], node.pass_op);
  for (const VePassBranch& branch : node.branches) sink = fmt::format_to(sink, "{}, ", branch);
  return {};
}

}  // namespace npu_ir
