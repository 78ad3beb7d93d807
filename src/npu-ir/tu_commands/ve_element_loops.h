// The element loops of the vector engine's quantized arithmetic on 32-bit values: the binary
// operations (multiply, divide, the lane-parameter add and subtract) and the per-channel
// requantization. The vector engine's calculation and the vector-engine passes both compute
// through them. Each loop appends one result per element (per pair of elements) to `out`,
// clamped by the record's clip setting; clip bounds with min above max are an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-alu/quantized_elementwise.h"
#include "npu-ir/tu_commands/vector_engine.h"

namespace npu_ir {

// The two operand lists of a binary loop, as many results as the shorter one holds. With
// `exchange` each pair is taken the other way round (see exchanged_by_scale).
struct VeOperands {
  std::span<const int32_t> first;
  std::span<const int32_t> second;
  bool exchange = false;
};

// Whether an ordered operation takes its operands the other way round: when the second
// operand's scale is greater than the first's.
bool exchanged_by_scale(bool ordered, const npu_ir_common::ElementType& first,
                        const npu_ir_common::ElementType& second);

struct VeMultiplyParams {
  double multiplier = 0;
  int32_t first_zero_point = 0;
  int32_t second_zero_point = 0;
  int32_t output_zero_point = 0;
};

// (a - z1) x (b - z2) wrapping, times the multiplier in 32-bit floats, rounded half away from
// zero, saturated to 32 bits (NaN gives 0), plus the output zero point (wrapping).
base::Result<void, base::Report> ve_multiply_elements(const VeOperands& operands, const VeMultiplyParams& params,
                                                      const VectorEngineClip& clip, std::vector<int32_t>& out);

// Calls pair(left, right, position) for each pair of operand groups of `group` (> 0) elements
// of the vector engine's binary operations: groups 0, 2, 4, ... on the left, 1, 3, 5, ... on
// the right, as many elements of each as both hold; `position` counts the elements of the pairs
// before. A last group without a partner takes no part.
template <class T, class F>
void ve_for_each_operand_pair(std::span<const T> elements, uint64_t group, F&& pair) {
  uint64_t position = 0;
  std::size_t start = 0;
  while (elements.size() - start > group) {
    const std::size_t rest = elements.size() - start - group;
    const std::size_t count = rest < group ? rest : static_cast<std::size_t>(group);
    pair(elements.subspan(start, count), elements.subspan(start + group, count), position);
    position += count;
    if (rest <= group) break;
    start += 2 * group;
  }
}

// ve_multiply_elements over all the pairs of operand groups at once, in their order: one
// check of the clip and one growth of `out` for the whole run.
base::Result<void, base::Report> ve_multiply_pairs(std::span<const int32_t> elements, uint64_t group,
                                                   const VeMultiplyParams& params, const VectorEngineClip& clip,
                                                   std::vector<int32_t>& out);

// npu-alu's 32-bit quantized division of each pair.
base::Result<void, base::Report> ve_divide_elements(const VeOperands& operands, const npu_alu::DivParams& params,
                                                    const VectorEngineClip& clip, std::vector<int32_t>& out);

// Per channel, from `first_channel` on, one channel per accumulator.
struct VeChannelParams {
  std::span<const int32_t> biases;
  std::span<const int32_t> multipliers;
  std::span<const int32_t> shifts;
  int32_t output_zero_point = 0;
};

// The accumulator plus its channel's bias (wrapping), rescaled by the channel's multiplier and
// shift, plus the output zero point. A channel past a list, and a shift the rescaling cannot
// take, are errors.
base::Result<void, base::Report> ve_requantize_elements(std::span<const int32_t> accumulators, uint64_t first_channel,
                                                        const VeChannelParams& params, const VectorEngineClip& clip,
                                                        std::vector<int32_t>& out);

// The lane parameters of the quantized add: element k reads the window of
// `group_size` x `row_count` table values from (k - k mod group_size) x row_count.
struct VeAddParams {
  uint64_t first_position = 0;
  uint64_t group_size = 0;
  uint64_t row_count = 0;
  std::span<const int32_t> table;
  int32_t output_zero_point = 0;
};

// ve_quantized_add of each pair at positions first_position, first_position + 1, ...; the
// second operand negated (wrapping) for ContractionBySub. Another operation, a group size of
// 0 and a window outside the table are errors.
base::Result<void, base::Report> ve_add_elements(VectorEngineOperation operation, const VeOperands& operands,
                                                 const VeAddParams& params, const VectorEngineClip& clip,
                                                 std::vector<int32_t>& out);

// One output of the quantized add at `position`, with W the configured ve_max_access_width and
// lane = position mod W: the window holds five rows of W values (left shift, second operand's
// multiplier and shift, output multiplier and shift). x << sh - 1 plus the rescaled y << sh,
// rescaled again, plus the output zero point; shifts count modulo 32. A window shorter than
// five rows and a rescaling shift outside -31..127 are errors.
base::Result<int32_t, base::Report> ve_quantized_add(uint64_t position, int32_t x, int32_t y,
                                                     std::span<const int32_t> window, int32_t output_zero_point);

}  // namespace npu_ir
