/*
 * Copies a tensor's elements out, with packed 4-bit kinds unpacked by the buffer from the shape's
 * layout and offset and all other kinds copied through the typed view; the macro instantiates the
 * template for the host scalar types of the list.
 */
#include "npu-ir-common/access/tensor_read.h"

#include <type_traits>

#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/internal/tensor_instances.h"

namespace npu_ir_common {

template <class T>
base::Result<base::NdArray<T>, base::Report> read_array(const TensorLike& tensor) {
  if constexpr (std::is_same_v<T, i4>) {
    // An `i4` request on a kind that is not packed falls through to the typed view, whose own type
    // check decides.
    if (is_packed_int4(tensor.element_type.kind())) {
      const auto [layout, offset] = VL_TRY(tensor.shape.to_shape_with_stride());
      return tensor.buffer.i4_array(layout, offset);
    }
  }
  const base::NdView<T> values = VL_TRY(tensor.view<T>());
  // The layout copy moves transposed data tile by tile, not element by element.
  base::NdArray<T> array = base::NdArray<T>::for_overwrite(values.shape()).value();
  base::assign(array.view_mut(), values);
  return array;
}

#define VL_TENSOR_READ_INSTANCE(T) \
  template base::Result<base::NdArray<T>, base::Report> read_array<T>(const TensorLike&);

VL_FOR_EACH_HOST_SCALAR(VL_TENSOR_READ_INSTANCE)

}  // namespace npu_ir_common
