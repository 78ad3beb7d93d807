/*
 * Carries out the integer and bit kinds of the ALU on 32-bit words, singly, over arrays and as
 * reduction steps. One switch turns a kind into a small callable and hands it to the caller's
 * visitor, so array loops are built per kind and don't choose again for each element. Reduction
 * words go either to the float evaluator by bit pattern or through the kind table's step to the
 * integer one. Folding a list instead keeps its own 64-bit accumulator and narrows it at the end.
 */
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

// Only the low five bits count, which keeps each shift below the word width: 33 shifts by 1 and -1
// by 31.
uint32_t shift_amount(int32_t b) { return static_cast<uint32_t>(b) & 31; }
// Unsigned, because the magnitude of kMin is 2^31, which int32_t cannot hold.
uint32_t magnitude(int32_t x) { return x < 0 ? 0U - static_cast<uint32_t>(x) : static_cast<uint32_t>(x); }
int32_t negated(uint32_t m) { return static_cast<int32_t>(0U - m); }

int32_t left_shift_saturating(int32_t a, uint32_t s) {
  // The bound is 64-bit since s = 0 makes it 2^31. With s = 4 it is 2^27: 134217727 still shifts
  // to 2147483632, 134217728 gives kMax, and -134217728 lands exactly on kMin.
  const int64_t bound = int64_t{1} << (31 - s);
  if (a > bound - 1) return kMax;
  if (a < -bound) return kMin;
  return static_cast<int32_t>(static_cast<uint32_t>(a) << s);
}

// The Q31 product rounded to nearest, halves upward.
int32_t multiply_fixed(int32_t a, int32_t b) {
  // This pair alone would round to 2^31, one past kMax; every other product fits after the shift.
  if (a == kMin && b == kMin) return kMax;
  return static_cast<int32_t>((int64_t{a} * b + (int64_t{1} << 30)) >> 31);
}

// a / 2^s rounded to nearest, halves away from zero.
int32_t shift_right_rounding(int32_t a, uint32_t s) {
  if (s == 0) return a;
  const uint32_t mask = (1U << s) - 1;
  const uint32_t remainder = static_cast<uint32_t>(a) & mask;
  // The arithmetic shift rounds down, so a negative half must not be raised again. For s = 1, 5
  // has remainder 1 over threshold 0 and gives 2 + 1 = 3; -5 has remainder 1, not over threshold
  // 1, and stays at -3.
  const uint32_t threshold = (mask >> 1) + (a < 0 ? 1 : 0);
  return (a >> s) + (remainder > threshold ? 1 : 0);
}

// The first operand gives the sign, the smaller magnitude the size: -7 and 3 give -3. For a
// non-negative a, m is at most a, so the cast fits.
int32_t abs_min(int32_t a, int32_t b) {
  const uint32_t m = std::min(magnitude(a), magnitude(b));
  return a < 0 ? negated(m) : static_cast<int32_t>(m);
}

int32_t abs_max(int32_t a, int32_t b) {
  if (a == 0) return 0;
  const uint32_t m = std::max(magnitude(a), magnitude(b));
  // A positive a with b = kMin has m = 2^31, which is capped to kMax; a negative a takes it
  // unchanged as kMin.
  return a > 0 ? static_cast<int32_t>(std::min<uint32_t>(m, kMax)) : negated(m);
}

