#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "base/arith.h"
#include "vector-ops-common/alu_eval.h"

namespace vector_ops_common {

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

uint32_t shift_amount(int32_t b) { return static_cast<uint32_t>(b) & 31; }
uint32_t magnitude(int32_t x) { return x < 0 ? 0U - static_cast<uint32_t>(x) : static_cast<uint32_t>(x); }
int32_t negated(uint32_t m) { return static_cast<int32_t>(0U - m); }

int32_t left_shift_saturating(int32_t a, uint32_t s) {
  const int64_t bound = int64_t{1} << (31 - s);
  if (a > bound - 1) return kMax;
  if (a < -bound) return kMin;
  return static_cast<int32_t>(static_cast<uint32_t>(a) << s);
}

// The Q31 product rounded to nearest, halves upward.
int32_t multiply_fixed(int32_t a, int32_t b) {
  if (a == kMin && b == kMin) return kMax;
  return static_cast<int32_t>((int64_t{a} * b + (int64_t{1} << 30)) >> 31);
}

// a / 2^s rounded to nearest, halves away from zero.
int32_t shift_right_rounding(int32_t a, uint32_t s) {
  if (s == 0) return a;
  const uint32_t mask = (1U << s) - 1;
  const uint32_t remainder = static_cast<uint32_t>(a) & mask;
  const uint32_t threshold = (mask >> 1) + (a < 0 ? 1 : 0);
  return (a >> s) + (remainder > threshold ? 1 : 0);
}

int32_t abs_min(int32_t a, int32_t b) {
  const uint32_t m = std::min(magnitude(a), magnitude(b));
  return a < 0 ? negated(m) : static_cast<int32_t>(m);
}

int32_t abs_max(int32_t a, int32_t b) {
  if (a == 0) return 0;
  const uint32_t m = std::max(magnitude(a), magnitude(b));
  return a > 0 ? static_cast<int32_t>(std::min<uint32_t>(m, kMax)) : negated(m);
}

AluResult<uint32_t> word(AluResult<float> value) {
  if (!value) return base::unexpected(std::move(value).error());
  return std::bit_cast<uint32_t>(*value);
}

template <class Op>
AluResult<uint32_t> reduce_word(Op op, uint32_t a, uint32_t b, bool is_float) {
  if (is_float) return word(eval_f(op, std::bit_cast<float>(a), std::bit_cast<float>(b)));
  const AluKindInfo<Op>& info = kind_info(op);
  if (info.is_float) return base::unexpected(base::Report("not supported for i32"));
  return static_cast<uint32_t>(eval_i(*info.step, static_cast<int32_t>(a), static_cast<int32_t>(b)).value());
}

}  // namespace

AluResult<int32_t> eval_i(AluBinaryOp op, int32_t a, int32_t b) {
  using B = AluBinaryOp;
  switch (op) {
    case B::BitAndI:
    case B::BitAndF: return a & b;
    case B::BitOrI:
    case B::BitOrF: return a | b;
    case B::BitXorI:
    case B::BitXorF: return a ^ b;
    case B::LeftShift: return static_cast<int32_t>(static_cast<uint32_t>(a) << shift_amount(b));
    case B::LogicRightShift: return static_cast<int32_t>(static_cast<uint32_t>(a) >> shift_amount(b));
    case B::ArithRightShift: return a >> shift_amount(b);
    case B::AddFxp: return base::wrapping_add(a, b);
    case B::AddFxpSat: return base::saturating_add(a, b);
    case B::SubFxp: return base::wrapping_sub(a, b);
    case B::SubFxpSat: return base::saturating_sub(a, b);
    case B::LeftShiftSat: return left_shift_saturating(a, shift_amount(b));
    case B::MulFxp: return multiply_fixed(a, b);
    case B::MulInt: return base::wrapping_mul(a, b);
    case B::ArithRightShiftRound: return shift_right_rounding(a, shift_amount(b));
    case B::MinI: return std::min(a, b);
    case B::MaxI: return std::max(a, b);
    case B::AbsMinI: return abs_min(a, b);
    case B::AbsMaxI: return abs_max(a, b);
    default: return base::unexpected(base::Report(fmt::format("{} not supported for i32", op)));
  }
}

AluResult<uint32_t> eval(LocalReduceOp op, uint32_t a, uint32_t b, bool is_float) {
  return reduce_word(op, a, b, is_float);
}

AluResult<uint32_t> eval(GlobalReduceOp op, uint32_t a, uint32_t b, bool is_float) {
  return reduce_word(op, a, b, is_float);
}

AluResult<int32_t> fold_i32(LocalReduceOp op, int32_t init, std::vector<int32_t> values) {
  int64_t acc = init;
  if (!values.empty()) {
    const AluKindInfo<LocalReduceOp>& info = kind_info(op);
    if (info.is_float) return base::unexpected(base::Report("not supported for i64"));
    for (const int32_t v : values) {
      switch (*info.step) {
        case AluBinaryOp::AddFxpSat: acc = base::saturating_add<int64_t>(acc, v); break;
        case AluBinaryOp::MaxI: acc = std::max<int64_t>(acc, v); break;
        default: acc = std::min<int64_t>(acc, v); break;
      }
    }
  }
  return static_cast<int32_t>(std::clamp<int64_t>(acc, kMin, kMax));
}

}  // namespace vector_ops_common
