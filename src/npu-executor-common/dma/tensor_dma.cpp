/*
 * Computes gathers and scatters whose index values are byte offsets of rows in a table. Both
 * operations find the row axis by its tag and put the index tensor's axes in its place, which
 * gives the shape of the gathered result or of the updates. A gather then either copies whole rows
 * in parallel, when the layouts allow it, or runs the general kernel and projects the result onto
 * the output's layout. A scatter brings the updates into that shape and writes them into its own
 * copy of the table tensor. Layout checks come before the data is moved, so a mismatch is reported
 * first.
 */
#include "npu-executor-common/dma/tensor_dma.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/arith.h"
#include "npu-executor-common/routines/alignment.h"
#include "vod-izodo/parallel_chunks.h"

#include "npu-executor-common/kernels/gather.h"
#include "npu-executor-common/kernels/scatter.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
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

// Gathered rows handed to one task at least.
constexpr std::size_t kGatherRowGrain = 4096;

bool both_label_stride(const AxisTag& outer, const AxisTag& inner) {
  return std::holds_alternative<npu_ir_common::LabelStrideTag>(outer) &&
         std::holds_alternative<npu_ir_common::LabelStrideTag>(inner);
}

bool both_label(const AxisTag& outer, const AxisTag& inner) {
  return std::holds_alternative<npu_ir_common::LabelTag>(outer) &&
         std::holds_alternative<npu_ir_common::LabelTag>(inner);
}

// Plain labels merge on equal text alone. Labels with strides must also run on: A with stride 4
// outside A with stride 1 and size 4 merges, as 1 * 4 = 4, but outside a size of 3 it does not. A
// plain label and a strided one with the same text are different kinds of tag and stay apart.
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
  // Index into the layout's list of axes, and so the place where the index axes are put in.
  uint64_t position = 0;
  uint64_t bytes = 0;  // r: the bytes of one step along it
};

// A plain label "I" without a stride does not count, nor does "I" with a stride other than 1.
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
  // A step of bytes past 64 bits is refused with the others that name no row.
  const base::Result<uint64_t, Report> bytes = npu_ir_common::element_bytes(
      type, static_cast<uint64_t>(found->stride), npu_ir_common::ByteCount::Calculation);
  // The byte count is held as a result and not passed on at once, because a negative stride has
  // already been cast to a huge unsigned value above. Every such case then gets the message that
  // names the stride. A row stride of 32 elements of 4 bytes gives 128 bytes.
  if (found->stride <= 0 || !bytes || *bytes == 0) {
    return base::unexpected(
        Report(fmt::format("the row axis of tensor#{} steps {} elements", tensor.value, found->stride)));
  }
  return RowAxis{static_cast<uint64_t>(found - layout.axes.begin()), *bytes};
}

// Strides are dropped on purpose: the callers lay the axes out afresh, densely and in the order
// given.
std::vector<TaggedAxis> tagged(std::span<const StridedAxis> axes) {
  std::vector<TaggedAxis> out;
  out.reserve(axes.size());
  for (const StridedAxis& axis : axes) out.push_back({axis.tag, axis.size});
  return out;
}

// The data's axes with the row axis replaced by `middle`.
std::vector<TaggedAxis> with_row_axis_replaced(const StridedShape& data, uint64_t row,
                                               std::span<const TaggedAxis> middle) {
  // Data axes [I, H] with row 0 and middle [X, Y] give [X, Y, H]. An empty middle just removes the
  // row axis.
  const std::span<const StridedAxis> axes = data.axes;
  std::vector<TaggedAxis> out = tagged(axes.first(row));
  out.insert(out.end(), middle.begin(), middle.end());
  const std::vector<TaggedAxis> after = tagged(axes.subspan(row + 1));
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

// The buffer layout holds the axes in this order, row-major without gaps, in `bytes`: data laid
// out densely by the axes is already laid out by it.
base::Result<bool, Report> lays_out_densely(const npu_ir_common::BufferShape& layout, std::span<const TaggedAxis> axes,
                                            const npu_ir_common::ElementType& type, uint64_t bytes) {
  const std::vector<const TaggedAxis*> parts = layout.all_axes();
  if (parts.size() != axes.size()) return false;
  // Order matters as well as tag and size: the same axes in another order put the elements in
  // other places.
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (!(parts[k]->tag == axes[k].tag) || parts[k]->size != axes[k].size) return false;
  }
  const auto [strides, offset] = VL_TRY(layout.to_shape_with_stride());
  if (strides.stride.size() != axes.size() || strides.shape.size() != axes.size()) return false;
  // Walks from the innermost axis outwards, where the expected stride is the product of the sizes
  // already passed. For sizes [3, 4] the strides must be [4, 1]. The stride of an axis of size 1
  // is never stepped, so its value is ignored.
  uint64_t dense = 1;
  for (std::size_t k = axes.size(); k-- > 0;) {
    if (strides.shape[k] != axes[k].size || (strides.stride[k] != dense && axes[k].size > 1)) return false;
    dense *= axes[k].size;
  }
  // Equal strides do not rule out an offset or padding behind the last element, so the offset and
  // the total size are compared too.
  return offset == 0 && VL_TRY(npu_ir_common::Shape(layout).size_in_bytes(type)) == bytes;
}

