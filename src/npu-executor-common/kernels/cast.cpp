// The Cast kernel: the identity shortcut, the quantization gate, and one converter per pair of
// element-kind groups, all in one table.
#include "npu-executor-common/kernels/cast.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "base/arith.h"
#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/elementwise/internal/bf16_lanes.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-ir-common/buffer/buffer_memory.h"
#include "npu-ir-common/element/quantization_rules.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/element/scalar_narrow_int.h"
#include "npu-ir/operators/operator.h"
#include "vod-izodo/indexer.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::bf16;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::f16;
using npu_ir_common::f8_e4;
using npu_ir_common::f8_e5;
using npu_ir_common::i4;
using npu_ir_common::i5;
using npu_ir_common::i9;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

// The kinds that convert alike. RawUint8, Uint8 and DoubleInt4 have no conversion.
enum class CastGroup : uint8_t {
  F32,
  Bf16,
  F16,
  F8e4m3,
  F8e5m2,
  F64,
  Bool,
  PackedI4,
  I5,
  I8,
  I9,
  I16,
  I32,
  I64,
  DecodedI4,
  None
};

struct KindGroup {
  ElementKind kind;
  CastGroup group;
};

// Indexed by ElementKind.
constexpr std::array<KindGroup, npu_ir_common::kElementKindCount> kKindGroups = {{
    {ElementKind::Float32, CastGroup::F32},       {ElementKind::Bfloat16, CastGroup::Bf16},
    {ElementKind::Float16, CastGroup::F16},       {ElementKind::Float8e4m3, CastGroup::F8e4m3},
    {ElementKind::Float8e5m2, CastGroup::F8e5m2}, {ElementKind::Float64, CastGroup::F64},
    {ElementKind::Bool, CastGroup::Bool},         {ElementKind::RawInt4, CastGroup::PackedI4},
    {ElementKind::RawInt5, CastGroup::I5},        {ElementKind::RawInt8, CastGroup::I8},
    {ElementKind::RawInt9, CastGroup::I9},        {ElementKind::RawUint8, CastGroup::None},
    {ElementKind::RawInt16, CastGroup::I16},      {ElementKind::RawInt32, CastGroup::I32},
    {ElementKind::RawInt64, CastGroup::I64},      {ElementKind::Uint8, CastGroup::None},
    {ElementKind::Int8, CastGroup::I8},           {ElementKind::Int32, CastGroup::I32},
    {ElementKind::Int4, CastGroup::PackedI4},     {ElementKind::Int4Decoded, CastGroup::DecodedI4},
    {ElementKind::DoubleInt4, CastGroup::None},
}};
static_assert(base::reflect::in_kind_order<ElementKind>(kKindGroups));

CastGroup group_of(ElementKind kind) { return kKindGroups[static_cast<size_t>(kind)].group; }

// Stands for the packed 4-bit kinds, read through their unpacked values and written packed.
struct PackedI4 {};

// Stands for Bool read as its stored byte, where a rule takes the byte itself rather than
// whether it is 0.
struct BoolByte {};

// --- element rules, on storage values (zip.h) ---------------------------------------------------

// C++ conversion: exact widening, nearest-even to a float, wrapping to a narrower integer.
template <class Out>
struct Convert {
  template <class In>
  Out operator()(In x) const {
    return static_cast<Out>(x);
  }
};

// The low `Bits` bits as a signed value, sign-extended into Out.
template <unsigned Bits, class Out>
struct WrapBits {
  Out operator()(int32_t x) const {
    constexpr uint32_t kMask = (1U << Bits) - 1;
    constexpr uint32_t kSign = 1U << (Bits - 1);
    return static_cast<Out>(static_cast<int32_t>(((static_cast<uint32_t>(x) & kMask) ^ kSign) - kSign));
  }
};

// Toward zero, clamped to Out's range; NaN gives 0.
template <class Out>
struct SaturatingTrunc {
  template <class In>
  Out operator()(In x) const {
    return base::saturating_cast<Out>(x);
  }
};

struct NonZero {
  template <class In>
  bool operator()(In x) const {
    return x != 0;
  }
};

// A float code other than +-0 (NaNs and subnormals included).
template <uint32_t Magnitude>
struct CodeNonZero {
  template <class In>
  bool operator()(In code) const {
    return (static_cast<uint32_t>(code) & Magnitude) != 0;
  }
};

