/*
 * Lays typed n-dimensional views over a buffer's window and copies elements out of views and
 * packed 4-bit data. A view first tries a cheap path that gives a layout only if it has elements
 * and all of them fit; everything else goes through typed_layout, which checks again and words the
 * refusal. The mutable forms ask for writable bytes only once a layout has passed, so a refused
 * request leaves a shared block shared. The 4-bit readers reuse the same check by treating each
 * half byte as an element of width 1.
 */
#include "npu-ir-common/buffer/typed_view.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/debug.h"
#include "base/nd_copy.h"
#include "base/nd_walk.h"
#include "base/overloaded.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_ir_common {

namespace {

// Indexed like BufferElements.
constexpr std::array<std::string_view, boost::mp11::mp_size<BufferElements>::value> kElementNames = {
    "f32",
    "npu_ir_common::bf16",
    "npu_ir_common::f16",
    "npu_alu::types::f8_e4",
    "npu_alu::types::f8_e5",
    "f64",
    "bool",
    "npu_alu::types::i4",
    "npu_alu::types::di4",
    "npu_alu::types::i5",
    "i8",
    "npu_alu::types::i9",
    "u8",
    "i16",
    "i32",
    "i64",
    "u16",
    "u32",
    "u64",
};

// A layout that a window cannot hold: the bytes it reaches (a decimal number, or a bound when
// they lie beyond the signed 64-bit range), or a shape with more elements than memory holds.
using Refusal = std::variant<std::string, base::NdError>;

// The bound is 2^63 - 1. It takes the place of the byte count in the refusal text when no exact
// count is worked out.
constexpr std::string_view kBeyondMemory = "more than 9223372036854775807";

// The array layout of `layout` from element `element_offset` of a window of `window` bytes
// holding `width`-byte elements, when every element it reaches lies in the window. The check
// is base's overflow-checked extent check; a layout without elements needs its offset to lie
// within the window.
base::Result<base::NdLayout, Refusal> fit_layout(const ShapeWithStride& layout, uint64_t element_offset, uint64_t width,
                                                 uint64_t window) {
  // Nothing comes back when the offset or a followed stride exceeds the signed range, so there is
  // no last element to compute a reach from.
  std::optional<base::NdLayout> fitted = view_layout(layout, element_offset);
  if (!fitted) return base::unexpected(Refusal(std::string(kBeyondMemory)));
  // `end_element` is one past the last element reached. The product is taken in 128 bits because
  // an element count near 2^63 times a width of 8 would wrap in 64.
  const auto reached_to = [&](unsigned __int128 end_element) -> base::Unexpected<Refusal> {
    return base::unexpected(Refusal(fmt::format("{}", end_element * width)));
  };
  if (fitted->is_empty()) {
    // An offset exactly at the window's end is accepted: with 4-byte elements and a 16-byte
    // window, offset 4 passes (16 > 16 is false), while offset 5 is refused as reaching 20 bytes.
    if (static_cast<unsigned __int128>(element_offset) * width > window) return reached_to(element_offset);
    return std::move(*fitted);
  }
  base::NdResult<void> checked = base::check_extent(*fitted, width, window);
  if (checked) return std::move(*fitted);
  return std::visit(base::Overloaded{
                        [&](const base::nd_error::OutOfBuffer& out) -> base::Unexpected<Refusal> {
                          // Strides and offset are never negative: `highest` is the last element.
                          return reached_to(static_cast<unsigned __int128>(out.highest) + 1);
                        },
                        [&](const base::nd_error::ShapeOverflow&) -> base::Unexpected<Refusal> {
                          // Passes on the whole error, not just the alternative visited, since a
                          // Refusal holds an NdError; typed_layout then reports it as it is,
                          // without the "shape range" text.
                          return base::unexpected(Refusal(checked.error()));
                        },
                        [&](const auto&) -> base::Unexpected<Refusal> {
                          // The two handlers above win overload resolution for their own error
                          // types, so this one takes the remaining kinds and reports the bound.
                          return base::unexpected(Refusal(std::string(kBeyondMemory)));
                        },
                    },
                    base::reflect::as_variant(checked.error()));
}

// Gives fit_layout's refusal its final wording. For example, shape {3} with stride {4} at offset 0
// over 4-byte elements ends at element 8, so a 16-byte window is refused with "shape range(36)
// exceeds the buffer(16)", followed by the layout.
base::Result<base::NdLayout, base::Report> typed_layout(const ShapeWithStride& layout, uint64_t element_offset,
                                                        uint64_t width, uint64_t window) {
  base::Result<base::NdLayout, Refusal> fitted = fit_layout(layout, element_offset, width, window);
  if (fitted) return std::move(*fitted);
  return base::unexpected(std::visit(base::Overloaded{
                                         [&](const std::string& reached) {
                                           return base::Report(
                                               fmt::format("shape range({}) exceeds the buffer({}):\n{:?}", reached,
                                                           window, base::dbg(layout)));
                                         },
                                         [&](const base::NdError& error) { return base::Report(error); },
                                     },
                                     fitted.error()));
}

// The array layout of a layout that reaches some element, all of them within a window of
// `window` bytes holding `width`-byte elements: the common case, checked once and without the
// texts of a refusal, which typed_layout makes when this gives nothing.
std::optional<base::NdLayout> reaching_layout(const ShapeWithStride& layout, uint64_t element_offset, uint64_t width,
                                              uint64_t window) {
  std::optional<base::NdLayout> fitted = view_layout(layout, element_offset);
  // Nothing here means "not decided", not "refused": an empty layout also ends up here and may
  // still pass in typed_layout. The emptiness test precedes the extent check because layouts
  // without elements follow their own offset rule there.
  if (!fitted || fitted->is_empty() || !base::check_extent(*fitted, width, window)) return std::nullopt;
  return fitted;
}

// reaching_layout of a strided shape's axes and offset, read straight from the record: the
// common form of a tensor's shape, viewed without the size-and-stride record. Nothing for any
// other kind and for negative strides or offsets, which the general path handles.
std::optional<base::NdLayout> strided_reaching_layout(const Shape& shape, uint64_t width, uint64_t window) {
  const StridedShape* strided = shape.get_if<StridedShape>();
  // Rejecting negative values here and in the loop keeps the layout within what check_extent's
  // callers assume, that the highest element reached is the last one.
  if (strided == nullptr || strided->offset < 0) return std::nullopt;
  base::NdLayout fitted;
  fitted.offset = static_cast<ptrdiff_t>(strided->offset);
  fitted.shape.reserve(strided->axes.size());
  fitted.strides.reserve(strided->axes.size());
  for (const StridedAxis& axis : strided->axes) {
    if (axis.stride < 0) return std::nullopt;
    fitted.shape.push_back(static_cast<size_t>(axis.size));
    fitted.strides.push_back(static_cast<ptrdiff_t>(axis.stride));
  }
  // An empty shape is handed to the general path too, where fit_layout judges its offset against
  // the window.
  if (fitted.is_empty() || !base::check_extent(fitted, width, window)) return std::nullopt;
  return fitted;
}

}  // namespace

