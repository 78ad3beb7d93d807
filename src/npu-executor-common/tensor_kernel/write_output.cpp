/*
 * Turns a computed value into the output tensor of a Write. The value is first settled into
 * strided axes without unit ones, these are permuted into the output's order by their tags, and
 * the elements are then copied or narrowed into a row-major buffer that receives the output's
 * shape and element type. What happens to the elements depends on the write's declared input and
 * output types, while the value's own type governs how its buffer is viewed.
 */
#include "npu-executor-common/tensor_kernel/write_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "base/nd_view.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "npu-executor-common/internal/array_buffer.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/buffer/host_vec.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "vod-izodo/parallel_chunks.h"
#include "vod-izodo/permutation.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TensorLike;
using Written = base::Result<IrBuffer, base::Report>;

// The value as a strided tensor of the axes the write matches: its own layout without axes of
// size 0 and 1, or the input axes other than those of size 1 over its data.
base::Result<TensorLike, base::Report> settled_value(const npu_ir::tensor_kernel::Write& write,
                                                     const TensorLike& value) {
  // Only this record gets new axes; the caller's value keeps its shape.
  TensorLike copy = value;
  if (const auto* strided = value.shape.get_if<npu_ir_common::StridedShape>()) {
    copy.shape = strided->squeeze();
    return copy;
  }
  // The shape of a value that is not strided is not consulted: its buffer is read as the write's
  // input axes describe it.
  copy.shape = npu_ir_common::Shape::from_tagged_axes(write.input.shape.non_unit_axes());
  return copy.with_original_shape();
}

// The settled axes in the order in which the output names them, matched by tag. Settled axes
// tagged A, B against an output of B, A give the order 1, 0. An output axis of size 1 may go
// without a partner, as the settled value has dropped its unit axes.
base::Result<std::vector<uint64_t>, base::Report> output_order(const TensorLike& settled,
                                                               const std::vector<TaggedAxis>& output) {
  const std::vector<const npu_ir_common::AxisTag*> tags = settled.shape.iter_axis_tags();
  auto entries = vod_izodo::numbered_entries(tags);
  // Counted before the matching, so that the number covers all settled axes whatever the matching
  // does to `entries`.
  const size_t source_count = entries.size();
  const std::optional<vod_izodo::Permutation> order = vod_izodo::take_matching_axes(
      output, entries, [](const npu_ir_common::AxisTag* tag, const TaggedAxis& axis) { return *tag == axis.tag; },
      [](const TaggedAxis& axis) { return axis.size == 1; });
  if (!order) return base::unexpected(base::Report("incompatible sequences"));
  // A settled axis that no output axis claimed would be missing from the permutation: three
  // settled axes with two matched fail here.
  if (order->size() != source_count) {
    return base::unexpected(base::Report(fmt::format(
        "different length of sequences: from_len ({}) != permutation.len() ({})", source_count, order->size())));
  }
  return std::vector<uint64_t>(order->begin(), order->end());
}

// A value of f32 or i32 words that fills its whole buffer in row-major order is written as that
// buffer, shared (a writer copies a shared block first), instead of as a copy of it.
template <class T>
bool fills_buffer_in_order(const base::NdView<T>& view, const IrBuffer& buffer) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, int32_t>) {
    // All the tests are needed. A 2x3 f32 view takes 24 bytes: over a 48-byte buffer it is only a
    // window and fails on the length, and a transposed view over exactly 24 bytes fails on the
    // layout.
    return !view.is_empty() && view.size() * sizeof(T) == buffer.len() &&
           static_cast<const void*>(view.data()) == static_cast<const void*>(buffer.as_slice().data()) &&
           view.layout() == base::row_major_layout(view.shape());
  } else {
    return false;
  }
}

template <class T>
Written copied_elements(const TensorLike& value) {
  const base::NdView<T> view = VL_TRY(value.view<T>());
  if (fills_buffer_in_order(view, value.buffer)) return value.buffer;
  return IrBuffer::from_vec(npu_ir_common::to_row_major_vec(view));
}

Written copied_as_stored(const TensorLike& value) {
  // Dispatches on the type the value is stored in, not on the one the write declares.
  return npu_ir_common::visit_element_type(value.element_type.kind(),
                                           [&]<class T>(std::type_identity<T>) { return copied_elements<T>(value); });
}

