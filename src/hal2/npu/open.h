// An opened device of either kind, with every handle through which the rest of the system
// talks to it, and its open and close.
//
// Morvanth: a card reached through its kernel driver's device files; Ziv: the virtual platform
// reached through the native device library. Both are built from the same parts: the peers
// with their DMA-remapping group, and a base of the memory fusion, the management part, the
// IPC part (messages for the runtime on the card) and the device's own DRAM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "hal2/driver/library_driver.h"
#include "hal2/hal_error.h"
#include "hal2/io/device_file.h"
#include "hal2/io/message_replies.h"
#include "hal2/io/op_batch.h"
#include "hal2/npu/arch.h"
#include "hal2/npu/device_claim.h"
#include "hal2/npu/memory_fusion.h"
#include "hal2/physical/dmar.h"
#include "hal2/physical/dram.h"

namespace hal2 {

struct NpuOpenRequest {
  std::string name;  // the device name, npu0pe0-1
  std::vector<DeviceId> peers;
  std::vector<DeviceId> memory_fusions;
  int32_t open_flags = 0;  // extra open flags of the IPC and DRAM channel files
  bool ats = false;
  NpuArch arch = NpuArch::Morvanth;
  // The directory that holds "mrvt" ("/dev" on a real machine).
  std::filesystem::path device_root = "/dev";
};

template <class Mgmt, class Ipc, class Dram>
struct NpuBase {
  MemoryFusionInfo fusion;
  Mgmt mgmt;
  Ipc ipc;
  Dram dram;
  // The device's PEs, held for this process while the device is open.
  DeviceClaim claim;
};

// The IPC file, and on an emulated card the replies to the messages that ask for one.
struct IpcFile {
  DeviceFile file;
  std::shared_ptr<MessageReplies> replies;

  // The ops that send a message to the runtime on the card: its write at offset 0. On an
  // emulated card, an op that writes it after the device's earlier messages and, when it asks
  // for a reply, ends with its own reply (message_replies.h), so that what follows it in a
  // batch starts once its program has ended, as the card orders it.
  OpBatch send(IoBuffer message, bool reply) const;
};

struct MorvanthNpu {
  PeerGroup peer_group;
  // The remote window, which peer copies read through.
  DramChannels peer_dram;
  NpuBase<DeviceFile, IpcFile, DramChannels> base;

  // `size` bytes from `src` of this device into `dst` of the peer on the chip of `dst_id`,
  // moved by the driver from the remote window straight into the peer's DRAM: one read op.
  // Peer "peer not found" when the chip is no peer (no channel turn is taken then).
  base::Result<OpBatch, HalError> copy_to_peer(uint64_t src, DeviceId dst_id, uint64_t dst, uint64_t size);
};

// A device of the native library and the base that its DRAM addresses start from.
struct LibraryDram {
  LibraryDriver driver;
  uint64_t base = 0;
};

struct ZivNpu {
  // One per peer chip, the first peer named for it; its base is the start of the chip's first
  // PE window, so that a copy's destination means the same on both kinds.
  std::map<uint8_t, LibraryDram> peer_instances;
  LibraryDriver dmar;
  NpuBase<LibraryDriver, LibraryDriver, LibraryDram> base;

  // The same copy staged in host memory: a read of this device's DRAM into a zeroed bounce
  // area, then a write of it into the peer's; two deferred ops.
  base::Result<OpBatch, HalError> copy_to_peer(uint64_t src, DeviceId dst_id, uint64_t dst, uint64_t size) const;
};

using OpenedNpu = std::variant<MorvanthNpu, ZivNpu>;

// Opens the device of the request's kind, step by step; a failing step releases what the
// open had created and gives its error. A device that shares a PE with a device open in this
// process is refused before anything is opened: Library(DeviceBusy). Runs on the thread of the
// ring that will serve the device's files.
base::async::Task<base::Result<OpenedNpu, HalError>> open_npu(NpuOpenRequest request);

// Closes every part of the device, also after a part failed to close, and gives the first
// failure.
base::async::Task<base::Result<void, HalError>> close_npu(OpenedNpu npu);

}  // namespace hal2
