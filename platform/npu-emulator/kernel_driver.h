// The emulated kernel driver's ioctls: address translation and the physical id on a chip's
// management file, DMA-remapping groups on its dmar file, ATS on its remote channels, and the
// numbering of a device's messages on its IPC FIFO.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace npu_emulator {

namespace driver {

// Requests, all of direction read-write.
inline constexpr unsigned long kSetAtu = 0xC0124E03;           // mgmt, 18-byte AtuRequest
inline constexpr unsigned long kQueryPhysicalId = 0xC0004E04;  // mgmt, returns the id
inline constexpr unsigned long kSetDmarGroup = 0xC0C84E05;     // dmar, DmarGroupRequest
inline constexpr unsigned long kReleaseDmar = 0xC0004E06;      // dmar
inline constexpr unsigned long kEnableAts = 0xC0085201;        // remote channel, u64 1
// IPC FIFO: the number its next message gets (an emulated tree's own request).
inline constexpr unsigned long kNextMessageNumber = 0xC0004E07;

// The ATU window starts this far above the base of the device's DRAM window.
inline constexpr uint64_t kAtuOffset = 0x2000'0000;

// Packed and little-endian on the wire: u8 0, u8 PE mask, u64 base, u64 size.
inline constexpr unsigned kAtuRequestSize = 18;

struct DmarNpuDesc {
  uint32_t file_id;
  uint32_t npu_id;
  uint64_t dram_addr;
  uint64_t dram_size;
};
static_assert(sizeof(DmarNpuDesc) == 24);

struct DmarGroupRequest {
  uint32_t file_id;
  uint16_t ats;
  uint16_t count;
  DmarNpuDesc members[8];
};
static_assert(sizeof(DmarGroupRequest) == 200);

}  // namespace driver

// An ioctl on a descriptor of an emulated tree, answered as the kernel driver answers it:
// the return value, or the error number. A member of a DMA-remapping group learns as its
// `dram_addr` the host address at which this process maps the member chip's DRAM (plus the
// start of its first PE window), so that a transfer whose host side is that address lands in
// the member chip's DRAM.
base::Result<long, int> emulated_ioctl(int fd, unsigned long request, void* arg);

}  // namespace npu_emulator