// Rounded to f32 first where the input is wider, then to bf16, saturating at the largest finite.
// From f32, dense runs take the AVX2 lanes of the same rule.
struct F32ToBf16 {
  bf16_lanes::SaturatingLanes lanes;

  uint16_t operator()(float x) const { return npu_ir_common::f32_to_bf16_saturating(x).bits; }
};

struct ToBf16 {
  template <class In>
  uint16_t operator()(In x) const {
    return npu_ir_common::f32_to_bf16_saturating(static_cast<float>(x)).bits;
  }
};

struct F32ToF16 {
  uint16_t operator()(float x) const { return npu_ir_common::f32_to_f16(x).bits; }
};

struct F32ToF8e4m3 {
  uint8_t operator()(float x) const { return npu_ir_common::f32_to_f8_e4m3(x); }
};

struct F32ToF8e5m2 {
  uint8_t operator()(float x) const { return npu_ir_common::f32_to_f8_e5m2(x); }
};

// Zeros and subnormals to the zero of their sign, every NaN 0x7FC00000.
template <class Out>
struct FromBf16 {
  Out operator()(uint16_t bits) const { return static_cast<Out>(bf16_to_f32_flushing(bits)); }
};

template <class Out>
struct FromF16 {
  Out operator()(uint16_t bits) const { return static_cast<Out>(npu_ir_common::f16_to_f32(f16::from_bits(bits))); }
};

template <class Out>
struct FromF8e4m3 {
  Out operator()(uint8_t code) const { return static_cast<Out>(npu_ir_common::f8_e4m3_to_f32(code)); }
};

template <class Out>
struct FromF8e5m2 {
  Out operator()(uint8_t code) const { return static_cast<Out>(npu_ir_common::f8_e5m2_to_f32(code)); }
};

struct BoolToBf16 {
  uint16_t operator()(bool x) const { return x ? 0x3F80 : 0; }
};

// --- the walk ------------------------------------------------------------------------------------

// Calls f(input) with the input viewed in the shape of `shape`: itself when the shapes agree,
// else reshaped, or a row-major copy reshaped when its strides do not allow that. The element
// counts must agree.
template <class In, class F>
void with_input_in_shape(const base::NdView<In>& input, std::span<const size_t> shape, size_t count, F&& f) {
  if (input.size() != count) vod_izodo::panic_lock_step(input.size(), count);
  if (std::ranges::equal(input.shape(), shape)) return f(input);
  if (auto reshaped = input.reshape(shape)) return f(*reshaped);
  const base::NdArray<In> dense = base::NdArray<In>::copy_of(input);
  f(dense.view().reshape(shape).value());
}

// InStorage is the form the input's elements are read in (their storage form by default).
template <class In, class Out, class Rule, class InStorage = zip::Storage<In>>
base::Result<void, base::Report> convert_view(const base::NdView<In>& input, TensorLike& output) {
  if constexpr (std::is_same_v<Out, PackedI4>) {
    base::NdArray<i4> values = base::NdArray<i4>::for_overwrite(output.shape.to_sizes()).value();
    const base::NdViewMut<i4> out = values.view_mut();
    with_input_in_shape(input, out.shape(), out.size(), [&](const base::NdView<In>& in) {
      zip::zip_unary<zip::Storage<i4>, InStorage>(zip::operand_of(out), zip::operand_of(in), Rule{});
    });
    return output.write_array(values.view());
  } else {
    // Every element is written: the block is not zero-filled first.
    output.buffer.clear();
    const uint64_t size = VL_TRY(output.size_in_bytes());
    output.buffer =
        IrBuffer::on_memory(npu_ir_common::allocate_block(size, npu_ir_common::BlockContents::Uninitialised));
    const base::NdViewMut<Out> out = VL_TRY(output.view_mut<Out>());
    with_input_in_shape(input, out.shape(), out.size(), [&](const base::NdView<In>& in) {
      zip::zip_unary<zip::Storage<Out>, InStorage>(zip::operand_of(out), zip::operand_of(in), Rule{});
    });
    return {};
  }
}

