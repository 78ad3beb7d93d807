// Typed access to buffer data. IrBuffer::view / view_mut lay an n-dimensional view of one
// host element type over a buffer's window (ir_buffer.h); this header completes them for their
// users and adds what the typed routines around them share:
//
//   BufferElement             the element types of views: the sixteen host scalars of the
//                             element kinds and plain unsigned elements of 2, 4 and 8 bytes
//                             (for kernels that move elements by width alone)
//   host_type_name            the name of such a type in messages ("f32", "npu_alu::types::i4")
//   check_view_element_type   whether T holds the data of an element type
//   to_row_major_vec          a view's elements as an owned row-major vector
//
// Every body is instantiated once per element type, in typed_view.cpp; elements are copied
// bit for bit and never converted.
#pragma once

#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <string_view>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/host_vec.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/buffer/shape_with_stride.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/element/scalar_narrow_int.h"

namespace npu_ir_common {

class ElementType;

using BufferElements = boost::mp11::mp_list<float, bf16, f16, f8_e4, f8_e5, double, bool, i4, di4, i5, int8_t, i9,
                                            uint8_t, int16_t, int32_t, int64_t, uint16_t, uint32_t, uint64_t>;

template <class T>
concept BufferElement = boost::mp11::mp_contains<BufferElements, T>::value;

template <BufferElement T>
std::string_view host_type_name();

// Refused with "Invalid type reference of `{}` to tensor of type `{}`" (T's name, the element
// type's debug form) unless T is the host scalar of the element type's kind. The packed 4-bit
// kinds (RawInt4, Int4) have no view: they are read through IrBuffer::i4_view.
template <BufferElement T>
base::Result<void, base::Report> check_view_element_type(const ElementType& type);

// The elements in row-major order (last axis fastest), capacity equal to the length.
template <BufferElement T>
HostVec<T> to_row_major_vec(const base::NdView<T>& view);

}  // namespace npu_ir_common
