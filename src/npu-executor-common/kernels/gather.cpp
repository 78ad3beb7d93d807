#include "npu-executor-common/kernels/gather.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_view.h"
#include "npu-executor-common/internal/indexed_plan.h"
#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-executor-common/routines/alignment.h"
#include "npu-ir/operators/operator.h"
#include "vod-izodo/parallel_chunks.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

// Rows of the output handed to one task at least, so that small gathers stay on one thread.
constexpr size_t kRowGrainElements = size_t{1} << 15;

// The index value made an element offset along the gathered axis.
base::Result<ptrdiff_t, base::Report> clamped_offset(int64_t value, int64_t stride, const indexed::Plan& plan) {
  if (stride == 0) return remainder_by_zero();
  const int64_t quotient = exact_div(value, stride).value_or(0);
  if (plan.axis_size == 0) return index_out_of_bounds("0", std::to_string(quotient));
  int64_t coordinate = std::clamp(quotient, -plan.axis_size, plan.axis_size - 1);
  if (coordinate < 0) coordinate += plan.axis_size;
  return static_cast<ptrdiff_t>(coordinate) * plan.axis_stride;
}

template <class U, class I>
base::Result<void, base::Report> gather_typed(TensorLike& output, const TensorLike& input, const TensorLike& indices,
                                              uint64_t axis, uint64_t indirect_axis_stride) {
  // Every element is written below. The positions are the output's own: an aligned tail's
  // padding is none of them.
  base::NdArray<U> gathered = base::NdArray<U>::for_overwrite(output.shape.to_sizes()).value();
  const base::NdView<U> data = VL_TRY(input.view_unchecked<U>());
  if (axis >= data.rank()) return index_out_of_bounds(data.rank(), axis);
  const base::NdView<I> index = VL_TRY(indices.view<I>());
  if (gathered.size() != 0) {
    const indexed::Plan plan = VL_TRY(indexed::plan(gathered.shape(), data.layout(), index.layout(), axis));
    const auto stride = static_cast<int64_t>(indirect_axis_stride);
    std::vector<ptrdiff_t> along(plan.index.size());
    for (size_t k = 0; k < along.size(); ++k) {
      const I value = zip::load<I>(index.base_bytes() + plan.index[k] * static_cast<ptrdiff_t>(sizeof(I)));
      along[k] = VL_TRY(clamped_offset(value, stride, plan));
    }
    const std::byte* source = data.base_bytes();
    U* target = gathered.elements().data();
    const size_t row_length = plan.after.size();
    // Rows of the output; each row's elements follow one another in the data when its trailing
    // axes are dense there, and are copied as one block then.
    bool dense_rows = true;
    for (size_t b = 0; b < row_length; ++b) dense_rows = dense_rows && plan.after[b] == static_cast<ptrdiff_t>(b);
    // One element per row (a gather along the last axis), a dense block, or a walk of the table.
    const auto rows = [&]<int Mode>(size_t first, size_t last) {
      size_t before = first / along.size();
      size_t k = first % along.size();
      for (size_t row = first; row < last; ++row) {
        const std::byte* start = source + (plan.before[before] + along[k]) * static_cast<ptrdiff_t>(sizeof(U));
        U* out = target + row * row_length;
        if constexpr (Mode == 0) {
          *out = zip::load<U>(start);
        } else if constexpr (Mode == 1) {
          std::memcpy(out, start, row_length * sizeof(U));
        } else {
          for (size_t b = 0; b < row_length; ++b) {
            out[b] = zip::load<U>(start + plan.after[b] * static_cast<ptrdiff_t>(sizeof(U)));
          }
        }
        if (++k == along.size()) {
          k = 0;
          ++before;
        }
      }
    };
    const int mode = row_length == 1 && plan.after[0] == 0 ? 0 : dense_rows ? 1 : 2;
    const size_t row_count = plan.before.size() * along.size();
    const auto run = [&](size_t first, size_t last) {
      if (mode == 0) return rows.template operator()<0>(first, last);
      if (mode == 1) return rows.template operator()<1>(first, last);
      rows.template operator()<2>(first, last);
    };
    // Small gathers stay on the calling thread.
    const size_t grain = std::max<size_t>(1, kRowGrainElements / row_length);
    if (row_count <= grain) {
      run(0, row_count);
    } else {
      vod_izodo::parallel_chunks(0, row_count, grain, run);
    }
  }
  if (!stored_as_array(output.shape)) {
    // An output stored with gaps or an aligned tail (strides, an offset) receives the values at
    // its own positions, its padding zero.
    IrBuffer laid = VL_TRY(write_through<U>(output.clone_without_buffer(), gathered.view()));
    output.buffer.clear();
    return output.set_buffer(std::move(laid));
  }
  // The array's storage becomes the buffer, without a copy.
  output.buffer.clear();
  return output.set_buffer(IrBuffer::from_vec(std::move(gathered).into_elements()));
}

base::Result<void, base::Report> invalid_i32_reference(const npu_ir_common::ElementType& type) {
  return base::unexpected(base::Report(fmt::format("Invalid type reference of `i32` to tensor of type `{}`", type)));
}

