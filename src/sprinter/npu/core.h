// NPU cores: one NPU device of a chip (a core or a fused range of cores) opened through the
// device runtime, with its device handles (one per half of the chip it covers, commands go
// to the first), the DRAM allocator of its NPUs, and its neighbour table: the cores it
// shares DRAM with (memory-unified) and the cores it can copy DRAM to directly (peered).
#pragma once

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/async/task.h"
#include "base/debug_fwd.h"
#include "base/once_cell.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "device-runtime/commands.h"
#include "device-runtime/device/npu.h"
#include "device-runtime/notifier.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/npu/allocator.h"
#include "sprinter/npu/core_fwd.h"  // IWYU pragma: export

namespace sprinter {

struct Neighbor {
  std::weak_ptr<const Core> core;
  bool memory_unified = false;  // false: peered
  // "Neighbor { core: (Weak), memory_unified: true }"
  friend bool debug_fmt(base::DebugWriter& writer, const Neighbor& neighbor);
};
using NeighborTable = std::map<NpuDevice, Neighbor>;

// Each device's peers outside its group.
using PeerMap = std::map<NpuDevice, std::vector<NpuDevice>>;

class Core {
 public:
  Core(NpuDevice device, std::vector<std::shared_ptr<device_runtime::Npu>> handles, NpuAllocator allocator,
       device_runtime::Notifier notifier);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const NpuDevice& device() const noexcept { return device_; }
  // The device-runtime identifier of the first handle: the target of peer copies.
  const device_id::DeviceId& device_id() const { return handles_.front()->id(); }
  const std::vector<std::shared_ptr<device_runtime::Npu>>& handles() const noexcept { return handles_; }
  const NpuAllocator& allocator() const noexcept { return allocator_; }
  // The notification values of the core's mesh (a shared handle: copies use the same pool).
  device_runtime::Notifier notifier() const { return notifier_; }
  uint64_t instruction_memory_size() const noexcept { return allocator_.instruction_memory_size(); }

  // Stores the table once; false when it was set or read before.
  bool set_neighbors(NeighborTable table);
  // A live neighbour entry for `other` itself that is not memory-unified; never the core
  // itself. The first query of a core whose table was never set fixes it as empty.
  bool is_peered_with(const Core& other) const;
  // The core itself, or a live memory-unified neighbour entry for `other`.
  bool is_memory_unified_with(const Core& other) const;

  // The units of profile collection: the halves of the chip the core covers.
  boost::container::small_vector<NpuDevice, 2> clusters() const { return device_.split_halves(); }

  // Runs one batch on the first device handle. `held` (the memory and locks the commands use)
  // lives until the batch has ended on the device, also when the caller stops waiting.
  base::async::Task<base::Result<void, NpuError>> execute(device_runtime::Commands commands,
                                                          std::shared_ptr<const void> held) const;
  // The same on device handle `handle` (a Panic past the handles).
  base::async::Task<base::Result<void, NpuError>> execute_on(size_t handle, device_runtime::Commands commands,
                                                             std::shared_ptr<const void> held) const;

  // One Write of `length` host bytes at `host` to DRAM address `dest`.
  base::async::Task<base::Result<void, NpuError>> copy_from_host(uint64_t dest, const void* host, uint64_t length,
                                                                 std::shared_ptr<const void> held) const;
  // One Read of `length` bytes at DRAM address `src` into host memory at `host`.
  base::async::Task<base::Result<void, NpuError>> copy_to_host(uint64_t src, void* host, uint64_t length,
                                                               std::shared_ptr<const void> held) const;
  // One Copy of `bytes` from DRAM address `src` to `dest` in the DRAM of the peer core `to`.
  base::async::Task<base::Result<void, NpuError>> copy_to_device(const Core& to, uint64_t src, uint64_t dest,
                                                                 uint64_t bytes,
                                                                 std::shared_ptr<const void> held) const;

  // The device's display text.
  friend fmt::appender format_display(fmt::appender out, const Core& core);
  // "Core { device: Device::npu(0, 1), neighbors: {..} }"; a table not set yet prints as
  // "OnceCell(<uninit>)".
  friend bool debug_fmt(base::DebugWriter& writer, const Core& core);

 private:
  const NeighborTable& neighbors() const;
  const Neighbor* neighbor_entry(const Core& other) const;

  NpuDevice device_;
  std::vector<std::shared_ptr<device_runtime::Npu>> handles_;
  NpuAllocator allocator_;
  device_runtime::Notifier notifier_;
  mutable base::OnceCell<NeighborTable> neighbors_;
};

// Opens one core per device, in order: UnsupportedCoreRange for a range the device runtime
// has no device for, OverlappingPeers for a peer that overlaps its device, and the device
// runtime's failures. Each device's NPUs open among the group's and its peers'. Neighbours
// are not set. Blocks the calling thread, which must not run tasks, while devices open.
base::Result<std::vector<NpuCore>, NpuError> open_cores(std::span<const NpuDevice> devices, const PeerMap& peers);

}  // namespace sprinter
