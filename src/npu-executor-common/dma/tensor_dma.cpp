#include "npu-executor-common/dma/tensor_dma.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/arith.h"

#include "npu-executor-common/kernels/gather.h"
#include "npu-executor-common/kernels/scatter.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::IrBuffer;
using npu_ir_common::StridedAxis;
using npu_ir_common::StridedShape;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using Report = base::Report;

bool both_label_stride(const AxisTag& outer, const AxisTag& inner) {
  return std::holds_alternative<npu_ir_common::LabelStrideTag>(outer) &&
         std::holds_alternative<npu_ir_common::LabelStrideTag>(inner);
}

bool both_label(const AxisTag& outer, const AxisTag& inner) {
  return std::holds_alternative<npu_ir_common::LabelTag>(outer) &&
         std::holds_alternative<npu_ir_common::LabelTag>(inner);
}

bool merges_into(const TaggedAxis& outer, const TaggedAxis& inner) {
  if (both_label(outer.tag, inner.tag)) return outer.tag.label().text() == inner.tag.label().text();
  if (both_label_stride(outer.tag, inner.tag)) {
    return outer.tag.label().text() == inner.tag.label().text() &&
           base::checked_mul(inner.tag.stride(), inner.size) == outer.tag.stride();
  }
  return outer.tag == inner.tag;
}

// Unlabelled tags sort before every label text.
std::pair<bool, std::string_view> label_key(const AxisTag& tag) {
  const npu_ir_common::AxisTagLabel* label = tag.find_label();
  return label == nullptr ? std::pair<bool, std::string_view>{false, {}} : std::pair{true, label->text()};
}

struct RowAxis {
  uint64_t position = 0;
  uint64_t bytes = 0;  // r: the bytes of one step along it
};

bool is_row_tag(const AxisTag& tag) {
  const auto* stride = std::get_if<npu_ir_common::LabelStrideTag>(&tag);
  return stride != nullptr && stride->stride == 1 && stride->label.text() == "I";
}

base::Result<RowAxis, Report> row_axis(const StridedShape& layout, const npu_ir_common::ElementType& type,
                                       TensorIndex tensor) {
  const auto found = std::ranges::find_if(layout.axes, [](const StridedAxis& axis) { return is_row_tag(axis.tag); });
  if (found == layout.axes.end()) {
    return base::unexpected(Report(fmt::format("tensor#{} has no row axis (tagged I_1) in {}", tensor.value, layout)));
  }
  const uint64_t bytes = type.bytes_for(static_cast<uint64_t>(found->stride));
  if (found->stride <= 0 || bytes == 0) {
    return base::unexpected(
        Report(fmt::format("the row axis of tensor#{} steps {} elements", tensor.value, found->stride)));
  }
  return RowAxis{static_cast<uint64_t>(found - layout.axes.begin()), bytes};
}

std::vector<TaggedAxis> tagged(std::span<const StridedAxis> axes) {
  std::vector<TaggedAxis> out;
  out.reserve(axes.size());
  for (const StridedAxis& axis : axes) out.push_back({axis.tag, axis.size});
  return out;
}

// The data's axes with the row axis replaced by `middle`.
std::vector<TaggedAxis> with_row_axis_replaced(const StridedShape& data, uint64_t row,
                                               std::span<const TaggedAxis> middle) {
  const std::span<const StridedAxis> axes = data.axes;
  std::vector<TaggedAxis> out = tagged(axes.first(row));
  out.insert(out.end(), middle.begin(), middle.end());
  const std::vector<TaggedAxis> after = tagged(axes.subspan(row + 1));
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

constexpr std::string_view kChipInvariantIndices =
    "Condition failed: `indices_shape.iter_inter_chip_axes().all(|axis| axis.size == 1 ||\n"
    "axis.tag.is_broadcast())`";

}  // namespace

std::vector<TaggedAxis> canonical_index_axes(std::vector<TaggedAxis> axes) {
  std::ranges::stable_sort(axes, [](const TaggedAxis& a, const TaggedAxis& b) {
    const auto key_a = label_key(a.tag);
    const auto key_b = label_key(b.tag);
    if (key_a != key_b) return key_a < key_b;
    return a.tag.integer_stride_or_one() > b.tag.integer_stride_or_one();
  });
  std::vector<TaggedAxis> inner_first;
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    if (!inner_first.empty() && merges_into(*axis, inner_first.back())) {
      inner_first.back().size *= axis->size;
    } else {
      inner_first.push_back(*axis);
    }
  }
  return {inner_first.rbegin(), inner_first.rend()};
}

