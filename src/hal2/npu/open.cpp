/*
 * Acquires the handles of a device one after another, closes them again, and builds the ops for
 * messages and peer copies. open_npu takes the PE claim before anything else and hands it to the
 * path of the requested kind, which moves it into the finished device as its last step. An error
 * on the way returns at once, and the locals that hold the parts so far clean up. Morvanth awaits
 * device-file opens, while Ziv creates library drivers that have to be closed explicitly.
 */
#include "hal2/npu/open.h"

#include <algorithm>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "hal2/io/device_file_driver.h"
#include "hal2/io/device_ops.h"
#include "hal2/io/submission.h"
#include "hal2/physical/mgmt.h"

namespace hal2 {

namespace {

namespace fs = std::filesystem;
using base::async::Task;
using OpenResult = base::Result<OpenedNpu, HalError>;

constexpr const char* kLocalDram = "velmora_hal::physical::dram::local";

// The request and the claim are taken by value so that they live in the coroutine frame across
// every co_await. On an early return the claim is destroyed with the frame, which gives the PEs
// back.
Task<OpenResult> open_morvanth(NpuOpenRequest request, DeviceClaim claim) {
  const DeviceTree tree = DeviceTree::at(request.device_root);
  // The DMA-remapping file belongs to the chip, not to the PE range: npu0pe0-1 opens npu0dmar.
  const std::string stem(device_stem(request.name));
  const fs::path dmar_path = tree.path(stem + "dmar");
  base::Result<DeviceFile, HalError> dmar = co_await DeviceFileDriver::open(tree, dmar_path, 0);
  if (!dmar) co_return base::unexpected(std::move(dmar).error());
  // The group takes over the dmar file, so a failed setup drops it too. Its remote_base is needed
  // for the remote channels opened next.
  PeerGroup peers = VL_CO_TRY(
      PeerGroup::setup(tree, request.name, request.peers, request.memory_fusions, request.ats, std::move(*dmar)));
  base::Result<DramChannels, HalError> remote =
      co_await DramChannels::open(tree, request.name, peers.remote_base, request.open_flags, true, request.ats);
  if (!remote) co_return base::unexpected(std::move(remote).error());
  // Fusions on another chip are refused here; PeerGroup::setup looks at their PE numbers only.
  // fusion.base equals peers.remote_base, as both start from the lowest PE of the device and its
  // fusions.
  const MemoryFusionInfo fusion = VL_CO_TRY(compute_memory_fusion(request.name, request.memory_fusions));
  const fs::path mgmt_file = mgmt_path(tree, request.name);
  base::Result<DeviceFile, HalError> mgmt = co_await DeviceFileDriver::open(tree, mgmt_file, 0);
  if (!mgmt) co_return base::unexpected(std::move(mgmt).error());
  VL_CO_TRY(set_atu(*mgmt, fusion));
  const fs::path ipc_path = tree.path(request.name);
  base::Result<DeviceFile, HalError> ipc = co_await DeviceFileDriver::open(tree, ipc_path, request.open_flags);
  if (!ipc) co_return base::unexpected(std::move(ipc).error());
  // The IPC file is only lent here and moves into the device in the final step. The replies may be
  // null, which IpcFile::send and close_morvanth check for.
  base::Result<std::shared_ptr<MessageReplies>, HalError> replies =
      co_await tree.ops->open_replies(tree, request.name, *ipc);
  if (!replies) co_return base::unexpected(std::move(replies).error());
  base::Result<DramChannels, HalError> local =
      co_await DramChannels::open(tree, request.name, fusion.base, request.open_flags, false, request.ats);
  if (!local) co_return base::unexpected(std::move(local).error());
  co_return OpenedNpu(MorvanthNpu{
      std::move(peers),
      std::move(*remote),
      {fusion, std::move(*mgmt), IpcFile{std::move(*ipc), std::move(*replies)}, std::move(*local), std::move(claim)}});
}

// The library devices of a Ziv open so far, destroyed again when the open fails.
struct ZivParts {
  std::map<uint8_t, LibraryDram> peers;
  std::optional<LibraryDriver> dmar;
  std::optional<LibraryDriver> mgmt;
  std::optional<LibraryDriver> ipc;
  std::optional<LibraryDriver> dram;

