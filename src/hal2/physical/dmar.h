// DMA remapping: the group of a device and its peers (devices on other chips whose DRAM it
// copies into), registered with the kernel driver or the native library.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/reflect.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "hal2/driver/native_library.h"
#include "hal2/hal_error.h"
#include "hal2/io/device_file.h"
#include "hal2/physical/mgmt.h"

namespace hal2 {

// The number of a chip as its device files carry it (npu<n>...).
struct FileId {
  uint8_t value = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};
VL_TUPLE_RECORD(FileId, "FileId", value)

// A member of a group: "(FileId(1), PhysicalId(2))".
struct GroupMember {
  FileId file_id;
  PhysicalId physical_id;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};
VL_TUPLE_RECORD(GroupMember, "", file_id, physical_id)

// What the driver reports for a member: where its DRAM is mapped for peer transfers.
struct PeerDram {
  uint64_t dram_addr = 0;
  uint64_t dram_size = 0;
  friend bool operator==(const PeerDram&, const PeerDram&) = default;
};

// Registers the group with the kernel driver: the own member, up to eight members (more is
// Errno EINVAL, nothing issued) and ATS; what the driver reports for each member in order.
base::Result<std::vector<PeerDram>, HalError> set_dmar_group(const DeviceFile& dmar, GroupMember own,
                                                             std::span<const GroupMember> members, bool ats);

// Registers the group with the native library, as a mask of the chips' bits.
base::Result<void, HalError> set_dmar_group_native(const NativeLibrary& library, GroupMember own,
                                                   std::span<const GroupMember> members);

// The peers of a device reached through its kernel driver.
struct PeerGroup {
  DeviceFile dmar;
  // The DRAM address of each peer chip, by chip number.
  std::map<uint8_t, uint64_t> peer_dram_addrs;
  // The base of the device's remote window: the DRAM window of its lowest fused PE.
  uint64_t remote_base = 0;

  // Checks the peers (one per chip: "duplicated peer"), learns each one's physical id from
  // its management file, in the order of their ids, registers the group on `dmar`, and
  // gives the peers' DRAM addresses.
  static base::Result<PeerGroup, HalError> setup(const DeviceTree& tree, std::string_view name,
                                                 std::span<const device_id::DeviceId> peers,
                                                 std::span<const device_id::DeviceId> memory_fusions, bool ats,
                                                 DeviceFile dmar);
};

}  // namespace hal2
