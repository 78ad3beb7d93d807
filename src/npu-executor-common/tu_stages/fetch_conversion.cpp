/*
 * Turns the elements a fetch sequencer reads into the type it outputs, as a tensor over the
 * sequencer's output or target shape. The entry point picks one of four paths: a tensor loop with
 * per-element zero points, an unchanged pass-through, a bit-level float conversion driven by a
 * table, or integer widening less one or two alternating zero points. Both integer paths first
 * unpack 4-bit data to one value a byte and share the same widening and storing steps, so their
 * arithmetic must stay in agreement. Refused records come back as errors, while broken numeric
 * preconditions panic.
 */
#include "npu-executor-common/tu_stages/fetch_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "base/panic.h"
#include "npu-config/checked_values.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/tu_stages/fetch_form.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir/tu_commands/fetch_output.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using C = npu_ir::FetchTypeConversion;
namespace fetch = npu_ir::fetch;

// The source width decides how values are unpacked, how many bytes an element takes and which
// range its zero point must fit, so a new integer kind has to be entered in the matching
// predicate.
bool from_int4(C kind) { return kind == C::Int4ToInt5 || kind == C::Int4ToInt9 || kind == C::Int4ToInt32; }
bool from_int8(C kind) { return kind == C::Int8ToInt9 || kind == C::Int8ToInt32; }
bool from_int16(C kind) { return kind == C::Int16ToInt9 || kind == C::Int16ToInt32; }

// A 5-bit result takes one byte and a 9-bit result two, both sign-filled; the default serves the
// 32-bit kinds.
uint64_t result_bytes(C kind) {
  switch (kind) {
    case C::Int4ToInt5: return 1;
    case C::Int4ToInt9:
    case C::Int8ToInt9:
    case C::Int16ToInt9: return 2;
    default: return 4;
  }
}

// Reads the low `bits` bits as two's complement. The left shift is done unsigned so that high bits
// drop out without signed overflow, and the signed right shift copies the sign back down: 17 in 5
// bits is 10001, which becomes -15.
int32_t sign_extended(int32_t value, unsigned bits) {
  const auto shift = static_cast<unsigned>(32 - bits);
  return static_cast<int32_t>(static_cast<uint32_t>(value) << shift) >> shift;
}

// The widened value of x less its zero point z.
int32_t widened(C kind, int32_t x, int32_t z) {
  switch (kind) {
    // With both operands in -8..7 the difference lies in -15..15 and fits 5 signed bits: 7 - (-8)
    // gives 15, -8 - 7 gives -15.
    case C::Int4ToInt5: return sign_extended(static_cast<int8_t>(static_cast<uint8_t>(x - z)), 5);
    case C::Int4ToInt9:
    // The extremes for 8-bit operands are -128 - 127 = -255 and 127 + 128 = 255, so the 16-bit
    // cast loses nothing.
    case C::Int8ToInt9: return static_cast<int16_t>(x - z);
    // The 16-bit kinds ignore z, which is why their zero points go through without a range check.
    case C::Int16ToInt32: return x;
    // Keeps the low 9 bits and does not saturate: 300 becomes 300 - 512 = -212.
    case C::Int16ToInt9: return sign_extended(x, 9);
    default: return x - z;
  }
}