template <class In, class Out, class Rule>
base::Result<void, base::Report> convert(const TensorLike& input, TensorLike& output) {
  if constexpr (std::is_same_v<In, PackedI4>) {
    const base::NdArray<i4> values = VL_TRY(input.i4_view());
    return convert_view<i4, Out, Rule>(values.view(), output);
  } else if constexpr (std::is_same_v<In, BoolByte>) {
    // Viewed as bytes throughout, so that a strided input copied into the output's shape keeps
    // its bytes rather than their truth.
    VL_TRY(input.view<bool>());
    const base::NdView<uint8_t> bytes = VL_TRY(input.view_unchecked<uint8_t>());
    return convert_view<uint8_t, Out, Rule>(bytes, output);
  } else {
    const base::NdView<In> view = VL_TRY(input.view<In>());
    return convert_view<In, Out, Rule>(view, output);
  }
}

using Converter = base::Result<void, base::Report> (*)(const TensorLike&, TensorLike&);

struct CastRule {
  CastGroup from;
  CastGroup to;
  Converter convert;
};

template <CastGroup From, CastGroup To, class In, class Out, class Rule>
constexpr CastRule rule() {
  return {From, To, &convert<In, Out, Rule>};
}

using G = CastGroup;

// Every pair with a conversion; the host type each group is viewed as is named in its rows.
constexpr std::array kCastRules = {
    rule<G::F32, G::Bf16, float, bf16, F32ToBf16>(),
    rule<G::F32, G::F16, float, f16, F32ToF16>(),
    rule<G::F32, G::F8e4m3, float, f8_e4, F32ToF8e4m3>(),
    rule<G::F32, G::F8e5m2, float, f8_e5, F32ToF8e5m2>(),
    rule<G::F32, G::F64, float, double, Convert<double>>(),
    rule<G::F32, G::Bool, float, bool, NonZero>(),
    rule<G::F32, G::I8, float, int8_t, SaturatingTrunc<int8_t>>(),
    rule<G::F32, G::I32, float, int32_t, SaturatingTrunc<int32_t>>(),
    rule<G::Bf16, G::F32, bf16, float, FromBf16<float>>(),
    rule<G::Bf16, G::F64, bf16, double, FromBf16<double>>(),
    rule<G::Bf16, G::Bool, bf16, bool, CodeNonZero<0x7FFF>>(),
    rule<G::F16, G::F32, f16, float, FromF16<float>>(),
    rule<G::F16, G::F64, f16, double, FromF16<double>>(),
    rule<G::F16, G::Bool, f16, bool, CodeNonZero<0x7FFF>>(),
    rule<G::F8e4m3, G::F32, f8_e4, float, FromF8e4m3<float>>(),
    rule<G::F8e4m3, G::F64, f8_e4, double, FromF8e4m3<double>>(),
    rule<G::F8e4m3, G::Bool, f8_e4, bool, CodeNonZero<0x7F>>(),
    rule<G::F8e5m2, G::F32, f8_e5, float, FromF8e5m2<float>>(),
    rule<G::F8e5m2, G::F64, f8_e5, double, FromF8e5m2<double>>(),
    rule<G::F8e5m2, G::Bool, f8_e5, bool, CodeNonZero<0x7F>>(),
    rule<G::F64, G::F32, double, float, Convert<float>>(),
    rule<G::F64, G::Bf16, double, bf16, ToBf16>(),
    rule<G::F64, G::Bool, double, bool, NonZero>(),
    rule<G::F64, G::I32, double, int32_t, SaturatingTrunc<int32_t>>(),
    rule<G::Bool, G::F32, bool, float, Convert<float>>(),
    rule<G::Bool, G::Bf16, bool, bf16, BoolToBf16>(),
    rule<G::Bool, G::I32, BoolByte, int32_t, Convert<int32_t>>(),
    rule<G::PackedI4, G::F32, PackedI4, float, Convert<float>>(),
    rule<G::PackedI4, G::F64, PackedI4, double, Convert<double>>(),
    rule<G::PackedI4, G::I5, PackedI4, i5, Convert<int8_t>>(),
    rule<G::PackedI4, G::I8, PackedI4, int8_t, Convert<int8_t>>(),
    rule<G::PackedI4, G::I32, PackedI4, int32_t, Convert<int32_t>>(),
    rule<G::I5, G::I8, i5, int8_t, Convert<int8_t>>(),
    rule<G::I5, G::I32, i5, int32_t, Convert<int32_t>>(),
    rule<G::I8, G::F32, int8_t, float, Convert<float>>(),
    rule<G::I8, G::F64, int8_t, double, Convert<double>>(),
    rule<G::I8, G::I9, int8_t, i9, Convert<int16_t>>(),
    rule<G::I8, G::I32, int8_t, int32_t, Convert<int32_t>>(),
    rule<G::I9, G::I16, i9, int16_t, Convert<int16_t>>(),
    rule<G::I9, G::I32, i9, int32_t, Convert<int32_t>>(),
    rule<G::I32, G::F32, int32_t, float, Convert<float>>(),
    rule<G::I32, G::F64, int32_t, double, Convert<double>>(),
    rule<G::I32, G::Bool, int32_t, bool, NonZero>(),
    rule<G::I32, G::PackedI4, int32_t, PackedI4, WrapBits<4, int8_t>>(),
    rule<G::I32, G::I5, int32_t, i5, WrapBits<5, int8_t>>(),
    rule<G::I32, G::I8, int32_t, int8_t, Convert<int8_t>>(),
    rule<G::I32, G::I9, int32_t, i9, WrapBits<9, int16_t>>(),
    rule<G::I32, G::I16, int32_t, int16_t, Convert<int16_t>>(),
    rule<G::I32, G::I64, int32_t, int64_t, Convert<int64_t>>(),
    rule<G::I64, G::F32, int64_t, float, Convert<float>>(),
    rule<G::I64, G::Bf16, int64_t, bf16, ToBf16>(),
    rule<G::I64, G::I32, int64_t, int32_t, Convert<int32_t>>(),
    rule<G::DecodedI4, G::I8, i4, int8_t, Convert<int8_t>>(),
    rule<G::DecodedI4, G::I32, i4, int32_t, Convert<int32_t>>(),
};