template <class T>
base::Result<base::NdView<T>, base::Report> IrBuffer::view(const Shape& shape) const {
  if (std::optional<base::NdLayout> fitted = strided_reaching_layout(shape, sizeof(T), len_)) {
    // The layout was checked against len_, which is exactly the size of the span passed here, so
    // the result is unwrapped without an error path.
    return base::NdView<T>::over_bytes(std::as_bytes(as_slice()), std::move(*fitted)).value();
  }
  const auto [layout, offset] = VL_TRY(shape.to_shape_with_stride());
  // The overload for a size-and-stride record runs its own checks from the start, so nothing
  // learnt by the failed shortcut has to be carried over.
  return view<T>(layout, offset);
}

template <class T>
base::Result<base::NdViewMut<T>, base::Report> IrBuffer::view_mut(const Shape& shape) {
  if (std::optional<base::NdLayout> fitted = strided_reaching_layout(shape, sizeof(T), len_)) {
    // as_mut_slice may move the window to offset 0 of a fresh block. The layout stays valid
    // because its offset counts from the window's start, not the block's, and the window's length
    // does not change.
    return base::NdViewMut<T>::over_bytes(std::as_writable_bytes(as_mut_slice()), std::move(*fitted)).value();
  }
  const auto [layout, offset] = VL_TRY(shape.to_shape_with_stride());
  return view_mut<T>(layout, offset);
}

