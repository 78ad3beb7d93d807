/*
 * Looks up the operator's kind in a table built at compile time, checks the input and output
 * counts against the row found there, resolves the tensor indices to records and calls the row's
 * function pointer. The buffer that comes back is joined to the output's record and returned under
 * the output's index. The tables are constant and the tensor map is only read, so calls share no
 * mutable state here.
 */
#include "npu-executor-common/driver/primitive_op.h"

#include <fmt/format.h>

#include <array>

#include "base/debug.h"
#include "npu-executor-common/driver/binary_drivers.h"

namespace npu_executor_common {

namespace {

using npu_ir_aten::PrimitiveOperator;
using npu_ir_aten::PrimitiveOperatorKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Buffer = base::Result<IrBuffer, base::Report>;

// One calculation: the operator's input tensors, in order, and its output record.
using Calculation = Buffer (*)(BinaryOp op, std::span<const TensorLike* const> inputs, const TensorLike& out);

// `inputs` may be at most 2, the number of operand slots in calculate_primitive_op, and
// `calculation` may read no more span entries than that.
struct PrimitiveRoute {
  PrimitiveOperatorKind kind;
  size_t inputs;
  Calculation calculation;
  BinaryOp op;  // the binary operator, for the binary calculations
};

// Reads two entries unchecked, relying on the 2 that binary_route puts in the row. Their order
// matters for Sub, Div and LessThanOrEqual.
Buffer binary(BinaryOp op, std::span<const TensorLike* const> inputs, const TensorLike& out) {
  return calculate_binary(op, *inputs[0], *inputs[1], out);
}

// Ignores the operator, so the Sub in Neg's row merely fills the field. For a quantized operand
// calculate_neg subtracts from a tensor filled with its zero point, not from stored zeros.
Buffer neg(BinaryOp, std::span<const TensorLike* const> inputs, const TensorLike& out) {
  return calculate_neg(*inputs[0], out);
}

constexpr PrimitiveRoute binary_route(PrimitiveOperatorKind kind, BinaryOp op) { return {kind, 2, &binary, op}; }

using enum PrimitiveOperatorKind;

constexpr std::array kRoutes{
    binary_route(Add, BinaryOp::Add),
    binary_route(Sub, BinaryOp::Sub),
    binary_route(Mul, BinaryOp::Mul),
    binary_route(Div, BinaryOp::Div),
    binary_route(Max, BinaryOp::Max),
    binary_route(Min, BinaryOp::Min),
    binary_route(LessThanOrEqual, BinaryOp::LessThanOrEqual),
    binary_route(Equal, BinaryOp::Equal),
    binary_route(BitAnd, BinaryOp::BitAnd),
    binary_route(BitOr, BinaryOp::BitOr),
    PrimitiveRoute{Neg, 1, &neg, BinaryOp::Sub},
};

// The routes indexed by kind; a kind without one has no calculation.
constexpr std::array<const PrimitiveRoute*, npu_ir_aten::kPrimitiveOperatorKindCount> kRouteOfKind = [] {
  // The braces null every slot, which is how a kind without a row is recognised later.
  std::array<const PrimitiveRoute*, npu_ir_aten::kPrimitiveOperatorKindCount> table{};
  // The pointers refer into kRoutes, so it needs static storage. If two rows named one kind, the
  // later would win.
  for (const PrimitiveRoute& route : kRoutes) table[static_cast<size_t>(route.kind)] = &route;
  return table;
}();

}  // namespace

base::Result<PrimitiveOutputs, base::Report> calculate_primitive_op(const PrimitiveOperator& op,
                                                                    std::span<const TensorIndex> inputs,
                                                                    std::span<const TensorIndex> outputs,
                                                                    const TensorLikeMap& tensors) {
  const PrimitiveRoute* route = kRouteOfKind[static_cast<size_t>(op.kind())];
  if (route == nullptr) return base::unexpected(base::Report(fmt::format("not implemented: {:?}", base::dbg(op))));
  // Must come before the operand loop: three inputs to Add would otherwise write operands[2], past
  // the array.
  if (inputs.size() != route->inputs || outputs.size() != 1) {
    return base::unexpected(base::Report(fmt::format("{:?} takes {} inputs and one output, not {} and {}",
                                                     base::dbg(op), route->inputs, inputs.size(), outputs.size())));
  }
  std::array<const TensorLike*, 2> operands{};
  for (size_t i = 0; i < inputs.size(); ++i) operands[i] = VL_TRY(tensors.get(inputs[i]));
  const TensorLike* out = VL_TRY(tensors.get(outputs[0]));
  // The span is cut to the real count, so Neg sees one operand and not the null second slot.
  IrBuffer data = VL_TRY(route->calculation(route->op, std::span(operands).first(inputs.size()), *out));
  PrimitiveOutputs result;
  result.emplace_back(outputs[0], VL_TRY(tensors.get_owned(outputs[0], std::move(data))));
  return result;
}

}  // namespace npu_executor_common
