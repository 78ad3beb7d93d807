// Vector-op programs and operator parameter records read from their stored form.
#include <gtest/gtest.h>

#include <string>

#include "npu-ir/vector_program/parameter_records.h"
#include "npu-ir/vector_program/vector_ops.h"
#include "read_outcome.h"

namespace npu_ir {
namespace {

using testing::check_reads;
using testing::outcome;
using testing::printed;

// Each row names a reader, a JSON text and the expected result, which is either the value written
// out with its type and field names or "error: " and the failure. The order of members in the JSON
// does not matter: the first row gives source before expr, and the value still lists expr first.
TEST(VectorOps, ReadsProgramsAndTheirFailures) {
  // Limits are tested at their edge: int_width reads 4294967295, the largest 32-bit value, and
  // refuses 4294967296, while ConstInt refuses 2147483648. A ConstInt written 3.0 fails although
  // its value is whole, but a ConstFloat accepts the integer 3. The faulty Branch row shows that
  // reading goes on after the first fault, as one message collects the failures of the condition
  // and of both blocks. A variant with content, such as Identity, cannot be given by its bare
  // name, whereas LocalReduceAddF can.
  check_reads({
      {outcome<VectorOps>,
       R"({"inputs": [0], "insts": [{"def": 1, "source": "s",
           "expr": {"Unary": {"operator": "Exp", "operand": {"Tensor": 0}}}}]})",
       R"(VectorOps { inputs: [DefId(0)], insts: [Instruction { def: DefId(1), expr: Unary { operator: Exp, )"
       R"(operand: Tensor(DefId(0)) }, source: "s" }] })"},
      // The inputs are the definitions they name.
      {outcome<VectorOps>, R"({"inputs": [], "insts": []})", "VectorOps { inputs: [], insts: [] }"},
      {outcome<VectorOps>, R"({"inputs": [3, 0], "insts": []})",
       "VectorOps { inputs: [DefId(3), DefId(0)], insts: [] }"},
      {outcome<VectorExpr>, R"({"Identity": {"Tensor": 3}})", "Identity(Tensor(DefId(3)))"},
      {outcome<VectorExpr>,
       R"({"Binary": {"operator": "MaxI", "lhs": {"ConstInt": -4}, "rhs": {"ConstFloat": {"inner": 3}}}})",
       "Binary { operator: MaxI, lhs: ConstInt(-4), rhs: ConstFloat { inner: 3.0 } }"},
      {outcome<VectorExpr>,
       R"({"Reduce": {"operator": "LocalReduceAddF", "axes": {"Tag": [{"inner": "h"}, {"inner": "w"}]}, "operand": {"Tensor": 1}}})",
       R"(Reduce { operator: LocalReduceAddF, axes: Tag([AxisTagLabel { inner: "h" }, AxisTagLabel { inner: "w" }]), )"
       R"(operand: Tensor(DefId(1)) })"},
      {outcome<VectorExpr>,
       R"({"Reduce": {"operator": "LocalReduceMinF", "axes": {"Position": [2]}, "operand": {"Tensor": 1}}})",
       "Reduce { operator: LocalReduceMinF, axes: Position([2]), operand: Tensor(DefId(1)) }"},
      {outcome<VectorExpr>,
       R"({"Conversion": {"conversion": {"FpToFxp": {"int_width": 4294967295}}, "operand": {"Tensor": 0}}})",
       "Conversion { conversion: FpToFxp { int_width: 4294967295 }, operand: Tensor(DefId(0)) }"},
      {outcome<VectorExpr>, R"({"MockCast": {"mock_cast": "Bf16ToF32", "operand": {"Tensor": 0}}})",
       "MockCast { mock_cast: Bf16ToF32, operand: Tensor(DefId(0)) }"},
      // A branch nests instruction lists; an empty list reads, its expression is required.
      {outcome<VectorExpr>,
       R"({"Branch": {"condition": {"operator": "LessOrEqual", "lhs": {"Tensor": 0}, "rhs": {"ConstInt": 0}},
           "true_branch": {"expr": {"Identity": {"Tensor": 0}}, "insts": []},
           "false_branch": {"expr": {"Identity": {"ConstInt": 1}},
                            "insts": [{"def": 2, "expr": {"Identity": {"Tensor": 0}}, "source": ""}]}}})",
       "Branch { condition: Condition { operator: LessOrEqual, lhs: Tensor(DefId(0)), rhs: ConstInt(0) }, "
       "true_branch: BranchInsts { expr: Identity(Tensor(DefId(0))), insts: [] }, false_branch: BranchInsts { "
       "expr: Identity(ConstInt(1)), insts: [Instruction { def: DefId(2), expr: Identity(Tensor(DefId(0))), "
       "source: \"\" }] } }"},
      {outcome<VectorExpr>,
       R"({"Branch": {"condition": {"operator": "True", "lhs": {"Tensor": 0}},
           "true_branch": {"insts": []}, "false_branch": {"expr": "Identity", "insts": []}}})",
       "error: field errors (condition: field errors (operator: unknown enum variant, rhs: missing field), "
       "true_branch: field errors (expr: missing field), false_branch: field errors (expr: missing enum variant "
       "content))"},
      {outcome<VectorExpr>, R"({"Unary": {"operator": "AddF", "operand": {"Tensor": 0}}})",
       "error: field errors (operator: unknown enum variant)"},
      {outcome<VectorOperand>, R"({"ConstInt": 3.0})", "error: conversion not supported"},
      {outcome<VectorOperand>, R"({"ConstInt": 2147483648})", "error: value is out of bounds"},
      {outcome<FixedPointConversion>, R"({"FxpToFp": {"int_width": 4294967296}})",
       "error: field errors (int_width: value is out of bounds)"},
      {outcome<LocalReduceOperator>, R"("LocalReduceAddF")", "LocalReduceAddF"},
  });
}

