// The radices of the address arithmetic, computed once per configuration record so that
// splitting an address costs a few integer operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "npu-config/config.h"
#include "npu-config/fixed_divisor.h"

namespace npu_config {

struct AddressRadices {
  // Multipliers of the SRAM fold, outermost first.
  int64_t clusters_per_chip = 0;
  int64_t pes_per_cluster = 0;
  int64_t networks_per_pe = 0;
  int64_t slices_per_network = 0;
  // Divisors of the SRAM split: the bytes of one chip, cluster, PE, network and slice.
  FixedDivisor chip_span;
  FixedDivisor cluster_span;
  FixedDivisor pe_span;
  FixedDivisor network_span;
  FixedDivisor slice_span;
  // Divisor of the DRAM split: the DRAM of one chip.
  FixedDivisor dram_per_chip;

  // The stop a radix of the SRAM arithmetic, or the DRAM size, met when it was computed
  // (a division by zero in a derived quantity); the address arithmetic repeats it.
  std::optional<std::string> sram_failure;
  std::optional<std::string> dram_failure;

  // Never stops: a radix that cannot be computed is recorded as a failure.
  static AddressRadices of(const Config& config);
};

}  // namespace npu_config
