/*
 * Widens stored tensor elements into the 32-bit types that computation uses, floats to f32 and
 * small integers to i32, and rounds f32 words to bf16 precision. to_evaluation_type chooses the
 * conversion by element kind, builds a new buffer from the old one and then replaces the tensor's
 * type and buffer. Bf16 takes a parallel vector path, packed int4 is unpacked first, and Int8 has
 * its zero point subtracted on the way. The other narrow kinds go through widen_window and
 * to_evaluation_buffer. Rounding comes in two forms: one puts a new buffer in a tensor, the other
 * rewrites a span in place.
 */
#include "npu-executor-common/tensor_kernel/evaluation_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "base/target_clones.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "npu-executor-common/internal/array_buffer.h"
#include "npu-ir-common/buffer/host_vec.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/quantization_rules.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "vod-izodo/parallel_chunks.h"

namespace npu_executor_common {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::QuantizationParameter;
using npu_ir_common::TensorLike;

namespace {

// The whole window as one axis of T (a trailing part of an element is left out).
template <class T>
base::Result<base::NdView<T>, base::Report> window_of(const IrBuffer& buffer) {
  const uint64_t count = buffer.len() / sizeof(T);
  return buffer.view<T>(npu_ir_common::ShapeWithStride{{count}, {1}}, 0);
}

// T fixes the type of the converted words while `evaluation` only labels them, so callers must
// pair them: Float32 with the small floats, RawInt32 with the integers.
template <class T>
base::Result<void, base::Report> widen_window(TensorLike& tensor, ElementKind evaluation) {
  // This is a view of the tensor's own buffer, so the conversion has to finish before that buffer
  // is replaced below.
  const base::NdView<T> stored = VL_TRY(window_of<T>(tensor.buffer));
  IrBuffer converted = to_evaluation_buffer(stored);
  tensor.set_element_type(evaluation);
  return tensor.set_buffer(std::move(converted));
}

// Words of one oneTBB task of the bf16 widening, about.
constexpr size_t kWideningTaskWords = size_t{1} << 14;

// to[i] = bf16_to_f32_flushing(bits i of `from`), the rule of bf16_array_to_f32, eight words
// at a time in 32-bit lanes: a NaN becomes 0x7FC00000, a zero or subnormal the zero of its
// sign, any other code its upper half.
VL_CLONED_BODY inline void widen_bf16_words_body(const std::byte* from, float* to, size_t count) {
  typedef uint16_t Codes __attribute__((vector_size(16)));
  typedef uint32_t Words __attribute__((vector_size(32)));
  // Eight lanes: 16 bytes of 2-byte codes widen to 32 bytes of 4-byte words. A count of 19 makes
  // two vector rounds and leaves 3 words to the scalar loop.
  constexpr size_t kLanes = sizeof(Words) / sizeof(uint32_t);
  size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    Codes codes;
    // Copying through memcpy puts no alignment demand on the source, which is a plain byte
    // pointer.
    std::memcpy(&codes, from + 2 * i, sizeof codes);
    const Words bits = __builtin_convertvector(codes, Words);
    // A bf16 code is the upper half of the f32 with the same value: 0x3F80 becomes 0x3F800000,
    // which is 1.0.
    const Words widened = bits << 16;
    // Exponent bits of zero mean a zero or a subnormal, of which only the sign survives: 0x8001
    // becomes 0x80000000.
    const Words flushed = (bits & 0x7F80U) == 0 ? widened & 0x80000000U : widened;
    // Without its sign, a code above 0x7F80 is a NaN. 0x7F80 itself is infinity and passes as
    // 0x7F800000. Adding to an empty vector spreads the constant over all lanes.
    const Words words = (bits & 0x7FFFU) > 0x7F80U ? Words{} + 0x7FC00000U : flushed;
    std::memcpy(to + i, &words, sizeof words);
  }
  // The scalar rule must agree with the lanes above bit for bit, since only a word's position
  // decides which of the two converts it. A full task is a multiple of eight words, so only the
  // last task can get here.
  for (; i < count; ++i) {
    uint16_t bits = 0;
    std::memcpy(&bits, from + 2 * i, sizeof bits);
    to[i] = bf16_to_f32_flushing(bits);
  }
}

// Both targets run the same body, so the choice between them affects speed and not the result.
void widen_bf16_words(const std::byte* from, float* to, size_t count) {
  return base::avx2_or_baseline([&]() VL_CLONED_BODY { return widen_bf16_words_body(from, to, count); });
}

// widen_window for bf16, its words in parallel: each word's value is its own, so that the
// bytes are the same on any number of threads.
base::Result<void, base::Report> widen_bf16_window(TensorLike& tensor) {
  const base::NdView<npu_ir_common::bf16> stored = VL_TRY(window_of<npu_ir_common::bf16>(tensor.buffer));
  const size_t count = stored.size();
  // The elements start uninitialized, which saves a pass over memory. That holds because the tasks
  // below together write every word exactly once.
  npu_ir_common::HostVec<float> widened(count, boost::container::default_init);
  // The layout's offset counts elements and is scaled to bytes here. Reading on from this pointer
  // without a stride is right because window_of made a single axis of stride 1.
  const std::byte* from = stored.data() + stored.layout().offset * static_cast<ptrdiff_t>(sizeof(uint16_t));
  float* to = widened.data();
  // Rounds up: 20000 words make 2 tasks of at most 16384 words, and an empty buffer makes none.
  const size_t tasks = (count + kWideningTaskWords - 1) / kWideningTaskWords;
  vod_izodo::parallel_chunks(0, tasks, 1, [&](size_t first, size_t last) {
    const size_t begin = first * kWideningTaskWords;
    // The end is capped at the word count because the last task is usually short: with 20000
    // words, the second task starts at 16384 and converts 3616.
    widen_bf16_words(from + 2 * begin, to + begin, std::min(last * kWideningTaskWords, count) - begin);
  });
  tensor.set_element_type(ElementKind::Float32);
  return tensor.set_buffer(IrBuffer::from_vec(std::move(widened)));
}

// A per-tensor Int32 of zero point 0 computes as it is stored.
base::Result<bool, base::Report> int32_is_evaluation_type(const ElementType& type) {
  // Only the zero point decides. A scale other than 1 does not stand in the way, as it leaves the
  // stored integers unchanged.
  const auto [zero_point, scale] = VL_TRY(type.checked_zero_point_and_scale());
  (void)scale;
  return zero_point == 0;
}

base::Result<void, base::Report> no_evaluation_type(const ElementType& type) {
  return base::unexpected(base::Report(fmt::format("element type {:?} has no evaluation type", base::dbg(type))));
}

// bf16_to_f32_flushing(f32_to_bf16_flushing(x)) on the word's bits in 32-bit lanes, for a word
// or a vector of them: a NaN becomes 0x7FC00000, a subnormal the zero of its sign; any other
// word is rounded to its upper half, to nearest with ties to even (a normal value stays
// normal, infinities stay).
// Taken by reference: vectors of 32 bytes passed by value change the calling convention.
template <class W>
[[gnu::always_inline]] inline void round_words(W& bits) {
  // The classes below are all chosen by this magnitude of the original word and never by the
  // rounded one, because rounding can carry a word from one class into another.
  const W magnitude = bits & 0x7FFFFFFFU;
  // The added bit is the lowest bit of the upper half, which settles ties. 0x3F808000 has an even
  // upper half and falls to 0x3F800000, while 0x3F818000 has an odd one and rises to 0x3F820000. A
  // carry may run into the exponent: the largest finite word, 0x7F7FFFFF, becomes infinity.
  const W rounded = (bits + 0x7FFFU + ((bits >> 16) & 1U)) & 0xFFFF0000U;
  // 0x007FFFFF would round up to the smallest normal value, but it is subnormal before rounding
  // and so becomes zero.
  const W flushed = magnitude < 0x00800000U ? bits & 0x80000000U : rounded;
  // NaN is chosen last, over the rounded word: 0x7F800001 would otherwise round to 0x7F800000 and
  // turn into infinity.
  bits = magnitude > 0x7F800000U ? W{} + 0x7FC00000U : flushed;
}

}  // namespace

