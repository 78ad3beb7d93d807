// The built-in device constants: the memory of one NPU and the peering budget of a chip.
#pragma once

#include <cstdint>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"

namespace device_runtime::spec {

struct NpuMemorySpec {
  uint64_t dram_size = 0;  // per PE
  uint64_t dram_alignment = 0;
  uint64_t sram_size = 0;
  uint64_t sram_alignment = 0;
  uint64_t instruction_memory_size = 0;
  uint64_t instruction_memory_alignment = 0;
  friend bool operator==(const NpuMemorySpec&, const NpuMemorySpec&) = default;
};
VL_RECORD(NpuMemorySpec, "NpuMemorySpec", dram_size, dram_alignment, sram_size, sram_alignment, instruction_memory_size,
          instruction_memory_alignment)

struct PeeringSpec {
  uint64_t num_peer_entries = 0;  // remote address-translation entries for peers
  uint64_t num_pe_per_chip = 0;
  friend bool operator==(const PeeringSpec&, const PeeringSpec&) = default;
};
VL_RECORD(PeeringSpec, "PeeringSpec", num_peer_entries, num_pe_per_chip)

constexpr NpuMemorySpec npu_memory_spec() { return {0x17C000000, 256, 0x80000, 256, 0x160000, 4096}; }

constexpr PeeringSpec peering_spec() { return {16, 8}; }

// The bytes of the peer region of each chip when `chips` chips peer: none for one chip,
// else (E - chips) / chips times 4 GiB with E peer entries; more chips than that budget
// allows are refused ("too many NPUs to peer, num npu peering remote entry: 16").
base::Result<uint64_t, base::Report> peer_region_size(const PeeringSpec& spec, uint64_t chips);

}  // namespace device_runtime::spec
