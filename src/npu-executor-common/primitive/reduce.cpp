// The primitive Reduce: a left fold per output value over the reduced axes, in the input's
// host type. The 16-bit floats combine in f32 and round back to their type after every step.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-executor-common/primitive/primitive_kernels.h"
#include "npu-ir-common/element/scalar_half.h"
#include "vod-izodo/parallel_chunks.h"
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

// Outputs handed to one task at least, so that small reductions stay on the calling thread.
constexpr size_t kOutputGrain = 64;

// When the innermost axis is reduced, each output value folds its own elements, the innermost
// axis as the inner run, and the output values are shared out among oneTBB's threads: every
// value is one left fold in row-major order, the same for any number of threads.
template <class T, class F>
std::optional<base::NdArray<T>> fold_per_output(const base::NdView<T>& values, std::span<const uint64_t> axes,
                                                const F& combine) {
  const size_t rank = values.rank();
  const auto is_reduced = [&](size_t axis) { return std::ranges::find(axes, uint64_t{axis}) != axes.end(); };
  if (rank == 0 || values.is_empty() || !is_reduced(rank - 1)) return std::nullopt;
  std::vector<size_t> kept_sizes, reduced_sizes;
  std::vector<ptrdiff_t> kept_strides, reduced_strides;
  for (size_t axis = 0; axis < rank; ++axis) {
    (is_reduced(axis) ? reduced_sizes : kept_sizes).push_back(values.shape()[axis]);
    (is_reduced(axis) ? reduced_strides : kept_strides).push_back(values.strides()[axis]);
  }
  base::NdArray<T> result = base::NdArray<T>::for_overwrite(kept_sizes).value();
  const std::byte* first = values.base_bytes() + values.layout().offset * ptrdiff_t{sizeof(T)};
  const size_t run = reduced_sizes.back();
  const ptrdiff_t run_stride = reduced_strides.back();
  const size_t outer = reduced_sizes.size() - 1;
  size_t runs = 1;
  for (size_t k = 0; k < outer; ++k) runs *= reduced_sizes[k];
  const auto element = [&](ptrdiff_t offset) { return zip::load<T>(first + offset * ptrdiff_t{sizeof(T)}); };
  T* target = result.elements().data();
  const auto fold_range = [&](size_t begin, size_t end) {
    std::vector<size_t> counter(outer);
    for (size_t o = begin; o < end; ++o) {
      ptrdiff_t base_offset = 0;
      for (size_t k = kept_sizes.size(), rest = o; k-- > 0; rest /= kept_sizes[k]) {
        base_offset += static_cast<ptrdiff_t>(rest % kept_sizes[k]) * kept_strides[k];
      }
      std::ranges::fill(counter, 0);
      ptrdiff_t start = base_offset;
      T acc = element(start);
      for (size_t r = 0; r < runs; ++r) {
        for (size_t k = r == 0 ? 1 : 0; k < run; ++k)
          acc = combine(acc, element(start + static_cast<ptrdiff_t>(k) * run_stride));
        // The next run: an odometer over the outer reduced axes.
        for (size_t k = outer; k-- > 0;) {
          start += reduced_strides[k];
          if (++counter[k] < reduced_sizes[k]) break;
          start -= static_cast<ptrdiff_t>(reduced_sizes[k]) * reduced_strides[k];
          counter[k] = 0;
        }
      }
      target[o] = acc;
    }
  };
  const size_t outputs = result.size();
  if (outputs * runs * run <= (size_t{1} << 16)) {
    fold_range(0, outputs);
  } else {
    vod_izodo::parallel_chunks(0, outputs, kOutputGrain, fold_range);
  }
  return result;
}

// A dense input whose leading axes are all reduced and whose innermost axis is kept: each column
// folds its rows in order, a block of columns per task, the rows of a block combined into a row
// of values so far (each column still one left fold in row-major order).
template <class T, class F>
std::optional<base::NdArray<T>> fold_columns(const base::NdView<T>& values, std::span<const uint64_t> axes,
                                             const F& combine) {
  const size_t rank = values.rank();
  if (rank < 2 || values.is_empty() || !base::is_row_major_contiguous(values.layout())) return std::nullopt;
  for (size_t axis = 0; axis < rank; ++axis) {
    if ((std::ranges::find(axes, uint64_t{axis}) != axes.end()) != (axis + 1 < rank)) return std::nullopt;
  }
  const size_t columns = values.shape()[rank - 1];
  const size_t rows = values.size() / columns;
  base::NdArray<T> result = base::NdArray<T>::for_overwrite({columns}).value();
  const std::byte* first = values.base_bytes() + values.layout().offset * ptrdiff_t{sizeof(T)};
  const auto fold_block = [&](size_t begin, size_t end) {
    T* acc = result.elements().data();
    for (size_t j = begin; j < end; ++j) acc[j] = zip::load<T>(first + j * sizeof(T));
    for (size_t r = 1; r < rows; ++r) {
      const std::byte* row = first + r * columns * sizeof(T);
      for (size_t j = begin; j < end; ++j) acc[j] = combine(acc[j], zip::load<T>(row + j * sizeof(T)));
    }
  };
  if (values.size() <= (size_t{1} << 16)) {
    fold_block(0, columns);
  } else {
    vod_izodo::parallel_chunks(0, columns, 256, fold_block);
  }
  return result;
}

template <class T>
PrimitiveBuffer reduce_typed(const TensorLike& input, std::span<const uint64_t> axes, ReduceOpKind op) {
  if (op == ReduceOpKind::Sub || op == ReduceOpKind::Div) {
    return base::unexpected(
        base::Report(fmt::format("No identity value for operator {}", base::reflect::enumerator_name(op))));
  }
  const T initial = identity<T>(op);
  const base::NdView<T> values = VL_TRY(input.view<T>());
  const std::vector<size_t> reduced(axes.begin(), axes.end());
  const auto fold = [&]<ReduceOpKind Op>() {
    if (auto per_output = fold_per_output(values, axes, Combine<T, Op>{})) return std::move(*per_output);
    if (auto by_columns = fold_columns(values, axes, Combine<T, Op>{})) return std::move(*by_columns);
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
    case ElementKind::RawInt9: return unreachable_code();
    default: return not_implemented(fmt::format("Performed reduce on type {:?}", base::dbg(input.element_type)));
  }
}

}  // namespace npu_executor_common
