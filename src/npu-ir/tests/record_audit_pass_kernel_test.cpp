// The audit of vector-engine pass, tensor-kernel, vector-ops, shape, axis and sparsity records
// against the field lists of their renderings.
// Each row is a record or enumeration with the field list its rendering must show (record
// form "Name { fields }", kinds of an enumeration in declaration order joined by " | "),
// and a default value copied must equal the source and render the same.
#include <gtest/gtest.h>

#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/sparse_axis.h"
#include "npu-ir-common/element/quantization_info.h"
#include "npu-ir-common/element/zero_point_operand.h"
#include "npu-ir-common/option/padding_records.h"
#include "npu-ir-common/option/sparsity.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/sym/sym_expr.h"
#include "npu-ir/operators/operator_values.h"
#include "npu-ir/tensor_kernel/kernel_records.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_contraction/segment_info.h"
#include "npu-ir/ve_pass/branch_settings.h"
#include "npu-ir/ve_pass/pass_branch.h"
#include "npu-ir/ve_pass/pass_op.h"
#include "npu-ir/ve_pass/pass_records.h"
#include "npu-ir/vector_program/vector_ops.h"
#include "record_audit.h"

namespace npu_ir {
namespace {

using namespace testing;
namespace kernel = tensor_kernel;

// Each audit<T>() default-constructs a T, copies it and builds its structure text, so a type
// listed here must be default-constructible and copyable. For a type with several kinds the text
// covers every kind, but the copy check sees only the kind a default value holds. A change of a
// field's type leaves its row as it is, because only names enter the text; adding, renaming or
// reordering fields or kinds means editing the row to match.
TEST(RecordAudit, VectorEnginePassRecords) {
  // The texts are compared character by character, so order and spacing count. VeRhsId shows how a
  // row is joined: the first kind gives "Vrf { id }", and each later one is put after " | ", as in
  // " | Vacc { id, row_id }". A kind without fields, such as WriteVrf or ValidAlways, is its bare
  // name with no braces. "External(..)" marks a tuple form, whose element count and types are not
  // part of the text, so a change inside it does not show here.
  expect_audit({
      {audit<VePass>(), "VePass { input_shape, input_element_type, rhs_shapes, branch_log_shape, cache_shape, cache_element_type, cache_size_in_8way, original_shape, output_shape, output_element_type, nodes, gen_branch, aug_branch, write_log, is_split_concat_noop, num_branch_ids, is_valid_count_simulated_by_branch, cache_write_back_option }"},
      {audit<VePassWithContext>(), "VePassWithContext { ve_pass, lhs, rhs_map, branch_log, interleaving_group_0_operand, input_shape, output_shape }"},
      {audit<VeMultiPass>(), "VeMultiPass { num_inputs, pass_contexts, mask_operands }"},
      {audit<RhsMap>(), "RhsMap { vrfs, scalar_reg_srams }"},
      {audit<VePassNode>(), "VePassNode { alu_id, pass_op, branches }"},
      {audit<VePassBranch>(), "VePassBranch { operand, operand2, valid_branch_ids }"},
      {audit<vector_ops_common::BranchDecls>(), "BranchDecls { decls }"},
      {audit<vector_ops_common::BranchDecl>(), "BranchDecl { id, cmp }"},
      {audit<VeRhsId>(), "Vrf { id } | Vacc { id, row_id } | BrLog { id } | ScalarRegSram { id }"},
      {audit<VePassOp>(), "Ternary { op, position } | Binary { op, position } | Unary { op } | WriteCache { cache_alloc_type } | FxpToFp { int_width } | FpToFxp { int_width } | Filter { is_reduce, is_reduce_last } | WriteVrf | Split { mode } | Concat { mode } | LocalReduce { ops, reduce_axes, store, store_mode } | GlobalReduce { op, reduction_ratio, broadcast }"},
      {audit<BranchOperand>(), "Const { v } | Cached { write_cache_filter } | Load { id, reshape_as }"},
      {audit<vector_ops_common::PassOperand>(), "PoI32 { v } | PoF32 { v }"},
      {audit<IdSet>(), "ValidBranch { ids } | ValidGroup { id } | ValidBitmap { bitmap } | ValidAlways"},
      {audit<vector_ops_common::BranchCondition>(), "NotEqual { boundary } | LessOrEqual { boundary } | GreaterOrEqual { boundary } | LessOrEqualUnsigned { boundary } | GreaterOrEqualUnsigned { boundary } | True"},
      {audit<GenBranch>(), "WithNone | WithLog | WithBranchDecls { branch_decls }"},
      {audit<AugBranch>(), "WithNone | WithCount { group_size } | WithValid"},
      {audit<CacheAllocType>(), "Auto | Custom { base }"},
      {audit<ValueSource>(), "External(..) | Internal(..)"},
      {audit<vector_ops_common::AluUnaryOp>(), "Exp | NegExp | Sqrt | Tanh | Sigmoid | Erf | Log | Sin | Cos | NegF"},
      {audit<vector_ops_common::AluBinaryOp>(), "BitAndI | BitOrI | BitXorI | BitAndF | BitOrF | BitXorF | LeftShift | LogicRightShift | ArithRightShift | AddFxp | AddFxpSat | SubFxp | SubFxpSat | LeftShiftSat | MulFxp | MulInt | ArithRightShiftRound | AddF | SubF | MulF | MaskMulF | DivF | MinF | MaxF | AbsMinF | AbsMaxF | MinI | MaxI | AbsMinI | AbsMaxI"},
      {audit<vector_ops_common::AluTernaryOp>(), "FmaF | MaskFmaF"},
      {audit<vector_ops_common::LocalReduceOp>(), "LocalReduceAddFxpSat | LocalReduceAddF | LocalReduceMaxI | LocalReduceMaxF | LocalReduceMinI | LocalReduceMinF"},
      {audit<vector_ops_common::GlobalReduceOp>(), "GlobalReduceMulF | GlobalReduceMaskMulF | GlobalReduceAddFxp | GlobalReduceAddFxpSat | GlobalReduceAddF | GlobalReduceMaxI | GlobalReduceMaxF | GlobalReduceMinI | GlobalReduceMinF"},
      {audit<SplitConcatMode>(), "Bypass | Buffering"},
      {audit<vector_ops_common::StoreMode>(), "Blocking | Snoop"},
      {audit<CacheWriteBackOption>(), "WriteBack | WithoutWriteBack | WriteBackSpecTest | WithoutWriteBackSpecTest"},
  });
}

// The plain and the Sym kernel types are separate types with separate rows, and each Sym row
// repeats its counterpart's field list under another name. A field added to both Read and SymRead
// therefore changes two rows. The rows are independent: a mismatch is recorded by EXPECT_EQ and
// the remaining rows are still compared, so one run shows every row that needs an update. The
// audits themselves all run first, while the list is being built, before any comparison starts.
TEST(RecordAudit, KernelAndVectorOpsRecords) {
  // The expected name is the one the type's description or rendering gives, which can differ from
  // the C++ name: VectorInstruction reads as "Instruction". Likewise a field shown as "operator"
  // cannot be a C++ member of that name, since it is a keyword. A record lists its field names
  // without descending into their types, so the Branch kind of VectorExpr stops at "condition,
  // true_branch, false_branch", and Condition needs a row of its own for its fields to be checked.
  // This also keeps nested expressions from expanding without end.
  expect_audit({
      {audit<kernel::TensorKernel>(), "TensorKernel { reads, ein_ops, vector_ops, write }"},
      {audit<kernel::SymTensorKernel>(), "SymTensorKernel { reads, ein_ops, vector_ops, write }"},
      {audit<kernel::TacticKernel>(), "TacticKernel { inner, kind, sparsity }"},
      {audit<kernel::SymTacticKernel>(), "SymTacticKernel { inner, kind, sparsity }"},
      {audit<kernel::EinOps>(), "EinOps { reduce, mul_source }"},
      {audit<kernel::SymEinOps>(), "SymEinOps { reduce, mul_source }"},
      {audit<kernel::Write>(), "Write { input, output }"},
      {audit<kernel::SymWrite>(), "SymWrite { input, output }"},
      {audit<kernel::TensorDescriptor>(), "TensorDescriptor { shape, element_type }"},
      {audit<kernel::SymTensorDescriptor>(), "SymTensorDescriptor { shape, element_type }"},
      {audit<kernel::Read>(), "Read { input, subtraction, paddings, slides, strides, tiles }"},
      {audit<kernel::SymRead>(), "SymRead { input, subtraction, paddings, slides, strides, tiles }"},
      {audit<kernel::Reduce>(), "Reduce { input, axes, mode, source }"},
      {audit<kernel::SymReduce>(), "SymReduce { input, axes, mode, source }"},
      {audit<VectorOps>(), "VectorOps { inputs, insts }"},
      {audit<VectorInstruction>(), "Instruction { def, expr, source }"},
      {audit<BranchInsts>(), "BranchInsts { expr, insts }"},
      {audit<Condition>(), "Condition { operator, lhs, rhs }"},
      {audit<EinsumSegmentInfo>(), "EinsumSegmentInfo { separate_vector_ops, segments }"},
      {audit<VectorExpr>(), "Identity(..) | Unary { operator, operand } | Binary { operator, lhs, rhs } | Reduce { operator, axes, operand } | Branch { condition, true_branch, false_branch } | Conversion { conversion, operand } | MockCast { mock_cast, operand }"},
      {audit<VectorOperand>(), "Tensor(..) | ConstFloat { inner } | ConstInt(..)"},
      {audit<AxisSelector>(), "Tag(..) | Position(..)"},
      {audit<FixedPointConversion>(), "FxpToFp { int_width } | FpToFxp { int_width }"},
      {audit<npu_ir_common::ZeroPointOperand>(), "None | Constant(..) | Tensor(..)"},
      {audit<vector_ops_common::CompareOp>(), "NotEqual | LessOrEqual | GreaterOrEqual | LessOrEqualUnsigned | GreaterOrEqualUnsigned"},
      {audit<MockCastKind>(), "F32ToBf16 | Bf16ToF32"},
      {audit<kernel::TacticKernelKind>(), "EinsumByDpe | ReduceByVe | Interleaving | Elementwise | TensorOperation | EinsumByVe"},
      {audit<kernel::ReduceKind>(), "Add | Max | Mul"},
      {audit<AccMajorMode>(), "RowMajor | ColMajor"},
  });
}

// The copy check uses == where the type has it and otherwise compares the debug renderings of the
// two values. A type with == must therefore have a default value that equals itself: a default NaN
// in a field compared as a number would fail the row although the copy is exact. That matters for
// the float-holding records here, such as QuantizationParameter, whose bounds are compared as
// numbers.
TEST(RecordAudit, ShapeAxisSparsityAndElementRecords) {
  // SymExpr and BinOp use one name at two levels: "BinOp { inner }" is the kind inside SymExpr
  // with its single field, while "BinOp { op, args }" is the record audited on its own. Clipping
  // and QuantizationParameter have the same fields, min and max, and are told apart in the text by
  // the name alone. When the structure check fails, the two texts are what identify the row; when
  // the copy check fails, the expected structure is printed with it.
  expect_audit({
      {audit<npu_ir_common::DynamicStridedShape>(), "DynamicStridedShape { axes, offset }"},
      {audit<npu_ir_common::DramShape>(), "DramShape { inter_chip_axes, intra_chip_axes }"},
      {audit<npu_ir_common::ShapeWithStride>(), "ShapeWithStride { shape, stride }"},
      {audit<npu_ir_common::SymExpr>(), "Const(..) | Var(..) | BinOp { inner }"},
      {audit<npu_ir_common::BinOp>(), "BinOp { op, args }"},
      {audit<npu_ir_common::AxisTagLabel>(), "AxisTagLabel { inner }"},
      {audit<npu_ir_common::SparseLabelStride>(), "SparseLabelStride { sparse_axis, label, stride }"},
      {audit<npu_ir_common::SparseAxis>(), "SparseAxis { symbol, valid_length, stride }"},
      {audit<npu_ir_common::sparse_axis::Sparsity>(), "Sparsity { dummy_index, sparse_axis, batch_axis, total_batches, sparse_ratio }"},
      {audit<npu_ir_common::LoweredSparsity>(), "LoweredSparsity { sparse_axis, batch_axis, sparse_axis_offset, batch_axis_offset, batch_group_size, total_batches, sparse_ratio }"},
      {audit<npu_ir_common::SparseRatio>(), "SparseRatio { mean, sigma, sorted }"},
      {audit<LoweredSlide>(), "LoweredSlide { frame_per_partition, stride, window, dilation, lpad, rpad }"},
      {audit<npu_ir_common::Padding>(), "Padding { top, left, bottom, right }"},
      {audit<npu_ir_common::HeightWidth>(), "HeightWidth { height, width }"},
      {audit<Clipping>(), "Clipping { min, max }"},
      {audit<npu_ir_common::QuantizationInfo>(), "QuantizationInfo { quantization_parameters, axes }"},
      {audit<npu_ir_common::QuantizationParameter>(), "QuantizationParameter { min, max }"},
  });
}

}  // namespace
}  // namespace npu_ir
