// The contractions that compute one einsum output position from its two operand chunks.
// Integer elements are sign-extended to 32 bits; 32-bit integer arithmetic wraps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "base/reflect.h"
#include "vod-izodo/einsum_eval.h"

namespace vod_izodo {

constexpr int32_t wrapping_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Sum from `init` of (a - lhs_zero_point) * (b - rhs_zero_point), wrapping.
struct ZeroPointMac {
  using Acc = uint32_t;
  static constexpr bool kZeroPointSum = true;
  int32_t init = 0;
  int32_t lhs_zero_point = 0;
  int32_t rhs_zero_point = 0;

  template <class V>
  [[gnu::always_inline]] V product(V a, V b) const {
    return (a - static_cast<Acc>(lhs_zero_point)) * (b - static_cast<Acc>(rhs_zero_point));
  }
  template <class V>
  [[gnu::always_inline]] V combine(V acc, V p) const {
    return acc + p;
  }
};

// Maximum from `init` of `masked_value` where b equals `mask_value`, else a - lhs_offset.
struct MaskedMax {
  using Acc = int32_t;
  int32_t init = 0;
  int32_t mask_value = 0;
  int32_t masked_value = 0;
  int32_t lhs_offset = 0;

  int32_t product(int32_t a, int32_t b) const { return b == mask_value ? masked_value : wrapping_sub(a, lhs_offset); }
  int32_t combine(int32_t acc, int32_t p) const { return std::max(acc, p); }
};

// How a folded product combines its products.
enum class ReduceMode : uint8_t { Add, Max, Mul };
VL_ENUM(ReduceMode, Add, Max, Mul)

// The products a * b of f32 or i32 elements folded by `Mode`: f32 products are +0.0 when
// either factor compares equal to zero (so zero times infinity or NaN is +0.0); i32
// products and sums wrap. The f32 maximum is NaN when either value is, and +0.0 over -0.0.
// Where two NaNs meet, an f32 product keeps the left factor's and a sum or product of
// products the accumulator's: the processor keeps its first operand's, but the compiler may
// swap the operands of a commutative operation, and does so differently in the different
// kernels that fold one einsum (shared or own panels, chosen by the number of threads).
template <class T, ReduceMode Mode>
  requires std::same_as<T, float> || std::same_as<T, int32_t>
struct FoldedProduct {
  static constexpr bool kFloat = std::is_same_v<T, float>;
  // Integers accumulate as unsigned words, so that sums and products wrap.
  using Acc = std::conditional_t<kFloat, float, uint32_t>;
  T init = Mode == ReduceMode::Add   ? T{0}
           : Mode == ReduceMode::Mul ? T{1}
           : kFloat                  ? -std::numeric_limits<T>::infinity()
                                     : std::numeric_limits<T>::min();

  template <class V>
  [[gnu::always_inline]] V product(V a, V b) const {
    if constexpr (kFloat) {
      return select((a == 0.0F) | (b == 0.0F), V{}, select(a != a, a, a * b));
    } else {
      return a * b;
    }
  }
  // The f32 sum folds to the same bits with the plain a * b where no factor is infinite or
  // NaN, rounding is to nearest and subnormals are kept: a product differs from the guarded
  // one then only in being -0.0 for +0.0, and a sum that does not start at -0.0 is never -0.0
  // (x + y is -0.0 only when both are), so that adding either zero leaves it unchanged. A
  // fold from -0.0 does not take this form.
  template <class V>
    requires(kFloat && Mode == ReduceMode::Add)
  [[gnu::always_inline]] V finite_product(V a, V b) const {
    return a * b;
  }
  // The sum of finite products meets at most one NaN (the accumulator's, from infinities of
  // both signs), which it keeps in either order.
  template <class V>
    requires(kFloat && Mode == ReduceMode::Add)
  [[gnu::always_inline]] V finite_combine(V acc, V p) const {
    return acc + p;
  }
  template <class V>
    requires(Mode != ReduceMode::Max || std::same_as<V, Acc>)
  [[gnu::always_inline]] V combine(V acc, V p) const {
    if constexpr (kFloat && Mode == ReduceMode::Add) {
      return select(acc != acc, acc, acc + p);
    } else if constexpr (kFloat && Mode == ReduceMode::Mul) {
      return select(acc != acc, acc, acc * p);
    } else if constexpr (Mode == ReduceMode::Add) {
      return acc + p;
    } else if constexpr (Mode == ReduceMode::Mul) {
      return acc * p;
    } else if constexpr (kFloat) {
      if (std::isnan(acc) || std::isnan(p)) return std::numeric_limits<float>::quiet_NaN();
      if (acc == p) return std::signbit(acc) ? p : acc;
      return acc > p ? acc : p;
    } else {
      return static_cast<int32_t>(acc) > static_cast<int32_t>(p) ? acc : p;
    }
  }
};

// The einsum of two f32 or two i32 operands folded by `mode`.
template <class T>
base::Result<base::NdArray<T>, base::Report> einsum_fold(Einsum<T, T> description, ReduceMode mode) {
  switch (mode) {
    case ReduceMode::Add: return einsum<T>(std::move(description), FoldedProduct<T, ReduceMode::Add>{});
    case ReduceMode::Max: return einsum<T>(std::move(description), FoldedProduct<T, ReduceMode::Max>{});
    case ReduceMode::Mul: return einsum<T>(std::move(description), FoldedProduct<T, ReduceMode::Mul>{});
  }
  base::panic_unreachable();
}

// The zero-point products of two chunks in row-major order, produced on request; the
// sequence ends when either chunk ends (the left one is asked first).
template <class L, class R>
class ZeroPointProducts {
 public:
  ZeroPointProducts(const Chunk<L>& lhs, const Chunk<R>& rhs, int32_t lhs_zero_point, int32_t rhs_zero_point)
      : lhs_(lhs.data),
        rhs_(rhs.data),
        lhs_offsets_(lhs.offsets()),
        rhs_offsets_(rhs.offsets()),
        mac_{0, lhs_zero_point, rhs_zero_point} {}