// The branch is chosen at compile time from the stored type: the float types give f32 words and
// the integers i32 words.
template <class T>
IrBuffer to_evaluation_buffer(const base::NdView<T>& stored) {
  if constexpr (std::is_same_v<T, npu_ir_common::bf16>) {
    return buffer_of_array(bf16_array_to_f32(stored));
  } else if constexpr (std::is_same_v<T, npu_ir_common::f16>) {
    return buffer_of_array(f16_array_to_f32(stored));
  } else if constexpr (std::is_same_v<T, npu_ir_common::f8_e4>) {
    return buffer_of_array(f8_e4m3_array_to_f32(stored));
  } else if constexpr (std::is_same_v<T, npu_ir_common::f8_e5>) {
    return buffer_of_array(f8_e5m2_array_to_f32(stored));
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return buffer_of_array(i8_array_to_i32(stored));
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return buffer_of_array(u8_array_to_i32(stored));
  } else {
    // Any type without a branch above stops compilation here instead of being converted as
    // int16_t.
    static_assert(std::is_same_v<T, int16_t>);
    return buffer_of_array(i16_array_to_i32(stored));
  }
}

IrBuffer to_evaluation_buffer_packed_i4(const IrBuffer& packed) {
  const npu_ir_common::HostVec<int8_t> values = npu_ir_common::unpack_int4(packed);
  // Each int8 is converted by value, so the sign is kept: -3 stays -3.
  npu_ir_common::HostVec<int32_t> widened(values.begin(), values.end());
  return IrBuffer::from_vec(std::move(widened));
}

