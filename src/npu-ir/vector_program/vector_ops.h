// Programs of vector operations as the IR stores them (the vector operations of a contraction,
// of the low-level vector-ops kind and of tensor kernels): input definitions and a list of
// instructions, each defining one value by an expression over earlier definitions and
// constants. Branches nest instruction lists. Read by the stored-record rules; what each
// operator computes is the vector engine's ALU's (vector-ops-common).
//
//   {"inputs": [0], "insts": [{"def": 1, "source": "x",
//                              "expr": {"Unary": {"operator": "Exp", "operand": {"Tensor": 0}}}}]}
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "vector-ops-common/alu_ops.h"

// The description of a record whose first stored key is "operator", a word C++ keeps for
// itself: the field is `op`, its key "operator".
#define NPU_IR_OPERATOR_KEYED_RECORD_(T, NAME, ...)                                                                 \
  [[maybe_unused]] constexpr auto vl_fields(const T*) {                                                             \
    return ::base::reflect::FieldList<T, &T::op VL_PP_FOR_EACH(VL_REFLECT_POINTER_, T, __VA_ARGS__)>{};             \
  }                                                                                                                 \
  [[maybe_unused]] constexpr auto vl_field_names(const T*) {                                                        \
    return ::base::reflect::detail::field_names("operator",                                                         \
                                                VL_PP_FOR_EACH_SEP(VL_REFLECT_NAME_, VL_PP_COMMA, T, __VA_ARGS__)); \
  }                                                                                                                 \
  VL_REFLECT_NAME_AND_FORM_(, T, NAME, Named)                                                                       \
  VL_REFLECT_CHECK_(T)

