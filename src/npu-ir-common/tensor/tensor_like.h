// The tensor record of the whole system: a layout (`shape`), an element type with its
// quantization, a window on shared bytes (`buffer`), a display name, the source-model tensors
// it stands for and the kind of memory its data belongs to. The field names are also the keys
// of a tensor object in the serialised IR.
//
// Copying a tensor copies the record and shares the buffer's memory block; whoever writes
// makes the block its own first (IrBuffer::make_mut), so a write never reaches another copy.
// A buffer of length 0 means the tensor has no data.
//
// Per-tensor quantization rule: a quantized element type whose `axes` are empty carries
// exactly one parameter. Every binding of memory the caller supplies ends with that check and
// keeps the new buffer when it fails.
//
// Typed access is generic over the host type T of the elements: the sixteen host scalars of
// the element kinds (typed_view.h, BufferElement) and, for the unchecked views, plain unsigned
// elements of 2, 4 and 8 bytes. The bodies are instantiated once per host type, in
// tensor_views.cpp and tensor_write.cpp; callers include base/nd_view.h or base/nd_array.h for
// the results.
//
// Defined beside their concern:
//   tensor_like.cpp        making, sizing, binding buffers, the comparison, the text form
//   tensor_views.cpp       typed views and the unpacked view of packed 4-bit data
//   tensor_write.cpp       writing typed arrays into a tensor, axis permutation of its data
//   tensor_int4.cpp        conversions between the 4-bit storage forms
//   tensor_reshape.cpp     shape replacement, contiguous copies, pieces of split tensors
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/nd_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/tensor/buffer_type.h"
#include "npu-ir-common/tensor/tensor_source.h"

namespace npu_ir_common {

struct TensorLike {
  Shape shape;
  ElementType element_type;
  IrBuffer buffer;
  std::string name;
  TensorOrigin source = UnknownOrigin{};
  BufferType buffer_type = BufferType::Sram;

  // The first shape kind (empty), Float32, no data; the IR reader fills every field.
  TensorLike() = default;
  // No data, an empty name, source Unknown, buffer type Sram.
  TensorLike(Shape tensor_shape, ElementType type);
  // A new tensor on `data`; a broken per-tensor rule is reported with the printed tensor as
  // context.
  static base::Result<TensorLike, base::Report> with_buffer(Shape tensor_shape, ElementType type, IrBuffer data);
  // The same shape, element type, name, source and buffer type, without data.
  TensorLike clone_without_buffer() const;

  // --- sizes ------------------------------------------------------------------------------
  // The bytes of the element slots the layout addresses (Shape::volume): two 4-bit values a
  // byte, a 5-bit value in one byte, a 9-bit value in two.
  base::Result<uint64_t, base::Report> size_in_bytes() const;
  // The product of the axis sizes.
  base::Result<uint64_t, base::Report> num_elements() const;

  // --- binding memory -----------------------------------------------------------------------
  // Lets go of the buffer, then binds a fresh block of size_in_bytes bytes (read as zeros);
  // gives the byte count. No quantization check.
  base::Result<uint64_t, base::Report> allocate_buffer();
  // The same, handing the new buffer back for filling; the old one is released after the
  // allocation.
  base::Result<IrBuffer*, base::Report> allocate_buffer_mut();
  // A zero-filled buffer for num_elements elements ("not yet implemented" for the 8-bit
  // floats, RawInt5 and RawInt9, keeping the old buffer). No quantization check.
  base::Result<void, base::Report> allocate_zeroed();
  // The tensor with a fresh buffer of its byte size.
  base::Result<TensorLike, base::Report> empty_like() &&;
  // Binds the window as it is (its length is not compared with the shape), then the
  // per-tensor rule.
  base::Result<void, base::Report> set_buffer(IrBuffer data);
  // Binds a buffer over the vector's own storage, then the per-tensor rule.
  base::Result<void, base::Report> set_buffer_from_bytes(std::vector<uint8_t> bytes);
  // Binds a buffer over the array's elements in row-major order (neither the host type nor
  // the array's shape is compared with the tensor's), then the per-tensor rule.
  template <class T>
  base::Result<void, base::Report> set_owned_array(base::NdArray<T> array);
  // The consuming forms: the tensor on success; on failure the tensor is dropped.
  base::Result<TensorLike, base::Report> into_with_buffer(IrBuffer data) &&;
  base::Result<TensorLike, base::Report> into_with_bytes(std::vector<uint8_t> bytes) &&;
  // The buffer; everything else is dropped.
  IrBuffer into_buffer() &&;
  // No check runs: a later binding catches a broken per-tensor rule.
  void set_element_type(ElementType type);
  // "per-tensor quantization({}) should have a single parameter" with the printed element type.
  base::Result<void, base::Report> check_per_tensor_quantization() const;
  // The same element type (parameters compared as floats, so a NaN never matches) and the
  // same strided form (sizes, strides, offset). Names, sources and buffers play no part.
  base::Result<bool, base::Report> same_type_and_layout(const TensorLike& other) const;