// One zero point serves the whole tensor: a stored -128 with zero point -10 becomes -118. The
// scale is not applied, so the result is still in quantized steps.
base::Result<IrBuffer, base::Report> to_evaluation_buffer_shifted(const base::NdView<int8_t>& stored,
                                                                  const ElementType& type) {
  const auto [zero_point, scale] = VL_TRY(type.checked_zero_point_and_scale());
  (void)scale;
  return buffer_of_array(subtract_zero_point(stored, zero_point));
}

// Subtracts a separate zero point from each value, the n-th parameter belonging to the n-th value
// in view order.
template <class T>
base::Result<IrBuffer, base::Report> to_evaluation_buffer_quantized(
    const base::NdView<T>& values, const base::NdView<QuantizationParameter>& parameters, ElementKind kind) {
  // The loop below advances a bare pointer once per value without a bound of its own, so this
  // check is what keeps it within the parameters.
  if (values.size() != parameters.size()) {
    base::panic_assert_eq_failed(std::to_string(values.size()), std::to_string(parameters.size()),
                                 "values and quantization parameters differ in number");
  }
  // The parameter view may have strides of its own. Copying it into element order lets a plain
  // pointer keep step with the walk over the values.
  const base::NdArray<QuantizationParameter> in_order = base::NdArray<QuantizationParameter>::copy_of(parameters);
  npu_ir_common::HostVec<int32_t> shifted;
  shifted.reserve(values.size());
  const QuantizationParameter* parameter = in_order.elements().data();
  std::optional<base::Report> failure;
  values.for_each([&](T value) {
    // The callback cannot end the walk, so once something has failed the remaining values are
    // skipped and the first failure is the one reported.
    if (failure) return;
    auto zero_point = npu_ir_common::checked_parameter_zero_point(kind, *parameter++);
    if (!zero_point) {
      failure = std::move(zero_point).error();
      return;
    }
    // Subtracting in 64 bits keeps the exact difference: -2147483648 minus 1 gives -2147483649,
    // which is refused below, where 32-bit arithmetic would overflow.
    const int64_t difference = int64_t{value} - int64_t{*zero_point};
    if (difference < std::numeric_limits<int32_t>::min() || difference > std::numeric_limits<int32_t>::max()) {
      failure = base::Report(
          fmt::format("value {} minus zero point {} is outside the i32 range", int64_t{value}, *zero_point));
      return;
    }
    shifted.push_back(static_cast<int32_t>(difference));
  });
  // The values shifted before a failure are discarded, so a caller gets a complete buffer or an
  // error.
  if (failure) return base::unexpected(std::move(*failure));
  return IrBuffer::from_vec(std::move(shifted));
}

// The words remain f32 in size and type; only their precision is that of bf16.
IrBuffer round_to_bf16_buffer(const base::NdView<float>& values) {
  return buffer_of_array(f32_array_at_bf16_precision(values));
}

