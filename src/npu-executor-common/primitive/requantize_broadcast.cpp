/*
 * Rewrites each accumulator in place by walking the accumulators in step with the offsets of their
 * broadcast multipliers, splitting a multiplier into its Q31 form only when the offset changes.
 */
#include "npu-executor-common/primitive/requantize_broadcast.h"

#include <fmt/format.h>

#include <optional>

#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-alu/fixed_point.h"
#include "vod-izodo/indexer.h"

namespace npu_executor_common {

base::NdArray<int32_t> requantize_broadcast(base::NdArray<int32_t> accumulators, base::NdArray<double> multipliers) {
  base::NdResult<base::NdView<double>> spread = multipliers.view().broadcast_to(accumulators.shape());
  if (!spread) {
    base::panic(fmt::format("multipliers cannot be broadcast to the accumulators: {}", spread.error()));
  }
  std::span<int32_t> values = accumulators.elements();
  const double* first = multipliers.elements().data();
  vod_izodo::with_indexer(spread->layout().offset, spread->shape(), spread->layout().strides, [&](auto walk) {
    // Runs of one multiplier (a broadcast axis innermost) reuse its split.
    std::optional<ptrdiff_t> last;
    npu_alu::QuantizedMultiplier split;
    for (int32_t& value : values) {
      // Multipliers of shape {2, 1} over accumulators of shape {2, 3} give the offsets 0, 0, 0, 1,
      // 1, 1, so two splits serve six values. The empty `last` differs from any offset, so the
      // first value splits.
      const ptrdiff_t at = *walk.next();
      if (at != last) {
        split = npu_alu::quantize_multiplier(first[at]);
        last = at;
      }
      value = npu_alu::multiply_by_quantized_multiplier(value, split.multiplier, split.shift);
    }
  });
  return accumulators;
}

}  // namespace npu_executor_common
