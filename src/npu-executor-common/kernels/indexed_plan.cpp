/*
 * Turns the layouts of a data tensor and an index tensor into three lists of element offsets, for
 * the walked axes before, within and after the index axes. A kernel reaches an element by adding
 * one entry of the first list, a coordinate times the axis stride, and one entry of the last. The
 * sizes are checked before any list is built, because the walks themselves compare nothing with
 * the tensors. An index without axes is first given one by lift_single_index, which changes the
 * index and the walked tensor together.
 */
#include "npu-executor-common/internal/indexed_plan.h"

#include <algorithm>

#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "vod-izodo/indexer.h"

namespace npu_executor_common::indexed {

namespace {

// A smaller walk is accepted and covers only the leading positions. A larger one reports the first
// position outside: walking 5 over 3 gives length 3, index 3.
base::Result<void, base::Report> check_within(size_t walked_size, size_t paired_size) {
  if (walked_size > paired_size) return index_out_of_bounds(paired_size, paired_size);
  return {};
}

std::vector<ptrdiff_t> offsets(ptrdiff_t base, std::span<const size_t> sizes, std::span<const ptrdiff_t> strides) {
  std::vector<ptrdiff_t> found;
  vod_izodo::Indexer walk(base, sizes, strides);
  while (const std::optional<ptrdiff_t> offset = walk.next()) found.push_back(*offset);
  return found;
}

}  // namespace

// For data [4, 5, 6], axis 1 and index [2, 3], the walked sizes are [4, 2, 3, 6], giving 4, 6 and
// 6 offsets and an axis size of 5. That axis size is not checked against the walk; the caller must
// bring index values into range.
base::Result<Plan, base::Report> plan(std::span<const size_t> walked, const base::NdLayout& data,
                                      const base::NdLayout& index, uint64_t axis) {
  const size_t rank = data.rank();
  const size_t k = index.rank();
  if (axis >= rank) return index_out_of_bounds(rank, axis);
  // The axis check above makes rank at least 1, so the subtraction cannot wrap.
  const size_t needed = std::max(axis + k, rank + k - 1);
  if (walked.size() < needed) return index_out_of_bounds(walked.size(), needed - 1);
  for (size_t d = 0; d < axis; ++d) VL_TRY(check_within(walked[d], data.shape[d]));
  for (size_t j = 0; j < k; ++j) VL_TRY(check_within(walked[axis + j], index.shape[j]));
  // The k index axes replace one data axis, so data axis d sits at d + k - 1: with k = 2, axis 2
  // is walked axis 3.
  for (size_t d = axis + 1; d < rank; ++d) VL_TRY(check_within(walked[d + k - 1], data.shape[d]));

  // Trailing walked axes past the data's own take stride 0: they repeat their elements.
  base::NdStrides after_strides(walked.size() - axis - k, 0);
  for (size_t d = axis + 1; d < rank; ++d) after_strides[d - axis - 1] = data.strides[d];
  Plan plan;
  plan.before = offsets(data.offset, walked.first(axis), std::span(data.strides).first(axis));
  plan.index = offsets(index.offset, walked.subspan(axis, k), index.strides);
  // Starts at 0 because `before` already carries the data's offset, which must be counted once.
  plan.after = offsets(0, walked.subspan(axis + k), after_strides);
  plan.axis_stride = data.strides[axis];
  plan.axis_size = static_cast<int64_t>(data.shape[axis]);
  return plan;
}

namespace {

// An axis of size 1 at `position`. A strided tensor keeps its layout (its strides and offset
// still address its elements), and so does one stored with gaps or an aligned tail, as its
// strided form; any other is given plain sizes of the same volume.
base::Result<void, base::Report> insert_unit_axis(npu_ir_common::TensorLike& tensor, uint64_t position) {
  if (!tensor.shape.get_if<npu_ir_common::StridedShape>() && !stored_as_array(tensor.shape)) {
    const auto [laid, offset] = VL_TRY(tensor.shape.to_shape_with_stride());
    npu_ir_common::StridedShape form;
    for (size_t d = 0; d < laid.shape.size(); ++d) {
      form.axes.push_back({npu_ir_common::NoneTag{}, laid.shape[d], static_cast<int64_t>(laid.stride[d])});
    }
    form.offset = static_cast<int64_t>(offset);
    tensor.shape = std::move(form);
  }
  // Also taken by a tensor just converted above. The new axis has only coordinate 0, so its stride
  // of 1 never moves an offset.
  if (auto* strided = tensor.shape.get_if<npu_ir_common::StridedShape>()) {
    if (position > strided->axes.size()) return index_out_of_bounds(strided->axes.size(), position);
    strided->axes.insert(strided->axes.begin() + static_cast<ptrdiff_t>(position),
                         npu_ir_common::StridedAxis{npu_ir_common::NoneTag{}, 1, 1});
    return {};
  }
  std::vector<uint64_t> sizes = tensor.shape.axis_sizes();
  if (position > sizes.size()) return index_out_of_bounds(sizes.size(), position);
  sizes.insert(sizes.begin() + static_cast<ptrdiff_t>(position), 1);
  return tensor.set_shape(npu_ir_common::UnlabeledShape{std::move(sizes)});
}

}  // namespace

// With axis 1, an index of shape [] becomes [1] and a walked [4, 6] becomes [4, 1, 6]. Both are
// edited in place, and an error from the second leaves the first already changed, so callers
// should pass copies.
base::Result<void, base::Report> lift_single_index(npu_ir_common::TensorLike& indices,
                                                   npu_ir_common::TensorLike& walked, uint64_t axis) {
  if (indices.shape.ndim() != 0) return {};
  VL_TRY(insert_unit_axis(indices, 0));
  return insert_unit_axis(walked, axis);
}

}  // namespace npu_executor_common::indexed