// Row i of the result is data row q of the index value v = indices[i] (r bytes a row): q = v / r
// when r divides v, else 0, clamped to the rows and taken from the end when negative, as the
// gather kernel reads it.
template <class I>
void gather_dense_rows(std::span<const uint8_t> rows, uint64_t row_bytes, std::span<const I> indices,
                       std::span<uint8_t> out) {
  // There must be at least one row: with a count of 0 the clamp below would have its lower bound
  // above its upper one. The caller checks this before it takes this path.
  const auto count = static_cast<int64_t>(rows.size() / row_bytes);
  const auto step = static_cast<int64_t>(row_bytes);
  const bool by_shift = std::has_single_bit(row_bytes);
  const int shift = std::countr_zero(row_bytes);
  // Task i writes just row i of the result and the table is only read, so the way the range is
  // split has no effect on the bytes.
  vod_izodo::parallel_chunks(0, indices.size(), kGatherRowGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const int64_t value = indices[i];
      // For a power of two the mask tests divisibility and the shift divides, which holds for
      // negative values as well: with 128 bytes a row, -256 has its low seven bits clear and
      // shifts to -2.
      const int64_t quotient =
          by_shift ? ((value & (step - 1)) == 0 ? value >> shift : 0) : exact_div(value, step).value_or(0);
      // With 5 rows of 128 bytes, 256 reads row 2, 100 is no multiple and reads row 0, -128
      // becomes -1 and so row 4, and 1280 is clamped from 10 to row 4. The clamp keeps each read
      // inside the table.
      int64_t row = std::clamp(quotient, -count, count - 1);
      if (row < 0) row += count;
      std::memcpy(out.data() + i * row_bytes, rows.data() + static_cast<uint64_t>(row) * row_bytes, row_bytes);
    }
  });
}

// The data's rows lie whole, one after another, in its window: the row axis outermost and
// every other axis dense inside it, from element 0.
bool rows_are_blocks(const StridedShape& data, uint64_t row) {
  // The loop stops short of axis 0, whose stride must equal the product of the inner sizes. Sizes
  // [5, 32] with strides [32, 1] pass; a row stride of 64 would leave gaps, and a memcpy of one
  // stride would carry them along.
  if (row != 0 || data.offset != 0) return false;
  int64_t dense = 1;
  for (std::size_t k = data.axes.size(); k-- > 1;) {
    if (data.axes[k].stride != dense && data.axes[k].size > 1) return false;
    dense *= static_cast<int64_t>(data.axes[k].size);
  }
  return data.axes[0].stride == dense;
}

// Used for its error alone: it tells whether each part of the buffer layout can be found among the
// gathered axes.
base::Result<void, Report> projects_onto(const npu_ir_common::BufferShape& layout, const StridedShape& gathered) {
  const npu_ir_common::BufferStridedShape parts = VL_TRY(layout.to_buffer_strided_shape());
  npu_ir_common::ProjectionShape projection{parts.chip_shape,     parts.cluster_shape, parts.partitioning_shape,
                                            parts.in_slice_shape, parts.tail_shape,    parts.tail_shape_alignment};
  return projection.project_onto(gathered);
}

// The message is a fixed text, line break included.
constexpr std::string_view kChipInvariantIndices =
    "Condition failed: `indices_shape.iter_inter_chip_axes().all(|axis| axis.size == 1 ||\n"
    "axis.tag.is_broadcast())`";

}  // namespace

