/*
 * Computes one primitive operator from a map of tensors and returns the finished output record.
 * Noop, Permute and Tile are answered first, by copying and redescribing the input's record. For
 * the other kinds, a compile-time table indexed by kind gives a route that holds the input-count
 * rule and a calculation of one common signature. The output's record is looked up and the inputs
 * counted before the calculation runs, because the calculations index their inputs and read the
 * output's record without checks of their own. They return only a buffer, which is then put into a
 * bufferless copy of the output's record; the map is never changed.
 */
#include "npu-executor-common/primitive/primitive_op.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "npu-executor-common/elementwise/binary_drivers.h"
#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/internal/kind_decisions.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/primitive/primitive_kernels.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_aten::PrimitiveOperator;
using npu_ir_aten::PrimitiveOperatorKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Buffer = base::Result<IrBuffer, base::Report>;
using InputIndices = std::span<const TensorIndex>;
namespace primitive = npu_ir_aten::primitive;
namespace op = npu_ir::op;

// How a kind checks its number of inputs before it runs.
enum class Arity : uint8_t {
  Exactly,  // the count, else "could not convert slice to array"
  Single,   // one, else "inputs.len() (2) != 1 (1)"
  AtLeast,  // the first `count` are used, the others ignored
  Any,      // the whole list
};

// One calculation: the operator, its inputs, its output and the map; the output's new buffer.
using Calculation = Buffer (*)(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output,
                               const TensorLikeMap& tensors);

// One row of the dispatch table. `count` is read for Exactly and AtLeast only: Single compares
// with 1 itself, and Any accepts every length.
struct PrimitiveRoute {
  PrimitiveOperatorKind kind;
  Arity arity;
  size_t count;
  Calculation calculation;
  // The binary kernel of a kind computed element by element at the positions it writes,
  // which the element-wise step may compute straight into the output's record.
  std::optional<BinaryOp> elementwise = std::nullopt;
};

// The operator must hold a P: get_if gives a pointer that is dereferenced here without a test. The
// table keeps this true by pairing each kind with the calculation that asks for its own payload,
// so a row with the wrong calculation would break it.
template <class P>
const P& payload(const PrimitiveOperator& op) {
  return *op.get_if<P>();
}

// For the output's record only. calculate_primitive has already looked this index up and returned
// its error, so value() has a result to give. Inputs have had no such lookup and go through VL_TRY
// instead.
const TensorLike& tensor(TensorIndex index, const TensorLikeMap& tensors) { return *tensors.get(index).value(); }

// The operation is a template argument because a Calculation pointer has no parameter to carry it;
// each instance is a separate function for the table. The left input is looked up first, so when
// both are absent the error is the left one's.
template <BinaryOp Op>
Buffer binary(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const TensorLike* lhs = VL_TRY(tensors.get(inputs[0]));
  const TensorLike* rhs = VL_TRY(tensors.get(inputs[1]));
  return calculate_binary(Op, *lhs, *rhs, tensor(output, tensors));
}

Buffer neg(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  return calculate_neg(*VL_TRY(tensors.get(inputs[0])), tensor(output, tensors));
}

// calculate_neg_exp is not given the output's record, so its buffer follows the input's layout.
// The last step takes both records to bring the elements into the order the output's layout
// expects.
Buffer neg_exp(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(inputs[0]));
  return input_layout_in_layout_of(tensor(output, tensors), *input, VL_TRY(calculate_neg_exp(*input)));
}

// One function serves all eight unary math kinds: the kind is passed on and selects the function
// there. Indices are passed instead of records because calculate_unary_op does the lookups.
Buffer unary(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  return calculate_unary_op(op.kind(), inputs[0], output, tensors);
}

Buffer is_nan(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  return calculate_is_nan(*VL_TRY(tensors.get(inputs[0])), tensor(output, tensors));
}

Buffer bit_not(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  return calculate_bit_not(*VL_TRY(tensors.get(inputs[0])), tensor(output, tensors));
}

