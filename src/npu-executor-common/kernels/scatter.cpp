/*
 * Overwrites slices of a copied table with update elements and returns the copy's buffer. Both
 * operator overloads call the index-based calculate_scatter, then move its result into the
 * output's layout. That function copies the tensors out of the map, lifts a single index where
 * needed, and passes them to scatter_into, which selects the element and index types for
 * scatter_typed. Duplicate indices are found before writing starts, but a position out of bounds
 * is found during the writes; the operators return no buffer in that case.
 */
#include "npu-executor-common/kernels/scatter.h"

#include <unordered_set>
#include <vector>

#include "base/arith.h"
#include "base/nd_view.h"
#include "npu-executor-common/internal/indexed_plan.h"
#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-ir/operators/operator.h"
#include "vod-izodo/indexer.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

template <class I>
std::vector<I> index_values(const base::NdView<I>& index) {
  std::vector<I> values;
  values.reserve(index.size());
  index.for_each([&](I value) { values.push_back(value); });
  return values;
}

template <class U, class I>
base::Result<void, base::Report> scatter_typed(TensorLike& table, const TensorLike& updates, const TensorLike& indices,
                                               uint64_t axis, uint64_t indirect_axis_stride) {
  const std::vector<uint64_t> table_sizes = table.shape.axis_sizes();
  // Has to precede table_sizes[axis] below, which does no bounds check of its own.
  if (axis >= table_sizes.size()) return index_out_of_bounds(table_sizes.size(), axis);
  const auto size = static_cast<int64_t>(table_sizes[axis]);
  const base::NdViewMut<U> target = VL_TRY(table.view_mut_unchecked<U>());
  const base::NdView<U> source = VL_TRY(updates.view_unchecked<U>());
  const base::NdView<I> index = VL_TRY(indices.view<I>());

  std::unordered_set<int64_t> seen;
  for (const I value : index_values(index)) {
    // Negative values are folded once so that two spellings of a position collide: with size 4, -1
    // and 3 both become 3. The raw values are compared, before division by the stride, and a value
    // outside the axis passes here and is judged in the write loop.
    const int64_t position = value < 0 ? value + size : value;
    if (!seen.insert(position).second) return base::unexpected(base::Report("indices contain duplicate elements"));
  }
  // With no updates the call succeeds here, before the plan is made and before a stride of 0 is
  // refused.
  if (source.is_empty()) return {};

  const indexed::Plan plan = VL_TRY(indexed::plan(source.shape(), target.layout(), index.layout(), axis));
  const auto stride = static_cast<int64_t>(indirect_axis_stride);
  if (stride == 0) return divide_by_zero();
  // Walks the updates in row-major order, one step per element written. The loops below nest as
  // the updates' axes do (before, index, after), so each next() yields the matching source
  // element. For updates of shape [2, 3, 4] with axis 1 and one index axis, that is 2 * 3 * 4 = 24
  // steps. Reordering the loops would pair elements wrongly.
  vod_izodo::Indexer update_offsets(source.layout().offset, source.shape(), source.strides());
  for (const ptrdiff_t before : plan.before) {
    for (const ptrdiff_t at : plan.index) {
      const int64_t quotient =
          base::strict_div<int64_t>(zip::load<I>(index.base_bytes() + at * static_cast<ptrdiff_t>(sizeof(I))), stride);
      // The quotient is tested, not the raw index. With size 4 and stride 2, index 7 gives 3 and
      // is accepted, while 8 gives 4 and is refused; -9 gives -4, which becomes slice 0, and -10
      // gives -5, which is refused.
      if (quotient < -size || quotient >= size) return base::unexpected(base::Report("Scatter index is out of bounds"));
      const int64_t coordinate = quotient < 0 ? quotient + size : quotient;
      // Offsets are counted in elements up to this point and turned into bytes at the load and
      // store by sizeof(U).
      const ptrdiff_t row = before + static_cast<ptrdiff_t>(coordinate) * plan.axis_stride;
      for (const ptrdiff_t after : plan.after) {
        const ptrdiff_t from = *update_offsets.next();
        zip::store<U>(target.base_bytes() + (row + after) * static_cast<ptrdiff_t>(sizeof(U)),
                      zip::load<U>(source.base_bytes() + from * static_cast<ptrdiff_t>(sizeof(U))));
      }
    }
  }
  return {};
}

}  // namespace

base::Result<void, base::Report> scatter_into(TensorLike& table, const TensorLike& updates, const TensorLike& indices,
                                              uint64_t axis, uint64_t indirect_axis_stride) {
  return indexed::with_instance("Scatter", "table/output", updates.element_type, table.element_type,
                                indices.element_type,
                                [&]<class U, class I>(std::type_identity<U>, std::type_identity<I>) {
                                  return scatter_typed<U, I>(table, updates, indices, axis, indirect_axis_stride);
                                });
}

base::Result<IrBuffer, base::Report> calculate_scatter(TensorIndex table, TensorIndex updates, TensorIndex indices,
                                                       uint64_t axis, uint64_t indirect_axis_stride,
                                                       const npu_ir_common::TensorLikeMap& tensors) {
  // Updates and indices are copied because lift_single_index may change both. The table is fetched
  // after the lift, so a failure there is reported ahead of a missing table.
  TensorLike update_copy = *VL_TRY(tensors.get(updates));
  TensorLike index_copy = *VL_TRY(tensors.get(indices));
  VL_TRY(indexed::lift_single_index(index_copy, update_copy, axis));
  TensorLike table_copy = *VL_TRY(tensors.get(table));
  VL_TRY(scatter_into(table_copy, update_copy, index_copy, axis, indirect_axis_stride));
  return std::move(table_copy).into_buffer();
}

namespace {

// The table copy's buffer, laid out as the table is, in the operator's output's own layout; an
// output the map does not hold is not asked for.
base::Result<IrBuffer, base::Report> in_output_layout(IrBuffer copy, TensorIndex table, TensorIndex output,
                                                      const npu_ir_common::TensorLikeMap& tensors) {
  const base::Result<const TensorLike*, base::Report> target = tensors.get(output);
  if (!target) return copy;
  // The copy is a bare buffer with no shape, so the table is looked up again to say how its
  // elements are laid out.
  return input_layout_in_layout_of(**target, *VL_TRY(tensors.get(table)), std::move(copy));
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_scatter(const npu_ir::op::Scatter& scatter,
                                                       const npu_ir_common::TensorLikeMap& tensors) {
  // A stride of 1 makes the division leave each index value as it is, so the value names its slice
  // directly.
  IrBuffer copy = VL_TRY(calculate_scatter(scatter.table, scatter.updates, scatter.indices, scatter.axis, 1, tensors));
  return in_output_layout(std::move(copy), scatter.table, scatter.output, tensors);
}

base::Result<IrBuffer, base::Report> calculate_scatter(const npu_ir::op::ScatterKernel& scatter,
                                                       const npu_ir_common::TensorLikeMap& tensors) {
  IrBuffer copy = VL_TRY(calculate_scatter(scatter.table, scatter.updates, scatter.indices, scatter.axis,
                                           scatter.indirect_axis_stride, tensors));
  return in_output_layout(std::move(copy), scatter.table, scatter.output, tensors);
}

}  // namespace npu_executor_common
