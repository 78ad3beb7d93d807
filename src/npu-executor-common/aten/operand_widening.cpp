/*
 * Decides whether a two-operand operation must be computed on wider operands and, if so, builds
 * them. Both public overloads pass their store to one template, which fetches the tensors, matches
 * their element kinds against a table, checks the operation and only then casts. The result has
 * three outcomes a caller must tell apart: an error, an empty vector when nothing needs widening,
 * and three tensors that replace the operands and output.
 */
#include "npu-executor-common/aten/operand_widening.h"

#include <algorithm>

#include "npu-executor-common/aten/internal/aten_rules.h"
#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/aten/internal/tensor_store.h"
#include "npu-executor-common/kernels/cast.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

// Two operands of `operand` into an output of `output`: both are cast to `output`.
struct Widening {
  ElementKind operand;
  ElementKind output;
};

// Serves whatever kind is not SubTensor, so a row added here applies to all of those kinds.
constexpr Widening kProductWidenings[] = {{ElementKind::Bfloat16, ElementKind::Float32},
                                          {ElementKind::Float8e4m3, ElementKind::Float32},
                                          {ElementKind::RawInt8, ElementKind::RawInt32},
                                          {ElementKind::RawInt9, ElementKind::RawInt32}};
constexpr Widening kDifferenceWidenings[] = {{ElementKind::RawInt8, ElementKind::RawInt9}};

// The widened operands never match again, so the second pass computes them as they are.
constexpr bool widens(std::span<const Widening> widenings) {
  // After a pass both operands and the output share one kind, so only a row with two equal kinds
  // could match again. Comparing within a row is therefore enough.
  return std::ranges::none_of(widenings, [](const Widening& each) { return each.operand == each.output; });
}
static_assert(widens(kProductWidenings) && widens(kDifferenceWidenings));

bool widened_for(npu_ir_aten::AtenOpKind kind, const TensorLike& left, const TensorLike& right,
                 const TensorLike& output) {
  // The tables are arrays of different lengths with no common type, so one branch is made a span
  // explicitly and the other converts to it.
  const std::span<const Widening> widenings =
      kind == npu_ir_aten::AtenOpKind::SubTensor ? std::span<const Widening>(kDifferenceWidenings) : kProductWidenings;
  return std::ranges::any_of(widenings, [&](const Widening& each) {
    // All three kinds must agree with one row: for a product, RawInt8 and RawInt8 into RawInt32
    // match, while RawInt8 with RawInt9 matches no row.
    return left.element_type.kind() == each.operand && right.element_type.kind() == each.operand &&
           output.element_type.kind() == each.output;
  });
}

// Succeeds at once for other kinds. Dilation is tested first, so a convolution with both dilation
// and bias reports dilation.
base::Result<void, base::Report> convolution_widens(const npu_ir_aten::AtenOp& op) {
  const auto* convolution = op.get_if<npu_ir_aten::aten::Convolution>();
  if (convolution == nullptr) return {};
  if (std::ranges::any_of(convolution->dilation, [](int64_t each) { return each != 1; })) {
    return base::unexpected(base::Report("calculation with dilation is not supported yet"));
  }
  if (convolution->bias) return base::unexpected(base::Report("calculation with bias is not supported yet"));
  return {};
}

template <class Store>
WidenedOperands widened_on(const Store& store, std::span<const TensorIndex> inputs,
                           std::span<const TensorIndex> outputs, const npu_ir_aten::AtenOp& op) {
  if (inputs.empty()) return index_out_of_bounds(0, 0);
  const TensorLike* left = VL_TRY(store.get(inputs[0]));
  // Input 0 is looked up before the list is known to hold a second entry, so with one input a
  // missing tensor is reported ahead of the short list.
  if (inputs.size() < 2) return index_out_of_bounds(inputs.size(), 1);
  const TensorLike* right = VL_TRY(store.get(inputs[1]));
  if (outputs.empty()) return index_out_of_bounds(0, 0);
  const TensorLike* output = VL_TRY(store.get(outputs[0]));
  if (!widened_for(op.kind(), *left, *right, *output)) return std::vector<TensorLike>{};
  // A convolution's own refusals come before the counts, which the conversion of the operands
  // checks.
  VL_TRY(convolution_widens(op));
  check_aten_arity(aten_rule(op.kind()), inputs.size(), outputs.size());
  const ElementKind wide = output->element_type.kind();
  std::vector<TensorLike> widened;
  widened.reserve(3);
  widened.push_back(VL_TRY(cast_copy(*left, wide)));
  widened.push_back(VL_TRY(cast_copy(*right, wide)));
  // The output already has the wide kind and is copied uncast.
  widened.push_back(*output);
  return widened;
}

}  // namespace

base::Result<TensorLike, base::Report> cast_copy(const TensorLike& tensor, ElementKind kind) {
  TensorLike cast = tensor.clone_without_buffer();
  cast.set_element_type(kind);
  // The target kind reaches the cast only through `cast`, so it has to be set before this call.
  npu_ir_common::IrBuffer data = VL_TRY(cast_into(tensor, cast));
  VL_TRY(cast.set_buffer(std::move(data)));
  return cast;
}

WidenedOperands widened_operands(const MapTensors& store, std::span<const TensorIndex> inputs,
                                 std::span<const TensorIndex> outputs, const npu_ir_aten::AtenOp& op) {
  return widened_on(store, inputs, outputs, op);
}

WidenedOperands widened_operands(const ListTensors& store, std::span<const TensorIndex> inputs,
                                 std::span<const TensorIndex> outputs, const npu_ir_aten::AtenOp& op) {
  return widened_on(store, inputs, outputs, op);
}

}  // namespace npu_executor_common