// As with neg_exp, the kernel sees only the input and answers in its layout, so the codes still
// have to be brought into the output's layout.
Buffer fixed_point(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(inputs[0]));
  return input_layout_in_layout_of(tensor(output, tensors), *input, VL_TRY(fp_to_fxp(*input)));
}

Buffer power(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const TensorLike* base_tensor = VL_TRY(tensors.get(inputs[0]));
  const TensorLike* exponent = VL_TRY(tensors.get(inputs[1]));
  return calculate_pow(*base_tensor, *exponent, tensor(output, tensors));
}

Buffer pad(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  return calculate_pad(payload<primitive::Pad>(op), *VL_TRY(tensors.get(inputs[0])), tensor(output, tensors));
}

Buffer where(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  return calculate_where(inputs[0], inputs[1], inputs[2], output, tensors);
}

Buffer slide(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const auto& p = payload<primitive::Slide>(op);
  return calculate_slide(tensors, inputs[0], output, p.axis, p.window);
}

Buffer stride(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const auto& p = payload<primitive::Stride>(op);
  return calculate_stride(tensors, inputs[0], output, p.axis, p.step);
}

// The fold yields its values densely in row-major order of the kept axes: a [2, 3] input folded
// over axis 1 gives 2 values. The output may be laid out differently, so the buffer is fitted to
// its record before it is returned.
Buffer reduce(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const auto& p = payload<primitive::Reduce>(op);
  const TensorLike* input = VL_TRY(tensors.get(inputs[0]));
  IrBuffer folded = VL_TRY(calculate_reduce(*input, p.axes, p.op_kind));
  return dense_in_layout_of(tensor(output, tensors), std::move(folded));
}

Buffer gather_elements_arm(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output,
                           const TensorLikeMap& tensors) {
  const TensorLike* data = VL_TRY(tensors.get(inputs[0]));
  const TensorLike* indices = VL_TRY(tensors.get(inputs[1]));
  // A working copy, since the map is const: gather_elements reads the sizes from it and replaces
  // its buffer, and only that buffer is moved out below.
  TensorLike result = tensor(output, tensors);
  VL_TRY(gather_elements(*data, result, *indices, payload<primitive::GatherElements>(op).axis));
  return std::move(result).into_buffer();
}

// Cast, Concat, Gather, Scatter, Reshape and Slice: the ordinary operator of the IR, computed by
// the executor's dispatch.
Buffer cast(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  return calculate_inner(op::Cast{inputs[0], output}, tensors);
}

Buffer concat(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const uint64_t axis = payload<primitive::Concat>(op).axis;
  // The operator kind's axis is one byte: a wider one is past the rank of any input, and is
  // refused as such rather than cut to its low byte.
  if (axis > std::numeric_limits<uint8_t>::max() && !inputs.empty()) {
    // Looked up just for the rank in the message; if this input is absent, the lookup's error is
    // returned instead. The emptiness test above is needed because Concat accepts any number of
    // inputs, including none.
    const TensorLike* first = VL_TRY(tensors.get(inputs[0]));
    return base::unexpected(
        base::Report(fmt::format("concatenation axis {} is past the rank {}", axis, first->shape.ndim())));
  }
  return calculate_inner(op::Concatenation{{inputs.begin(), inputs.end()}, output, {static_cast<uint8_t>(axis)}},
                         tensors);
}

Buffer gather(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const auto& p = payload<primitive::Gather>(op);
  return calculate_inner(op::Gather{inputs[0], inputs[1], output, p.axis, p.sparsity}, tensors);
}

Buffer scatter(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const uint64_t axis = payload<primitive::Scatter>(op).axis;
  // The second and third inputs change places: the primitive's inputs 0, 1, 2 are handed over as
  // 0, 2, 1.
  return calculate_inner(op::Scatter{inputs[0], inputs[2], inputs[1], output, axis}, tensors);
}