base::Result<void, base::Report> to_evaluation_type(TensorLike& tensor) {
  // This refers to the tensor's own type and is no copy, so whatever a conversion needs from it
  // must be read before set_element_type is called.
  const ElementType& type = tensor.element_type;
  switch (type.kind()) {
    case ElementKind::Float32:
    // These kinds already are evaluation types, so the tensor keeps its buffer.
    case ElementKind::RawInt32: return {};
    case ElementKind::Int32:
      if (VL_TRY(int32_is_evaluation_type(type))) return {};
      return no_evaluation_type(type);
    case ElementKind::Bfloat16: return widen_bf16_window(tensor);
    case ElementKind::Float16: return widen_window<npu_ir_common::f16>(tensor, ElementKind::Float32);
    case ElementKind::Float8e4m3: return widen_window<npu_ir_common::f8_e4>(tensor, ElementKind::Float32);
    case ElementKind::Float8e5m2: return widen_window<npu_ir_common::f8_e5>(tensor, ElementKind::Float32);
    case ElementKind::Bool:
    // The unsigned view decides the value: byte 0xC8 widens to 200 here, but to -56 under RawInt8.
    case ElementKind::RawUint8: return widen_window<uint8_t>(tensor, ElementKind::RawInt32);
    case ElementKind::RawInt8: return widen_window<int8_t>(tensor, ElementKind::RawInt32);
    case ElementKind::RawInt16: return widen_window<int16_t>(tensor, ElementKind::RawInt32);
    // Packed values are not whole bytes, so no typed view can address them and they are unpacked
    // from the buffer directly.
    case ElementKind::RawInt4: {
      IrBuffer unpacked = to_evaluation_buffer_packed_i4(tensor.buffer);
      tensor.set_element_type(ElementKind::RawInt32);
      return tensor.set_buffer(std::move(unpacked));
    }
    case ElementKind::Int8: {
      // An empty tensor has no value to shift, and its zero point is never asked for.
      IrBuffer shifted;
      if (!tensor.buffer.is_empty()) {
        const base::NdView<int8_t> bytes = VL_TRY(window_of<int8_t>(tensor.buffer));
        shifted = VL_TRY(to_evaluation_buffer_shifted(bytes, type));
      }
      // The type becomes raw because the zero point is already taken out of the values; a type
      // that still carried it would have it subtracted twice.
      tensor.set_element_type(ElementKind::RawInt32);
      return tensor.set_buffer(std::move(shifted));
    }
    // Other kinds are errors, and the tensor is left as it was.
    default: return no_evaluation_type(type);
  }
}

// The buffer is read as f32 words whatever the element type says, so the tensor must already be in
// its f32 evaluation form. Its type is not changed.
base::Result<void, base::Report> round_to_bfloat16(TensorLike& tensor) {
  const base::NdView<float> words = VL_TRY(window_of<float>(tensor.buffer));
  return tensor.set_buffer(round_to_bf16_buffer(words));
}

// Passes or fails exactly as the view taken by round_to_bfloat16 does, without rounding or
// changing anything.
base::Result<void, base::Report> check_bfloat16_words(const TensorLike& tensor) {
  VL_TRY(window_of<float>(tensor.buffer));
  return {};
}

// Rounds in place, so the caller's span holds the results and no buffer is allocated.
VL_CLONED_BODY inline void round_words_to_bfloat16_body(std::span<float> values) {
  // Eight words at a time in one vector (two of 16 bytes without AVX2).
  typedef uint32_t Words __attribute__((vector_size(32)));
  constexpr size_t kLanes = sizeof(Words) / sizeof(uint32_t);
  size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes) {
    Words block;
    std::memcpy(&block, values.data() + i, sizeof block);
    round_words(block);
    std::memcpy(values.data() + i, &block, sizeof block);
  }
  // Up to seven trailing words go through the same round_words, instantiated for a single word, so
  // a value rounds alike in either loop.
  for (; i < values.size(); ++i) {
    auto word = std::bit_cast<uint32_t>(values[i]);
    round_words(word);
    values[i] = std::bit_cast<float>(word);
  }
}

void round_words_to_bfloat16(std::span<float> values) {
  return base::avx2_or_baseline([&]() VL_CLONED_BODY { return round_words_to_bfloat16_body(values); });
}

// The template bodies live in this source file, so other files can link only against the types
// listed here. A newly supported type needs a line here as well as a branch in the function.
template IrBuffer to_evaluation_buffer(const base::NdView<npu_ir_common::bf16>&);
template IrBuffer to_evaluation_buffer(const base::NdView<npu_ir_common::f16>&);
template IrBuffer to_evaluation_buffer(const base::NdView<npu_ir_common::f8_e4>&);
template IrBuffer to_evaluation_buffer(const base::NdView<npu_ir_common::f8_e5>&);
template IrBuffer to_evaluation_buffer(const base::NdView<int8_t>&);
template IrBuffer to_evaluation_buffer(const base::NdView<uint8_t>&);
template IrBuffer to_evaluation_buffer(const base::NdView<int16_t>&);
// The per-value form is offered for three integer types; with int32_t values the range check on
// the difference can actually fail for ordinary zero points.
template base::Result<IrBuffer, base::Report> to_evaluation_buffer_quantized(const base::NdView<uint8_t>&,
                                                                             const base::NdView<QuantizationParameter>&,
                                                                             ElementKind);
template base::Result<IrBuffer, base::Report> to_evaluation_buffer_quantized(const base::NdView<int8_t>&,
                                                                             const base::NdView<QuantizationParameter>&,
                                                                             ElementKind);
template base::Result<IrBuffer, base::Report> to_evaluation_buffer_quantized(const base::NdView<int32_t>&,
                                                                             const base::NdView<QuantizationParameter>&,
                                                                             ElementKind);

}  // namespace npu_executor_common