template <class T>
base::Result<base::NdView<T>, base::Report> IrBuffer::view(const ShapeWithStride& layout,
                                                           uint64_t element_offset) const {
  std::optional<base::NdLayout> fitted = reaching_layout(layout, element_offset, sizeof(T), len_);
  // Reached for refusals and for layouts without elements: shape {0, 3} at offset 0 gets its
  // layout here and yields an empty view, while a real misfit returns the report.
  if (!fitted) fitted = VL_TRY(typed_layout(layout, element_offset, sizeof(T), len_));
  return base::NdView<T>::over_bytes(std::as_bytes(as_slice()), std::move(*fitted)).value();
}

template <class T>
base::Result<base::NdViewMut<T>, base::Report> IrBuffer::view_mut(const ShapeWithStride& layout,
                                                                  uint64_t element_offset) {
  std::optional<base::NdLayout> fitted = reaching_layout(layout, element_offset, sizeof(T), len_);
  if (!fitted) fitted = VL_TRY(typed_layout(layout, element_offset, sizeof(T), len_));
  // Must stay after both layout steps, as taking the writable slice can already copy the window
  // and leave the shared block.
  return base::NdViewMut<T>::over_bytes(std::as_writable_bytes(as_mut_slice()), std::move(*fitted)).value();
}

namespace {

// The packed 4-bit values a fitted layout reaches, in its row-major order.
base::NdArray<i4> unpack_reached(std::span<const uint8_t> bytes, const base::NdLayout& fitted) {
  // The array starts unset, so the runs below have to cover every element of the shape. Callers
  // pass a layout that fit_layout has accepted, which is what keeps the byte reads below inside
  // `bytes`.
  base::NdArray<i4> values = base::NdArray<i4>::for_overwrite(fitted.shape).value();
  i4* out = values.elements().data();
  // `out` only moves forward, so the result is in row-major order only because the runs arrive in
  // that order.
  base::for_each_run(fitted, [&](ptrdiff_t first, size_t length, ptrdiff_t stride) {
    for (size_t i = 0; i < length; ++i) {
      // Positions count 4-bit values, not bytes. A run with first 1, stride 3 and length 3 visits
      // positions 1, 4 and 7: the high half of byte 0, the low half of byte 2 and the high half of
      // byte 3.
      const auto position = static_cast<size_t>(first + static_cast<ptrdiff_t>(i) * stride);
      const uint8_t byte = bytes[position / 2];
      *out++ = i4(position % 2 == 0 ? low_i4(byte) : high_i4(byte));
    }
  });
  return values;
}

}  // namespace

base::Result<base::NdArray<i4>, base::Report> IrBuffer::i4_view(const ShapeWithStride& layout,
                                                                uint64_t element_offset) const {
  // Two values per byte; a window lies in an allocation, so its length is below 2^63.
  base::Result<base::NdLayout, Refusal> fitted = fit_layout(layout, element_offset, 1, 2 * len_);
  // Drops the reach or overflow held in the refusal: each failure gets this one text, unlike in
  // i4_array.
  if (!fitted) return base::unexpected(base::Report("shape range exceeds the buffer"));
  return unpack_reached(as_slice(), *fitted);
}

base::Result<base::NdArray<i4>, base::Report> IrBuffer::i4_array(const ShapeWithStride& layout,
                                                                 uint64_t element_offset) const {
  // Width 1 against twice the length makes both numbers in the refusal count values: a 3-byte
  // window holds 6, so a layout whose last value is number 7, counted from 0, reports range 8
  // against buffer 6. A refusal returns before anything is unpacked.
  return unpack_reached(as_slice(), VL_TRY(typed_layout(layout, element_offset, 1, 2 * len_)));
}

