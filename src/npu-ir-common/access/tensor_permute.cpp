#include "npu-ir-common/access/tensor_permute.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/panic.h"

namespace npu_ir_common {

namespace {

// The position each old axis takes, or a stop when the order is not a permutation; an entry
// past the rank stops first.
std::vector<uint64_t> inverse_order(std::span<const uint64_t> order, std::size_t rank) {
  constexpr uint64_t kUnseen = ~uint64_t{0};
  std::vector<uint64_t> inverse(rank, kUnseen);
  bool permutation = order.size() == rank;
  for (std::size_t position = 0; position < order.size(); ++position) {
    const uint64_t axis = order[position];
    if (axis >= rank) base::panic_index_out_of_bounds(std::to_string(rank), std::to_string(axis));
    if (inverse[axis] != kUnseen) permutation = false;
    inverse[axis] = position;
  }
  if (!permutation) base::panic("each axis must be listed exactly once");
  return inverse;
}

}  // namespace

base::Result<void, base::Report> permute_axes(TensorLike& tensor, std::span<const uint64_t> order) {
  const bool strided = tensor.shape.get_if<StridedShape>() != nullptr;
  const std::size_t rank = tensor.shape.ndim();
  // A strided shape reports an order of another length as its own error.
  if (strided && order.size() != rank) return tensor.shape.permute(order);
  // A quantized axis is named by one byte: one that would move past position 255 is refused
  // before anything moves, rather than quantizing along the axis its low byte names.
  if (const QuantizationInfo* quantization = tensor.element_type.quantization_info()) {
    for (const AxisIndex axis : quantization->axes) {
      const auto at = std::ranges::find(order, uint64_t{axis.value});
      if (at != order.end() && !is_axis_number(static_cast<uint64_t>(at - order.begin()))) {
        return base::unexpected(base::Report(fmt::format(
            "the quantized axis {} cannot move to position {}: an axis number is one byte", axis.value,
            at - order.begin())));
      }
    }
  }
  const auto permuted_type = [&] {
    const std::vector<uint64_t> inverse = inverse_order(order, rank);
    ElementType type = tensor.element_type;
    if (QuantizationInfo* quantization = type.quantization_info()) {
      for (AxisIndex& axis : quantization->axes) {
        if (axis.value >= rank) continue;  // an axis the shape lacks is left for the parameter layout to refuse
        axis.value = static_cast<uint8_t>(inverse[axis.value]);
      }
    }
    return type;
  };
  if (strided) {
    ElementType type = permuted_type();
    VL_TRY(tensor.shape.permute(order));
    tensor.set_element_type(std::move(type));
    return {};
  }
  // The data is read before the order is looked at, so a tensor whose data cannot be read reports
  // that. The data path changes the shape only once the data has been read and the order checked:
  // an unchanged shape after a failure means an unchanged tensor.
  const Shape before = tensor.shape;
  base::Result<void, base::Report> written = tensor.permute(order);
  if (written || !(tensor.shape == before)) tensor.set_element_type(permuted_type());
  return written;
}

base::Result<void, base::Report> swap_axes(TensorLike& tensor, uint8_t a, uint8_t b) {
  std::vector<uint64_t> order(tensor.shape.ndim());
  std::iota(order.begin(), order.end(), uint64_t{0});
  if (a >= order.size() || b >= order.size()) {
    base::panic_index_out_of_bounds(std::to_string(order.size()), std::to_string(std::max(a, b)));
  }
  std::swap(order[a], order[b]);
  return permute_axes(tensor, order);
}

base::Result<PartitionMerge, base::Report> partition_merge(TensorLike& tensor, std::span<const uint64_t> axes) {
  if (tensor.shape.get_if<UnlabeledShape>() == nullptr) {
    return base::unexpected(base::Report(
        fmt::format("tensor should have unlabeled shape to use `Tensor::partition_merge`(shape: {})", tensor.shape)));
  }
  const std::size_t rank = tensor.shape.ndim();
  std::vector<uint64_t> order(axes.begin(), axes.end());
  for (uint64_t axis = 0; axis < rank; ++axis) {
    if (std::ranges::find(axes, axis) == axes.end()) order.push_back(axis);
  }
  std::vector<uint64_t> inverse = inverse_order(order, rank);
  VL_TRY(permute_axes(tensor, order));
  const std::vector<uint64_t> sizes = tensor.shape.to_sizes();
  uint64_t outer = 1;
  uint64_t inner = 1;
  for (std::size_t k = 0; k < sizes.size(); ++k) (k < axes.size() ? outer : inner) *= sizes[k];
  VL_TRY(tensor.set_shape(UnlabeledShape{{outer, inner}}));
  return PartitionMerge{UnlabeledShape{sizes}, std::move(inverse)};
}

}  // namespace npu_ir_common
