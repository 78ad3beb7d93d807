/*
 * Moves elements between layouts as values of one host scalar type, picked at run time from the
 * element kind by visit_element_type. Functions that give the tensor a new shape or new sizes
 * first read everything into an owned array through the old shape, then install the new shape and
 * buffer. Functions that fill a tensor whose shape stays copy straight from a source view to a
 * mutable view. Nearly all checks come before the first write, so the order of the steps matters
 * for what a refused call leaves behind.
 */
#include "npu-ir-common/access/tensor_relayout.h"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "base/panic.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"

namespace npu_ir_common {

namespace {

// The parts are flattened before the comparison, so only the sequence of tags and sizes counts:
// axes a=4, b=8 match wherever the cut between two parts falls, while b=8, a=4 does not.
bool same_axis_sequence(const BufferShape& a, const BufferShape& b) {
  const std::vector<const TaggedAxis*> left = a.all_axes();
  const std::vector<const TaggedAxis*> right = b.all_axes();
  if (left.size() != right.size()) return false;
  for (std::size_t k = 0; k < left.size(); ++k) {
    if (!(left[k]->tag == right[k]->tag) || left[k]->size != right[k]->size) return false;
  }
  return true;
}

}  // namespace

base::Result<void, base::Report> relayout_to_buffer_shape(TensorLike& tensor, BufferShape target) {
  const BufferShape present = VL_TRY(tensor.shape.to_buffer_shape());
  if (!same_axis_sequence(present, target)) {
    return base::unexpected(base::Report(fmt::format("incompatible axis sequence: {} != {}", present, target)));
  }
  return visit_element_type(tensor.element_type.kind(),
                            [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
                              // Must come before the shape is replaced: the old shape is what
                              // locates each element in the buffer. The array owns its values, so
                              // the write below may replace the buffer.
                              const base::NdArray<T> values = VL_TRY(read_array<T>(tensor));
                              tensor.shape = Shape(std::move(target));
                              return tensor.write_array(values.view());
                            });
}

base::Result<void, base::Report> write_tensor_at(TensorLike& destination, std::vector<uint64_t> start,
                                                 const TensorLike& source) {
  // The source's kind picks T, and the destination must grant a mutable view of the same T, so
  // differing host types end in an error and not in a conversion.
  return visit_element_type(
      source.element_type.kind(), [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
        const base::NdView<T> from = VL_TRY(source.view<T>());
        base::NdViewMut<T> to = VL_TRY(destination.view_mut<T>());
        // The list is measured against the source's rank, not the destination's; destination axes
        // past its end keep their full extent.
        if (start.size() != from.rank()) {
          base::panic_assert_eq_failed(std::to_string(start.size()), std::to_string(from.rank()));
        }
        // Each pass narrows one axis of the window left by the pass before. With start {2, 0} and
        // a 3x4 source, axis 0 is cut to 2..5 and axis 1 to 0..4.
        for (std::size_t axis = 0; axis < start.size(); ++axis) {
          if (axis >= to.rank()) base::panic_index_out_of_bounds(std::to_string(to.rank()), std::to_string(axis));
          base::NdResult<base::NdViewMut<T>> window = to.slice(axis, start[axis], start[axis] + from.shape()[axis]);
          if (!window) base::panic(fmt::format("window of axis {} leaves the destination: {}", axis, window.error()));
          to = *window;
        }
        base::assign(to, from);
        return {};
      });
}

base::Result<void, base::Report> assign_from_buffer(TensorLike& tensor, const Shape& shape, const IrBuffer& source) {
  VL_TRY(fit_buffer(tensor));
  // The tensor's count first: operands of one comparison are evaluated in no fixed order.
  const uint64_t count = VL_TRY(tensor.shape.num_elements());
  // Only the totals are compared. A 2x6 tensor and a 3x4 shape both count 12 and pass; whether the
  // sizes fit each other is left to the assignment at the end.
  if (count != VL_TRY(shape.num_elements())) {
    return base::unexpected(base::Report("Given shape's length should match with self's length"));
  }
  // The tensor's own view first: a packed 4-bit tensor is refused before the source is read.
  return visit_element_type(tensor.element_type.kind(),
                            [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
                              const base::NdViewMut<T> to = VL_TRY(tensor.view_mut<T>());
                              const auto [layout, offset] = VL_TRY(shape.to_shape_with_stride());
                              // The source is read as T, the tensor's host type, since the caller
                              // passes a bare buffer and a shape but no element type for it.
                              const base::NdView<T> from = VL_TRY(source.view<T>(layout, offset));
                              base::assign(to, from);
                              return {};
                            });
}

base::Result<void, base::Report> repeat_along_axis(TensorLike& tensor, uint8_t axis, uint64_t count) {
  return visit_element_type(
      tensor.element_type.kind(), [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
        const base::NdArray<T> values = VL_TRY(read_array<T>(tensor));
        // The refusals of a join of `count` copies, the tensor unchanged.
        if (axis >= values.rank()) {
          return base::unexpected(base::Report(base::NdError(base::nd_error::AxisOutOfRange{axis, values.rank()})));
        }
        if (count == 0) return base::unexpected(base::Report(fmt::format("no arrays to join along axis {}", axis)));
        base::NdDims sizes(values.shape().begin(), values.shape().end());
        // Kept apart because the multiplication below overwrites sizes[axis] with the grown
        // length, while the copies still need the old one.
        const size_t length = sizes[axis];
        if (__builtin_mul_overflow(length, count, &sizes[axis])) {
          return base::unexpected(
              base::Report(fmt::format("{} copies of axis {} of length {} overflow its size", count, axis, length)));
        }
        base::NdResult<base::NdArray<T>> allocated = base::NdArray<T>::for_overwrite(sizes);
        if (!allocated) return base::unexpected(base::Report(allocated.error()));
        base::NdArray<T>& repeated = *allocated;
        for (uint64_t copy = 0; copy < count; ++copy) {
          // Copy k fills positions k * length up to (k + 1) * length. For sizes {2, 3}, axis 1 and
          // count 4, the result is {2, 12} and copy 2 lands in columns 6 to 8. Together the copies
          // cover the whole array, and no bound can overflow because count * length was checked.
          base::assign(repeated.view_mut().slice(axis, copy * length, (copy + 1) * length).value(), values.view());
        }
        return tensor.write_array(repeated.view());
      });
}

base::Result<void, base::Report> to_unlabeled_contiguous(TensorLike& tensor) {
  if (tensor.shape.get_if<UnlabeledShape>() != nullptr) return {};
  if (tensor.shape.get_if<StridedShape>() == nullptr) base::panic_not_implemented();
  Shape dense = UnlabeledShape{tensor.shape.to_sizes()};
  // Without data there is nothing to reorder, so the change of shape is the whole job.
  if (tensor.buffer.is_empty()) {
    tensor.shape = std::move(dense);
    return {};
  }
  // Packed 4-bit data has no typed view to copy: the view's refusal, the tensor unchanged.
  if (is_packed_int4(tensor.element_type.kind())) VL_TRY(check_view_element_type<i4>(tensor.element_type));
  return visit_element_type(tensor.element_type.kind(),
                            [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
                              // Read through the strided shape, which is still in place here; the
                              // next line discards it, and the array then becomes the tensor's
                              // data in the order of the dense sizes.
                              base::NdArray<T> values = VL_TRY(read_array<T>(tensor));
                              tensor.shape = std::move(dense);
                              return tensor.set_owned_array(std::move(values));
                            });
}

}  // namespace npu_ir_common
