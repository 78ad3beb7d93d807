/*
 * Derives alignment values from the global hardware configuration, reading it anew on each call
 * and keeping nothing here.
 */
#include "npu-alu/config_alignments.h"

#include <optional>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-config/global_config.h"

namespace npu_alu {

uint32_t global_config_alignment() { return npu_config::global_config().sram_access_width; }

uint64_t global_config_aligned_size() { return npu_config::global_config().fetch_width_in_sram_units(); }

uint64_t global_config_totals() {
  const npu_config::Config& config = npu_config::global_config();
  // One operand of each pair is widened first, so both inner products are computed in 64 bits
  // before checked_mul guards their product.
  const std::optional<uint64_t> total =
      base::checked_mul(uint64_t{config.num_slices} * config.num_clusters, uint64_t{config.num_chips} * 8);
  if (!total) base::panic_overflow("multiply");
  return *total;
}

}  // namespace npu_alu