Buffer reshape(const PrimitiveOperator&, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  return calculate_inner(op::Reshape{inputs[0], output}, tensors);
}

Buffer slice(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output, const TensorLikeMap& tensors) {
  const auto& p = payload<primitive::Slice>(op);
  const std::vector<uint64_t> sizes = VL_TRY(tensors.get(inputs[0]))->shape.to_sizes();
  // Must come before the axis is used, as both `sizes` and `offset` are indexed with it below.
  if (p.axis >= sizes.size()) return index_out_of_bounds(sizes.size(), p.axis);
  // The primitive slices one axis, while op::Slice takes an offset and a step for every axis. The
  // other axes start at 0 and all steps are 1: for sizes [2, 6, 4], axis 1 and a start of 3, the
  // offsets are [0, 3, 0] and the steps [1, 1, 1].
  std::vector<uint64_t> offset(sizes.size(), 0);
  offset[p.axis] = slice_start(p, sizes[p.axis]);
  return calculate_inner(op::Slice{inputs[0], output, std::move(offset), std::vector<int64_t>(sizes.size(), 1)},
                         tensors);
}

// The symbolic kinds are not computed yet; a model file can hold them, so this is an error.
Buffer symbolic(const PrimitiveOperator&, InputIndices, TensorIndex, const TensorLikeMap&) {
  return base::unexpected(base::Report("not yet implemented"));
}

// Leaves `elementwise` empty, so a kind listed this way is not offered to the element-wise step,
// even when its calculation is a binary kernel, as with Equal or BitAnd.
constexpr PrimitiveRoute exactly(PrimitiveOperatorKind kind, size_t count, Calculation calculation) {
  return {kind, Arity::Exactly, count, calculation};
}

// Names the operation once for both uses, so the kernel that runs and the operation reported by
// elementwise_binary_op cannot differ.
template <BinaryOp Op>
constexpr PrimitiveRoute elementwise(PrimitiveOperatorKind kind) {
  return {kind, Arity::Exactly, 2, &binary<Op>, Op};
}

// Noop, Permute and Tile describe their first input anew and are answered before the table.
constexpr std::array kAnsweredAtEntry{PrimitiveOperatorKind::Noop, PrimitiveOperatorKind::Permute,
                                      PrimitiveOperatorKind::Tile};

// The order of the rows does not matter, since they are found by kind through kRouteOfKind. A new
// kind needs one row here or an entry in kAnsweredAtEntry.
constexpr std::array kRoutes = [] {
  using enum PrimitiveOperatorKind;
  return std::array{
      exactly(LessThanOrEqual, 2, &binary<BinaryOp::LessThanOrEqual>),
      exactly(Equal, 2, &binary<BinaryOp::Equal>),
      exactly(IsNan, 1, &is_nan),
      elementwise<BinaryOp::Add>(Add),
      exactly(BitAnd, 2, &binary<BinaryOp::BitAnd>),
      exactly(BitOr, 2, &binary<BinaryOp::BitOr>),
      exactly(BitNot, 1, &bit_not),
      exactly(Cast, 1, &cast),
      PrimitiveRoute{Concat, Arity::Any, 0, &concat},
      exactly(Cos, 1, &unary),
      elementwise<BinaryOp::Div>(Div),
      exactly(Erf, 1, &unary),
      exactly(Exp, 1, &unary),
      exactly(FpToFxp, 1, &fixed_point),
      exactly(Gather, 2, &gather),
      PrimitiveRoute{GatherElements, Arity::AtLeast, 2, &gather_elements_arm},
      exactly(Log, 1, &unary),
      elementwise<BinaryOp::Max>(Max),
      elementwise<BinaryOp::Min>(Min),
      elementwise<BinaryOp::Mul>(Mul),
      exactly(Neg, 1, &neg),
      exactly(NegExp, 1, &neg_exp),
      exactly(Pad, 1, &pad),
      exactly(Pow, 2, &power),
      exactly(Scatter, 3, &scatter),
      exactly(Sigmoid, 1, &unary),
      exactly(Sin, 1, &unary),
      exactly(Tanh, 1, &unary),
      exactly(Reduce, 1, &reduce),
      exactly(Reshape, 1, &reshape),
      exactly(Slice, 1, &slice),
      PrimitiveRoute{Slide, Arity::Single, 1, &slide},
      exactly(Sqrt, 1, &unary),
      PrimitiveRoute{Stride, Arity::Single, 1, &stride},
      elementwise<BinaryOp::Sub>(Sub),
      exactly(Where, 3, &where),
      PrimitiveRoute{SymReshape, Arity::Any, 0, &symbolic},
      PrimitiveRoute{SymTile, Arity::Any, 0, &symbolic},
      PrimitiveRoute{SymSlice, Arity::Any, 0, &symbolic},
  };
}();