  // --- typed views ---------------------------------------------------------------------------
  // The data as an n-dimensional view of T with the sizes, strides and offset of the shape's
  // strided form. Refused with "Invalid type reference of `{}` to tensor of type `{}`" unless T
  // is the host scalar of the element type, and with "shape range({}) exceeds the
  // buffer({}):\n{}" when the layout reaches past the window. view_mut makes the block this
  // tensor's own after the checks.
  template <class T>
  base::Result<base::NdView<T>, base::Report> view() const;
  template <class T>
  base::Result<base::NdViewMut<T>, base::Report> view_mut();
  // The same without the element-type check, for callers that settled the type.
  template <class T>
  base::Result<base::NdView<T>, base::Report> view_unchecked() const;
  template <class T>
  base::Result<base::NdViewMut<T>, base::Report> view_mut_unchecked();
  // Every element the buffer layout holds, padding included, row-major from element 0.
  template <class T>
  base::Result<base::NdView<T>, base::Report> aligned_view() const;
  // The values of packed 4-bit data (RawInt4, Int4) in row-major order of the sizes.
  base::Result<base::NdArray<i4>, base::Report> i4_view() const;

  // --- writing arrays ---------------------------------------------------------------------
  // The tensor takes the array's extents as its axis sizes and a fresh buffer into which every
  // array element goes to the element of the same index, in the tensor's layout. Packed 4-bit
  // tensors take `i4` arrays only, written through their decoded form and packed in buffer
  // order. See tensor_write.cpp for the state a failure leaves.
  template <class A>
  base::Result<void, base::Report> write_array(const base::NdView<A>& array);
  // Axis j of the array and of the shape becomes their axis order[j], then write_array. An
  // order that is not a permutation of the array's axes stops before anything changes.
  template <class A>
  base::Result<void, base::Report> write_permuted_array(const base::NdView<A>& array, std::span<const uint64_t> order);
  // The tensor's own data permuted in place by the order (one typed step per element type).
  base::Result<void, base::Report> permute(std::span<const uint64_t> order);

  // --- 4-bit storage forms (other element types pass through unchanged) ------------------------
  // RawInt4, Int4 -> Int4Decoded, one value a byte; RawInt4 gains the per-tensor parameter
  // {-8, 7}.
  TensorLike into_int4_decoded() &&;
  // Int4Decoded -> Int4, the window's bytes packed two a byte.
  TensorLike into_int4() &&;
  // DoubleInt4 over a buffer shape -> Int4Decoded with the last tail axis doubled.
  TensorLike double_int4_to_decoded() &&;
  // RawInt4, Int4 over a buffer shape -> DoubleInt4 with the last tail axis halved (rounded
  // up); the bytes stay.
  TensorLike into_double_int4() &&;

  // --- shapes ------------------------------------------------------------------------------
  // Takes a shape of the same volume: "invalid new shape({}) for {}". The data stays.
  base::Result<void, base::Report> set_shape(Shape new_shape);
  // A copy under the uniform strided form of the shape, sharing the buffer.
  base::Result<TensorLike, base::Report> with_original_shape() const;
  // A stride-0 axis after the last one of a strided shape.
  void push_broadcast_axis(uint64_t size, AxisTag tag);
  // A copy under an unlabeled shape of the axis sizes whose data is dense and row-major;
  // moves data only for a strided layout that is not already so.
  base::Result<TensorLike, base::Report> to_contiguous() const;
  // The piece of a split tensor at the coordinates of its leading split axes, a window on
  // the same memory; a buffer or projection shape is its own single piece.
  base::Result<TensorLike, base::Report> split_piece(std::span<const uint64_t> coordinates) const;

  // Element type, shape, the buffer line, the name by its "/" pieces, the source; one line each.
  friend fmt::appender format_display(fmt::appender out, const TensorLike& tensor);
};
VL_RECORD(TensorLike, "TensorLike", shape, element_type, buffer, name, source, buffer_type)

// The typed step of a tensor's axis permutation: `data`, a view of the tensor's own data (which
// stays alive until it is copied), permuted by the order into the tensor's permuted shape.
template <class T>
base::Result<void, base::Report> permute_typed_tensor(std::span<const uint64_t> order, TensorLike& tensor,
                                                      const base::NdView<T>& data) {
  return tensor.write_permuted_array(data, order);
}

}  // namespace npu_ir_common
