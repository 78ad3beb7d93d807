// The identity rules by operator kind. A rule that compares tensors looks the input up first,
// then the output; a rule decided from the fields alone looks nothing up.
#include "npu-executor-common/operator/operator_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "npu-ir-aten/aten_op.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/placement/split_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir/operators/operator.h"
#include "npu-ir/tensor_kernel/kernel_records.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Answer = base::Result<bool, base::Report>;
using TensorIndexList = std::span<const TensorIndex>;
namespace op = npu_ir::op;

struct Pair {
  const TensorLike* input;
  const TensorLike* output;
};

// The first entry of a list of the operator; an empty list is a malformed operator.
base::Result<TensorIndex, base::Report> first_tensor_of(TensorIndexList list, std::string_view kind,
                                                        std::string_view list_name) {
  if (list.empty()) return base::unexpected(base::Report(fmt::format("{} has no {}", kind, list_name)));
  return list.front();
}

// The tensors under the first input and the first output, the output list read only after
// the input was found.
base::Result<Pair, base::Report> look_up(const TensorLikeMap& tensors, std::string_view kind, TensorIndexList inputs,
                                         TensorIndexList outputs) {
  const TensorIndex input = VL_TRY(first_tensor_of(inputs, kind, "inputs"));
  const TensorLike* in = VL_TRY(tensors.get(input));
  const TensorIndex output = VL_TRY(first_tensor_of(outputs, kind, "outputs"));
  const TensorLike* out = VL_TRY(tensors.get(output));
  return Pair{in, out};
}

TensorIndexList as_index_list(const TensorIndex& index) { return TensorIndexList(&index, 1); }

// The strided axis lists a shape holds: a strided shape's own, the intra-chip axes of a DRAM
// shape, both of a split DRAM shape.
std::array<const npu_ir_common::StridedShape*, 2> strided_axis_lists(const npu_ir_common::Shape& shape) {
  if (const auto* strided = shape.get_if<npu_ir_common::StridedShape>()) return {strided, nullptr};
  if (const auto* dram = shape.get_if<npu_ir_common::DramShape>()) return {&dram->intra_chip_axes, nullptr};
  if (const auto* split = shape.get_if<npu_ir_common::SplitDramShape>()) {
    return {&split->split, &split->inner.intra_chip_axes};
  }
  return {nullptr, nullptr};
}

// Equal shapes whose strided axes also come in the same order. The shapes' own equality takes
// strided axes in any order, but the identity hands the input's record on, and who reads the
// output takes its axes by position.
bool same_axis_layout(const npu_ir_common::Shape& a, const npu_ir_common::Shape& b) {
  if (a != b) return false;
  const auto a_parts = strided_axis_lists(a);
  const auto b_parts = strided_axis_lists(b);
  for (std::size_t i = 0; i < a_parts.size(); ++i) {
    if (a_parts[i] != nullptr && a_parts[i]->axes != b_parts[i]->axes) return false;
  }
  return true;
}

Answer same_shape(base::Result<Pair, base::Report> found) {
  const Pair pair = VL_TRY(std::move(found));
  return same_axis_layout(pair.input->shape, pair.output->shape);
}

Answer same_element_type(base::Result<Pair, base::Report> found) {
  const Pair pair = VL_TRY(std::move(found));
  return pair.input->element_type == pair.output->element_type;
}

Answer aten_identity(const op::Aten& aten, std::string_view kind, const TensorLikeMap& tensors) {
  using AtenKind = npu_ir_aten::AtenOpKind;
  switch (aten.inner.kind()) {
    case AtenKind::Noop:
    case AtenKind::Expand:
    case AtenKind::SliceTensor:
    case AtenKind::SqueezeDim:
    case AtenKind::SqueezeDims:
    case AtenKind::Clone:
    case AtenKind::LiftFreshCopy:
    case AtenKind::View:
    case AtenKind::Alias:
    case AtenKind::ExpandCopy:
    case AtenKind::SliceCopyTensor:
    case AtenKind::SqueezeCopyDim:
    case AtenKind::ViewCopy: return same_shape(look_up(tensors, kind, aten.inputs, aten.outputs));
    case AtenKind::ToCopy: return same_element_type(look_up(tensors, kind, aten.inputs, aten.outputs));
    default: return false;  // every other ATen-style kind computes its output
  }
}

