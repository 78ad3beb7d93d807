/*
 * Keeps one process-wide map from each single core of a device to the open core that covers it,
 * and opens cores only while holding that map's mutex. Both entry points first ask live_overlap
 * whether a requested range is taken, then open, then record the new cores with enter. The map
 * holds weak references, so the handles given to callers are what keep a core findable here.
 */
#include "sprinter/npu/core_table.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/panic.h"
#include "sprinter/device/env_devices.h"

namespace sprinter {

namespace {

class CoreTable {
 public:
  // Callers lock this around every use of the methods below, which take no lock themselves.
  std::mutex mutex;

  // The live core that holds a core of `device`, dropping dead entries on the way.
  NpuCore live_overlap(const NpuDevice& device) {
    // For a request of cores 0 to 3 while a live core covers 2 and 3, indices 0 and 1 find nothing
    // and index 2 returns that core.
    for (unsigned core = device.first_core_idx; core <= device.last_core_idx; ++core) {
      const auto entry = entries_.find({device.device_idx, static_cast<uint8_t>(core)});
      if (entry == entries_.end()) continue;
      if (NpuCore live = entry->second.lock()) return live;
      entries_.erase(entry);
    }
    return nullptr;
  }

  void enter(const NpuCore& core) {
    const NpuDevice& device = core->device();
    for (unsigned index = device.first_core_idx; index <= device.last_core_idx; ++index) {
      entries_.insert_or_assign({device.device_idx, static_cast<uint8_t>(index)}, core);
    }
  }

 private:
  std::map<std::pair<uint8_t, uint8_t>, std::weak_ptr<Core>> entries_;
};

CoreTable& table() {
  // Never deleted, so the table stays usable while other statics are being destroyed.
  static auto* instance = new CoreTable;
  return *instance;
}

}  // namespace

base::Result<NpuCore, NpuError> core_for_device(const NpuDevice& device) {
  (void)env_devices();
  CoreTable& cores = table();
  // Held across the opening too: otherwise two threads could both find the range free and both
  // open it.
  const std::lock_guard lock(cores.mutex);
  if (NpuCore live = cores.live_overlap(device)) {
    if (live->device() == device) return live;
    return base::unexpected(NpuError(npu_error::CoresInUse{device}));
  }
  const NpuDevice alone[] = {device};
  std::vector<NpuCore> opened = VL_TRY(open_cores(alone, {}));
  cores.enter(opened.front());
  return std::move(opened.front());
}

base::Result<std::vector<NpuCore>, NpuError> init_cores(std::span<const CoreGroup> groups) {
  (void)env_devices();
  CoreTable& cores = table();
  const std::lock_guard lock(cores.mutex);
  // Holds the new cores until the call returns, and sorts them by device, so the result follows
  // device order and not group order.
  std::map<NpuDevice, NpuCore> opened;
  for (const CoreGroup& group : groups) {
    for (const NpuDevice& device : group.devices) {
      if (cores.live_overlap(device)) return base::unexpected(NpuError(npu_error::CoresInUse{device}));
    }
    std::vector<NpuCore> group_cores = VL_TRY(open_cores(group.devices, group.peers));
    for (size_t i = 0; i < group_cores.size(); ++i) opened.insert_or_assign(group.devices[i], group_cores[i]);
  }
  // Lookups start after every group is open, so a peer may belong to a later group.
  const auto core_of = [&](const NpuDevice& device) -> const NpuCore& {
    const auto found = opened.find(device);
    if (found == opened.end()) base::panic(fmt::format("no core was opened for {}", device));
    return found->second;
  };
  for (const CoreGroup& group : groups) {
    for (const NpuDevice& device : group.devices) {
      const NpuCore& core = core_of(device);
      cores.enter(core);
      NeighborTable neighbors;
      for (const NpuDevice& other : group.devices) {
        if (other != device) neighbors.insert_or_assign(other, Neighbor{core_of(other), true});
      }
      // Peers go in last, so a device that is both in the group and a peer ends up peered.
      if (const auto peers = group.peers.find(device); peers != group.peers.end()) {
        for (const NpuDevice& peer : peers->second) neighbors.insert_or_assign(peer, Neighbor{core_of(peer), false});
      }
      if (!core->set_neighbors(std::move(neighbors))) base::panic("`Core::neighbors` altered during initialization");
    }
  }
  std::vector<NpuCore> all;
  for (auto& [device, core] : opened) all.push_back(std::move(core));
  return all;
}

}  // namespace sprinter
