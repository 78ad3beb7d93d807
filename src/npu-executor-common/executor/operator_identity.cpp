// The identity rules by operator kind. A rule that compares tensors looks the input up first,
// then the output; a rule decided from the fields alone looks nothing up. Tactic kernels,
// whose tensor-kernel records are still held in their stored form, are never identities here.
#include "npu-executor-common/internal/operator_identity.h"

#include <algorithm>
#include <concepts>
#include <variant>

#include "npu-ir-aten/aten_op.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Answer = base::Result<bool, base::Report>;
namespace op = npu_ir::op;

// Both pointers borrow from the map that was searched, so a Pair must not outlive it.
struct Pair {
  const TensorLike* input;
  const TensorLike* output;
};

// When neither index has a record, the error that comes back is the input's.
base::Result<Pair, base::Report> look_up(const TensorLikeMap& tensors, TensorIndex input, TensorIndex output) {
  const TensorLike* in = VL_TRY(tensors.get(input));
  const TensorLike* out = VL_TRY(tensors.get(output));
  return Pair{in, out};
}

// Compares shapes only; a differing element type does not make the answer false.
Answer same_shape(const TensorLikeMap& tensors, TensorIndex input, TensorIndex output) {
  const Pair pair = VL_TRY(look_up(tensors, input, output));
  return pair.input->shape == pair.output->shape;
}

// The counterpart for conversions: only the element types are compared, the shapes are not.
Answer same_element_type(const TensorLikeMap& tensors, TensorIndex input, TensorIndex output) {
  const Pair pair = VL_TRY(look_up(tensors, input, output));
  return pair.input->element_type == pair.output->element_type;
}

// The first entry of a list the rule needs; an empty list is a malformed operator.
TensorIndex first_of(const std::vector<TensorIndex>& indices) {
  // An empty list stops the program as index 0 into length 0, instead of coming back as an error
  // result.
  if (indices.empty()) base::panic_index_out_of_bounds("0", "0");
  return indices.front();
}

// Decides from the first input and first output alone; further entries in either list are not
// read.
Answer aten_identity(const op::Aten& aten, const TensorLikeMap& tensors) {
  using K = npu_ir_aten::AtenOpKind;
  switch (aten.inner.kind()) {
    case K::Noop:
    case K::Expand:
    case K::SliceTensor:
    case K::SqueezeDim:
    case K::SqueezeDims:
    case K::Clone:
    case K::LiftFreshCopy:
    case K::View:
    case K::Alias:
    case K::ExpandCopy:
    case K::SliceCopyTensor:
    case K::SqueezeCopyDim:
    // These kinds may or may not change the tensor, and the shapes tell which: an Expand from 2x3
    // to 2x3 is an identity, one from 1x3 to 2x3 is not.
    case K::ViewCopy: return same_shape(tensors, first_of(aten.inputs), first_of(aten.outputs));
    case K::ToCopy: return same_element_type(tensors, first_of(aten.inputs), first_of(aten.outputs));
    default: return false;  // every other ATen-style kind computes its output
  }
}

Answer primitive_identity(const op::Primitive& primitive, const TensorLikeMap& tensors) {
  using K = npu_ir_aten::PrimitiveOperatorKind;
  switch (primitive.inner.kind()) {
    case K::Noop: return true;
    // Decided by the number of inputs, with no lookup: one input has nothing to be joined to, and
    // an empty list gives false.
    case K::Concat: return primitive.inputs.size() == 1;
    case K::Pad:
    case K::Reduce:
    case K::Reshape:
    case K::Slice:
    case K::Stride:
    case K::Tile:
    case K::SymReshape:
    case K::SymTile:
    case K::SymSlice: return same_shape(tensors, first_of(primitive.inputs), primitive.output);
    case K::Permute: {
      // The pointer is used unchecked because the case label has already established that the kind
      // is Permute.
      const auto& permutation = primitive.inner.get_if<npu_ir_aten::primitive::Permute>()->permutation;
      // Each axis must stay in its place: {0, 1, 2} is an identity, {0, 2, 1} fails at i = 1, and
      // an empty permutation passes. Sizes are not considered, so swapping two axes of size 1
      // still gives false.
      for (size_t i = 0; i < permutation.size(); ++i) {
        if (permutation[i] != i) return false;
      }
      return true;
    }
    case K::Cast: return same_element_type(tensors, first_of(primitive.inputs), primitive.output);
    default: return false;  // every other primitive kind computes its output
  }
}