Answer primitive_identity(const op::Primitive& primitive, std::string_view kind, const TensorLikeMap& tensors) {
  using PrimitiveKind = npu_ir_aten::PrimitiveOperatorKind;
  switch (primitive.inner.kind()) {
    case PrimitiveKind::Noop: return true;
    case PrimitiveKind::Concat: return primitive.inputs.size() == 1;
    case PrimitiveKind::Stride: {
      // A negative step walks its axis backwards: over the whole axis it keeps the shape and
      // reverses the elements.
      Answer same = same_shape(look_up(tensors, kind, primitive.inputs, as_index_list(primitive.output)));
      if (same && primitive.inner.get_if<npu_ir_aten::primitive::Stride>()->step < 0) return false;
      return same;
    }
    case PrimitiveKind::Pad:
    case PrimitiveKind::Reduce:
    case PrimitiveKind::Reshape:
    case PrimitiveKind::Slice:
    case PrimitiveKind::Tile:
    case PrimitiveKind::SymReshape:
    case PrimitiveKind::SymTile:
    case PrimitiveKind::SymSlice:
      return same_shape(look_up(tensors, kind, primitive.inputs, as_index_list(primitive.output)));
    case PrimitiveKind::Permute: {
      const auto& permutation = primitive.inner.get_if<npu_ir_aten::primitive::Permute>()->permutation;
      for (size_t i = 0; i < permutation.size(); ++i) {
        if (permutation[i] != i) return false;
      }
      return true;
    }
    case PrimitiveKind::Cast:
      return same_element_type(look_up(tensors, kind, primitive.inputs, as_index_list(primitive.output)));
    default: return false;  // every other primitive kind computes its output
  }
}

// The tensor-operation rule: a tensor operation whose first read takes its input as it is (no
// subtraction, padding, sliding window, stride or tile), with the axes and the element type
// it is written as, through a wider type of computation. Symbolic sizes compare by structure.
template <class Size>
Answer passes_first_read_through(const npu_ir::tensor_kernel::BasicTacticKernel<Size>& tactic, std::string_view kind) {
  if (tactic.kind != npu_ir::tensor_kernel::TacticKernelKind::TensorOperation) return false;
  const auto& kernel = tactic.inner;
  if (kernel.reads.empty()) return base::unexpected(base::Report(fmt::format("{} has no reads", kind)));
  const auto& read = kernel.reads.front();
  if (!read.subtraction.is_none()) return false;
  if (!read.paddings.empty() || !read.slides.empty() || !read.strides.empty() || !read.tiles.empty()) return false;
  if (read.input.shape != kernel.write.output.shape) return false;
  if (read.input.element_type != kernel.write.output.element_type) return false;
  return read.input.element_type.storage_bits() < kernel.write.input.element_type.storage_bits();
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

Answer is_identity(const npu_ir::OperatorOption& option, const TensorLikeMap& tensors) {
  const std::string_view kind = option.name();
  return option.visit([&]<class P>(const P& p) -> Answer {
    if constexpr (std::same_as<P, op::Noop>) {
      return true;
    } else if constexpr (Joining<P>) {
      return p.inputs.size() == 1;
    } else if constexpr (ShapeKeeping<P>) {
      return same_shape(look_up(tensors, kind, as_index_list(p.input), as_index_list(p.output)));
    } else if constexpr (std::same_as<P, op::LowLevelTranspose2>) {
      if (!p.input_slice.empty() || !p.output_slice.empty()) return false;
      return same_shape(look_up(tensors, kind, as_index_list(p.input), as_index_list(p.output)));
    } else if constexpr (std::same_as<P, op::View>) {
      const Pair pair = VL_TRY(look_up(tensors, kind, as_index_list(p.input), as_index_list(p.output)));
      return same_axis_layout(pair.input->shape, pair.output->shape) &&
             pair.input->element_type == pair.output->element_type && p.offset_in_bytes == 0;
    } else if constexpr (std::same_as<P, op::SplitOperation>) {
      if (!std::holds_alternative<npu_ir::split_operation::Reshape>(p.operation)) return false;
      return same_shape(look_up(tensors, kind, p.inputs, p.outputs));
    } else if constexpr (std::same_as<P, op::LowLevelIntraPad>) {
      return std::ranges::all_of(p.output_pad_per_cluster,
                                 [](const auto& entry) { return entry.second.first == 0 && entry.second.second == 0; });
    } else if constexpr (std::same_as<P, op::LowLevelMask>) {
      return std::ranges::all_of(p.ranges_per_cluster, [](const auto& range) { return range.second == 0; });
    } else if constexpr (std::same_as<P, op::LowLevelLastMask>) {
      return p.pad_info.pad_axis_infos.empty();
    } else if constexpr (std::same_as<P, op::Aten>) {
      return aten_identity(p, kind, tensors);
    } else if constexpr (std::same_as<P, op::Primitive>) {
      return primitive_identity(p, kind, tensors);
    } else if constexpr (std::same_as<P, op::TacticKernel> || std::same_as<P, op::SymTacticKernel>) {
      return passes_first_read_through(p.inner, kind);
    } else {
      return false;  // every other kind computes its output
    }
  });
}

}  // namespace npu_executor_common