// Gives index tensors that differ in the order or splitting of their axes one common form. Axes
// are sorted by label, larger strides outside, and neighbours that continue each other are joined.
// [A_1: 4, B_1: 2, A_4: 3] sorts to [A_4: 3, A_1: 4, B_1: 2] and ends as [A_1: 12, B_1: 2]. The
// sort is stable, so axes with equal keys keep their order.
std::vector<TaggedAxis> canonical_index_axes(std::vector<TaggedAxis> axes) {
  std::ranges::stable_sort(axes, [](const TaggedAxis& a, const TaggedAxis& b) {
    const auto key_a = label_key(a.tag);
    const auto key_b = label_key(b.tag);
    if (key_a != key_b) return key_a < key_b;
    return a.tag.integer_stride_or_one() > b.tag.integer_stride_or_one();
  });
  std::vector<TaggedAxis> inner_first;
  // Goes from the inside out, so a joined axis keeps the tag of its innermost part, and with it
  // the smallest stride, while its size grows.
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    if (!inner_first.empty() && merges_into(*axis, inner_first.back())) {
      inner_first.back().size *= axis->size;
    } else {
      inner_first.push_back(*axis);
    }
  }
  return {inner_first.rbegin(), inner_first.rend()};
}

// The output tensor supplies just its layout; its present bytes are not read. The result has the
// data's element type.
base::Result<IrBuffer, Report> calculate_tensor_dma_gather(TensorIndex input, TensorIndex indices, TensorIndex output,
                                                           const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* data = VL_TRY(tensors.get(input));
  const TensorLike* index = VL_TRY(tensors.get(indices));
  const TensorLike* target = VL_TRY(tensors.get(output));
  const npu_ir_common::BufferShape layout = *VL_TRY(target->shape.as_buffer_shape());
  const StridedShape data_layout = VL_TRY(data->shape.original_shape());
  const RowAxis row = VL_TRY(row_axis(data_layout, data->element_type, input));

  const StridedShape index_layout = VL_TRY(index->shape.original_shape());
  // The gathered axes and the rearranged index values both come from this one list, so index
  // position i and gathered row i stay in step.
  const TaggedShape index_axes{canonical_index_axes(tagged(index_layout.axes))};
  const StridedShape index_dense = VL_TRY(index_axes.contiguous_strided());
  const TaggedShape gathered_axes{with_row_axis_replaced(data_layout, row.position, index_axes.inner)};
  // The output's layout must project onto the gathered axes, each of its axes meeting one of
  // them; one that does not is refused before any data is read.
  const StridedShape gathered_layout = VL_TRY(gathered_axes.contiguous_strided());
  VL_TRY(projects_onto(layout, gathered_layout));

  TensorLike index_values(index_dense, index->element_type);
  // Equal layouts share the index buffer; otherwise the values are rewritten in the canonical
  // order.
  if (index_layout == index_dense) {
    index_values.buffer = index->buffer;
  } else {
    VL_TRY(npu_ir_common::write_projected(index_values, index_layout, index->buffer));
  }

  const npu_ir_common::ElementKind index_kind = index->element_type.kind();
  const bool wide_index = index_kind == npu_ir_common::ElementKind::RawInt64;
  const bool whole_bytes = data->element_type.kind_info().size_in_bytes != 0;
  // Rows moved whole hold the data's element type as the gathered tensor would: a quantized one
  // must be per-tensor, as it must there.
  if (whole_bytes && index_layout == index_dense && rows_are_blocks(data_layout, row.position) &&
      data->check_per_tensor_quantization().has_value() &&
      (wide_index || index_kind == npu_ir_common::ElementKind::RawInt32) && data_layout.axes[0].size != 0) {
    const uint64_t positions = VL_TRY(npu_ir_common::Shape(index_dense).num_elements());
    const uint64_t bytes = positions * row.bytes;
    // Neither buffer is assumed to fill its shape. If the table or the index buffer is too short
    // for the spans taken below, or the output is not dense, the general path handles the gather.
    const uint64_t index_bytes = positions * (wide_index ? sizeof(int64_t) : sizeof(int32_t));
    if (VL_TRY(lays_out_densely(layout, gathered_axes.inner, data->element_type, bytes)) &&
        data->buffer.len() >= data_layout.axes[0].size * row.bytes && index->buffer.len() >= index_bytes) {
      IrBuffer result = IrBuffer::allocate(bytes);
      const std::span<const uint8_t> rows = data->buffer.as_slice().first(data_layout.axes[0].size * row.bytes);
      if (wide_index) {
        gather_dense_rows(rows, row.bytes, index->buffer.as_typed_slice<int64_t>().first(positions),
                          result.as_mut_slice());
      } else {
        gather_dense_rows(rows, row.bytes, index->buffer.as_typed_slice<int32_t>().first(positions),
                          result.as_mut_slice());
      }
      return result;
    }
  }
  // The general path works for the remaining index types, row positions and layouts. It first
  // gathers into a dense tensor in gathered_axes order.
  TensorLike gathered(gathered_axes, data->element_type);
  TensorLike data_view = *data;
  // row.position refers to the axes of data_layout, so the kernel must see the data under that
  // shape. The change is made on a copy and leaves the tensor in the map as it was.
  data_view.shape = data_layout;
  VL_TRY(gather_into(gathered, data_view, index_values, row.position, row.bytes));

  // A dense output can take over the gathered buffer without a second copy.
  if (VL_TRY(lays_out_densely(layout, gathered_axes.inner, data->element_type, gathered.buffer.len()))) {
    return std::move(gathered).into_buffer();
  }
  // A fresh buffer (zero-filled) of the layout's bytes, for every element type the gather moves:
  // the gaps the layout's alignment leaves hold zeros.
  TensorLike result(layout, data->element_type);
  VL_TRY(result.allocate_buffer());
  VL_TRY(npu_ir_common::write_projected(result, gathered_layout, gathered.buffer));
  return std::move(result).into_buffer();
}