template <BufferElement T>
std::string_view host_type_name() {
  // The type's position in BufferElements selects the name, so a type added to that list needs its
  // name at the same position. The array takes its size from the list, so a name missing at the
  // end would compile and read as empty.
  return kElementNames[boost::mp11::mp_find<BufferElements, T>::value];
}

template <BufferElement T>
base::Result<void, base::Report> check_view_element_type(const ElementType& type) {
  const ElementKind kind = type.kind();
  // Packed kinds are refused before the host type is looked up, since their bytes hold two values
  // each and cannot be viewed as one T per element. For the others the host type must be T itself;
  // equal width is not enough, so int32_t does not serve a float tensor.
  const bool served = !is_packed_int4(kind) &&
                      visit_element_type(kind, []<class H>(std::type_identity<H>) { return std::is_same_v<H, T>; });
  if (served) return {};
  return base::unexpected(base::Report(
      fmt::format("Invalid type reference of `{}` to tensor of type `{:?}`", host_type_name<T>(), base::dbg(type))));
}

template <BufferElement T>
HostVec<T> to_row_major_vec(const base::NdView<T>& view) {
  // Left unset because the copy below writes all view.size() elements. The target has the view's
  // shape with contiguous strides: a 2x3 view with strides {1, 2} is read at positions 0, 2, 4, 1,
  // 3, 5.
  HostVec<T> elements(view.size(), boost::container::default_init);
  base::copy_layout_elements(reinterpret_cast<std::byte*>(elements.data()), base::row_major_layout(view.shape()),
                             view.data(), view.layout(), sizeof(T));
  return elements;
}

// The template bodies are in this .cpp, so other sources can link only against the types
// instantiated below; a new element type needs a line here as well as a name in kElementNames.
#define VL_BUFFER_ELEMENT_INSTANCES(T)                                                                             \
  template base::Result<base::NdView<T>, base::Report> IrBuffer::view<T>(const ShapeWithStride&, uint64_t) const;  \
  template base::Result<base::NdViewMut<T>, base::Report> IrBuffer::view_mut<T>(const ShapeWithStride&, uint64_t); \
  template base::Result<base::NdView<T>, base::Report> IrBuffer::view<T>(const Shape&) const;                      \
  template base::Result<base::NdViewMut<T>, base::Report> IrBuffer::view_mut<T>(const Shape&);                     \
  template std::string_view host_type_name<T>();                                                                   \
  template base::Result<void, base::Report> check_view_element_type<T>(const ElementType&);                        \
  template HostVec<T> to_row_major_vec<T>(const base::NdView<T>&);

VL_BUFFER_ELEMENT_INSTANCES(float)
VL_BUFFER_ELEMENT_INSTANCES(bf16)
VL_BUFFER_ELEMENT_INSTANCES(f16)
VL_BUFFER_ELEMENT_INSTANCES(f8_e4)
VL_BUFFER_ELEMENT_INSTANCES(f8_e5)
VL_BUFFER_ELEMENT_INSTANCES(double)
VL_BUFFER_ELEMENT_INSTANCES(bool)
VL_BUFFER_ELEMENT_INSTANCES(i4)
VL_BUFFER_ELEMENT_INSTANCES(di4)
VL_BUFFER_ELEMENT_INSTANCES(i5)
VL_BUFFER_ELEMENT_INSTANCES(int8_t)
VL_BUFFER_ELEMENT_INSTANCES(i9)
VL_BUFFER_ELEMENT_INSTANCES(uint8_t)
VL_BUFFER_ELEMENT_INSTANCES(int16_t)
VL_BUFFER_ELEMENT_INSTANCES(int32_t)
VL_BUFFER_ELEMENT_INSTANCES(int64_t)
VL_BUFFER_ELEMENT_INSTANCES(uint16_t)
VL_BUFFER_ELEMENT_INSTANCES(uint32_t)
VL_BUFFER_ELEMENT_INSTANCES(uint64_t)

}  // namespace npu_ir_common