Written unsupported_output(const ElementType& output) {
  return base::unexpected(base::Report(fmt::format("unsupported output element type: {}", output)));
}

// The view's elements in row-major order, copied tile by tile (base/nd_copy.h) in slices of its
// first axis shared among oneTBB's workers; each element is copied from its own place alone.
template <class T>
npu_ir_common::HostVec<T> gathered_in_order(const base::NdView<T>& view) {
  // The elements start uninitialized, since the chunks below write each of them.
  npu_ir_common::HostVec<T> gathered(view.size(), boost::container::default_init);
  // Needs a view with at least one axis and one element, because both divisions below would
  // otherwise divide by zero; converted_in_order calls it only with such views.
  const size_t rows = view.shape()[0];
  const size_t row_length = view.size() / rows;
  constexpr size_t kChunkElements = size_t{1} << 16;
  auto* out = reinterpret_cast<std::byte*>(gathered.data());
  // A chunk covers about 65536 elements: rows of 512 go 128 at a time, and rows longer than 65536
  // one at a time.
  vod_izodo::parallel_chunks(0, rows, std::max<size_t>(1, kChunkElements / row_length), [&](size_t first, size_t last) {
    const base::NdView<T> slice = view.slice(0, first, last).value();
    // Row `first` starts first * row_length elements into the result, so the chunks write to
    // separate ranges and need no lock.
    base::copy_layout_elements(out + first * row_length * sizeof(T), base::row_major_layout(slice.shape()),
                               slice.data(), slice.layout(), sizeof(T));
  });
  return gathered;
}

// A transposed value (fastest along another axis than its last) is gathered in row-major order
// first, so that the conversion reads it in order instead of a cache line per element.
template <class T>
IrBuffer converted_in_order(const base::NdView<T>& view, IrBuffer (*convert)(const base::NdView<T>&)) {
  const std::span<const ptrdiff_t> strides = view.strides();
  const auto unit = [](ptrdiff_t stride) { return stride == 1 || stride == -1; };
  // A 3x4 row-major array has strides 4, 1 and is converted directly; its transpose has 1, 4 and
  // is gathered. Strides such as 8, 2 have no unit axis to gain from, and a last stride of 0
  // repeats one element, so both are converted directly too.
  if (view.is_empty() || strides.size() < 2 || strides.back() == 0 || unit(strides.back()) ||
      std::ranges::none_of(strides, unit)) {
    return convert(view);
  }
  // Must outlive the conversion, which reads it through a view that owns nothing.
  const npu_ir_common::HostVec<T> gathered = gathered_in_order(view);
  const std::span<const std::byte> bytes = std::as_bytes(std::span(gathered.data(), gathered.size()));
  return convert(base::NdView<T>::over_bytes(bytes, base::row_major_layout(view.shape())).value());
}

using FloatNarrowing = IrBuffer (*)(const base::NdView<float>&);
using IntegerNarrowing = IrBuffer (*)(const base::NdView<int32_t>&);

// The conversion is chosen before the value is viewed, so an unsupported output type is reported
// ahead of a value that cannot be viewed as f32. Float32 has no case because output_elements
// copies equal types.
Written narrowed_floats(const TensorLike& value, const ElementType& output) {
  FloatNarrowing narrow = nullptr;
  switch (output.kind()) {
    case ElementKind::Bfloat16:
      narrow = [](const auto& view) { return buffer_of_array(f32_array_to_bf16(view)); };
      break;
    case ElementKind::Float16: narrow = [](const auto& view) { return buffer_of_array(f32_array_to_f16(view)); }; break;
    case ElementKind::Float8e4m3:
      narrow = [](const auto& view) { return buffer_of_array(f32_array_to_f8_e4m3(view)); };
      break;
    case ElementKind::Float8e5m2:
      narrow = [](const auto& view) { return buffer_of_array(f32_array_to_f8_e5m2(view)); };
      break;
    default: return unsupported_output(output);
  }
  return converted_in_order(VL_TRY(value.view<float>()), narrow);
}