namespace npu_ir {

using UnaryOperator = vector_ops_common::AluUnaryOp;
using BinaryOperator = vector_ops_common::AluBinaryOp;
using ComparisonOperator = vector_ops_common::CompareOp;
using LocalReduceOperator = vector_ops_common::LocalReduceOp;

VL_ENUM_CLASS(MockCastKind, uint8_t, F32ToBf16, Bf16ToF32)

// The value an instruction defines.
struct DefId {
  uint64_t value = 0;
  friend auto operator<=>(const DefId&, const DefId&) = default;
};
VL_TUPLE_RECORD(DefId, "DefId", value)

namespace vector_operand {
struct Tensor {
  DefId def;
  friend bool operator==(const Tensor&, const Tensor&) = default;
};
VL_TUPLE_RECORD(Tensor, "Tensor", def)
// Any stored number, kept as the nearest f32.
struct ConstFloat {
  float inner = 0.0F;
  friend bool operator==(const ConstFloat&, const ConstFloat&);
};
VL_RECORD(ConstFloat, "ConstFloat", inner)
struct ConstInt {
  int32_t value = 0;
  friend bool operator==(const ConstInt&, const ConstInt&) = default;
};
VL_TUPLE_RECORD(ConstInt, "ConstInt", value)
}  // namespace vector_operand

struct VectorOperand : std::variant<vector_operand::Tensor, vector_operand::ConstFloat, vector_operand::ConstInt> {
  using variant::variant;
};

namespace axis_selector {
struct Tag {
  std::vector<npu_ir_common::AxisTagLabel> labels;
  friend bool operator==(const Tag&, const Tag&) = default;
};
VL_TUPLE_RECORD(Tag, "Tag", labels)
struct Position {
  std::vector<uint64_t> positions;
  friend bool operator==(const Position&, const Position&) = default;
};
VL_TUPLE_RECORD(Position, "Position", positions)
}  // namespace axis_selector

// The axes a local reduction runs over, by label or by position.
struct AxisSelector : std::variant<axis_selector::Tag, axis_selector::Position> {
  using variant::variant;
};

namespace fixed_point_conversion {
inline constexpr char kFxpToFp[] = "FxpToFp";
inline constexpr char kFpToFxp[] = "FpToFxp";
// Fixed point to float or back, with the integer width of the fixed-point side.
template <const char* kName>
struct Conversion {
  uint32_t int_width = 0;
  friend bool operator==(const Conversion&, const Conversion&) = default;
  VL_RECORD_IN_CLASS(Conversion, kName, int_width)
};
using FxpToFp = Conversion<kFxpToFp>;
using FpToFxp = Conversion<kFpToFxp>;
}  // namespace fixed_point_conversion

struct FixedPointConversion : std::variant<fixed_point_conversion::FxpToFp, fixed_point_conversion::FpToFxp> {
  using variant::variant;
};

struct Condition {
  ComparisonOperator op = ComparisonOperator::NotEqual;
  VectorOperand lhs;
  VectorOperand rhs;
  friend bool operator==(const Condition&, const Condition&) = default;
};
NPU_IR_OPERATOR_KEYED_RECORD_(Condition, "Condition", lhs, rhs)

struct VectorExpr;
struct VectorInstruction;

// The instructions of one side of a branch and the expression that gives its value.
struct BranchInsts {
  base::Boxed<VectorExpr> expr;
  std::vector<VectorInstruction> insts;
  friend bool operator==(const BranchInsts&, const BranchInsts&) = default;
};
VL_RECORD(BranchInsts, "BranchInsts", expr, insts)

namespace vector_expr {
struct Identity {
  VectorOperand operand;
  friend bool operator==(const Identity&, const Identity&) = default;
};
VL_TUPLE_RECORD(Identity, "Identity", operand)
struct Unary {
  UnaryOperator op = UnaryOperator::Exp;
  VectorOperand operand;
  friend bool operator==(const Unary&, const Unary&) = default;
};
NPU_IR_OPERATOR_KEYED_RECORD_(Unary, "Unary", operand)
struct Binary {
  BinaryOperator op = BinaryOperator::BitAndI;
  VectorOperand lhs;
  VectorOperand rhs;
  friend bool operator==(const Binary&, const Binary&) = default;
};
NPU_IR_OPERATOR_KEYED_RECORD_(Binary, "Binary", lhs, rhs)
struct Reduce {
  LocalReduceOperator op = LocalReduceOperator::LocalReduceAddFxpSat;
  AxisSelector axes;
  VectorOperand operand;
  friend bool operator==(const Reduce&, const Reduce&) = default;
};
NPU_IR_OPERATOR_KEYED_RECORD_(Reduce, "Reduce", axes, operand)
struct Branch {
  Condition condition;
  BranchInsts true_branch;
  BranchInsts false_branch;
  friend bool operator==(const Branch&, const Branch&) = default;
};
VL_RECORD(Branch, "Branch", condition, true_branch, false_branch)
struct Conversion {
  FixedPointConversion conversion;
  VectorOperand operand;
  friend bool operator==(const Conversion&, const Conversion&) = default;
};
VL_RECORD(Conversion, "Conversion", conversion, operand)
struct MockCast {
  MockCastKind mock_cast = MockCastKind::F32ToBf16;
  VectorOperand operand;
  friend bool operator==(const MockCast&, const MockCast&) = default;
};
VL_RECORD(MockCast, "MockCast", mock_cast, operand)
}  // namespace vector_expr

struct VectorExpr : std::variant<vector_expr::Identity, vector_expr::Unary, vector_expr::Binary, vector_expr::Reduce,
                                 vector_expr::Branch, vector_expr::Conversion, vector_expr::MockCast> {
  using variant::variant;
};

struct VectorInstruction {
  DefId def;
  VectorExpr expr;
  std::string source;
  friend bool operator==(const VectorInstruction&, const VectorInstruction&) = default;
};
VL_RECORD(VectorInstruction, "Instruction", def, expr, source)

namespace tensor_kernel {
struct TableRow;
}

struct VectorOps {
  std::vector<uint64_t> inputs;
  std::vector<VectorInstruction> insts;
  friend bool operator==(const VectorOps&, const VectorOps&) = default;

  // The instructions of a program's text (parser.h describes the text form); every source
  // is empty.
  static base::Result<std::vector<VectorInstruction>, base::Report> parse(std::string_view text);
  // The rows of a kernel table: a title row, then one row per instruction (printer.h).
  std::vector<tensor_kernel::TableRow> table_rows() const;
  // The record form with the inputs as the definitions they name: VectorOps { inputs:
  // [DefId(0)], insts: [...] }.
  friend bool debug_fmt(base::DebugWriter& writer, const VectorOps& program);
};
VL_RECORD(VectorOps, "VectorOps", inputs, insts)

// Text forms (printer.cpp): the vector-ops language as the parser reads it.
fmt::appender format_display(fmt::appender out, DefId def);
fmt::appender format_display(fmt::appender out, MockCastKind kind);
fmt::appender format_display(fmt::appender out, const VectorOperand& operand);
fmt::appender format_display(fmt::appender out, const AxisSelector& axes);
fmt::appender format_display(fmt::appender out, const FixedPointConversion& conversion);
fmt::appender format_display(fmt::appender out, const Condition& condition);
fmt::appender format_display(fmt::appender out, const VectorExpr& expr);
fmt::appender format_display(fmt::appender out, const VectorInstruction& inst);
fmt::appender format_display(fmt::appender out, const VectorOps& program);

}  // namespace npu_ir
