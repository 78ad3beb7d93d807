#include "npu-ir-common/access/tensor_window.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/internal/region_walk.h"
#include "vod-izodo/indexer.h"

namespace npu_ir_common {

namespace {

vod_izodo::Indexer walk(const base::NdLayout& layout) {
  return vod_izodo::Indexer(layout.offset, layout.shape, layout.strides);
}

void stop_per_axis_quantization(const ElementType& type) {
  if (const QuantizationInfo* quantization = type.quantization_info(); quantization && !quantization->axes.empty()) {
    base::panic("should manipulate quantization info");
  }
}

// The axes of a projection shape's five parts in order, each with its own stride: where its
// elements lie in the tensor it is written from.
StridedShape projection_layout(const ProjectionShape& projection, uint64_t offset) {
  StridedShape layout{{}, static_cast<int64_t>(offset)};
  for (const StridedAxes* part : projection.parts()) {
    layout.axes.insert(layout.axes.end(), part->axes.begin(), part->axes.end());
  }
  return layout;
}

std::optional<std::size_t> tag_position(const StridedShape& layout, const AxisTag& tag) {
  for (std::size_t i = 0; i < layout.axes.size(); ++i) {
    if (layout.axes[i].tag == tag) return i;
  }
  return std::nullopt;
}

base::Report tag_not_found(const AxisTag& tag) { return base::Report(fmt::format("tag({}) not found", tag)); }

// The same element positions: equal offsets and the same axes in any order.
bool same_elements(const StridedShape& a, const StridedShape& b) {
  if (a.offset != b.offset || a.axes.size() != b.axes.size()) return false;
  std::vector<bool> used(b.axes.size(), false);
  for (const StridedAxis& axis : a.axes) {
    bool found = false;
    for (std::size_t k = 0; k < b.axes.size() && !found; ++k) {
      if (!used[k] && b.axes[k] == axis) used[k] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

base::Result<void, base::Report> write_strided_into(TensorLike& tensor, const StridedShape& layout,
                                                    const IrBuffer& source) {
  const uint64_t need = VL_TRY(tensor.size_in_bytes());
  const IrBuffer held = source;  // the source may be the tensor's old buffer
  tensor.buffer = IrBuffer::allocate(need);
  return visit_element_type(
      tensor.element_type.kind(), [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
        const base::NdViewMut<T> target = VL_TRY(tensor.view_mut<T>());
        if (target.size() != region_element_count(layout)) {
          base::panic_assert_eq_failed(std::to_string(target.size()), std::to_string(region_element_count(layout)));
        }
        const std::span<const uint8_t> bytes = held.as_slice();
        const uint64_t available = bytes.size() / sizeof(T);
        vod_izodo::Indexer targets = walk(target.layout());
        vod_izodo::Indexer sources = region_walk(layout);
        while (const std::optional<std::ptrdiff_t> to = targets.next()) {
          const std::ptrdiff_t from = *sources.next();
          if (from < 0 || static_cast<uint64_t>(from) >= available) continue;
          std::memcpy(target.base_bytes() + *to * static_cast<std::ptrdiff_t>(sizeof(T)),
                      bytes.data() + from * static_cast<std::ptrdiff_t>(sizeof(T)), sizeof(T));
        }
        return {};
      });
}

base::Result<void, base::Report> read_from_projection(TensorLike& tensor, const IrBuffer& source, uint64_t offset) {
  const ProjectionShape* projection = tensor.shape.get_if<ProjectionShape>();
  if (projection == nullptr) {
    return base::unexpected(base::Report(fmt::format("tensor shape({}) should be a projection.", tensor.shape)));
  }
  return write_strided_into(tensor, projection_layout(*projection, offset), source);
}

base::Result<void, base::Report> slide_axis(TensorLike& tensor, const AxisDesignator& axis, uint64_t window) {
  stop_per_axis_quantization(tensor.element_type);
  if (StridedShape* strided = tensor.shape.get_if<StridedShape>()) {
    StridedShape split = *strided;
    VL_TRY(std::visit([&](const auto& designator) { return split.split_window(designator, window); }, axis));
    *strided = std::move(split);
    return {};
  }
  ProjectionShape* projection = tensor.shape.get_if<ProjectionShape>();
  if (projection == nullptr) base::panic_not_implemented();
  // The old elements are read where the tensor's views keep them.
  StridedShape layout = VL_TRY(stored_layout(tensor.shape));
  const std::optional<std::size_t> position =
      std::visit(base::Overloaded{
                     [&](uint64_t index) -> std::optional<std::size_t> {
                       return index < layout.axes.size() ? std::optional<std::size_t>(index) : std::nullopt;
                     },
                     [&](const AxisTag& tag) -> std::optional<std::size_t> {
                       for (std::size_t i = 0; i < layout.axes.size(); ++i) {
                         if (layout.axes[i].tag == tag) return i;
                       }
                       return std::nullopt;
                     },
                 },
                 axis);
  if (!position) {
    const std::string named =
        std::visit(base::Overloaded{[](uint64_t index) { return std::to_string(index); },
                                    [](const AxisTag& tag) { return fmt::format("{:?}", base::dbg(tag)); }},
                   axis);
    return base::unexpected(base::Report(fmt::format("axis({}) not found", named)));
  }
  VL_TRY(layout.split_window(*position, window));
  ProjectionShape split = *projection;
  VL_TRY(split.split_window(*position, window));
  const IrBuffer old = tensor.buffer;
  *projection = std::move(split);
  return write_strided_into(tensor, layout, old);
}

base::Result<void, base::Report> adjust_axis(TensorLike& tensor, const AxisTag& tag, int64_t factor) {
  stop_per_axis_quantization(tensor.element_type);
  if (factor < 1) base::panic(fmt::format("an axis is stepped by a factor of at least 1, not {}", factor));
  const auto step = static_cast<uint64_t>(factor);
  if (StridedShape* strided = tensor.shape.get_if<StridedShape>()) {
    const std::optional<std::size_t> position = tag_position(*strided, tag);
    if (!position) return base::unexpected(tag_not_found(tag));
    strided->axes[*position].step_by(step);
    return {};
  }
  ProjectionShape* projection = tensor.shape.get_if<ProjectionShape>();
  if (projection == nullptr) base::panic_not_implemented();
  StridedShape layout = VL_TRY(stored_layout(tensor.shape));
  const std::optional<std::size_t> position = tag_position(layout, tag);
  if (!position) return base::unexpected(tag_not_found(tag));
  layout.axes[*position].step_by(step);
  const IrBuffer old = tensor.buffer;
  projection->get_axis_mut(*position)->step_by(step);
  return write_strided_into(tensor, layout, old);
}

base::Result<void, base::Report> view_as_strided(TensorLike& tensor, StridedShape target) {
  const StridedShape present = VL_TRY(tensor.shape.to_original_shape());
  if (same_elements(present, target)) {
    tensor.shape = Shape(std::move(target));
    return fit_buffer(tensor);
  }
  TensorLike fresh(Shape(std::move(target)), tensor.element_type);
  if (tensor.buffer.is_empty()) {
    tensor = std::move(fresh);
    return {};
  }
  VL_TRY(fit_buffer(fresh));
  ShapeIndexer pairs = VL_TRY(index_pairs(fresh, present));
  VL_TRY(copy_by_index_pairs(fresh, tensor.buffer, std::move(pairs)));
  tensor = std::move(fresh);
  return {};
}

}  // namespace npu_ir_common