// Writes the lowest byte first, whatever the host's order, and drops the bytes above `bytes`: -3
// in two bytes is FD FF.
void store(uint8_t* out, int32_t value, uint64_t bytes) {
  const auto bits = static_cast<uint32_t>(value);
  for (uint64_t b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
}

// Expects 4-bit data already unpacked, as the index counts whole bytes for everything but the
// 16-bit kinds, which are joined from two bytes, low one first.
int32_t element_at(C kind, std::span<const uint8_t> elements, std::size_t i) {
  if (from_int16(kind)) return static_cast<int16_t>(elements[2 * i] | (elements[2 * i + 1] << 8));
  return static_cast<int8_t>(elements[i]);
}

// The zero point as the input type holds it.
int32_t checked_zero_point(C kind, int32_t zero_point) {
  if (from_int4(kind) && (zero_point < -8 || zero_point > 7)) {
    base::panic_unwrap_err(fmt::format("{} does not fit for i4", zero_point));
  }
  if (from_int8(kind) && (zero_point < -128 || zero_point > 127)) {
    base::panic_unwrap_err(fmt::format("{}", npu_config::TryFromIntError{}));
  }
  return zero_point;
}

// Rounds to nearest with ties to even. NaNs collapse to one positive quiet NaN and subnormals
// flush to a zero of the same sign, both before the rounding sum, which would otherwise treat them
// as ordinary bits.
uint16_t f32_to_bf16_nearest(uint32_t bits) {
  if ((bits & 0x7F800000U) == 0x7F800000U && (bits & 0x007FFFFFU) != 0) return 0x7FC0;
  if ((bits & 0x7F800000U) == 0) return static_cast<uint16_t>((bits >> 16) & 0x8000U);
  // The lowest kept bit breaks ties: 0x3F808000 stays 0x3F80, while 0x3F818000 goes up to 0x3F82.
  // A carry may run into the exponent, so the largest finite value, 0x7F7FFFFF, becomes infinity,
  // 0x7F80.
  return static_cast<uint16_t>((bits + 0x7FFFU + ((bits >> 16) & 1U)) >> 16);
}

// Exact for normal values and infinities, whose bits are just moved up; NaNs and subnormals are
// normalised the same way as in the narrowing direction.
uint32_t bf16_to_f32(uint16_t code) {
  if ((code & 0x7F80U) == 0x7F80U && (code & 0x7FU) != 0) return 0x7FC00000U;
  if ((code & 0x7F80U) == 0) return static_cast<uint32_t>(code & 0x8000U) << 16;
  return static_cast<uint32_t>(code) << 16;
}

// The float conversions: the bytes of one input and of one result element, and the result
// bits of the input bits.
struct FloatRow {
  C kind;
  uint64_t from;
  uint64_t to;
  uint32_t (*convert)(uint32_t);
};
// A kind listed here takes the float path, and one absent from it is treated as an integer kind.
// The sizes must match what each lambda reads and returns, as they drive the copies in
// convert_floats.
constexpr FloatRow kFloatRows[] = {
    {C::Float8E4M3ToFloat32, 1, 4,
     [](uint32_t v) { return std::bit_cast<uint32_t>(npu_ir_common::f8_e4m3_to_f32(static_cast<uint8_t>(v))); }},
    {C::Float8E5M2ToFloat32, 1, 4,
     [](uint32_t v) { return std::bit_cast<uint32_t>(npu_ir_common::f8_e5m2_to_f32(static_cast<uint8_t>(v))); }},
    {C::Bfloat16ToFloat32, 2, 4, [](uint32_t v) { return bf16_to_f32(static_cast<uint16_t>(v)); }},
    {C::Float16ToFloat32, 2, 4,
     [](uint32_t v) {
       return std::bit_cast<uint32_t>(
           npu_ir_common::f16_to_f32(npu_ir_common::f16::from_bits(static_cast<uint16_t>(v))));
     }},
    {C::Float32ToBfloat16, 4, 2, [](uint32_t v) { return uint32_t{f32_to_bf16_nearest(v)}; }},
    {C::Float8E4M3ToBfloat16, 1, 2,
     [](uint32_t v) { return uint32_t{npu_ir_common::f8_e4m3_to_bf16(static_cast<uint8_t>(v))}; }},
    {C::Float8E5M2ToBfloat16, 1, 2,
     [](uint32_t v) { return uint32_t{npu_ir_common::f8_e5m2_to_bf16(static_cast<uint8_t>(v))}; }},
};

const FloatRow* float_row(C kind) {
  for (const FloatRow& row : kFloatRows) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// Converts element by element; bytes at the end that do not fill a whole element are left out.
std::vector<uint8_t> convert_floats(const FloatRow& row, std::span<const uint8_t> bytes) {
  const std::size_t count = bytes.size() / row.from;
  std::vector<uint8_t> out(count * row.to);
  for (std::size_t i = 0; i < count; ++i) {
    // Cleared for each element because narrow inputs fill just the first bytes. Copying to and
    // from the front of a 32-bit word relies on a little-endian host.
    uint32_t bits = 0;
    std::memcpy(&bits, bytes.data() + i * row.from, row.from);
    const uint32_t result = row.convert(bits);
    std::memcpy(out.data() + i * row.to, &result, row.to);
  }
  return out;
}

// After a table look-up the data holds table values, so their type counts rather than that of the
// sequencer's input.
ElementType entering_type(const npu_ir::FetchSequencerCommon& sequencer) {
  const fetch::FetchMode& mode = fetch_mode(sequencer);
  if (const auto* table = std::get_if<fetch::fetch_mode::TableLookUp>(&mode)) return table->value_type;
  if (const auto* tables = std::get_if<fetch::fetch_mode::MultipleTableLookUp>(&mode)) return tables->value_type;
  return npu_ir::input_element_type(sequencer);
}

// The buffer is attached after construction, so callers must hand over bytes already laid out for
// this shape and type.
base::Result<TensorLike, base::Report> tensor_of(npu_ir_common::BufferShape shape, ElementType type, IrBuffer buffer) {
  TensorLike tensor(npu_ir_common::Shape(std::move(shape)), std::move(type));
  tensor.buffer = std::move(buffer);
  return tensor;
}

// One signed value a byte: 4-bit data unpacked, the low half first.
std::vector<uint8_t> values_of(C kind, const IrBuffer& buffer) {
  const std::span<const uint8_t> bytes = buffer.as_slice();
  // Other widths are copied as they are; 16-bit data keeps two bytes per element, which callers
  // must allow for when counting.
  if (!from_int4(kind)) return {bytes.begin(), bytes.end()};
  const npu_ir_common::HostVec<int8_t> values = npu_ir_common::unpack_int4(buffer);
  std::vector<uint8_t> unpacked(values.size());
  if (!unpacked.empty()) std::memcpy(unpacked.data(), values.data(), values.size());
  return unpacked;
}

// The number of elements each cluster handles, the span after which the zero points start over:
// 1024 elements over 4 clusters give 256. No elements at all passes the division check and stops
// at the last one.
uint64_t chunk_of(uint64_t elements) {
  const uint64_t blocks = npu_config::global_config().num_clusters_per_execution();
  if (blocks == 0) base::panic_divide_by_zero();
  if (elements % blocks != 0) {
    base::panic(fmt::format("{} fetched elements do not split into {} blocks", elements, blocks));
  }
  if (elements / blocks == 0) base::panic("chunk size must be non-zero");
  return elements / blocks;
}

// The elements between two uses of the other zero point.
base::Result<uint64_t, base::Report> zero_point_period(const npu_ir::FetchSequencerCommon& sequencer,
                                                       const fetch::FetchConversion& conversion, bool doubled) {
  const auto* per_axis = std::get_if<fetch::conversion::DequantizePerAxis>(&conversion);
  // Without a quantization axis the period is too long to be reached, so the first zero point
  // serves all elements.
  if (per_axis == nullptr) return std::numeric_limits<uint64_t>::max();
  const auto found =
      npu_ir::axis_size_and_stride(sequencer, npu_ir_common::AxisSelector(npu_ir_common::TagSelector{per_axis->axis}));
  if (!found) return base::unexpected(base::Report(fmt::format("invalid quantization axis {}", per_axis->axis)));
  // The stride counts whole entering elements, but a DoubleInt4 unpacks to two values: a stride of
  // 16 becomes a period of 32 values.
  return doubled ? found->second * 2 : found->second;
}

base::Result<C, base::Report> zero_point_loop_kind(ElementKind in, ElementKind out) {
  if (in == ElementKind::RawInt8 && out == ElementKind::RawInt9) return C::Int8ToInt9;
  if (in == ElementKind::RawInt8 && out == ElementKind::RawInt32) return C::Int8ToInt32;
  if (in == ElementKind::RawInt4 && out == ElementKind::RawInt5) return C::Int4ToInt5;
  if (in == ElementKind::RawInt4 && out == ElementKind::RawInt9) return C::Int4ToInt9;
  if (in == ElementKind::RawInt4 && out == ElementKind::RawInt32) return C::Int4ToInt32;
  return base::unexpected(base::Report("Only support i8->(i9 or i32), i4->(i5, i9 or i32) conversion"));
}

// The element stride of the zero points along each axis of the data: that of the zero-point
// axis it meets (equal tag and size) where the zero points' views keep them, 0 along the axes
// the zero points are broadcast over.
base::Result<std::vector<int64_t>, base::Report> broadcast_strides(const npu_ir_common::BufferShape& data,
                                                                   const npu_ir_common::BufferShape& points) {
  if (data.partitioning_shape != points.partitioning_shape) {
    return base::unexpected(base::Report("input and target partitioning shape should be equal"));
  }
  const std::vector<const npu_ir_common::TaggedAxis*> data_axes = data.all_axes();
  const std::vector<const npu_ir_common::TaggedAxis*> point_axes = points.all_axes();
  const npu_ir_common::StridedShape point_layout = VL_TRY(npu_ir_common::stored_layout(points));
  // The strides are matched to the axes by position below, so both lists must be equally long.
  if (point_layout.axes.size() != point_axes.size()) base::panic_assert_eq_failed("axes", "strides");
  const auto find_in_data = [&](const npu_ir_common::TaggedAxis* point) {
    return std::ranges::find_if(data_axes, [&](const auto* axis) { return *axis == *point; });
  };
  // Every zero-point axis is looked for before the order of the shared ones is checked.
  if (std::ranges::any_of(point_axes, [&](const auto* point) { return find_in_data(point) == data_axes.end(); })) {
    return base::unexpected(base::Report("target shape should contain all of input shape"));
  }
  // For dense zero points over axes A=2, C=4 and data over A=2, B=3, C=4 this ends as 4, 0, 1:
  // moving along B reuses the same zero point.
  std::vector<int64_t> strides(data_axes.size(), 0);
  std::optional<std::size_t> previous;
  for (std::size_t z = 0; z < point_axes.size(); ++z) {
    const auto at = static_cast<std::size_t>(find_in_data(point_axes[z]) - data_axes.begin());
    // Refuses a changed order and also two zero-point axes that land on the same data axis.
    if (previous && at <= *previous) {
      return base::unexpected(
          base::Report("target axis except broadcast axis should have same axis order as input shape"));
    }
    previous = at;
    strides[at] = point_layout.axes[z].stride;
  }
  return strides;
}

base::Result<TensorLike, base::Report> convert_with_zero_point_tensor(
    const npu_ir::FetchSequencerCommon& sequencer, const fetch::fetch_mode::TensorLoopWithZeropoints& loop,
    const IrBuffer& buffer, const IrBuffer* zero_points_buffer) {
  if (zero_points_buffer == nullptr) {
    return base::unexpected(base::Report("zero_points_buffer should be Some but None"));
  }
  if (!VL_TRY(npu_config::global_config().is_morvanth_s())) {
    return base::unexpected(base::Report("currently only support morvanth-s"));
  }
  const C kind =
      VL_TRY(zero_point_loop_kind(npu_ir::input_element_type(sequencer).kind(), loop.output_element_type.kind()));
  npu_ir_common::BufferShape data = VL_TRY(npu_ir::target_shape(sequencer));
  const std::vector<int64_t> point_strides = VL_TRY(broadcast_strides(data, loop.zero_points_shape));
  const npu_ir_common::StridedShape layout = VL_TRY(npu_ir_common::stored_layout(data));
  if (layout.axes.size() != point_strides.size()) base::panic_assert_eq_failed("axes", "strides");
  const std::vector<uint8_t> values = values_of(kind, buffer);
  // Decoded with the data's kind, so the zero points must be stored in the same width as the
  // input.
  const std::vector<uint8_t> points = values_of(kind, *zero_points_buffer);
  const uint64_t width = result_bytes(kind);
  // Each result lands at its input's element position, so the data's layout is kept, and positions
  // the axes do not visit stay zero.
  std::vector<uint8_t> result(values.size() * width);
  // An odometer over the data's axes where its views keep the elements, the data and zero-point
  // offsets stepping together.
  std::vector<uint64_t> index(layout.axes.size(), 0);
  // An axis of size 0 leaves nothing to do, while a shape without axes still runs once for its
  // single element.
  bool more = std::ranges::none_of(layout.axes, [](const auto& axis) { return axis.size == 0; });
  while (more) {
    int64_t at = 0;
    int64_t point = 0;
    for (std::size_t k = 0; k < index.size(); ++k) {
      at += static_cast<int64_t>(index[k]) * layout.axes[k].stride;
      point += static_cast<int64_t>(index[k]) * point_strides[k];
    }
    // Checked at every step because the offsets come from the shapes, not from the lengths of the
    // two buffers.
    if (at < 0 || static_cast<uint64_t>(at) >= values.size() || point < 0 ||
        static_cast<uint64_t>(point) >= points.size()) {
      return base::unexpected(base::Report(fmt::format(
          "the zero points of {} elements or the data of {} do not cover their shapes", points.size(), values.size())));
    }
    const auto x = static_cast<int8_t>(values[static_cast<std::size_t>(at)]);
    const auto z = static_cast<int8_t>(points[static_cast<std::size_t>(point)]);
    store(result.data() + static_cast<std::size_t>(at) * width, widened(kind, x, z), width);
    // Advances the innermost axis and carries outward; `more` stays false once every axis has
    // wrapped, which ends the walk.
    std::size_t k = index.size();
    more = false;
    while (k-- > 0) {
      if (++index[k] < layout.axes[k].size) {
        more = true;
        break;
      }
      index[k] = 0;
    }
  }
  return tensor_of(std::move(data), loop.output_element_type, IrBuffer::from_vec(std::move(result)));
}

}  // namespace

// Alternates between two zero points every `period` elements and starts again from the first at
// each chunk. With chunk 8 and period 3, elements 0-2 use the first, 3-5 the second, 6-7 the
// first, and element 8 begins anew with the first.
std::vector<uint8_t> fetch_convert_chunked(C kind, std::span<const uint8_t> elements, uint64_t chunk,
                                           std::span<const int32_t> zero_points, uint64_t period) {
  // The input is cut into chunks before any element is read: a chunk of no elements cuts nothing.
  if (chunk == 0) base::panic("chunk size must be non-zero");
  const uint64_t in = from_int16(kind) ? 2 : 1;
  const uint64_t out = result_bytes(kind);
  const std::size_t count = elements.size() / in;
  std::vector<uint8_t> result(count * out);
  // Filled on first use, so a zero point that no element reaches is not range-checked.
  std::optional<int32_t> checked[2];
  uint64_t k = 0;
  uint64_t step = 0;
  uint64_t j = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The period divides the position of each element: an empty input meets no division.
    if (period == 0) base::panic_divide_by_zero();
    // A single zero point is enough as long as the period does not end inside a chunk.
    if (j >= zero_points.size()) base::panic_index_out_of_bounds(std::to_string(zero_points.size()), std::to_string(j));
    if (!checked[j]) checked[j] = from_int16(kind) ? zero_points[j] : checked_zero_point(kind, zero_points[j]);
    store(result.data() + i * out, widened(kind, element_at(kind, elements, i), *checked[j]), out);
    // The chunk's end is tested before the period's: when both fall on the same element, the next
    // one takes the first zero point instead of the other.
    if (++k == chunk) {
      k = step = j = 0;
    } else if (++step == period) {
      step = 0;
      j ^= 1;
    }
  }
  return result;
}