  ZivParts() = default;
  // Not copyable, since two copies would close the same drivers twice.
  ZivParts(const ZivParts&) = delete;
  ZivParts& operator=(const ZivParts&) = delete;
  // Closes whatever an unfinished open has created. An optional still holds a value after its
  // driver was moved out, so a successful open must empty the parts before this runs.
  ~ZivParts() {
    for (auto& [chip, peer] : peers) std::move(peer.driver).close();
    for (std::optional<LibraryDriver>* part : {&dmar, &mgmt, &ipc, &dram}) {
      if (*part) std::move(**part).close();
    }
  }
};

base::Result<LibraryDriver, HalError> library_device(const std::string& name) { return LibraryDriver::create(name); }

Task<OpenResult> open_ziv(NpuOpenRequest request, DeviceClaim claim) {
  ZivParts parts;
  for (const DeviceId& peer : request.peers) {
    // A second peer on the same chip is skipped here, where the Morvanth path refuses it: of
    // npu1pe0 and npu1pe1 only the first gets a driver.
    if (parts.peers.contains(peer.chip_id)) continue;
    const std::string name = peer.to_name();
    VL_DEBUG(kLocalDram, "Open ZIV DRAM {:?}", base::dbg(name));
    LibraryDriver driver = VL_CO_TRY(library_device(name));
    // A peer's addresses count from the start of its chip's first PE window, as the driver's
    // DRAM addresses of device-file peers do.
    parts.peers.emplace(peer.chip_id, LibraryDram{std::move(driver), kDramWindowBase});
  }
  std::vector<DeviceId> sorted = request.peers;
  std::sort(sorted.begin(), sorted.end());
  const base::Result<DeviceId, device_id::DeviceIdError> own = DeviceId::parse(request.name);
  if (!own) co_return base::unexpected(invalid_device_id());
  // The device's own name is opened four times in this function, giving separate drivers for
  // remapping, management, IPC and DRAM.
  parts.dmar.emplace(VL_CO_TRY(library_device(request.name)));
  std::vector<GroupMember> members;
  // No physical id is queried on this path; the chip number stands in for both ids. Peers that
  // share a chip may repeat here, as the native call merges them into one bit.
  for (const DeviceId& peer : sorted) members.push_back({FileId{peer.chip_id}, PhysicalId{peer.chip_id}});
  const GroupMember own_member{FileId{own->chip_id}, PhysicalId{own->chip_id}};
  VL_CO_TRY(set_dmar_group_native(parts.dmar->library(), own_member, members));
  const MemoryFusionInfo fusion = VL_CO_TRY(compute_memory_fusion(request.name, request.memory_fusions));
  parts.mgmt.emplace(VL_CO_TRY(library_device(request.name)));
  VL_TRACE("velmora_hal::physical::mgmt", "Set ATU: npu_id: 0b{:b}, pe_ids: 0b{:b}, fusion_pe_ids: 0b{:b}",
           fusion.npu_id, fusion.pe_ids, fusion.fusion_pe_ids);
  // The order of the bytes matters: chip, own PEs, reachable PEs. An unfused npu0pe0-1 sends 0,
  // 0b11, 0b11.
  std::vector<uint8_t> fusion_bytes{fusion.npu_id, fusion.pe_ids, fusion.fusion_pe_ids};
  Submission submission = Submission::submit(parts.mgmt->fuse_memory(IoBuffer::from_bytes(std::move(fusion_bytes))));
  // One submitted operation should yield one result. An empty optional means that the batch ended
  // without any, which is treated as a broken invariant and not as a device error.
  std::optional<OpResult> fused = co_await submission.next();
  if (!fused) base::panic("the memory fusion ended without a result");
  if (!*fused) co_return base::unexpected(std::move(*fused).error());
  parts.ipc.emplace(VL_CO_TRY(library_device(request.name)));
  VL_DEBUG(kLocalDram, "Open ZIV DRAM {:?}", base::dbg(request.name));
  // The last step that can return an error; until here, ZivParts closes the earlier drivers on
  // failure.
  LibraryDriver dram = VL_CO_TRY(library_device(request.name));
  ZivNpu npu{std::move(parts.peers),
             std::move(*parts.dmar),
             {fusion, std::move(*parts.mgmt), std::move(*parts.ipc), LibraryDram{std::move(dram), fusion.base},
              std::move(claim)}};
  // The drivers now belong to npu. Clearing the map and the optionals keeps the destructor of
  // ZivParts from calling close on moved-from drivers.
  parts.peers.clear();
  parts.dmar.reset();
  parts.mgmt.reset();
  parts.ipc.reset();
  co_return OpenedNpu(std::move(npu));
}

// Keeps the first failure of a sequence of steps that all run.
class FirstFailure {
 public:
  void keep(base::Result<void, HalError> step) {
    // Replaces the stored result only while that is still a success: after success, error A, error
    // B, it holds A.
    if (!step && result_) result_ = std::move(step);
  }
  base::Result<void, HalError> take() { return std::move(result_); }

