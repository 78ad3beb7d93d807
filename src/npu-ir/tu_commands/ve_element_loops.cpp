/*
 * Computes quantized 32-bit arithmetic element by element and appends the results to the caller's
 * vector. Each loop first turns the clip setting into a range, so bad bounds fail before anything
 * is appended, then picks its operands and clamps each value as the last step. Multiply and divide
 * grow the output once and write through a pointer. Requantization and the lane-parameter add can
 * fail on a single element, so they push results one at a time, and an error midway leaves the
 * earlier results in the vector. Integer sums and products wrap at 32 bits.
 */
#include "npu-ir/tu_commands/ve_element_loops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/arith.h"
#include "npu-alu/fixed_point.h"
#include "npu-config/global_config.h"

namespace npu_ir {
namespace {

constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// The clip setting as bounds every result is clamped to: the whole range when it is off.
struct ClipRange {
  int32_t min = kI32Min;
  int32_t max = kI32Max;
  int32_t operator()(int32_t value) const { return std::clamp(value, min, max); }
};

// The check for min above max has to come before any clamping, because std::clamp is undefined for
// such bounds. Equal bounds are accepted and turn every result into that one value.
base::Result<ClipRange, base::Report> clip_range(const VectorEngineClip& clip) {
  const auto* bounds = std::get_if<vector_engine_clip::Some>(&clip);
  if (bounds == nullptr) return ClipRange{};
  if (bounds->clip_min > bounds->clip_max) {
    return base::unexpected(base::Report(fmt::format("the vector engine's clip_min ({}) is above its clip_max ({})",
                                                     bounds->clip_min, bounds->clip_max)));
  }
  return ClipRange{bounds->clip_min, bounds->clip_max};
}

// The pairs of a binary loop, taken the other way round when the operands are exchanged.
struct OperandPointers {
  const int32_t* a;
  const int32_t* b;
  std::size_t count;
};

// The count is the shorter length, so it holds for both pointers whichever way they are handed
// out. The pointers look into the caller's storage, so the operands must not view the output
// vector, whose growth may move it.
OperandPointers operand_pointers(const VeOperands& operands) {
  const std::size_t count = std::min(operands.first.size(), operands.second.size());
  if (operands.exchange) return {operands.second.data(), operands.first.data(), count};
  return {operands.first.data(), operands.second.data(), count};
}

// Room for `count` more results at the end of `out`.
int32_t* append_slots(std::vector<int32_t>& out, std::size_t count) {
  const std::size_t start = out.size();
  out.resize(start + count);
  return out.data() + start;
}

// A 32-bit float rounded to the nearest integer, halves away from zero, as a signed 32-bit
// integer, saturating; NaN gives 0. Inline rather than through the library's rounding call,
// which would dominate the multiply loop: below 2^31 in magnitude the truncated integer is
// exact, and so is the fraction x - trunc(x) (a float of 2^23 or more has none).
int32_t rounded_saturated_i32(float value) {
  if (std::isnan(value)) return 0;
  // Both range tests must precede the cast, which is undefined outside the 32-bit range.
  // 2147483648.0F is exactly 2^31, one past the largest integer; -2^31 itself fits and passes
  // through.
  if (value >= 2147483648.0F) return kI32Max;
  if (value < -2147483648.0F) return kI32Min;
  auto truncated = static_cast<int32_t>(value);
  const float fraction = value - static_cast<float>(truncated);
  // For -2.5 the cast gives -2 and the fraction is -0.5, so the result steps to -3. The step
  // cannot overflow, since a value with a fraction is below 2^23 in magnitude.
  if (fraction >= 0.5F) ++truncated;
  if (fraction <= -0.5F) --truncated;
  return truncated;
}

// The 32-bit float nearest a 64-bit one: past the largest float by half a step or more, an
// infinity (a plain conversion of such a value is undefined).
float nearest_float(double value) {
  constexpr double kHalfStepPastLargest = 0x1.ffffffp127;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  // The constant lies midway between the largest float and 2^128, where rounding to nearest goes
  // to infinity. NaN fails the comparison and passes through the cast, so it ends as 0 in
  // rounded_saturated_i32.
  if (std::fabs(value) >= kHalfStepPastLargest) return value > 0 ? kInfinity : -kInfinity;
  return static_cast<float>(value);
}

// A left shift by the count modulo 32, on the bits.
int32_t shifted_left(int32_t value, uint32_t count) {
  // The mask keeps the count below 32, as a larger one would be undefined; a count of 33 shifts by
  // 1.
  return static_cast<int32_t>(static_cast<uint32_t>(value) << (count & 31U));
}

// The rescaling's shift: it must fit 8 bits, and it right-shifts by at most 31.
base::Result<int8_t, base::Report> rescaling_shift(int32_t shift, std::string_view what) {
  if (shift < -31 || shift > std::numeric_limits<int8_t>::max()) {
    return base::unexpected(
        base::Report(fmt::format("the {} {} is outside the rescaling's range -31..127", what, shift)));
  }
  return static_cast<int8_t>(shift);
}

// The multiplication's parameters as plain locals of the loop, the multiplier as a float.
struct MultiplyConstants {
  MultiplyConstants(const VeMultiplyParams& params, ClipRange clip)
      : multiplier(nearest_float(params.multiplier)),
        first_zero_point(params.first_zero_point),
        second_zero_point(params.second_zero_point),
        output_zero_point(params.output_zero_point),
        range(clip) {}
  float multiplier;
  int32_t first_zero_point;
  int32_t second_zero_point;
  int32_t output_zero_point;
  ClipRange range;
};

// The results may alias nothing the loop reads again: the constants are copied in.
void multiply_run(const int32_t* a, const int32_t* b, std::size_t count, MultiplyConstants constants,
                  int32_t* results) {
  for (std::size_t i = 0; i < count; ++i) {
    const int32_t product = base::wrapping_mul(base::wrapping_sub(a[i], constants.first_zero_point),
                                               base::wrapping_sub(b[i], constants.second_zero_point));
    // With a = 10, b = 5, zero points 2 and 1 and a multiplier of 0.25, the product is 8 x 4 = 32
    // and the scaled value 8. Products beyond 2^24 in magnitude may already be rounded by the
    // conversion to float. An infinite multiplier times a zero product is NaN and gives 0.
    const int32_t scaled = rounded_saturated_i32(constants.multiplier * static_cast<float>(product));
    // The clamp comes after the zero point, so the clip bounds are in output units.
    results[i] = constants.range(base::wrapping_add(scaled, constants.output_zero_point));
  }
}

}  // namespace

bool exchanged_by_scale(bool ordered, const npu_ir_common::ElementType& first,
                        const npu_ir_common::ElementType& second) {
  // Equal scales keep the given order.
  return ordered && second.scale() > first.scale();
}

base::Result<void, base::Report> ve_multiply_elements(const VeOperands& operands, const VeMultiplyParams& params,
                                                      const VectorEngineClip& clip, std::vector<int32_t>& out) {
  const ClipRange range = VL_TRY(clip_range(clip));
  const auto [a, b, count] = operand_pointers(operands);
  multiply_run(a, b, count, MultiplyConstants(params, range), append_slots(out, count));
  return {};
}

// Walks the pairs twice, first to total the results and then to write each run at its position, so
// `out` is not resized while `results` is in use. With 14 elements in groups of 4, the runs are
// 0-3 with 4-7 at position 0 and 8-9 with 12-13 at position 4, six results in all. The caller must
// pass a group above 0, because the walk advances by twice the group.
base::Result<void, base::Report> ve_multiply_pairs(std::span<const int32_t> elements, uint64_t group,
                                                   const VeMultiplyParams& params, const VectorEngineClip& clip,
                                                   std::vector<int32_t>& out) {
  const ClipRange range = VL_TRY(clip_range(clip));
  const MultiplyConstants constants(params, range);
  std::size_t count = 0;
  ve_for_each_operand_pair(elements, group, [&](std::span<const int32_t> left, std::span<const int32_t>, uint64_t) {
    count += left.size();
  });
  int32_t* results = append_slots(out, count);
  ve_for_each_operand_pair(elements, group,
                           [&](std::span<const int32_t> left, std::span<const int32_t> right, uint64_t position) {
                             multiply_run(left.data(), right.data(), left.size(), constants, results + position);
                           });
  return {};
}

base::Result<void, base::Report> ve_divide_elements(const VeOperands& operands, const npu_alu::DivParams& params,
                                                    const VectorEngineClip& clip, std::vector<int32_t>& out) {
  const ClipRange range = VL_TRY(clip_range(clip));
  const auto [a, b, count] = operand_pointers(operands);
  int32_t* results = append_slots(out, count);
  // The division brings in its own parameters, so only the clamp is added here.
  for (std::size_t i = 0; i < count; ++i) results[i] = range(npu_alu::quantized_div_i32(params, a[i], b[i]));
  return {};
}

base::Result<void, base::Report> ve_requantize_elements(std::span<const int32_t> accumulators, uint64_t first_channel,
                                                        const VeChannelParams& params, const VectorEngineClip& clip,
                                                        std::vector<int32_t>& out) {
  const ClipRange range = VL_TRY(clip_range(clip));
  const uint64_t channels = std::min({params.biases.size(), params.multipliers.size(), params.shifts.size()});
  // Comparing against the remaining channels avoids a sum that could wrap. With 8 channels and
  // first channel 6, two accumulators pass and three are refused. The shortest of the three lists
  // sets the channel count.
  if (first_channel > channels || accumulators.size() > channels - first_channel) {
    return base::unexpected(base::Report(fmt::format("channels {} to {} pass the {} channels of the requantization",
                                                     first_channel, first_channel + accumulators.size(), channels)));
  }
  for (std::size_t i = 0; i < accumulators.size(); ++i) {
    const uint64_t c = first_channel + i;
    // Shifts are checked as they are reached, so an unusable shift in a channel outside this run
    // does not matter.
    const int8_t shift = VL_TRY(rescaling_shift(params.shifts[c], "requantization shift"));
    const int32_t biased = base::wrapping_add(accumulators[i], params.biases[c]);
    const int32_t scaled = npu_alu::multiply_by_quantized_multiplier(biased, params.multipliers[c], shift);
    out.push_back(range(base::wrapping_add(scaled, params.output_zero_point)));
  }
  return {};
}

base::Result<int32_t, base::Report> ve_quantized_add(uint64_t position, int32_t x, int32_t y,
                                                     std::span<const int32_t> window, int32_t output_zero_point) {
  const uint64_t width = npu_config::global_config().ve_max_access_width;
  // Dividing the window size rather than multiplying the width avoids overflow; a width of 8 needs
  // at least 40 values.
  if (window.size() / 5 < width) {
    return base::unexpected(base::Report(fmt::format(
        "the lane parameters of the quantized add hold {} values, not five rows of {}", window.size(), width)));
  }
  const uint64_t lane = position % width;
  // With a width of 8, position 19 is lane 3, and its five parameters sit at window indexes 3, 11,
  // 19, 27 and 35.
  const auto row = [&](uint64_t r) { return window[r * width + lane]; };
  const auto left_shift = static_cast<uint32_t>(row(0));
  const int8_t second_shift = VL_TRY(rescaling_shift(row(2), "second operand's shift"));
  const int8_t output_shift = VL_TRY(rescaling_shift(row(4), "output shift"));
  const int32_t second = npu_alu::multiply_by_quantized_multiplier(shifted_left(y, left_shift), row(1), second_shift);
  // x is shifted one bit less than y and is not rescaled on its own, only y is. A left shift of 20
  // gives x << 19 and y << 20; a left shift of 0 wraps to a count of 31 for x.
  const int32_t sum = base::wrapping_add(shifted_left(x, left_shift - 1), second);
  return base::wrapping_add(npu_alu::multiply_by_quantized_multiplier(sum, row(3), output_shift), output_zero_point);
}

base::Result<void, base::Report> ve_add_elements(VectorEngineOperation operation, const VeOperands& operands,
                                                 const VeAddParams& params, const VectorEngineClip& clip,
                                                 std::vector<int32_t>& out) {
  const ClipRange range = VL_TRY(clip_range(clip));
  if (operation != VectorEngineOperation::ContractionByAdd && operation != VectorEngineOperation::ContractionBySub) {
    return base::unexpected(base::Report("the quantized add takes ContractionByAdd or ContractionBySub"));
  }
  // The group size divides the position below, so 0 has to be refused first.
  if (params.group_size == 0) return base::unexpected(base::Report("the quantized add's group size is 0"));
  const std::optional<uint64_t> window_size = base::checked_mul(params.group_size, params.row_count);
  if (!window_size) return base::unexpected(base::Report("the quantized add's parameter window passes 64 bits"));
  const auto [a, b, count] = operand_pointers(operands);
  for (std::size_t i = 0; i < count; ++i) {
    const uint64_t k = params.first_position + i;
    // With group size 8 and row count 5, position 19 belongs to the group starting at 16, so its
    // window is table values 80 to 119 and the table needs at least 120. Testing the start against
    // the table size first keeps the subtraction from wrapping.
    const std::optional<uint64_t> start = base::checked_mul(k - k % params.group_size, params.row_count);
    if (!start || *start > params.table.size() || *window_size > params.table.size() - *start) {
      return base::unexpected(base::Report(
          fmt::format("the parameter window of position {} lies outside the {} values of the lane parameter table", k,
                      params.table.size())));
    }
    // The negated value is b after any exchange, so an exchanged subtraction gives second minus
    // first. The smallest 32-bit integer negates to itself.
    const int32_t y = operation == VectorEngineOperation::ContractionBySub ? base::wrapping_neg(b[i]) : b[i];
    // The absolute position k is passed, not the loop index, so a run split over several calls
    // picks the same lanes as long as first_position moves along.
    const int32_t value =
        VL_TRY(ve_quantized_add(k, a[i], y, params.table.subspan(*start, *window_size), params.output_zero_point));
    out.push_back(range(value));
  }
  return {};
}

}  // namespace npu_ir
