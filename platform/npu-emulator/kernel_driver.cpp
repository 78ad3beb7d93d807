/*
 * Answers ioctls on descriptors of the emulated trees. emulated_ioctl resolves the descriptor to
 * its machine and tree file, lets an injected fault answer first, then finds the request in
 * kRequests and calls its handler. Handlers that take a record copy and check it before they
 * change the machine, whose claims, windows, groups and ATS flags outlast the call. A handler
 * returns a value or an error number, which the C interface turns into -1 and errno.
 */
#include "npu-emulator/kernel_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "npu-emulator/ipc_server.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/pe_claims.h"

namespace npu_emulator {
namespace {

// The machine, the file of the descriptor the request came on, the descriptor, the argument.
using Handler = base::Result<long, int> (*)(Machine&, const TreeEntry&, int, void*);

// Claims the device's PEs for the descriptor (its FIFOs are served by this process from now
// on) before it moves the device's window.
base::Result<long, int> set_atu(Machine& machine, const TreeEntry& mgmt, int fd, void* arg) {
  if (arg == nullptr) return base::unexpected(EFAULT);
  driver::AtuRequest request;
  std::memcpy(&request, arg, sizeof request);
  const uint64_t base = request.base;
  const uint64_t size = request.size;
  const std::optional<DeviceId> device = device_of_pes(mgmt.chip, request.pe_mask);
  // The window must name one device of the chip and lie inside the chip's DRAM.
  if (!device || base < driver::kAtuOffset) return base::unexpected(EINVAL);
  const uint64_t window = base - driver::kAtuOffset;
  // Comparing the size with the room left avoids window + size, which could overflow. With 100
  // bytes of DRAM and a window at 60, size 40 passes and 41 fails; a window at 100 fails even with
  // size 0.
  if (window >= machine.dram_size() || size > machine.dram_size() - window) return base::unexpected(EINVAL);
  if (const uint32_t delay = machine.faults().open_delay_ms; delay != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  VL_TRY(claim_pes(fd, *device));
  // A failed serve gives the claim back, so that the PEs do not stay taken by an open that failed.
  if (base::Result<void, int> served = machine.ipc().serve(*device); !served) {
    release_pes(fd, *device);
    return base::unexpected(served.error());
  }
  // Moved last, so a refused request leaves the old window in place.
  machine.device(*device)->set_dram_base(window);
  return 0;
}

// The id is the ioctl's return value, so the argument is ignored and may be null.
base::Result<long, int> query_physical_id(Machine& machine, const TreeEntry& mgmt, int, void*) {
  return machine.with_chip(mgmt.chip, [](const ChipState& chip) { return long{chip.physical_id}; });
}

base::Result<long, int> set_dmar_group(Machine& machine, const TreeEntry& dmar, int, void* arg) {
  if (arg == nullptr) return base::unexpected(EFAULT);
  driver::DmarGroupRequest request;
  std::memcpy(&request, arg, sizeof request);
  // The count bounds the loop over the fixed members array, so it is checked before any member is
  // read; a full array passes.
  if (request.count > std::size(request.members) || request.file_id != dmar.chip) return base::unexpected(EINVAL);
  std::vector<DmarMember> members;
  for (uint16_t i = 0; i < request.count; ++i) {
    driver::DmarNpuDesc& member = request.members[i];
    if (member.file_id >= machine.chips()) return base::unexpected(ENODEV);
    const uint8_t chip = static_cast<uint8_t>(member.file_id);
    const uint8_t physical_id = machine.with_chip(chip, [](const ChipState& state) { return state.physical_id; });
    if (member.npu_id != physical_id) return base::unexpected(EINVAL);
    // Start and size shift by the same kWindowBase, so the range ends where the mapped DRAM ends.
    // Both go into the local copy, which reaches the caller only on success.
    member.dram_addr = reinterpret_cast<uint64_t>(machine.dram(chip).data()) + kWindowBase;
    member.dram_size = machine.dram_size() - kWindowBase;
    members.push_back({chip, physical_id});
  }
  // Group and ATS change once every member has passed, so an error halfway through the list leaves
  // the chip as it was.
  machine.with_chip(dmar.chip, [&](ChipState& chip) {
    chip.dmar_group = std::move(members);
    chip.ats = request.ats != 0;
  });
  std::memcpy(arg, &request, sizeof request);
  return 0;
}

// Issued while a device closes, after its management file: the FIFOs of the devices no longer
// claimed are let go at once.
base::Result<long, int> release_dmar(Machine& machine, const TreeEntry& dmar, int, void*) {
  machine.with_chip(dmar.chip, [](ChipState& chip) { chip.dmar_group.reset(); });
  machine.ipc().drop_unclaimed();
  return 0;
}

base::Result<long, int> enable_ats(Machine& machine, const TreeEntry& channel, int, void* arg) {
  if (arg == nullptr) return base::unexpected(EFAULT);
  uint64_t value = 0;
  std::memcpy(&value, arg, sizeof value);
  // Any non-zero value turns ATS on. set_dmar_group writes the same chip flag, so the later
  // request wins.
  machine.with_chip(channel.chip, [&](ChipState& chip) { chip.ats = value != 0; });
  return 0;
}

// ENXIO for a device that is not open in this process.
base::Result<long, int> next_message_number(Machine& machine, const TreeEntry& ipc, int, void*) {
  const std::optional<uint32_t> number = machine.ipc().next_message_number(ipc.device);
  if (!number) return base::unexpected(ENXIO);
  return long{*number};
}

// The lookup stops at the first row with the request's number, so a second row with that number
// for another file kind would not be reached.
struct Request {
  unsigned long request;
  EntryKind file;
  bool remote_only;
  Handler handle;
};

constexpr Request kRequests[] = {
    {driver::kSetAtu, EntryKind::Mgmt, false, set_atu},
    {driver::kQueryPhysicalId, EntryKind::Mgmt, false, query_physical_id},
    {driver::kSetDmarGroup, EntryKind::Dmar, false, set_dmar_group},
    {driver::kReleaseDmar, EntryKind::Dmar, false, release_dmar},
    {driver::kEnableAts, EntryKind::Channel, true, enable_ats},
    {driver::kNextMessageNumber, EntryKind::Ipc, false, next_message_number},
};

}  // namespace

base::Result<long, int> emulated_ioctl(int fd, unsigned long request, void* arg) {
  const OpenTreeFile open = VL_TRY(tree_file_of(fd));
  Machine& machine = *open.machine;
  const TreeEntry& entry = open.file->entry;
  // A fault whose request is 0 matches every request. Faults come before the table lookup, so they
  // answer unknown requests too.
  for (const IoctlFault& fault : machine.faults().ioctl_errno) {
    if (fault.request == 0 || fault.request == request) return base::unexpected(fault.os_error);
  }
  const auto known = std::find_if(std::begin(kRequests), std::end(kRequests),
                                  [&](const Request& candidate) { return candidate.request == request; });
  // The end test guards the dereferences after it. A known request on the wrong kind of file gets
  // the same ENOTTY as an unknown one.
  if (known == std::end(kRequests) || known->file != entry.kind || (known->remote_only && !entry.remote)) {
    return base::unexpected(ENOTTY);
  }
  return known->handle(machine, entry, fd, arg);
}

}  // namespace npu_emulator