// Input and output of the same shape.
template <class P>
concept ShapeKeeping =
    std::same_as<P, op::Reshape> || std::same_as<P, op::Bridge> || std::same_as<P, op::LowLevelReshape> ||
    std::same_as<P, op::AlignedRepartition> || std::same_as<P, op::LowLevelSplit> ||
    std::same_as<P, op::LowLevelCustomBroadcast> || std::same_as<P, op::TacticRestride> ||
    std::same_as<P, op::LowLevelRestride> || std::same_as<P, op::Slice> || std::same_as<P, op::LowLevelSlice>;

// Of one input.
template <class P>
concept Joining = std::same_as<P, op::Concatenation> || std::same_as<P, op::Coalesce> ||
                  std::same_as<P, op::LowLevelConcatenation> || std::same_as<P, op::LowLevelJoin>;

}  // namespace

// Picks the rule at compile time from the operator's concrete type. A missing tensor record comes
// back as an error, not as false, but only from the rules that look tensors up. A new operator
// type falls to the last branch and counts as computing its output until it is given a rule.
Answer is_identity(const npu_ir::OperatorOption& option, const TensorLikeMap& tensors) {
  return option.visit([&]<class P>(const P& p) -> Answer {
    if constexpr (std::same_as<P, op::Noop>) {
      return true;
    } else if constexpr (Joining<P>) {
      return p.inputs.size() == 1;
    } else if constexpr (ShapeKeeping<P>) {
      return same_shape(tensors, p.input, p.output);
    } else if constexpr (std::same_as<P, op::LowLevelTranspose2>) {
      // Tested before the lookup, so an operator with either slice answers false even when its
      // tensors have no records.
      if (!p.input_slice.empty() || !p.output_slice.empty()) return false;
      return same_shape(tensors, p.input, p.output);
    } else if constexpr (std::same_as<P, op::View>) {
      // The lookup comes before the offset test, so a missing record is an error here even when
      // the offset is not zero. Shape, element type and a zero offset must all hold together.
      const Pair pair = VL_TRY(look_up(tensors, p.input, p.output));
      return pair.input->shape == pair.output->shape && pair.input->element_type == pair.output->element_type &&
             p.offset_in_bytes == 0;
    } else if constexpr (std::same_as<P, op::SplitOperation>) {
      // Only the Reshape alternative can be an identity; the others answer false without touching
      // the map.
      if (!std::holds_alternative<npu_ir::split_operation::Reshape>(p.operation)) return false;
      return same_shape(tensors, first_of(p.inputs), first_of(p.outputs));
    } else if constexpr (std::same_as<P, op::LowLevelIntraPad>) {
      // Every cluster must pad by (0, 0); a single (0, 1) makes the answer false. With no entries
      // at all the answer is true, as all_of holds on an empty range.
      return std::ranges::all_of(p.output_pad_per_cluster,
                                 [](const auto& entry) { return entry.second.first == 0 && entry.second.second == 0; });
    } else if constexpr (std::same_as<P, op::LowLevelMask>) {
      // Only the second number of each range counts: (5, 0) passes, (0, 5) does not. No ranges at
      // all also gives true.
      return std::ranges::all_of(p.ranges_per_cluster, [](const auto& range) { return range.second == 0; });
    } else if constexpr (std::same_as<P, op::LowLevelLastMask>) {
      return p.pad_info.pad_axis_infos.empty();
    } else if constexpr (std::same_as<P, op::Aten>) {
      return aten_identity(p, tensors);
    } else if constexpr (std::same_as<P, op::Primitive>) {
      return primitive_identity(p, tensors);
    } else {
      return false;  // every other kind computes its output
    }
  });
}

}  // namespace npu_executor_common