bool holds_i32(const TensorLike& tensor) {
  return tensor.element_type.kind() == ElementKind::RawInt32 || tensor.element_type.kind() == ElementKind::Int32;
}

// Index entries at or beyond their row's valid count become the dummy index. The rows run
// along the sparse axis once the axes of size 1 are left out; the valid counts have the other
// axes that remain.
base::Result<void, base::Report> mask_sparse_indices(TensorLike& indices, const TensorLike& valid_counts,
                                                     const npu_ir_common::sparse_axis::Sparsity& sparsity) {
  if (!holds_i32(valid_counts)) return invalid_i32_reference(valid_counts.element_type);
  const base::NdView<int32_t> counts = VL_TRY(valid_counts.view<int32_t>());
  const std::vector<uint64_t> sizes = indices.shape.to_sizes();
  if (sparsity.sparse_axis > sizes.size()) return index_out_of_bounds(sizes.size(), sparsity.sparse_axis);
  const auto row_axis =
      static_cast<size_t>(std::count_if(sizes.begin(), sizes.begin() + static_cast<ptrdiff_t>(sparsity.sparse_axis),
                                        [](uint64_t size) { return size > 1; }));
  if (!holds_i32(indices)) return invalid_i32_reference(indices.element_type);
  const base::NdViewMut<int32_t> values = VL_TRY(indices.view_mut<int32_t>());
  // A tensor without elements has nothing to mask, whatever its squeezed form would say.
  if (values.is_empty()) return {};
  base::NdLayout squeezed{{}, {}, values.layout().offset};
  for (size_t d = 0; d < values.rank(); ++d) {
    if (values.shape()[d] > 1) {
      squeezed.shape.push_back(values.shape()[d]);
      squeezed.strides.push_back(values.strides()[d]);
    }
  }
  if (row_axis >= squeezed.rank()) return index_out_of_bounds(squeezed.rank(), row_axis);
  base::NdDims count_position(squeezed.rank() - 1);
  base::for_each_index(squeezed, [&](std::span<const size_t> position, ptrdiff_t offset) {
    std::copy(position.begin(), position.begin() + static_cast<ptrdiff_t>(row_axis), count_position.begin());
    std::copy(position.begin() + static_cast<ptrdiff_t>(row_axis) + 1, position.end(),
              count_position.begin() + static_cast<ptrdiff_t>(row_axis));
    if (static_cast<int32_t>(position[row_axis]) >= counts.get(count_position)) {
      zip::store<int32_t>(values.base_bytes() + offset * static_cast<ptrdiff_t>(sizeof(int32_t)), sparsity.dummy_index);
    }
  });
  return {};
}

}  // namespace

base::Result<void, base::Report> gather_into(TensorLike& output, const TensorLike& input, const TensorLike& indices,
                                             uint64_t axis, uint64_t indirect_axis_stride) {
  return indexed::with_instance("Gather", "input/output", input.element_type, input.element_type, indices.element_type,
                                [&]<class U, class I>(std::type_identity<U>, std::type_identity<I>) {
                                  return gather_typed<U, I>(output, input, indices, axis, indirect_axis_stride);
                                });
}

base::Result<IrBuffer, base::Report> calculate_gather(TensorIndex input, TensorIndex indices, TensorIndex output,
                                                      const std::optional<GatherSparsity>& sparsity, uint64_t axis,
                                                      uint64_t indirect_axis_stride,
                                                      const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike index_copy = *VL_TRY(tensors.get(indices));
  TensorLike output_copy = *VL_TRY(tensors.get(output));
  if (sparsity) {
    const TensorLike* valid_counts = VL_TRY(tensors.get(sparsity->valid_counts));
    VL_TRY(mask_sparse_indices(index_copy, *valid_counts, sparsity->sparsity));
  }
  VL_TRY(indexed::lift_single_index(index_copy, output_copy, axis));
  const TensorLike* data = VL_TRY(tensors.get(input));
  VL_TRY(gather_into(output_copy, *data, index_copy, axis, indirect_axis_stride));
  return std::move(output_copy).into_buffer();
}

base::Result<IrBuffer, base::Report> calculate_gather(const npu_ir::op::Gather& gather,
                                                      const npu_ir_common::TensorLikeMap& tensors) {
  return calculate_gather(gather.input, gather.indices, gather.output, std::nullopt, gather.axis, 1, tensors);
}

base::Result<IrBuffer, base::Report> calculate_gather(const npu_ir::op::GatherKernel& gather,
                                                      const npu_ir_common::TensorLikeMap& tensors) {
  if (gather.sparsity.has_value() != gather.tensor_sparsity.has_value()) {
    return base::unexpected(base::Report("sparsity is inconsistent"));
  }
  std::optional<GatherSparsity> sparsity;
  if (gather.sparsity) sparsity = GatherSparsity{*gather.sparsity, *gather.tensor_sparsity};
  return calculate_gather(gather.input, gather.indices, gather.output, sparsity, gather.axis,
                          gather.indirect_axis_stride, tensors);
}

}  // namespace npu_executor_common