// Indexed by the numeric value of the kind, so a lookup needs no search. The entries point into
// kRoutes, and a kind without a row stays null, as Noop, Permute and Tile do.
constexpr std::array<const PrimitiveRoute*, npu_ir_aten::kPrimitiveOperatorKindCount> kRouteOfKind = [] {
  std::array<const PrimitiveRoute*, npu_ir_aten::kPrimitiveOperatorKindCount> table{};
  for (const PrimitiveRoute& route : kRoutes) table[static_cast<size_t>(route.kind)] = &route;
  return table;
}();
// calculate_primitive dereferences its table entry without a null test and relies on this
// build-time check of the routes against the kinds answered at entry.
static_assert(routed_once<npu_ir_aten::kPrimitiveOperatorKindCount, kRoutes, kAnsweredAtEntry>());

bool answered_at_entry(PrimitiveOperatorKind kind) {
  return std::ranges::find(kAnsweredAtEntry, kind) != kAnsweredAtEntry.end();
}

// Runs before the calculation, whose reads such as inputs[1] go through std::span and are not
// bounds-checked.
base::Result<void, base::Report> check_arity(const PrimitiveRoute& route, size_t count) {
  switch (route.arity) {
    case Arity::Exactly:
      if (count != route.count) return base::unexpected(base::Report("could not convert slice to array"));
      return {};
    case Arity::Single:
      if (count != 1) return base::unexpected(base::Report(fmt::format("inputs.len() ({}) != 1 (1)", count)));
      return {};
    case Arity::AtLeast:
      // The index reported is the first one absent: GatherElements with 1 input gives length 1 and
      // index 1.
      if (count < route.count) return index_out_of_bounds(count, count);
      return {};
    case Arity::Any: return {};
  }
  // Not reached for the four enumerators, which all return inside the switch.
  return {};
}

// The first input's record with its shape replaced by `edit` of its strided form (which may
// refuse it); the buffer is shared.
template <class Edit>
base::Result<TensorLike, base::Report> redescribed(const TensorLike& input, const Edit& edit) {
  npu_ir_common::StridedShape strided = VL_TRY(input.shape.to_original_shape());
  VL_TRY(edit(strided));
  // The record is copied only after the edit has succeeded, and the edit works on a separate
  // strided form, so the input's record stays as it was on success and on failure.
  TensorLike result = input;
  result.shape = npu_ir_common::Shape(std::move(strided));
  return result;
}

