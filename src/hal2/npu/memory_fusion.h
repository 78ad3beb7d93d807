// How an opened device describes its memory: its own processing elements (PEs), the PEs it
// shares DRAM with (its own and those of its memory fusions), and where its DRAM window
// starts in the card's address space.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/reflect.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "hal2/hal_error.h"

namespace hal2 {

using device_id::DeviceId;

// The DRAM window of PE p starts at kDramWindowBase + p x kPeWindowSize.
inline constexpr uint64_t kDramWindowBase = 0xC0'0000'0000;
inline constexpr uint64_t kPeWindowSize = 0x1'7C00'0000;

// The card address of the device address `address` above the DRAM base `base`. A sum past the
// end of the 64-bit address space names none of the device's memory: it is refused
// (InvalidInput) rather than wrapped round onto the memory below the base.
base::Result<uint64_t, HalError> card_address(uint64_t base, uint64_t address);

// The part of a device name before its first "pe": the name of the device's chip files
// (npu0pe0-1 gives npu0); a name without "pe" is its own stem.
std::string_view device_stem(std::string_view name);

// The bit of every PE from `pe_id` to `pe_id_end` (positions modulo 8); none when the range is
// reversed.
uint8_t pe_mask(uint8_t pe_id, uint8_t pe_id_end);

struct MemoryFusionInfo {
  DeviceId device;
  // The DRAM window of the lowest PE of the device and its fusions.
  uint64_t base = 0;
  uint8_t npu_id = 0;
  // The device's own PEs.
  uint8_t pe_ids = 0;
  // The device's own PEs and those of every fusion: the DRAM the device reaches.
  uint8_t fusion_pe_ids = 0;

  // The bytes the fused PEs' DRAM spans.
  uint64_t window_size() const;

  friend bool operator==(const MemoryFusionInfo&, const MemoryFusionInfo&) = default;
};
VL_RECORD(MemoryFusionInfo, "MemoryFusionInfo", device, base, npu_id, pe_ids, fusion_pe_ids)

// The fusion of the device named `name` with `memory_fusions`, which must lie on its chip
// (MemoryFusion "memory fusion only available for a same NPU"); a name that does not parse
// is the Io error "invalid device ID" of kind invalid input.
base::Result<MemoryFusionInfo, HalError> compute_memory_fusion(std::string_view name,
                                                               std::span<const DeviceId> memory_fusions);

// The Io error of a device name that does not parse, with the given text.
HalError invalid_device_id(std::string_view text = "invalid device ID");

}  // namespace hal2
