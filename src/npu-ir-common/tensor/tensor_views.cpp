/*
 * Typed array views over a tensor's buffer, laid out by its shape. The checked forms compare T
 * with the element type and then build the same view as the unchecked ones. The templates are
 * defined here, so the instances at the end are what other sources link against.
 */
#include <fmt/format.h>

#include "base/debug.h"
#include "base/nd_array.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/internal/tensor_instances.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

template <class T>
base::Result<base::NdView<T>, base::Report> TensorLike::view() const {
  VL_TRY(check_view_element_type<T>(element_type));
  return view_unchecked<T>();
}

template <class T>
base::Result<base::NdViewMut<T>, base::Report> TensorLike::view_mut() {
  VL_TRY(check_view_element_type<T>(element_type));
  return view_mut_unchecked<T>();
}

// Does not compare T with the element type: the caller answers for that.
template <class T>
base::Result<base::NdView<T>, base::Report> TensorLike::view_unchecked() const {
  return buffer.view<T>(shape);
}

template <class T>
base::Result<base::NdViewMut<T>, base::Report> TensorLike::view_mut_unchecked() {
  return buffer.view_mut<T>(shape);
}

// Lays the view over the aligned shape and its offset, where view() passes the shape itself. A
// ProjectionShape is refused before the layout is asked for.
template <class T>
base::Result<base::NdView<T>, base::Report> TensorLike::aligned_view() const {
  VL_TRY(check_view_element_type<T>(element_type));
  if (shape.kind() == ShapeKind::ProjectionShape) {
    return base::unexpected(base::Report("ProjectionShape does not support aligned array view."));
  }
  const auto [layout, offset] = VL_TRY(shape.to_aligned_shape_with_stride());
  return buffer.view<T>(layout, offset);
}

// Packed 4-bit values have no address of their own, so this returns an array that owns its values,
// not a view into the buffer.
base::Result<base::NdArray<i4>, base::Report> TensorLike::i4_view() const {
  if (!is_packed_int4(element_type.kind())) {
    return base::unexpected(
        base::Report(fmt::format("Invalid type reference of `i4` to tensor of type `{:?}`", base::dbg(element_type))));
  }
  const auto [layout, offset] = VL_TRY(shape.to_shape_with_stride());
  return buffer.i4_view(layout, offset);
}

// A new view template needs a line here too, or its callers fail to link.
#define VL_TENSOR_VIEW_INSTANCES(T)                                                            \
  template base::Result<base::NdView<T>, base::Report> TensorLike::view<T>() const;            \
  template base::Result<base::NdViewMut<T>, base::Report> TensorLike::view_mut<T>();           \
  template base::Result<base::NdView<T>, base::Report> TensorLike::view_unchecked<T>() const;  \
  template base::Result<base::NdViewMut<T>, base::Report> TensorLike::view_mut_unchecked<T>(); \
  template base::Result<base::NdView<T>, base::Report> TensorLike::aligned_view<T>() const;

VL_FOR_EACH_BUFFER_ELEMENT(VL_TENSOR_VIEW_INSTANCES)

}  // namespace npu_ir_common