// Scale exactly 1 and zero point exactly 0 from the one parameter of a quantized kind.
bool has_identity_quantization(const ElementType& type) {
  const auto* info = type.quantization_info();
  if (info == nullptr) return true;
  if (info->quantization_parameters.size() != 1) return false;
  const npu_ir_common::QuantizationParameter& parameter = info->quantization_parameters.front();
  const npu_ir_common::ZeroPointOutcome zero_point = npu_ir_common::try_parameter_zero_point(type.kind(), parameter);
  return zero_point.fault == npu_ir_common::ZeroPointFault::None && zero_point.zero_point == 0 &&
         npu_ir_common::parameter_scale(type.kind(), parameter) == 1.0;
}

base::Result<const TensorLike*, base::Report> at_position(std::span<const TensorLike> tensors, uint64_t position) {
  if (position >= tensors.size()) {
    return base::unexpected(
        base::Report(fmt::format("index out of bounds: the len is {} but the index is {}", tensors.size(), position)));
  }
  return &tensors[position];
}

}  // namespace

base::Result<IrBuffer, base::Report> cast_into(const TensorLike& input, const TensorLike& output) {
  TensorLike result = output;
  if (input.element_type == output.element_type) return input.buffer;
  if (!has_identity_quantization(input.element_type)) {
    return base::unexpected(base::Report(
        fmt::format("cast for quantized input tensor type {:?} is not implemented", base::dbg(input.element_type))));
  }
  if (!has_identity_quantization(output.element_type)) {
    return base::unexpected(base::Report(
        fmt::format("cast for quantized output tensor type {:?} is not implemented", base::dbg(output.element_type))));
  }
  const CastGroup from = group_of(input.element_type.kind());
  const CastGroup to = group_of(output.element_type.kind());
  const auto* found =
      std::ranges::find_if(kCastRules, [&](const CastRule& rule) { return rule.from == from && rule.to == to; });
  if (found == kCastRules.end()) {
    // Packed 4-bit values are unpacked before the pair is looked at: a short buffer is reported.
    if (from == CastGroup::PackedI4) VL_TRY(input.i4_view());
    base::panic(fmt::format("not yet implemented: Cast: {} -> {}", input.element_type, output.element_type));
  }
  VL_TRY(found->convert(input, result));
  return std::move(result).into_buffer();
}

base::Result<IrBuffer, base::Report> calculate_cast(const npu_ir::op::Cast& cast,
                                                    const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(cast.input));
  const TensorLike* output = VL_TRY(tensors.get(cast.output));
  return cast_into(*input, *output);
}

base::Result<IrBuffer, base::Report> cast_tensor(std::span<const TensorLike> tensors, uint64_t input, uint64_t output) {
  const TensorLike* source = VL_TRY(at_position(tensors, input));
  const TensorLike* target = VL_TRY(at_position(tensors, output));
  return cast_into(*source, *target);
}

}  // namespace npu_executor_common
