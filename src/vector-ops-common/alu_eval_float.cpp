#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/target_clones.h"
#include "npu-alu/float_functions.h"
#include "vector-ops-common/alu_eval.h"
#include "vod-izodo/float_environment.h"

// The rules and lane helpers that take or give vectors of 32 bytes are inlined, so that no
// call passes one: GCC's note that their calling convention differs with AVX does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace vector_ops_common {

namespace {

using npu_alu::flush_f32;

const float kNan = std::bit_cast<float>(0x7FC00000U);

float zero_with_sign(bool negative) { return negative ? -0.0F : 0.0F; }

// The rules on flushed operands; the caller flushes the result. Addition, subtraction and
// multiplication take four lanes as well.
struct AddRule {
  template <class T>
  T operator()(T a, T b) const {
    return a + b;
  }
};
struct SubRule {
  template <class T>
  T operator()(T a, T b) const {
    return a - b;
  }
};
struct MulRule {
  template <class T>
  T operator()(T a, T b) const {
    return a * b;
  }
};
// A zero factor gives a zero (0 x inf and 0 x NaN included): +0 against a NaN, else the
// product's sign.
struct MaskMulRule {
  float operator()(float a, float b) const {
    if (a == 0.0F || b == 0.0F) {
      if (std::isnan(a) || std::isnan(b)) return 0.0F;
      return zero_with_sign(std::signbit(a) != std::signbit(b));
    }
    return a * b;
  }
};
struct DivRule {
  float operator()(float a, float b) const { return npu_alu::div_f32_hw(a, b); }
};
// -0 counts below +0. Selects rather than branches, so that array loops vectorise.
struct MinRule {
  float operator()(float a, float b) const {
    const float smaller = a < b ? a : b;
    const float low_zero = a == b && std::signbit(a) && !std::signbit(b) ? a : smaller;
    return std::isnan(a) || std::isnan(b) ? kNan : low_zero;
  }
};
struct MaxRule {
  float operator()(float a, float b) const {
    const float larger = a > b ? a : b;
    const float high_zero = a == b && !std::signbit(a) && std::signbit(b) ? a : larger;
    return std::isnan(a) || std::isnan(b) ? kNan : high_zero;
  }
};
// The smaller magnitude with the sign of the first operand.
struct AbsMinRule {
  float operator()(float a, float b) const {
    const float x = std::fabs(a);
    const float y = std::fabs(b);
    const float m = x < y ? x : y <= x ? y : kNan;
    return std::copysign(m, a);
  }
};
// A zero first operand stays; otherwise the larger magnitude with the first operand's sign.
struct AbsMaxRule {
  float operator()(float a, float b) const {
    if (a == 0.0F) return a;
    const float x = std::fabs(a);
    const float y = std::fabs(b);
    const float m = x > y ? x : y >= x ? y : kNan;
    return std::copysign(m, a);
  }
};

template <class Rule>
[[gnu::always_inline]] inline float apply(Rule rule, float a, float b) {
  return flush_f32(rule(flush_f32(a), flush_f32(b)));
}

// One rule over whole arrays; the output does not overlap the operands.
template <class Rule>
void apply_all(Rule rule, const float* __restrict a, const float* __restrict b, float* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = apply(rule, a[i], b[i]);
}

// Eight lanes: one AVX2 vector, or two of 16 bytes on other processors.
constexpr size_t kLanes = 8;
typedef float v8sf __attribute__((vector_size(4 * kLanes)));
typedef int32_t v8si __attribute__((vector_size(4 * kLanes)));
typedef uint32_t v8ui __attribute__((vector_size(4 * kLanes)));

// flush_f32 lane by lane.
[[gnu::always_inline]] inline v8sf flush_lanes(v8sf x) {
  const v8si bits = __builtin_bit_cast(v8si, x);
  const v8si magnitude = bits & 0x7FFFFFFF;
  const v8si flushed = magnitude < 0x00800000 ? bits & static_cast<int32_t>(0x80000000U) : bits;
  return __builtin_bit_cast(v8sf, magnitude > 0x7F800000 ? v8si{} + 0x7FC00000 : flushed);
}

[[gnu::always_inline]] inline v8si magnitude_lanes(v8sf x) { return __builtin_bit_cast(v8si, x) & 0x7FFFFFFF; }

// Lanes of normal magnitudes, and of those above the smallest normal one: a magnitude plus
// 2^23 (wrapping) is negative from infinity on and at most 2^24 up to the smallest normal
// magnitude, so that one signed comparison bounds it on both sides.
[[gnu::always_inline]] inline v8si biased_magnitude(v8si magnitude) {
  return __builtin_bit_cast(v8si, __builtin_bit_cast(v8ui, magnitude) + 0x00800000U);
}
[[gnu::always_inline]] inline v8si normal_lanes(v8si magnitude) { return biased_magnitude(magnitude) > 0x00FFFFFF; }
[[gnu::always_inline]] inline v8si above_smallest_normal_lanes(v8si magnitude) {
  return biased_magnitude(magnitude) > 0x01000000;
}

// One operand of a rule over arrays: an array, or one value for every element.
struct Operand {
  const float* data;
  bool constant;
  float at(size_t i) const { return constant ? *data : data[i]; }
  // A constant is copied into every lane by its bits: adding it to +0 lanes would make a
  // -0 constant +0.
  [[gnu::always_inline]] v8sf lanes(size_t i) const {
    if (constant) return __builtin_bit_cast(v8sf, v8si{} + std::bit_cast<int32_t>(*data));
    v8sf x;
    std::memcpy(&x, data + i, sizeof x);
    return x;
  }
};

template <class Rule>
inline constexpr bool kLaneRule = std::is_same_v<Rule, AddRule> || std::is_same_v<Rule, SubRule> ||
                                  std::is_same_v<Rule, MulRule> || std::is_same_v<Rule, DivRule>;

// Magnitudes of normal numbers: from the smallest normal one up to below infinity.
constexpr uint32_t kSmallestNormalBits = 0x00800000;
constexpr uint32_t kInfinityBits = 0x7F800000;
bool normal_magnitude(uint32_t magnitude) { return magnitude >= kSmallestNormalBits && magnitude < kInfinityBits; }

// Whether the host's quotient q of a by b is the chip's (apply_lanes): b normal, and a zero
// (the quotient a zero with the operands' signs, on both), or a and q normal with q above the
// smallest normal magnitude.
bool host_quotient_holds(float a, float b, float q) {
  const uint32_t a_magnitude = std::bit_cast<uint32_t>(a) & 0x7FFFFFFF;
  const uint32_t q_magnitude = std::bit_cast<uint32_t>(q) & 0x7FFFFFFF;
  return normal_magnitude(std::bit_cast<uint32_t>(b) & 0x7FFFFFFF) &&
         (a_magnitude == 0 ||
          (normal_magnitude(a_magnitude) && normal_magnitude(q_magnitude) && q_magnitude != kSmallestNormalBits));
}

// A lane rule over arrays eight elements at a time, the rest one by one. Division takes the
// host's quotients where they are the chip's: where both operands and the quotient are
// normal numbers, the smallest normal quotient excepted (the chip rounds quotients below it
// its own way), the chip's quotient is the correctly rounded one, which the host's division
// gives in its default float environment (round to nearest, no flushing of subnormals), and
// so is a zero's quotient by a normal number; other lanes take the chip's division. A constant
// divisor is checked once, and a normal power of two divides as the product by its reciprocal
// (exact, down to 2^-127), which is the same correctly rounded value.
template <class Rule>
VL_CLONED_BODY inline void apply_lanes_body(Rule rule, Operand a, Operand b, float* __restrict out, size_t n) {
  constexpr bool kDivision = std::is_same_v<Rule, DivRule>;
  size_t i = 0;
  if constexpr (kDivision) {
    // Where both operands and the quotient are normal numbers, the smallest normal quotient
    // excepted (the chip rounds quotients below it its own way), the chip's quotient is the
    // correctly rounded one, which the host's division gives in its default float environment.
    if (vod_izodo::default_float_environment()) {
      // The host's quotients first, noting whether any lane needs the chip's division; then,
      // only if one does, the lanes that need it (rare: the check's lane loop costs more than
      // the division).
      const uint32_t divisor_bits = b.constant ? std::bit_cast<uint32_t>(*b.data) : 0;
      const bool normal_divisor = normal_magnitude(divisor_bits & 0x7FFFFFFF);
      const bool by_reciprocal = normal_divisor && (divisor_bits & 0x007FFFFF) == 0;
      const v8sf reciprocal = v8sf{} + (by_reciprocal ? 1.0F / std::bit_cast<float>(divisor_bits) : 1.0F);
      v8si held = ~v8si{};
      for (; i + kLanes <= n; i += kLanes) {
        const v8sf x = a.lanes(i);
        const v8sf y = b.lanes(i);
        const v8sf q = by_reciprocal ? x * reciprocal : x / y;
        std::memcpy(out + i, &q, sizeof q);
        const v8si x_magnitude = magnitude_lanes(x);
        const v8si y_normal = normal_divisor ? ~v8si{} : normal_lanes(magnitude_lanes(y));
        held &= y_normal &
                ((normal_lanes(x_magnitude) & above_smallest_normal_lanes(magnitude_lanes(q))) | (x_magnitude == 0));
      }
      uint64_t halves[kLanes / 2];
      std::memcpy(halves, &held, sizeof halves);
      if ((halves[0] & halves[1] & halves[2] & halves[3]) != ~uint64_t{0}) {
        for (size_t k = 0; k < i; ++k) {
          if (!host_quotient_holds(a.at(k), b.at(k), out[k])) out[k] = apply(rule, a.at(k), b.at(k));
        }
      }
    }
  } else {
    for (; i + kLanes <= n; i += kLanes) {
      const v8sf result = flush_lanes(rule(flush_lanes(a.lanes(i)), flush_lanes(b.lanes(i))));
      std::memcpy(out + i, &result, sizeof result);
    }
  }
  for (; i < n; ++i) out[i] = apply(rule, a.at(i), b.at(i));
}

template <class Rule>
void apply_lanes(Rule rule, Operand a, Operand b, float* __restrict out, size_t n) {
  return base::avx2_or_baseline([&]() VL_CLONED_BODY { return apply_lanes_body(rule, a, b, out, n); });
}

// Calls visit(rule) with the rule of a float kind, or returns the kind's error.
template <class R, class F>
AluResult<R> with_float_rule(AluBinaryOp op, F&& visit) {
  switch (op) {
    case AluBinaryOp::AddF: return visit(AddRule{});
    case AluBinaryOp::SubF: return visit(SubRule{});
    case AluBinaryOp::MulF: return visit(MulRule{});
    case AluBinaryOp::MaskMulF: return visit(MaskMulRule{});
    case AluBinaryOp::DivF: return visit(DivRule{});
    case AluBinaryOp::MinF: return visit(MinRule{});
    case AluBinaryOp::MaxF: return visit(MaxRule{});
    case AluBinaryOp::AbsMinF: return visit(AbsMinRule{});
    case AluBinaryOp::AbsMaxF: return visit(AbsMaxRule{});
    default: break;
  }
  if (is_bit_kind(op)) return base::unexpected(base::Report("You should use eval_i() or eval_untyped() for bit ops"));
  return base::unexpected(base::Report(fmt::format("{} not supported for f32", op)));
}

template <class Rule>
float apply_rule(float a, float b) {
  return apply(Rule{}, a, b);
}

template <class Op>
AluResult<float> reduce_step(Op op, float a, float b) {
  const AluKindInfo<Op>& info = kind_info(op);
  if (!info.is_float) return base::unexpected(base::Report("not supported for f32"));
  return eval_f(*info.step, a, b);
}

}  // namespace

