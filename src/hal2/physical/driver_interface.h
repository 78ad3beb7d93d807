// The kernel driver's interface on a chip's files: the ioctl requests and the records they
// carry, byte for byte. The device layer issues them; the emulated driver of
// platform/npu-emulator answers them, so this header depends on nothing of the project.
//
// Every request is of direction read-write; its size field is the size of its record (0 for
// the requests whose argument the driver does not read). The records are little-endian.
#pragma once

#include <linux/ioctl.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace hal2::driver_interface {

static_assert(std::endian::native == std::endian::little, "the driver's records are little-endian");

// mgmt: the address translation of a device's PEs (AtuRequest).
inline constexpr unsigned long kSetAtu = 0xC0124E03;
// mgmt: returns the chip's physical NPU id.
inline constexpr unsigned long kQueryPhysicalId = 0xC0004E04;
// dmar: registers the chip's DMA-remapping group (DmarGroupRequest).
inline constexpr unsigned long kSetDmarGroup = 0xC0C84E05;
// dmar: forgets the group.
inline constexpr unsigned long kReleaseDmar = 0xC0004E06;
// Remote DRAM channel: switches address translation services, a u64 (1: on).
inline constexpr unsigned long kEnableAts = 0xC0085201;
// IPC FIFO of an emulated tree: returns the number the device's next message gets.
inline constexpr unsigned long kNextMessageNumber = 0xC0004E07;

// The ATU window starts this far above the base of the device's DRAM window.
inline constexpr uint64_t kAtuOffset = 0x2000'0000;

// The window of the PEs in `pe_mask`: DRAM window base + kAtuOffset, and its size. Packed.
struct [[gnu::packed]] AtuRequest {
  uint8_t reserved = 0;
  uint8_t pe_mask = 0;
  uint64_t base = 0;
  uint64_t size = 0;
};
static_assert(sizeof(AtuRequest) == 18 && offsetof(AtuRequest, base) == 2 && offsetof(AtuRequest, size) == 10);

// A member of a DMA-remapping group; the driver fills in where the member's DRAM is mapped.
struct DmarNpuDesc {
  uint32_t file_id = 0;
  uint32_t npu_id = 0;
  uint64_t dram_addr = 0;
  uint64_t dram_size = 0;
};
static_assert(sizeof(DmarNpuDesc) == 24);

// The group of the chip `file_id`: `count` members (at most eight) and ATS (1: on).
struct DmarGroupRequest {
  uint32_t file_id = 0;
  uint16_t ats = 0;
  uint16_t count = 0;
  DmarNpuDesc members[8] = {};
};
static_assert(sizeof(DmarGroupRequest) == 200 && offsetof(DmarGroupRequest, members) == 8);

// Whether `request` is read-write with a size field of `size`.
constexpr bool read_write_of_size(unsigned long request, size_t size) {
  return _IOC_DIR(request) == (_IOC_READ | _IOC_WRITE) && _IOC_SIZE(request) == size;
}
static_assert(read_write_of_size(kSetAtu, sizeof(AtuRequest)) && read_write_of_size(kQueryPhysicalId, 0));
static_assert(read_write_of_size(kSetDmarGroup, sizeof(DmarGroupRequest)) && read_write_of_size(kReleaseDmar, 0));
static_assert(read_write_of_size(kEnableAts, sizeof(uint64_t)) && read_write_of_size(kNextMessageNumber, 0));

}  // namespace hal2::driver_interface
