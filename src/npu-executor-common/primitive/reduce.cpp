// The primitive Reduce: a left fold per output value over the reduced axes, in the input's
// host type. The 16-bit floats combine in f32 and round back to their type after every step.
#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/primitive/primitive_kernels.h"
#include "npu-ir-common/element/scalar_half.h"
#include "vod-izodo/reduce_axes.h"

namespace npu_executor_common {

namespace {

using npu_ir_aten::ReduceOpKind;
using npu_ir_common::bf16;
using npu_ir_common::ElementKind;
using npu_ir_common::f16;
using npu_ir_common::TensorLike;

// The 16-bit floats as f32 and back, nearest even, overflow to infinity, NaNs quiet.
float widen(bf16 value) { return bf16_to_f32_quiet(value.bits); }
float widen(f16 value) { return npu_ir_common::f16_to_f32(value); }
template <class H>
H narrow(float value) {
  if constexpr (std::is_same_v<H, bf16>) {
    return bf16::from_bits(f32_to_bf16_nearest_even(value));
  } else {
    return npu_ir_common::f32_to_f16(value);
  }
}

template <class T>
constexpr bool kHalf = std::is_same_v<T, bf16> || std::is_same_v<T, f16>;

template <class T>
T lowest() {
  if constexpr (std::is_same_v<T, bf16>) {
    return bf16::from_bits(0xFF7F);
  } else if constexpr (std::is_same_v<T, f16>) {
    return f16::from_bits(0xFBFF);
  } else {
    return std::numeric_limits<T>::lowest();
  }
}

template <class T>
T highest() {
  if constexpr (std::is_same_v<T, bf16>) {
    return bf16::from_bits(0x7F7F);
  } else if constexpr (std::is_same_v<T, f16>) {
    return f16::from_bits(0x7BFF);
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <class T>
T identity(ReduceOpKind op) {
  switch (op) {
    case ReduceOpKind::Add:
      if constexpr (kHalf<T>)
        return T::from_bits(0);
      else
        return T{0};
    case ReduceOpKind::Mul:
      if constexpr (kHalf<T>)
        return narrow<T>(1.0F);
      else
        return T{1};
    case ReduceOpKind::Max: return lowest<T>();
    case ReduceOpKind::Min: return highest<T>();
    default: base::panic(fmt::format("No identity value for operator {}", base::reflect::enumerator_name(op)));
  }
}

// f(acc, elem): sums and products wrap for integers; extrema keep acc only when it wins
// strictly, so that a NaN or an equal later element replaces it.
template <class T, ReduceOpKind Op>
struct Combine {
  T operator()(T acc, T elem) const {
    if constexpr (kHalf<T>) {
      const float a = widen(acc);
      const float e = widen(elem);
      if constexpr (Op == ReduceOpKind::Add) return narrow<T>(e + a);
      if constexpr (Op == ReduceOpKind::Mul) return narrow<T>(e * a);
      if constexpr (Op == ReduceOpKind::Max) return a > e ? acc : elem;
      if constexpr (Op == ReduceOpKind::Min) return a < e ? acc : elem;
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (Op == ReduceOpKind::Add) return base::wrapping_add(elem, acc);
      if constexpr (Op == ReduceOpKind::Mul) return base::wrapping_mul(elem, acc);
      if constexpr (Op == ReduceOpKind::Max) return acc > elem ? acc : elem;
      if constexpr (Op == ReduceOpKind::Min) return acc < elem ? acc : elem;
    } else {
      if constexpr (Op == ReduceOpKind::Add) return elem + acc;
      if constexpr (Op == ReduceOpKind::Mul) return elem * acc;
      if constexpr (Op == ReduceOpKind::Max) return acc > elem ? acc : elem;
      if constexpr (Op == ReduceOpKind::Min) return acc < elem ? acc : elem;
    }
  }
};

template <class T>
PrimitiveBuffer reduce_typed(const TensorLike& input, std::span<const uint64_t> axes, ReduceOpKind op) {
  const T initial = identity<T>(op);
  const base::NdView<T> values = VL_TRY(input.view<T>());
  const std::vector<size_t> reduced(axes.begin(), axes.end());
  const auto fold = [&]<ReduceOpKind Op>() {
    return vod_izodo::reduce_axes(values, reduced, initial, Combine<T, Op>{});
  };
  base::NdArray<T> result = [&] {
    switch (op) {
      case ReduceOpKind::Add: return fold.template operator()<ReduceOpKind::Add>();
      case ReduceOpKind::Mul: return fold.template operator()<ReduceOpKind::Mul>();
      case ReduceOpKind::Max: return fold.template operator()<ReduceOpKind::Max>();
      default: return fold.template operator()<ReduceOpKind::Min>();
    }
  }();
  return npu_ir_common::IrBuffer::from_vec(std::move(result).into_elements());
}

}  // namespace

PrimitiveBuffer calculate_reduce(const TensorLike& input, std::span<const uint64_t> axes, ReduceOpKind op) {
  switch (input.element_type.kind()) {
    case ElementKind::Float32: return reduce_typed<float>(input, axes, op);
    case ElementKind::Float64: return reduce_typed<double>(input, axes, op);
    case ElementKind::Float16: return reduce_typed<f16>(input, axes, op);
    case ElementKind::Bfloat16: return reduce_typed<bf16>(input, axes, op);
    case ElementKind::Uint8:
    case ElementKind::RawUint8: return reduce_typed<uint8_t>(input, axes, op);
    case ElementKind::Int8:
    case ElementKind::RawInt8: return reduce_typed<int8_t>(input, axes, op);
    case ElementKind::RawInt16: return reduce_typed<int16_t>(input, axes, op);
    case ElementKind::Int32:
    case ElementKind::RawInt32: return reduce_typed<int32_t>(input, axes, op);
    case ElementKind::RawInt64: return reduce_typed<int64_t>(input, axes, op);
    case ElementKind::RawInt5:
    case ElementKind::RawInt9: base::panic_unreachable();
    default: base::panic_not_implemented(fmt::format("Performed reduce on type {:?}", base::dbg(input.element_type)));
  }
}

}  // namespace npu_executor_common