// Takes no output index: the result is described from the input alone, so for these kinds the
// output's record is neither read nor required to exist.
base::Result<TensorLike, base::Report> answer_at_entry(const PrimitiveOperator& op, InputIndices inputs,
                                                       const TensorLikeMap& tensors) {
  // These kinds have no route and so skip check_arity. One input is enough, and further ones are
  // ignored.
  if (inputs.empty()) return index_out_of_bounds(0, 0);
  const TensorLike& input = *VL_TRY(tensors.get(inputs[0]));
  if (const auto* permute = op.get_if<primitive::Permute>()) {
    return redescribed(input, [&](npu_ir_common::StridedShape& shape) -> base::Result<void, base::Report> {
      std::vector<npu_ir_common::StridedAxis> axes;
      // Result axis i is the input's axis permutation[i], moved whole with its stride, so no
      // element moves. Sizes [2, 3, 4] with permutation [2, 0, 1] become [4, 2, 3]. The new list
      // is built apart because each step still reads the old axes.
      for (const uint64_t from : permute->permutation) {
        if (from >= shape.axes.size()) return index_out_of_bounds(shape.axes.size(), from);
        axes.push_back(shape.axes[from]);
      }
      shape.axes = std::move(axes);
      return {};
    });
  }
  if (const auto* tile = op.get_if<primitive::Tile>()) {
    return redescribed(input, [&](npu_ir_common::StridedShape& shape) -> base::Result<void, base::Report> {
      // The repetition exists only in the shape: the new axis is a broadcast one, so the shared
      // buffer does not grow. An input of sizes [3] tiled with size 2 at axis 0 reads as [2, 3].
      shape.insert_broadcast_axis(tile->axis, tile->size, npu_ir_common::BroadcastTag{});
      return {};
    });
  }
  // Only Noop gets here: its result is a copy of the input's record, unchanged.
  return input;
}

}  // namespace

// Add gives BinaryOp::Add. The result is empty for kinds answered at entry, whose table entry is
// null, and for routes that name no element-wise operation, such as Equal or Cast.
std::optional<BinaryOp> elementwise_binary_op(PrimitiveOperatorKind kind) {
  const PrimitiveRoute* route = kRouteOfKind[static_cast<size_t>(kind)];
  return route == nullptr ? std::nullopt : route->elementwise;
}

void log_primitive_calculation(const PrimitiveOperator& op, InputIndices inputs, TensorIndex output) {
  VL_DEBUG("npu_executor_common::operator::calculate::primitive_ops",
           "calculate PrimitiveOp(inputs:{:?}, output:{:?}, {:?})",
           base::dbg(std::vector<TensorIndex>(inputs.begin(), inputs.end())), base::dbg(output), base::dbg(op));
}

base::Result<TensorLike, base::Report> calculate_primitive(const PrimitiveOperator& op, InputIndices inputs,
                                                           TensorIndex output, const TensorLikeMap& tensors) {
  const PrimitiveOperatorKind kind = op.kind();
  if (answered_at_entry(kind)) return answer_at_entry(op, inputs, tensors);
  // Looked up before anything else, so an absent output is reported ahead of a wrong input count
  // or an absent input. The calculations rely on this when they fetch the record through tensor().
  const TensorLike* out = VL_TRY(tensors.get(output));
  TensorLike result = out->clone_without_buffer();
  // Logged before the input count is checked, so a call refused for its count still leaves a
  // message.
  log_primitive_calculation(op, inputs, output);
  const PrimitiveRoute& route = *kRouteOfKind[static_cast<size_t>(kind)];
  VL_TRY(check_arity(route, inputs.size()));
  IrBuffer data = VL_TRY(route.calculation(op, inputs, output, tensors));
  // Setting the buffer can fail too, so a calculation that succeeded may still end in an error
  // here.
  VL_TRY(result.set_buffer(std::move(data)));
  return result;
}

base::Result<PrimitiveOutputs, base::Report> calculate_primitive_op(const PrimitiveOperator& op, InputIndices inputs,
                                                                    std::span<const TensorIndex> outputs,
                                                                    const TensorLikeMap& tensors) {
  // Checked before any work is done; it also makes outputs[0] valid below.
  if (outputs.size() != 1) {
    return base::unexpected(base::Report(fmt::format("{:?} has one output, not {}", base::dbg(op), outputs.size())));
  }
  PrimitiveOutputs result;
  // The result is paired with its index and handed back, as the map is const here; storing it is
  // left to the caller.
  result.emplace_back(outputs[0], VL_TRY(calculate_primitive(op, inputs, outputs[0], tensors)));
  return result;
}

}  // namespace npu_executor_common
