/*
 * Reduces a configuration to the multipliers and divisors of address arithmetic. Spans are built
 * from the inside out: slice, network, PE, cluster, chip, each the one before times a count. SRAM
 * and DRAM stops are caught separately, so a failure in one leaves the other's radices computed.
 */
#include "npu-config/address_radices.h"

#include "base/arith.h"
#include "base/panic.h"

namespace npu_config {

AddressRadices AddressRadices::of(const Config& config) {
  AddressRadices radices;
  try {
    // A stop skips the assignments after it, so those counts stay 0 and the spans multiplied from
    // them become 0 too; sram_failure tells such a record apart.
    radices.slices_per_network = static_cast<int64_t>(config.num_slices_per_data_memory_network());
    radices.networks_per_pe = config.num_data_memory_networks_per_pe();
    radices.pes_per_cluster = config.num_pe_per_cluster();
    radices.clusters_per_chip = config.num_clusters;
  } catch (const base::Panic& stop) {
    radices.sram_failure = stop.message();
  }
  // Spans that overflow wrap, as they would unchecked; none of the documents comes near.
  const int64_t slice = config.size_sram_slice_address_space;
  const int64_t network = base::wrapping_mul(radices.slices_per_network, slice);
  const int64_t pe = base::wrapping_mul(radices.networks_per_pe, network);
  const int64_t cluster = base::wrapping_mul(radices.pes_per_cluster, pe);
  const int64_t chip = base::wrapping_mul(radices.clusters_per_chip, cluster);
  radices.slice_span = FixedDivisor(slice);
  radices.network_span = FixedDivisor(network);
  radices.pe_span = FixedDivisor(pe);
  radices.cluster_span = FixedDivisor(cluster);
  radices.chip_span = FixedDivisor(chip);
  try {
    radices.dram_per_chip = FixedDivisor(static_cast<int64_t>(config.total_dram_size()));
  } catch (const base::Panic& stop) {
    radices.dram_failure = stop.message();
  }
  return radices;
}

}  // namespace npu_config