AluResult<float> eval_f(AluBinaryOp op, float a, float b) {
  return with_float_rule<float>(op, [&](auto rule) { return apply(rule, a, b); });
}

AluResult<void> eval_f_elementwise(AluBinaryOp op, std::span<const float> a, std::span<const float> b,
                                   std::span<float> out) {
  return with_float_rule<void>(op, [&](auto rule) {
    if constexpr (kLaneRule<decltype(rule)>) {
      apply_lanes(rule, {a.data(), false}, {b.data(), false}, out.data(), out.size());
    } else {
      apply_all(rule, a.data(), b.data(), out.data(), out.size());
    }
    return AluResult<void>();
  });
}

namespace {

// One rule over n elements of `in` with the constant `c` on the side constant_left says.
template <class Rule>
void apply_with_constant(Rule rule, const float* __restrict in, const float& c, bool constant_left,
                         float* __restrict to, size_t n) {
  if constexpr (kLaneRule<Rule>) {
    const Operand value{in, false};
    const Operand constant{&c, true};
    apply_lanes(rule, constant_left ? constant : value, constant_left ? value : constant, to, n);
  } else if (constant_left) {
    for (size_t i = 0; i < n; ++i) to[i] = apply(rule, c, in[i]);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = apply(rule, in[i], c);
  }
}

}  // namespace

