/*
 * Evaluates the ALU's float kinds on scalars and arrays, and its binary kinds on raw 32-bit words.
 * Each unary kind is a small stateless rule type; with_unary_rule turns the run-time kind into
 * that type and apply_unary_rule puts the flushes around it. The scalar and the array entry share
 * this path, so a kind gives the same bits through either, the exponential's array loop being the
 * one separate route.
 */
#include "vector-ops-common/alu_unary.h"

#include <bit>
#include <cmath>

#include "npu-alu/float_functions.h"
#include "npu-alu/hw_float.h"

namespace vector_ops_common {

namespace {

using npu_alu::flush_f32;

// Compared as an integer with the magnitude bits. Infinities and NaNs have larger magnitude words
// than any finite value, so they fall beyond the limit too.
constexpr uint32_t kTrigonometricLimit = 0x40C90FDA;
const float kQuietNan = std::bit_cast<float>(0x7FC00000U);

// Works on the bits, so zeros, subnormals and NaN payloads keep everything but their sign.
float sign_flipped(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ 0x80000000U); }

// The operations on a flushed operand; the caller flushes the result.
struct ExpRule {
  float operator()(float x) const { return npu_alu::exp_f32_hw(x); }
};
struct NegExpRule {
  float operator()(float x) const { return npu_alu::exp_f32_hw(-x); }
};
struct SqrtRule {
  float operator()(float x) const { return std::sqrt(x); }
};
struct TanhRule {
  float operator()(float x) const { return std::tanh(x); }
};
struct SigmoidRule {
  // For a large negative x the exponential overflows to infinity and the quotient is 0; x = 0
  // gives 1 / (1 + 1) = 0.5.
  float operator()(float x) const { return 1.0F / (std::exp(-x) + 1.0F); }
};
struct ErfRule {
  float operator()(float x) const { return npu_alu::erf_f32(x); }
};
struct LogRule {
  // A positive subnormal arrives here as +0 and so gives -inf, not a finite logarithm.
  float operator()(float x) const { return std::log(x); }
};
bool beyond_trigonometric_range(float x) { return (std::bit_cast<uint32_t>(x) & 0x7FFFFFFFU) > kTrigonometricLimit; }
struct SinRule {
  float operator()(float x) const { return beyond_trigonometric_range(x) ? kQuietNan : std::sin(x); }
};
struct CosRule {
  float operator()(float x) const { return beyond_trigonometric_range(x) ? kQuietNan : std::cos(x); }
};
struct NegRule {
  float operator()(float x) const { return sign_flipped(x); }
};

template <class Rule>
[[gnu::always_inline]] inline float apply_unary_rule(Rule rule, float x) {
  // NegF must bypass both flushes: 0x00000001 becomes 0x80000001, where a flush would leave a
  // zero.
  if constexpr (std::is_same_v<Rule, NegRule>) {
    return rule(x);
  } else {
    return flush_f32(rule(flush_f32(x)));
  }
}

// The return type is deduced from the visits, so `visit` must return one type for all rules.
template <class F>
decltype(auto) with_unary_rule(AluUnaryOp op, F&& visit) {
  switch (op) {
    case AluUnaryOp::Exp: return visit(ExpRule{});
    case AluUnaryOp::NegExp: return visit(NegExpRule{});
    case AluUnaryOp::Sqrt: return visit(SqrtRule{});
    case AluUnaryOp::Tanh: return visit(TanhRule{});
    case AluUnaryOp::Sigmoid: return visit(SigmoidRule{});
    case AluUnaryOp::Erf: return visit(ErfRule{});
    case AluUnaryOp::Log: return visit(LogRule{});
    case AluUnaryOp::Sin: return visit(SinRule{});
    case AluUnaryOp::Cos: return visit(CosRule{});
    // NegF leaves the switch for the final return, so every path returns a value.
    case AluUnaryOp::NegF: break;
  }
  return visit(NegRule{});
}

}  // namespace

float eval_f32(AluUnaryOp op, float x) {
  return with_unary_rule(op, [&](auto rule) { return apply_unary_rule(rule, x); });
}

void eval_f32_elementwise(AluUnaryOp op, std::span<const float> x, std::span<float> out) {
  with_unary_rule(op, [&](auto rule) {
    // `__restrict` promises that the arrays do not overlap, so `out` must not alias `x`. The loops
    // run to out.size(), which x must cover.
    const float* __restrict in = x.data();
    float* __restrict to = out.data();
    if constexpr (std::is_same_v<decltype(rule), ExpRule>) {
      // A flushed operand's exponential is that of the operand (1.0 for zeros and subnormals).
      npu_alu::exp_f32_hw_array(x, out);
      for (size_t i = 0; i < out.size(); ++i) to[i] = flush_f32(to[i]);
      return;
    }
    for (size_t i = 0; i < out.size(); ++i) to[i] = apply_unary_rule(rule, in[i]);
  });
}

float eval_f32(AluTernaryOp op, float a, float b, float c) {
  // Flushing comes before the product: a subnormal factor beside an infinity already counts as
  // zero for MaskFmaF.
  a = flush_f32(a);
  b = flush_f32(b);
  c = flush_f32(c);
  return flush_f32(op == AluTernaryOp::FmaF ? std::fma(a, b, c) : npu_alu::fma_f32(a, b, c));
}

AluResult<uint32_t> eval_untyped(AluBinaryOp op, uint32_t a, uint32_t b) {
  // The words are reinterpreted, not converted: AddF on 0x3F800000 twice (1.0 + 1.0) returns
  // 0x40000000. An error of either evaluator is passed on.
  if (is_float_kind(op)) {
    const float value = VL_TRY(eval_f(op, std::bit_cast<float>(a), std::bit_cast<float>(b)));
    return std::bit_cast<uint32_t>(value);
  }
  const int32_t value = VL_TRY(eval_i(op, static_cast<int32_t>(a), static_cast<int32_t>(b)));
  return static_cast<uint32_t>(value);
}

}  // namespace vector_ops_common