// An absent valid_count_tile_size becomes 1 and an absent sparse_ratio becomes the whole default
// record, but an absent dummy_index is a failure. The default ratio does not fill gaps in a ratio
// that is given: with mean alone, the missing sigma is reported. The missing sorted is not
// reported in that row.
TEST(ModelRewriterOperator, SparseSelectDefaultsAndFailures) {
  // Both expectations that rely on the default ratio share this text. It is passed to fmt::format
  // as an argument, so its braces stay single, while those in the format strings around it are
  // doubled.
  constexpr std::string_view kRatio = "sparse_ratio: SparseRatio { mean: 0.5, sigma: 0.15, sorted: true }";
  // The dummy_index may be negative, as -1 reads, but 2147483648 lies one past the signed 32-bit
  // range. That row also shows an outer and a nested failure reported together. In SymSparseSelect
  // the group size is a tagged value, so {"Const": 8} stands where SparseSelect takes a plain 8.
  check_reads({
      {outcome<ModelRewriterOperator>,
       R"({"SparseSelect": {"indices": [4], "axis": 1, "dummy_index": -1, "index_group_size": 8}})",
       fmt::format("SparseSelect {{ indices: [TensorIndex(4)], axis: 1, dummy_index: -1, index_group_size: 8, "
                   "valid_count_tile_size: 1, {} }}",
                   kRatio)},
      {outcome<ModelRewriterOperator>,
       R"({"SparseSelect": {"indices": [], "axis": 1, "dummy_index": 2147483648, "index_group_size": 8,
           "valid_count_tile_size": 4, "sparse_ratio": {"mean": 1}}})",
       "error: field errors (dummy_index: value is out of bounds, sparse_ratio: field errors (sigma: missing "
       "field))"},
      {outcome<ModelRewriterOperator>, R"({"SparseSelect": {"indices": [], "axis": 1, "index_group_size": 8}})",
       "error: field errors (dummy_index: missing field)"},
      {outcome<ModelRewriterOperator>,
       R"({"SymSparseSelect": {"indices": [], "axis": 0, "dummy_index": 0, "index_group_size": {"Const": 8}}})",
       fmt::format("SymSparseSelect {{ indices: [], axis: 0, dummy_index: 0, index_group_size: Const(8), "
                   "valid_count_tile_size: 1, {} }}",
                   kRatio)},
      {outcome<ModelRewriterOperator>, R"({"GatherI32": {"dim": -1, "sparse_grad": false}})",
       "GatherI32 { dim: -1, sparse_grad: false }"},
      {outcome<ModelRewriterOperator>, R"({"ValidCount": {"valid_count_tensors": [2], "sparse_axes": [0]}})",
       "ValidCount { valid_count_tensors: [TensorIndex(2)], sparse_axes: [0] }"},
  });
}

// These rows go through printed instead of outcome, and the expected text is a display form: the
// name of the cast on the first line, then one line for each field, indented by a blank.
TEST(ModelCompressionOperator, ReadsAndPrintsTheCasts) {
  // A scope of null and an absent scope differ: TypeEmulationCastIn with null prints None, while
  // TypeEmulationCastOut with an empty record fails for the missing field. A scope that is present
  // prints as Some with its quotes escaped. The cast type Float32 is printed as f32, and the
  // unknown name f33 is reported along with the bad scope beside it. A bare name reads for
  // FpToFxp, but TypeEmulationCastOut needs its content.
  check_reads({
      {printed<ModelCompressionOperator>, R"("FpToFxp")", "FpToFxp"},
      // The names are probed in declaration order, the value of a cast is not looked at.
      {printed<ModelCompressionOperator>, R"({"Fp32ToFp8e4": [1], "FpToFxp": null})", "FpToFxp"},
      {printed<ModelCompressionOperator>, R"({"Fp32ToFp8e4": [1]})", "Fp32ToFp8e4"},
      {printed<ModelCompressionOperator>, R"({"TypeEmulationCastIn": {"cast_type": "Float32", "scope": null}})",
       "TypeEmulationCastIn\n cast_type: f32\n scope: None"},
      {printed<ModelCompressionOperator>, R"({"TypeEmulationCastOut": {"scope": "a\"b"}})",
       "TypeEmulationCastOut\n scope: Some(\"a\\\"b\")"},
      {printed<ModelCompressionOperator>, R"("TypeEmulationCastOut")", "error: missing enum variant content"},
      {printed<ModelCompressionOperator>, R"({"TypeEmulationCastIn": {"cast_type": "f33", "scope": 3}})",
       "error: field errors (cast_type: unknown enum variant, scope: invalid value (string expected))"},
      {printed<ModelCompressionOperator>, R"({"TypeEmulationCastOut": {}})",
       "error: field errors (scope: missing field)"},
  });
}

}  // namespace
}  // namespace npu_ir