// The pairs are formed over the converted elements as one flat sequence, so a byte can span two
// rows: in a 2x3 array the third element shares its byte with the fourth, and the six take 3
// bytes.
IrBuffer packed_low_nibbles(const base::NdView<int32_t>& view) {
  const base::NdArray<npu_ir_common::i4> values = i32_array_to_i4(view);
  return IrBuffer::from_vec(npu_ir_common::pack_i4_pairs(values.elements()));
}

// Only the output's kind selects the conversion; its scale and zero point are not passed on, so
// none is applied here.
Written narrowed_integers(const TensorLike& value, const ElementType& output) {
  IntegerNarrowing narrow = nullptr;
  switch (output.kind()) {
    // Reached when input and output are both 32-bit integers but differ as types, for instance raw
    // against quantized.
    case ElementKind::RawInt32:
    case ElementKind::Int32: narrow = [](const auto& view) { return buffer_of_array(i32_array_to_i32(view)); }; break;
    case ElementKind::RawInt16:
      narrow = [](const auto& view) { return buffer_of_array(i32_array_to_i16(view)); };
      break;
    case ElementKind::RawInt8:
    case ElementKind::Int8:
    case ElementKind::Bool: narrow = [](const auto& view) { return buffer_of_array(i32_array_to_i8(view)); }; break;
    case ElementKind::RawInt4:
    case ElementKind::Int4: narrow = packed_low_nibbles; break;
    default: return unsupported_output(output);
  }
  return converted_in_order(VL_TRY(value.view<int32_t>()), narrow);
}

Written output_elements(const TensorLike& value, const ElementType& input, const ElementType& output) {
  // Compares the types the write declares. The value can be stored in yet another type, hence the
  // width test: an 8-bit value for a 32-bit output would fill only a quarter of its buffer.
  if (input == output) {
    // Copied as stored, the value's elements must have the output's width.
    if (value.element_type.bit_width() != output.bit_width()) {
      return base::unexpected(
          base::Report(fmt::format("a value of {} cannot be written as {} unchanged", value.element_type, output)));
    }
    return copied_as_stored(value);
  }
  // From here on the elements change type, which is provided for f32 and 32-bit integer inputs
  // only.
  switch (input.kind()) {
    case ElementKind::Float32: return narrowed_floats(value, output);
    case ElementKind::RawInt32:
    case ElementKind::Int32: return narrowed_integers(value, output);
    default: return base::unexpected(base::Report(fmt::format("unsupported input element type: {}", input)));
  }
}

}  // namespace

// Checks the axes by tag and the sizes by total count, then lets output_elements produce the data.
base::Result<TensorLike, base::Report> write_output(const npu_ir::tensor_kernel::Write& write,
                                                    const TensorLike& value) {
  const std::vector<TaggedAxis>& output = write.output.shape.inner;
  const bool strided = value.shape.get_if<npu_ir_common::StridedShape>() != nullptr;
  // Counted before settling, which drops axes of size 0 as well as 1: a strided 0x4 value would
  // afterwards appear to have 4 elements.
  const uint64_t value_count =
      strided ? VL_TRY(value.num_elements()) : VL_TRY(npu_ir_common::Shape(write.input.shape).num_elements());
  TensorLike settled = VL_TRY(settled_value(write, value));
  const std::vector<uint64_t> order = VL_TRY(output_order(settled, output));
  // Must precede output_elements, which emits the elements in the row-major order of the axes as
  // they then stand.
  VL_TRY(npu_ir_common::permute_axes(settled, order));
  const uint64_t output_count = VL_TRY(npu_ir_common::Shape(write.output.shape).num_elements());
  // The matching above compared tags and not sizes, so a 2x3 value for a 2x4 output is only
  // stopped here, 6 against 8.
  if (value_count != output_count) {
    return base::unexpected(base::Report(
        fmt::format("the value has {} elements, the output {} {}", value_count, output_count, write.output)));
  }
  // Without elements the squeezed axes would show some: the output's own empty layout instead.
  if (output_count == 0) settled.shape = VL_TRY(write.output.shape.contiguous_strided());
  IrBuffer data = VL_TRY(output_elements(settled, write.input.element_type, write.output.element_type));
  // The unit axes of the output's shape return here; they do not alter the row-major order of the
  // elements, so the data fits as it is.
  return TensorLike::with_buffer(write.output.shape, write.output.element_type, std::move(data));
}

}  // namespace npu_executor_common