  std::optional<int32_t> next() {
    const std::optional<ptrdiff_t> a = lhs_offsets_->next();
    if (!a) return std::nullopt;
    const std::optional<ptrdiff_t> b = rhs_offsets_->next();
    if (!b) return std::nullopt;
    return static_cast<int32_t>(mac_.product(static_cast<uint32_t>(lhs_[*a]), static_cast<uint32_t>(rhs_[*b])));
  }

 private:
  const L* lhs_;
  const R* rhs_;
  BoxedOffsets lhs_offsets_;
  BoxedOffsets rhs_offsets_;
  ZeroPointMac mac_;
};

// One value per position from the caller's reducer, which consumes the position's
// ZeroPointProducts.
template <class Reducer>
struct ReducedProducts {
  int32_t lhs_zero_point = 0;
  int32_t rhs_zero_point = 0;
  Reducer reducer;

  template <class L, class R>
  void operator()(const Chunk<L>& lhs, const Chunk<R>& rhs, std::span<int32_t> lane) const {
    ZeroPointProducts<L, R> products(lhs, rhs, lhs_zero_point, rhs_zero_point);
    lane[0] = reducer(products);
  }
};

// The instances the executor's contractions use, compiled once, one family of element types
// and contraction per file: einsum_instances_f32.cpp, _i32.cpp, _zero_point.cpp and
// _masked_max.cpp. Each einsum instance comes with its fold over aligned operands and its
// operands' alignment, which tests also call on their own. The contraction comes last, as
// its name may hold commas.
#define VL_EINSUM_ALIGN_INSTANCE(PREFIX, L, R)                                                            \
  PREFIX template base::Result<einsum_detail::Aligned<L, R>, base::Report> einsum_detail::align_operands( \
      const Einsum<L, R>&);
#define VL_EINSUM_INSTANCE(PREFIX, OUT, L, R, ...)                                                                   \
  PREFIX template base::Result<base::NdArray<OUT>, base::Report> einsum<OUT, L, R, __VA_ARGS__>(Einsum<L, R>,        \
                                                                                                const __VA_ARGS__&); \
  PREFIX template void einsum_detail::evaluate_folds<OUT, __VA_ARGS__, L, R>(                                        \
      const __VA_ARGS__&, const einsum_detail::Aligned<L, R>&, base::NdArray<OUT>&,                                  \
      const einsum_detail::TileOptions&);
#define VL_EINSUM_FOLD_INSTANCES(PREFIX, T)                                                              \
  PREFIX template base::Result<base::NdArray<T>, base::Report> einsum_fold<T>(Einsum<T, T>, ReduceMode); \
  VL_EINSUM_INSTANCE(PREFIX, T, T, T, FoldedProduct<T, ReduceMode::Add>)                                 \
  VL_EINSUM_INSTANCE(PREFIX, T, T, T, FoldedProduct<T, ReduceMode::Max>)                                 \
  VL_EINSUM_INSTANCE(PREFIX, T, T, T, FoldedProduct<T, ReduceMode::Mul>)                                 \
  VL_EINSUM_ALIGN_INSTANCE(PREFIX, T, T)
// The alignments of i8 and i16 operands serve the masked maxima too.
#define VL_EINSUM_ZERO_POINT_INSTANCES(PREFIX)                        \
  VL_EINSUM_INSTANCE(PREFIX, int32_t, int8_t, int8_t, ZeroPointMac)   \
  VL_EINSUM_INSTANCE(PREFIX, int32_t, int8_t, int16_t, ZeroPointMac)  \
  VL_EINSUM_INSTANCE(PREFIX, int32_t, int16_t, int8_t, ZeroPointMac)  \
  VL_EINSUM_INSTANCE(PREFIX, int32_t, int16_t, int16_t, ZeroPointMac) \
  VL_EINSUM_ALIGN_INSTANCE(PREFIX, int8_t, int8_t)                    \
  VL_EINSUM_ALIGN_INSTANCE(PREFIX, int8_t, int16_t)                   \
  VL_EINSUM_ALIGN_INSTANCE(PREFIX, int16_t, int8_t)                   \
  VL_EINSUM_ALIGN_INSTANCE(PREFIX, int16_t, int16_t)
#define VL_EINSUM_MASKED_MAX_INSTANCES(PREFIX)                    \
  VL_EINSUM_INSTANCE(PREFIX, int32_t, int8_t, int8_t, MaskedMax)  \
  VL_EINSUM_INSTANCE(PREFIX, int32_t, int8_t, int16_t, MaskedMax) \
  VL_EINSUM_INSTANCE(PREFIX, int32_t, int16_t, int8_t, MaskedMax) \
  VL_EINSUM_INSTANCE(PREFIX, int32_t, int16_t, int16_t, MaskedMax)
VL_EINSUM_FOLD_INSTANCES(extern, float)
VL_EINSUM_FOLD_INSTANCES(extern, int32_t)
VL_EINSUM_ZERO_POINT_INSTANCES(extern)
VL_EINSUM_MASKED_MAX_INSTANCES(extern)

}  // namespace vod_izodo
