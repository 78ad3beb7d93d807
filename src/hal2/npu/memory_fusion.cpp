/*
 * Works out which PEs and how much DRAM a device reaches once its memory fusions are counted in,
 * and turns device addresses into card addresses. compute_memory_fusion parses the name, then
 * folds each fusion into one PE mask and one lowest PE number. The base follows that lowest PE,
 * while window_size counts the bits of the mask. No state is kept between calls.
 */
#include "hal2/npu/memory_fusion.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "base/arith.h"

namespace hal2 {

std::string_view device_stem(std::string_view name) { return name.substr(0, name.find("pe")); }

uint8_t pe_mask(uint8_t pe_id, uint8_t pe_id_end) {
  uint8_t mask = 0;
  // The counter is wider than the bounds, so an end of 255 still ends the loop. PEs 2 to 3 give
  // 0b1100.
  for (unsigned pe = pe_id; pe <= pe_id_end; ++pe) mask |= static_cast<uint8_t>(1u << (pe % 8));
  return mask;
}

uint64_t MemoryFusionInfo::window_size() const {
  return static_cast<uint64_t>(std::popcount(fusion_pe_ids)) * kPeWindowSize;
}

HalError invalid_device_id(std::string_view text) {
  return base::IoError(base::IoErrorKind::InvalidInput, std::string(text));
}

base::Result<uint64_t, HalError> card_address(uint64_t base, uint64_t address) {
  if (const std::optional<uint64_t> sum = base::checked_add(base, address)) return *sum;
  return base::unexpected(HalError(base::IoError(
      base::IoErrorKind::InvalidInput,
      fmt::format("device address {:#x} above the DRAM base {:#x} lies past the end of the address space", address,
                  base))));
}

base::Result<MemoryFusionInfo, HalError> compute_memory_fusion(std::string_view name,
                                                               std::span<const DeviceId> memory_fusions) {
  const base::Result<DeviceId, device_id::DeviceIdError> parsed = DeviceId::parse(name);
  if (!parsed) return base::unexpected(invalid_device_id());
  const DeviceId device = *parsed;
  MemoryFusionInfo info{device, 0, device.chip_id, pe_mask(device.pe_id, device.pe_id_end), 0};
  // The device itself counts among the PEs it reaches: an unfused device keeps its own
  // window and PEs.
  uint8_t lowest = device.pe_id;
  info.fusion_pe_ids = info.pe_ids;
  for (const DeviceId& fusion : memory_fusions) {
    if (fusion.chip_id != device.chip_id) {
      return base::unexpected(HalError(hal_error::MemoryFusion{"memory fusion only available for a same NPU"}));
    }
    lowest = std::min(lowest, fusion.pe_id);
    info.fusion_pe_ids |= pe_mask(fusion.pe_id, fusion.pe_id_end);
  }
  // PE 2 alone starts at 0xC2'F800'0000; fused with PE 0 it starts at 0xC0'0000'0000.
  info.base = kDramWindowBase + lowest * kPeWindowSize;
  return info;
}

}  // namespace hal2
