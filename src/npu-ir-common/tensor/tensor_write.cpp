// Writing typed arrays into a tensor. A write first gives the tensor the array's extents as its
// sizes and lets go of its data; what a failure leaves:
//   rank differs from the shape's ("invalid new sizes: ..")        the tensor unchanged
//   packed 4-bit tensor, array of another type than i4             new sizes, no data
//   Int4 with a broken per-tensor rule, i4 array                   new sizes, no data
//   host type that does not serve the element type                 new sizes, fresh zeroed buffer
//   broken per-tensor rule of another quantized kind               new sizes, the written data
#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "base/panic.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/internal/tensor_instances.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

namespace {

// The packed 4-bit path: the values go one per byte into a decoded copy, which is packed in
// buffer order and bound. The tensor has its new sizes and no data.
base::Result<void, base::Report> write_packed_int4(TensorLike& tensor, const base::NdView<i4>& array) {
  if (tensor.element_type.kind() == ElementKind::Int4) VL_TRY(tensor.check_per_tensor_quantization());
  TensorLike decoded = TensorLike(tensor).into_int4_decoded();
  VL_TRY(decoded.write_array<i4>(array));
  return tensor.set_buffer(std::move(decoded).into_int4().into_buffer());
}

}  // namespace

template <class A>
base::Result<void, base::Report> TensorLike::write_array(const base::NdView<A>& array) {
  Shape resized = shape;
  VL_TRY(resized.set_sizes(array.shape()));
  shape = std::move(resized);
  // The array may lie on this tensor's own data: its block stays alive until the copy is done.
  const IrBuffer previous = std::exchange(buffer, IrBuffer());
  if (is_packed_int4(element_type.kind())) {
    if constexpr (std::is_same_v<A, i4>) {
      return write_packed_int4(*this, array);
    } else {
      return base::unexpected(base::Report(
          fmt::format("TypeId::of::<A>() ({}) != TypeId::of::<i4>() ({})", host_type_name<A>(), host_type_name<i4>())));
    }
  }
  VL_TRY(allocate_buffer());
  const base::NdViewMut<A> target = VL_TRY(view_mut<A>());
  base::assign(target, array);
  return check_per_tensor_quantization();
}

template <class A>
base::Result<void, base::Report> TensorLike::write_permuted_array(const base::NdView<A>& array,
                                                                  std::span<const uint64_t> order) {
  // The order names each of the array's axes once: an entry past them is out of range, anything
  // else that is no permutation the reordering's own stop.
  for (const uint64_t axis : order) {
    if (axis >= array.rank()) base::panic_index_out_of_bounds(fmt::format("{}", array.rank()), fmt::format("{}", axis));
  }
  base::NdResult<base::NdView<A>> permuted = array.permute(order);
  if (!permuted) base::panic("each axis must be listed exactly once");
  VL_TRY(shape.permute(order));
  return write_array(*permuted);
}

template <class T>
base::Result<void, base::Report> TensorLike::set_owned_array(base::NdArray<T> array) {
  buffer.clear();
  return set_buffer(IrBuffer::from_vec(std::move(array).into_elements()));
}

base::Result<void, base::Report> TensorLike::permute(std::span<const uint64_t> order) {
  return visit_element_type(element_type.kind(),
                            [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
                              if constexpr (std::is_same_v<T, i4>) {
                                if (is_packed_int4(element_type.kind())) {
                                  const auto [layout, offset] = VL_TRY(shape.to_shape_with_stride());
                                  const base::NdArray<i4> values = VL_TRY(buffer.i4_array(layout, offset));
                                  return write_permuted_array(values.view(), order);
                                }
                              }
                              const base::NdView<T> data = VL_TRY(view<T>());
                              return write_permuted_array(data, order);
                            });
}

#define VL_TENSOR_WRITE_INSTANCES(T)                                                                        \
  template base::Result<void, base::Report> TensorLike::write_array<T>(const base::NdView<T>&);             \
  template base::Result<void, base::Report> TensorLike::write_permuted_array<T>(const base::NdView<T>&,     \
                                                                                std::span<const uint64_t>); \
  template base::Result<void, base::Report> TensorLike::set_owned_array<T>(base::NdArray<T>);

VL_FOR_EACH_HOST_SCALAR(VL_TENSOR_WRITE_INSTANCES)

}  // namespace npu_ir_common