// Calls visit(rule) with the rule of an integer or bit kind, or returns the kind's error.
template <class R, class F>
AluResult<R> with_integer_rule(AluBinaryOp op, F&& visit) {
  using B = AluBinaryOp;
  switch (op) {
    case B::BitAndI:
    case B::BitAndF: return visit([](int32_t a, int32_t b) { return a & b; });
    case B::BitOrI:
    case B::BitOrF: return visit([](int32_t a, int32_t b) { return a | b; });
    case B::BitXorI:
    case B::BitXorF: return visit([](int32_t a, int32_t b) { return a ^ b; });
    case B::LeftShift:
      return visit([](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) << shift_amount(b)); });
    case B::LogicRightShift:
      return visit([](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) >> shift_amount(b)); });
    case B::ArithRightShift: return visit([](int32_t a, int32_t b) { return a >> shift_amount(b); });
    case B::AddFxp: return visit([](int32_t a, int32_t b) { return base::wrapping_add(a, b); });
    case B::AddFxpSat: return visit([](int32_t a, int32_t b) { return base::saturating_add(a, b); });
    case B::SubFxp: return visit([](int32_t a, int32_t b) { return base::wrapping_sub(a, b); });
    case B::SubFxpSat: return visit([](int32_t a, int32_t b) { return base::saturating_sub(a, b); });
    case B::LeftShiftSat: return visit([](int32_t a, int32_t b) { return left_shift_saturating(a, shift_amount(b)); });
    case B::MulFxp: return visit([](int32_t a, int32_t b) { return multiply_fixed(a, b); });
    case B::MulInt: return visit([](int32_t a, int32_t b) { return base::wrapping_mul(a, b); });
    case B::ArithRightShiftRound:
      return visit([](int32_t a, int32_t b) { return shift_right_rounding(a, shift_amount(b)); });
    case B::MinI: return visit([](int32_t a, int32_t b) { return std::min(a, b); });
    case B::MaxI: return visit([](int32_t a, int32_t b) { return std::max(a, b); });
    case B::AbsMinI: return visit([](int32_t a, int32_t b) { return abs_min(a, b); });
    case B::AbsMaxI: return visit([](int32_t a, int32_t b) { return abs_max(a, b); });
    default: return base::unexpected(base::Report(fmt::format("{} not supported for i32", op)));
  }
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
  // value() relies on each non-float row of both reduction tables naming a step that
  // with_integer_rule handles.
  return static_cast<uint32_t>(eval_i(*info.step, static_cast<int32_t>(a), static_cast<int32_t>(b)).value());
}

}  // namespace

AluResult<int32_t> eval_i(AluBinaryOp op, int32_t a, int32_t b) {
  return with_integer_rule<int32_t>(op, [&](auto rule) -> AluResult<int32_t> { return rule(a, b); });
}

AluResult<void> eval_i_elementwise(AluBinaryOp op, std::span<const int32_t> a, std::span<const int32_t> b,
                                   std::span<int32_t> out) {
  return with_integer_rule<void>(op, [&](auto rule) -> AluResult<void> {
    // The restrict pointers require that out overlaps neither input, and out's length sets how
    // many elements are read from each.
    const int32_t* __restrict lhs = a.data();
    const int32_t* __restrict rhs = b.data();
    int32_t* __restrict to = out.data();
    for (size_t i = 0; i < out.size(); ++i) to[i] = rule(lhs[i], rhs[i]);
    return {};
  });
}

AluResult<void> eval_i_with_constant(AluBinaryOp op, std::span<const int32_t> x, int32_t c, bool constant_left,
                                     std::span<int32_t> out) {
  return with_integer_rule<void>(op, [&](auto rule) -> AluResult<void> {
    const int32_t* __restrict in = x.data();
    int32_t* __restrict to = out.data();
    if (constant_left) {
      for (size_t i = 0; i < out.size(); ++i) to[i] = rule(c, in[i]);
    } else {
      for (size_t i = 0; i < out.size(); ++i) to[i] = rule(in[i], c);
    }
    return {};
  });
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
        // Sums may leave the i32 range midway: 2147483647, then 1, then -1, ends at 2147483647,
        // where clamping each step would give 2147483646.
        case AluBinaryOp::AddFxpSat: acc = base::saturating_add<int64_t>(acc, v); break;
        case AluBinaryOp::MaxI: acc = std::max<int64_t>(acc, v); break;
        default: acc = std::min<int64_t>(acc, v); break;
      }
    }
  }
  return static_cast<int32_t>(std::clamp<int64_t>(acc, kMin, kMax));
}

}  // namespace vector_ops_common