 private:
  base::Result<void, HalError> result_;
};

// No step returns early, so a failure does not leave later parts open. The claim stays inside npu
// and is given back only when the parameter is destroyed, after the files are closed.
Task<base::Result<void, HalError>> close_morvanth(MorvanthNpu npu) {
  FirstFailure first;
  first.keep(co_await DramChannels::close(std::move(npu.peer_dram)));
  std::vector<DeviceFile> ipc;
  ipc.push_back(std::move(npu.base.ipc.file));
  // The records' file is closed together with the IPC file, and each of the two results is kept on
  // its own.
  if (npu.base.ipc.replies) ipc.push_back(npu.base.ipc.replies->release_records());
  std::vector<base::Result<void, HalError>> ipc_closed = co_await DeviceFileDriver::close_all(std::move(ipc));
  for (base::Result<void, HalError>& closed : ipc_closed) first.keep(std::move(closed));
  first.keep(co_await DramChannels::close(std::move(npu.base.dram)));
  {
    // The inner scope ends the life of the management file before the group is released; no result
    // of this close reaches the caller.
    const DeviceFile mgmt = std::move(npu.base.mgmt);
  }
  // The release goes through the dmar file, so it has to come before that file is closed.
  first.keep(release_dmar(npu.peer_group.dmar));
  first.keep(co_await DeviceFileDriver::close(std::move(npu.peer_group.dmar)));
  co_return first.take();
}

// Reports no failures, which is why close_npu gives success for this kind.
void close_ziv(ZivNpu npu) {
  std::move(npu.base.ipc).close();
  std::move(npu.base.dram.driver).close();
  std::move(npu.base.mgmt).close();
  std::move(npu.dmar).close();
  for (auto& [chip, peer] : npu.peer_instances) std::move(peer.driver).close();
}

}  // namespace

Task<OpenResult> open_npu(NpuOpenRequest request) {
  // A name that does not parse fails the open of either kind on its own.
  DeviceClaim claim;
  if (const base::Result<DeviceId, device_id::DeviceIdError> id = DeviceId::parse(request.name)) {
    // Taken before either path starts, so a busy PE stops the open with no file or driver created.
    // For a name that does not parse, the claim stays empty.
    claim = VL_CO_TRY(DeviceClaim::take(*id));
  }
  if (request.arch == NpuArch::Ziv) co_return co_await open_ziv(std::move(request), std::move(claim));
  co_return co_await open_morvanth(std::move(request), std::move(claim));
}

Task<base::Result<void, HalError>> close_npu(OpenedNpu npu) {
  if (auto* ziv = std::get_if<ZivNpu>(&npu)) {
    close_ziv(std::move(*ziv));
    co_return base::Result<void, HalError>();
  }
  co_return co_await close_morvanth(std::move(std::get<MorvanthNpu>(npu)));
}

OpBatch IpcFile::send(IoBuffer message, bool reply) const {
  // Without reply records the reply flag has no effect, and the message is a plain write.
  if (!replies) return DeviceFileDriver::write_at(file, std::move(message), 0);
  return MessageReplies::send(replies, file, std::move(message), reply);
}

base::Result<OpBatch, HalError> MorvanthNpu::copy_to_peer(uint64_t src, DeviceId dst_id, uint64_t dst, uint64_t size) {
  VL_TRACE("velmora_hal::npu::morvanth", "Copy from {:#x}({}) to {:#x}({}) (size: {:#x})", src, base.fusion.device, dst,
           dst_id, size);
  // Only the chip of dst_id selects the peer; its PE numbers do not shift the destination.
  const auto peer = peer_group.peer_dram_addrs.find(dst_id.chip_id);
  if (peer == peer_group.peer_dram_addrs.end()) return base::unexpected(HalError(hal_error::Peer{"peer not found"}));
  // Both addresses are checked before next_read, so an overflowing one takes no channel turn
  // either. With a remote base of 0xC0'0000'0000, src 0x1000 reads from 0xC0'0000'1000.
  const uint64_t to = VL_TRY(card_address(peer->second, dst));
  const uint64_t from = VL_TRY(card_address(peer_dram.base(), src));
  // The destination is the peer's DRAM as the driver maps it: no host memory is involved.
  IoBuffer destination = IoBuffer::view(reinterpret_cast<void*>(to), size);
  return DeviceFileDriver::read_at(peer_dram.next_read(), std::move(destination), from);
}

base::Result<OpBatch, HalError> ZivNpu::copy_to_peer(uint64_t src, DeviceId dst_id, uint64_t dst, uint64_t size) const {
  VL_TRACE("velmora_hal::npu::base", "Copy from {:#x}({}) to {:#x}({}) (size: {:#x})", src, base.fusion.device, dst,
           dst_id, size);
  const auto peer = peer_instances.find(dst_id.chip_id);
  if (peer == peer_instances.end()) return base::unexpected(HalError(hal_error::Peer{"peer not found"}));
  const uint64_t to = VL_TRY(card_address(peer->second.base, dst));
  const uint64_t from = VL_TRY(card_address(base.dram.base, src));
  // Both transfers share the bounce area, which lives until the later of them lets go.
  IoBuffer bounce = IoBuffer::zeroed(size);
  // A second buffer over the same segments, needed because each transfer consumes the buffer it is
  // given. It has to be built before bounce is moved away below.
  IoBuffer read_view(std::vector<iovec>(bounce.segments().begin(), bounce.segments().end()), {size}, bounce.owner());
  // The order of the chain matters: a write that ran before the read would send the zeroes of the
  // fresh bounce area.
  return OpBatch::chain(base.dram.driver.read_dram(std::move(read_view), from),
                        peer->second.driver.write_dram(std::move(bounce), to));
}

}  // namespace hal2