base::Result<TensorLike, base::Report> fetch_sequencer_convert(const npu_ir::FetchSequencerCommon& sequencer,
                                                               IrBuffer buffer, const IrBuffer* zero_points_buffer) {
  // Handled first, since here the zero points form a tensor of their own and neither chunks nor
  // periods apply.
  if (const auto* loop = std::get_if<fetch::fetch_mode::TensorLoopWithZeropoints>(&fetch_mode(sequencer))) {
    return convert_with_zero_point_tensor(sequencer, *loop, buffer, zero_points_buffer);
  }
  const ElementType entering = entering_type(sequencer);
  const fetch::FetchConversion conversion = VL_TRY(npu_ir::conversion(sequencer));
  npu_ir_common::BufferShape shape = VL_TRY(npu_ir::output_shape(sequencer));
  // The bytes pass through unchanged and keep the entering type.
  if (std::holds_alternative<fetch::conversion::None>(conversion)) return tensor_of(std::move(shape), entering, buffer);
  const C kind = VL_TRY(npu_ir::type_conversion(sequencer));
  if (kind == C::None) return tensor_of(std::move(shape), entering, buffer);
  const ElementType target = npu_ir::output_element_type(sequencer);
  // Float kinds leave before any zero points are looked up, as they use none.
  if (const FloatRow* row = float_row(kind)) {
    return tensor_of(std::move(shape), target, IrBuffer::from_vec(convert_floats(*row, buffer.as_slice())));
  }
  const std::vector<int32_t> points = VL_TRY(npu_ir::zero_points(sequencer, zero_points_buffer));
  const uint64_t period = VL_TRY(zero_point_period(sequencer, conversion, entering.kind() == ElementKind::DoubleInt4));
  const std::vector<uint8_t> values = values_of(kind, buffer);
  // Counted after unpacking, in the same unit as the period: 512 packed bytes of 4-bit data are
  // 1024 values, whereas 512 bytes of 16-bit data are 256.
  const uint64_t chunk = chunk_of(values.size() / (from_int16(kind) ? 2 : 1));
  return tensor_of(std::move(shape), target,
                   IrBuffer::from_vec(fetch_convert_chunked(kind, values, chunk, points, period)));
}

}  // namespace npu_executor_common