AluResult<void> eval_f_with_constant(AluBinaryOp op, std::span<const float> x, float c, bool constant_left,
                                     std::span<float> out) {
  return with_float_rule<void>(op, [&](auto rule) {
    apply_with_constant(rule, x.data(), c, constant_left, out.data(), out.size());
    return AluResult<void>();
  });
}

AluResult<void> eval_f_with_row_constants(AluBinaryOp op, std::span<const float> x, std::span<const float> constants,
                                          bool constant_left, std::span<float> out) {
  return with_float_rule<void>(op, [&](auto rule) {
    const size_t length = constants.empty() ? 0 : out.size() / constants.size();
    for (size_t r = 0; r < constants.size(); ++r) {
      apply_with_constant(rule, x.data() + r * length, constants[r], constant_left, out.data() + r * length, length);
    }
    return AluResult<void>();
  });
}

AluResult<float> eval_f(LocalReduceOp op, float a, float b) { return reduce_step(op, a, b); }

FloatStep float_step(LocalReduceOp op) {
  const AluKindInfo<LocalReduceOp>& info = kind_info(op);
  if (!info.is_float) return nullptr;
  const AluResult<FloatStep> step = with_float_rule<FloatStep>(
      *info.step, [](auto rule) -> AluResult<FloatStep> { return &apply_rule<decltype(rule)>; });
  return step ? *step : nullptr;
}
AluResult<float> eval_f(GlobalReduceOp op, float a, float b) { return reduce_step(op, a, b); }

AluResult<float> fold_f32(LocalReduceOp op, std::vector<float> values, float init) {
  float acc = init;
  for (const float v : values) acc = VL_TRY(eval_f(op, acc, v));
  return acc;
}

}  // namespace vector_ops_common
