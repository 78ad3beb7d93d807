// The worked values of the reference arithmetic in one table: each row computes a value
// through the public functions and prints it, beside the value the chip gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "npu-alu/fixed_point.h"
#include "npu-alu/float_convolution.h"
#include "npu-alu/hw_float.h"
#include "npu-alu/quantized_convolution.h"
#include "npu-alu/quantized_elementwise.h"
#include "vector-ops-common/alu_eval.h"
#include "vector_ops_common_test_support.h"

namespace vector_ops_common {
namespace {

using ops_test::bits;
using ops_test::kMax;
using ops_test::kMin;

// Pads to eight upper-case digits, because the table compares results as text and a shorter form
// would not match.
std::string hex(uint32_t bits) { return fmt::format("0x{:08X}", bits); }

// Turns a real factor into the integer multiplier and shift the division takes, so a row can be
// stated with a readable factor such as 0.7.
npu_alu::DivParams div_params(double factor, int32_t lhs_zero_point, int32_t rhs_zero_point) {
  const npu_alu::QuantizedMultiplier m = npu_alu::quantize_multiplier(factor);
  return {lhs_zero_point, rhs_zero_point, 0, m.multiplier, m.shift};
}

// The error text of a one-element quantized convolution with the given bias and product 1.
std::string overflow_text(int32_t bias, int8_t x) {
  // The bias plus x times the weight 1 is the whole sum. INT_MAX with x = 1, or INT_MIN with x =
  // -1, therefore steps just past the 32-bit range.
  npu_alu::ChannelRequantizeParams params{{1073741824}, {1}, {0}, 0, 0, 0};
  const auto input = base::NdArray<int8_t>::from_elements({1, 1}, std::vector<int8_t>{x}).value();
  const auto weight = base::NdArray<int8_t>::from_elements({1, 1}, std::vector<int8_t>{1}).value();
  const auto bias_array = base::NdArray<int32_t>::from_elements({1}, std::vector<int32_t>{bias}).value();
  const auto result = npu_alu::quantized_convolution_reference<int8_t>(params, input.view(), weight.view(),
                                                                       bias_array.view(), {}, {}, 1);
  // A convolution that succeeds yields this text, so the row fails as an ordinary mismatch instead
  // of asking a good result for its error.
  return result ? "no error" : result.error().message();
}

TEST(WorkedValues, AsTheChipComputesThem) {
  using B = AluBinaryOp;
  // The zero points are subtracted before dividing: (20, 12) gives 10 / 2 * 0.7 = 3.5, rounded to
  // 4, and (200, 12) gives 190 / 2 * 0.7 = 66.5, rounded to 67. A zero divisor saturates for (11,
  // 10), giving 255, while (10, 10), zero over zero, gives 0.
  const npu_alu::DivParams seven_tenths = div_params(0.7, 10, 10);
  // The multiplier 2^30 stands for one half as a fraction of 2^31, and the shift of 1 doubles it,
  // so the factor is 1 and 255 / 5 gives 51. In the signed form -100 / 3 gives -33, and zero over
  // zero gives -128, the lowest value.
  const npu_alu::DivParams one{0, 0, 0, 1073741824, 1};
  // Each row holds a function that runs only in the loop below. Some capture the two parameter
  // sets by reference, so those are declared first and outlive the table. Among the fixed-point
  // rows, INT_MIN times INT_MIN would be 2^31 after scaling by 2^-31, one too large, and saturates
  // to 2147483647. The rounding shift takes -1 / 2^31 to 0, but INT_MIN / 2^31 is exactly -1.
  const struct {
    std::string_view what;
    std::function<std::string()> computed;
    std::string_view expected;
  } rows[] = {
      {"exp(1.0)", [] { return hex(npu_alu::alu_exp_f32(bits(1.0F))); }, "0x402DF854"},
      {"exp(-1.0)", [] { return hex(npu_alu::alu_exp_f32(bits(-1.0F))); }, "0x3EBC5AB2"},
      {"exp(0xC00504BE)", [] { return hex(npu_alu::alu_exp_f32(0xC00504BE)); }, "0x3E0021AD"},
      {"div(1, 3)", [] { return hex(npu_alu::alu_div_f32(bits(1.0F), bits(3.0F))); }, "0x3EAAAAAB"},
      {"DivF(1, 3)", [] { return hex(bits(eval_f(B::DivF, 1.0F, 3.0F).value())); }, "0x3EAAAAAB"},
      {"accumulator_to_f32(1, 28, 0)", [] { return hex(npu_alu::accumulator_to_f32(1, 28, 0)); }, "0x3F800000"},
      {"ArithRightShiftRound(-1, 31)",
       [] { return fmt::format("{}", eval_i(B::ArithRightShiftRound, -1, 31).value()); }, "0"},
      {"ArithRightShiftRound(INT_MIN, 31)",
       [] { return fmt::format("{}", eval_i(B::ArithRightShiftRound, kMin, 31).value()); }, "-1"},
      {"MulFxp(INT_MIN, INT_MIN)", [] { return fmt::format("{}", eval_i(B::MulFxp, kMin, kMin).value()); },
       "2147483647"},
      {"MulFxp(INT_MIN, 1)", [] { return fmt::format("{}", eval_i(B::MulFxp, kMin, 1).value()); }, "-1"},
      {"AddFxpSat fold(0; INT_MAX, 1, -1)",
       [] { return fmt::format("{}", fold_i32(LocalReduceOp::LocalReduceAddFxpSat, 0, {kMax, 1, -1}).value()); },
       "2147483647"},
      {"AddFxpSat steps(0; INT_MAX, 1, -1)",
       [] {
         // Saturating at each step loses what went over: INT_MAX + 1 stays at INT_MAX, and adding
         // -1 then gives 2147483646. The fold in the row above sums exactly and clamps once, so it
         // returns 2147483647; the two must not be exchanged.
         int32_t acc = 0;
         for (const int32_t v : {kMax, 1, -1}) acc = eval_i(B::AddFxpSat, acc, v).value();
         return fmt::format("{}", acc);
       },
       "2147483646"},
      {"quantized_div_u8 x0.7 (20, 12)",
       [&] { return fmt::format("{}", npu_alu::quantized_div_u8(seven_tenths, 20, 12)); }, "4"},
      {"quantized_div_u8 x0.7 (200, 12)",
       [&] { return fmt::format("{}", npu_alu::quantized_div_u8(seven_tenths, 200, 12)); }, "67"},
      {"quantized_div_u8 x0.7 (11, 10)",
       [&] { return fmt::format("{}", npu_alu::quantized_div_u8(seven_tenths, 11, 10)); }, "255"},
      {"quantized_div_u8 x0.7 (10, 10)",
       [&] { return fmt::format("{}", npu_alu::quantized_div_u8(seven_tenths, 10, 10)); }, "0"},
      {"quantized_div_u8 x1 (255, 5)", [&] { return fmt::format("{}", npu_alu::quantized_div_u8(one, 255, 5)); }, "51"},
      {"quantized_div_u8 x1 (0, 4)", [&] { return fmt::format("{}", npu_alu::quantized_div_u8(one, 0, 4)); }, "0"},
      {"quantized_div_i8 x1 (-100, 3)", [&] { return fmt::format("{}", npu_alu::quantized_div_i8(one, -100, 3)); },
       "-33"},
      {"quantized_div_i8 x1 (0, 0)", [&] { return fmt::format("{}", npu_alu::quantized_div_i8(one, 0, 0)); }, "-128"},
      {"conv overflow, bias INT_MAX", [] { return overflow_text(kMax, 1); },
       "overflow occurred during accumulation, bias: 2147483647"},
      {"conv overflow, bias INT_MIN", [] { return overflow_text(kMin, -1); },
       "overflow occurred during accumulation, bias: -2147483648"},
  };
  // A mismatch is reported with the row's label, and the remaining rows still run.
  for (const auto& [what, computed, expected] : rows) EXPECT_EQ(computed(), expected) << what;
}

}  // namespace
}  // namespace vector_ops_common