base::Result<IrBuffer, Report> calculate_tensor_dma_gather(TensorIndex input, TensorIndex indices, TensorIndex output,
                                                           const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* data = VL_TRY(tensors.get(input));
  const TensorLike* index = VL_TRY(tensors.get(indices));
  const TensorLike* target = VL_TRY(tensors.get(output));
  const npu_ir_common::BufferShape layout = *VL_TRY(target->shape.as_buffer_shape());
  const StridedShape data_layout = VL_TRY(data->shape.original_shape());
  const RowAxis row = VL_TRY(row_axis(data_layout, data->element_type, input));

  const StridedShape index_layout = VL_TRY(index->shape.original_shape());
  const TaggedShape index_axes{canonical_index_axes(tagged(index_layout.axes))};
  TensorLike index_values(VL_TRY(index_axes.contiguous_strided()), index->element_type);
  VL_TRY(npu_ir_common::write_projected(index_values, index_layout, index->buffer));

  const TaggedShape gathered_axes{with_row_axis_replaced(data_layout, row.position, index_axes.inner)};
  TensorLike gathered(gathered_axes, data->element_type);
  TensorLike data_view = *data;
  data_view.shape = data_layout;
  VL_TRY(gather_into(gathered, data_view, index_values, row.position, row.bytes));

  TensorLike result(layout, data->element_type);
  VL_TRY(result.allocate_zeroed());
  const StridedShape gathered_layout = VL_TRY(gathered_axes.contiguous_strided());
  VL_TRY(npu_ir_common::write_projected(result, gathered_layout, gathered.buffer));
  return std::move(result).into_buffer();
}

base::Result<IrBuffer, Report> calculate_tensor_dma_scatter(TensorIndex table, TensorIndex updates, TensorIndex indices,
                                                            const npu_ir_common::DramShape& split_table_shape,
                                                            const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike written = *VL_TRY(tensors.get(table));
  const TensorLike* index = VL_TRY(tensors.get(indices));
  const TensorLike* update_values = VL_TRY(tensors.get(updates));

  const npu_ir_common::DramShape table_dram = VL_TRY(npu_ir_common::DramShape::from_shape(written.shape));
  const uint64_t span = VL_TRY(table_dram.intra_chip_volume());
  const npu_ir_common::OriginalShape global =
      VL_TRY(split_table_shape.original_shape_with_unit(static_cast<int64_t>(span)));
  if (global.base < 0) {
    return base::unexpected(
        Report(fmt::format("the split table shape of tensor#{} starts at {}", table.value, global.base)));
  }
  const StridedShape table_layout = StridedShape::from_signed(global);
  const RowAxis row = VL_TRY(row_axis(table_layout, written.element_type, table));
  written.shape = table_layout;

  const npu_ir_common::DramShape index_dram = VL_TRY(npu_ir_common::DramShape::from_shape(index->shape));
  const bool chip_invariant = std::ranges::all_of(index_dram.inter_chip_axes.inner, [](const TaggedAxis& axis) {
    return axis.size == 1 || axis.tag.is_broadcast();
  });
  if (!chip_invariant) return base::unexpected(Report(std::string(kChipInvariantIndices)));

  const TaggedShape update_axes{
      with_row_axis_replaced(table_layout, row.position, tagged(index_dram.intra_chip_axes.axes))};
  const StridedShape update_layout = VL_TRY(update_axes.contiguous_strided());
  IrBuffer update_data = VL_TRY(npu_ir_common::gather_into_layout(*update_values, update_layout));
  const TensorLike update = VL_TRY(TensorLike::with_buffer(update_axes, written.element_type, std::move(update_data)));
  VL_TRY(update.check_per_tensor_quantization());
  TensorLike index_view = *index;
  index_view.shape = index_dram.intra_chip_axes;
  VL_TRY(scatter_into(written, update, index_view, row.position, row.bytes));
  return std::move(written).into_buffer();
}

}  // namespace npu_executor_common
