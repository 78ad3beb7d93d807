/*
 * Registers a device and its peers as one DMA group, through an ioctl on the dmar file or a call
 * into the native library. PeerGroup::setup checks the peers, asks each management file for a
 * physical id, registers the group and keeps the reported DRAM addresses by chip. Peers, members
 * and reported addresses are matched by index alone, so their order must not change in between.
 */
#include "hal2/physical/dmar.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/debug.h"
#include "base/event.h"
#include "hal2/npu/memory_fusion.h"
#include "hal2/physical/driver_interface.h"

namespace hal2 {

namespace {

constexpr const char* kDmarTarget = "velmora_hal::physical::dmar";

std::string_view ats_text(bool ats) { return ats ? "\"enabled\"" : "\"disabled\""; }

}  // namespace

base::Result<std::vector<PeerDram>, HalError> set_dmar_group(const DeviceFile& dmar, GroupMember own,
                                                             std::span<const GroupMember> members, bool ats) {
  VL_TRACE(kDmarTarget, "Set Group: id: {:?}, groups: {:?}, ATS: {}", base::dbg(own),
           base::dbg(std::vector<GroupMember>(members.begin(), members.end())), ats_text(ats));
  driver_interface::DmarGroupRequest request;
  // Checked before the fixed array is filled, which also keeps the count within 16 bits.
  if (members.size() > std::size(request.members)) return base::unexpected(HalError(hal_error::Errno{EINVAL}));
  // Only the file id of the own member goes into the request; its physical id appears just in the
  // trace.
  request.file_id = own.file_id.value;
  request.ats = ats ? 1 : 0;
  request.count = static_cast<uint16_t>(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    request.members[i] = {members[i].file_id.value, members[i].physical_id.value, 0, 0};
  }
  if (const base::Result<long, int> done = dmar.ioctl(driver_interface::kSetDmarGroup, &request); !done) {
    return base::unexpected(HalError(hal_error::Errno{done.error()}));
  }
  std::vector<PeerDram> drams;
  // The driver answers in the request itself, so entry i now holds the mapping of members[i].
  for (size_t i = 0; i < members.size(); ++i)
    drams.push_back({request.members[i].dram_addr, request.members[i].dram_size});
  return drams;
}

base::Result<void, HalError> set_dmar_group_native(const NativeLibrary& library, GroupMember own,
                                                   std::span<const GroupMember> members) {
  VL_TRACE(kDmarTarget, "Set Group: id {:?}, groups: {:?}", base::dbg(own),
           base::dbg(std::vector<GroupMember>(members.begin(), members.end())));
  // The modulo keeps the shift below the width of the mask. Chip 0 with peers 1 and 3 gives
  // 0b1011, and a repeated chip sets the same bit again.
  uint64_t mask = uint64_t{1} << (own.file_id.value % 64);
  for (const GroupMember& member : members) mask |= uint64_t{1} << (member.file_id.value % 64);
  return library.call<EntryPoint::SetGroup>(mask);
}

base::Result<PeerGroup, HalError> PeerGroup::setup(const DeviceTree& tree, std::string_view name,
                                                   std::span<const device_id::DeviceId> peers,
                                                   std::span<const device_id::DeviceId> memory_fusions, bool ats,
                                                   DeviceFile dmar) {
  const base::Result<device_id::DeviceId, device_id::DeviceIdError> device = device_id::DeviceId::parse(name);
  if (!device) return base::unexpected(invalid_device_id());
  uint8_t lowest = device->pe_id;
  for (const device_id::DeviceId& fusion : memory_fusions) lowest = std::min(lowest, fusion.pe_id);
  std::set<uint8_t> chips;
  for (const device_id::DeviceId& peer : peers) chips.insert(peer.chip_id);
  // The set drops repeated chips, so npu1pe0 and npu1pe1 leave one chip for two peers and are
  // refused. The address map has room for only one entry per chip.
  if (chips.size() < peers.size()) return base::unexpected(HalError(hal_error::Peer{"duplicated peer"}));
  std::vector<device_id::DeviceId> sorted(peers.begin(), peers.end());
  std::stable_sort(sorted.begin(), sorted.end());
  std::vector<GroupMember> members;
  for (const device_id::DeviceId& peer : sorted) {
    // Opened just for the query and closed at the end of each round.
    const DeviceFile mgmt = VL_TRY(open_mgmt_file(tree, peer.to_name()));
    members.push_back({FileId{peer.chip_id}, VL_TRY(query_physical_id(mgmt))});
  }
  const DeviceFile own_mgmt = VL_TRY(open_mgmt_file(tree, name));
  const GroupMember own{FileId{device->chip_id}, VL_TRY(query_physical_id(own_mgmt))};
  const std::vector<PeerDram> drams = VL_TRY(set_dmar_group(dmar, own, members, ats));
  // The dmar file is moved only now, after the registration has used it; on an earlier error it is
  // closed with the parameter.
  PeerGroup group{std::move(dmar), {}, kDramWindowBase + lowest * kPeWindowSize};
  // drams[i] belongs to sorted[i], because members was filled in sorted order and the results keep
  // that order.
  for (size_t i = 0; i < sorted.size(); ++i) group.peer_dram_addrs[sorted[i].chip_id] = drams[i].dram_addr;
  return group;
}

}  // namespace hal2