// Returns the whole table after the updates, not just the rows they touch. The table is handled as
// a local tensor, and the map is passed as const.
base::Result<IrBuffer, Report> calculate_tensor_dma_scatter(TensorIndex table, TensorIndex updates, TensorIndex indices,
                                                            const npu_ir_common::DramShape& split_table_shape,
                                                            const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike written = *VL_TRY(tensors.get(table));
  const TensorLike* index = VL_TRY(tensors.get(indices));
  const TensorLike* update_values = VL_TRY(tensors.get(updates));

  const npu_ir_common::DramShape table_dram = VL_TRY(npu_ir_common::DramShape::from_shape(written.shape));
  // The elements on one chip serve as the unit for the split shape, which places the chips' parts
  // of the table one after another in a single address space.
  const uint64_t span = VL_TRY(table_dram.intra_chip_volume());
  const npu_ir_common::OriginalShape global =
      VL_TRY(split_table_shape.original_shape_with_unit(static_cast<int64_t>(span)));
  // The unsigned layout made next cannot express a negative start.
  if (global.base < 0) {
    return base::unexpected(
        Report(fmt::format("the split table shape of tensor#{} starts at {}", table.value, global.base)));
  }
  const StridedShape table_layout = StridedShape::from_signed(global);
  const RowAxis row = VL_TRY(row_axis(table_layout, written.element_type, table));
  // From here on the table's buffer is read under the split shape, the one in which row.position
  // and row.bytes were found.
  written.shape = table_layout;

  const npu_ir_common::DramShape index_dram = VL_TRY(npu_ir_common::DramShape::from_shape(index->shape));
  // Each chip must hold the same indices, since one chip's values stand for all of them below.
  // Without axes between chips the condition holds by itself.
  const bool chip_invariant = std::ranges::all_of(index_dram.inter_chip_axes.inner, [](const TaggedAxis& axis) {
    return axis.size == 1 || axis.tag.is_broadcast();
  });
  if (!chip_invariant) return base::unexpected(Report(std::string(kChipInvariantIndices)));

  // The index axes go in as they stand, without the canonical form used by the gather, because
  // index_view below keeps that same order. A table [I, H] with indices [N] needs updates [N, H].
  const TaggedShape update_axes{
      with_row_axis_replaced(table_layout, row.position, tagged(index_dram.intra_chip_axes.axes))};
  const StridedShape update_layout = VL_TRY(update_axes.contiguous_strided());
  IrBuffer update_data = VL_TRY(npu_ir_common::gather_into_layout(*update_values, update_layout));
  // The updates are labelled with the table's element type, so the kernel moves them as table
  // elements.
  const TensorLike update = VL_TRY(TensorLike::with_buffer(update_axes, written.element_type, std::move(update_data)));
  VL_TRY(update.check_per_tensor_quantization());
  TensorLike index_view = *index;
  // Leaves out the axes between chips, so that the kernel reads one chip's indices.
  index_view.shape = index_dram.intra_chip_axes;
  VL_TRY(scatter_into(written, update, index_view, row.position, row.bytes));
  return std::move(written).into_buffer();
}

}  // namespace npu_executor_common
