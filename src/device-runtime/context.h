// The process-wide device context: every NPU is opened at most once per process, together
// with the NPUs of its mesh (the NPUs that know each other as peers and share one plan of
// peer memory), each on a worker of its own. Later requests get shared handles of the open
// devices, the per-NPU resources their caller allocates device memory from, and the mesh's
// notifier.
//
// The context is generic over the per-NPU resource R: R::construct(layout) builds it from an
// NPU's memory plan, R::combine(values) joins the values of the NPUs of one chip.
#pragma once

#include <boost/container/small_vector.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/debug_writer.h"
#include "base/event.h"
#include "base/panic.h"
#include "base/reflect.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "device-runtime/device/npu.h"
#include "device-runtime/device_error.h"
#include "device-runtime/notifier.h"

namespace device_runtime {

// The NPUs opened together: sorted by (chip, first PE, last PE), without duplicates, at most
// 16. A mesh may be empty.
class Mesh {
 public:
  static constexpr size_t kMaxDevices = 16;

  Mesh() = default;
  // TooManyDevices for more than 16 ids, duplicates counted.
  static base::Result<Mesh, device_id::DeviceIdError> from(std::span<const DeviceId> ids);

  std::span<const DeviceId> ids() const noexcept { return ids_; }
  bool empty() const noexcept { return ids_.empty(); }
  size_t size() const noexcept { return ids_.size(); }
  std::vector<DeviceId> to_vector() const { return {ids_.begin(), ids_.end()}; }

  friend bool operator==(const Mesh&, const Mesh&) = default;
  // Mesh([npu0pe0-3, npu0pe4-7])
  friend bool debug_fmt(base::DebugWriter& writer, const Mesh& mesh);

 private:
  boost::container::small_vector<DeviceId, kMaxDevices> ids_;
};

// The device a caller runs on: its NPUs in the caller's order.
struct LogicalDeviceId {
  std::shared_ptr<const std::vector<DeviceId>> npu_ids;
  uint64_t num_chips = 0;
  uint64_t num_npu_per_chip = 0;

  friend bool debug_fmt(base::DebugWriter& writer, const LogicalDeviceId& id);
};

// The memory plan of one NPU of a mesh.
struct NpuMemoryLayout {
  uint64_t local_dram_size = 0;  // DRAM of this NPU alone
  uint64_t peer_dram_size = 0;   // its share of its chip's peer region
  uint64_t dram_alignment = 0;
  uint64_t local_dram_base = 0;
  uint64_t peer_dram_base = 0;
  uint32_t sram_size = 0;
  uint32_t sram_alignment = 0;
  uint32_t instruction_memory_size = 0;
  uint32_t instruction_memory_alignment = 0;
  uint8_t chip_id = 0;
  friend bool operator==(const NpuMemoryLayout&, const NpuMemoryLayout&) = default;
};
VL_RECORD(NpuMemoryLayout, "NpuMemoryLayout", local_dram_size, peer_dram_size, dram_alignment, local_dram_base,
          peer_dram_base, sram_size, sram_alignment, instruction_memory_size, instruction_memory_alignment, chip_id)

// The plan of every NPU of the mesh, in mesh order. The NPUs of one chip that follow each
// other without a gap share one plan: the peer region at the bottom, split per PE, the local
// regions above it one after the other. A mesh on several chips must cover all PEs of each
// ("All devices in the mesh should have all PEs, but chip_id=0 has 4 PEs"), on at most 8
// chips ("too many NPUs to peer, num npu peering remote entry: 16").
base::Result<std::vector<NpuMemoryLayout>, DeviceError> mesh_layouts(const Mesh& mesh);

template <class R>
concept NpuResource = std::copy_constructible<R> && requires(const NpuMemoryLayout& layout, std::vector<R> values) {
  { R::construct(layout) } -> std::same_as<R>;
  { R::combine(std::move(values)) } -> std::same_as<base::Result<std::vector<R>, DeviceError>>;
};

template <NpuResource R>
struct ContextHandle {
  std::vector<std::shared_ptr<Npu>> devices;  // one per NPU of the device, in its order
  LogicalDeviceId device_id;
  R resources;
  Notifier notifier;
};

namespace context_detail {

inline constexpr const char* kTarget = "device_runtime::context";

template <class R>
struct Entry {
  std::shared_ptr<Npu> device;
  R resources;
  Notifier notifier;
  Mesh mesh;  // the mesh the NPU was opened with
};

// The one lock of the registry, held while a mesh opens.
std::mutex& registry_mutex();

// The table of R: opened NPUs by id, kept for the life of the process.
template <class R>
std::map<DeviceId, Entry<R>>& table() {
  static auto* entries = new std::map<DeviceId, Entry<R>>;
  return *entries;
}

enum class MeshState { Open, Incomplete, Mismatch };
// Whether every NPU of the mesh is open with this mesh; `opened` gives the mesh of an NPU's
// entry, or null.
template <class Lookup>
MeshState mesh_state(const Mesh& mesh, Lookup opened) {
  MeshState state = MeshState::Open;
  for (const DeviceId& id : mesh.ids()) {
    const Mesh* with = opened(id);
    if (with == nullptr) {
      state = MeshState::Incomplete;
    } else if (*with != mesh) {
      return MeshState::Mismatch;
    }
  }
  return state;
}

DeviceError mesh_mismatch();
// Whether two device ranges share a PE (one chip, intersecting PE ranges).
bool share_a_pe(const DeviceId& a, const DeviceId& b);

// Closes the NPUs of earlier passes that share a PE with a device of `mesh`, the mesh's own
// NPUs of a pass that opened it in part among them, and that nothing holds any more: the mesh
// may take their PEs then (a range is never open beside another that shares a PE with it, nor
// twice). One still held stays, and the open fails.
template <class R>
void close_unused_overlaps(std::map<DeviceId, Entry<R>>& entries, const Mesh& mesh) {
  std::erase_if(entries, [&](const auto& entry) {
    if (entry.second.device.use_count() != 1) return false;
    for (const DeviceId& id : mesh.ids()) {
      if (share_a_pe(id, entry.first)) return true;
    }
    return false;
  });
}
// The mesh of a device's own NPUs (TooManyDevices for more than 16 is a broken invariant).
Mesh mesh_of(const LogicalDeviceId& device_id);

// init_mesh with the registry lock held by the caller.
template <class R>
base::Result<void, DeviceError> init_mesh_locked(const Mesh& mesh) {
  VL_DEBUG(kTarget, "init_mesh: with mesh: {:?}", base::dbg(mesh));
  std::map<DeviceId, Entry<R>>& entries = table<R>();
  const MeshState state = mesh_state(mesh, [&](const DeviceId& id) -> const Mesh* {
    const auto found = entries.find(id);
    return found == entries.end() ? nullptr : &found->second.mesh;
  });
  if (state == MeshState::Mismatch) return base::unexpected(mesh_mismatch());
  if (state == MeshState::Open) {
    VL_DEBUG(kTarget, "init_mesh: mesh already initialized: {:?}", base::dbg(mesh));
    return {};
  }
  close_unused_overlaps(entries, mesh);
  const Notifier notifier;
  const std::vector<NpuMemoryLayout> layouts = VL_TRY(mesh_layouts(mesh));
  std::map<DeviceId, R> resources;
  for (size_t i = 0; i < layouts.size(); ++i) resources.emplace(mesh.ids()[i], R::construct(layouts[i]));
  for (const DeviceId& id : mesh.ids()) {
    VL_DEBUG(kTarget, "init_mesh: will open npu_id={:?}", base::dbg(id));
    auto device = std::make_shared<Npu>(VL_TRY(Npu::spawn(id, mesh.to_vector())));
    entries.insert_or_assign(id, Entry<R>{std::move(device), resources.at(id), notifier, mesh});
  }
  return {};
}

}  // namespace context_detail

// Makes sure every NPU of the mesh is open with this mesh: when one is not, opens them all
// (with one new notifier), replacing entries of earlier passes. An NPU open with another
// mesh refuses ("Device mesh mismatch with already opened").
template <NpuResource R>
base::Result<void, DeviceError> init_mesh(const Mesh& mesh) {
  const std::lock_guard lock(context_detail::registry_mutex());
  return context_detail::init_mesh_locked<R>(mesh);
}

// The handle of the device on the NPUs of `device_id` among `mesh` (empty: the mesh of the
// device's own NPUs), opening the mesh first when needed.
template <NpuResource R>
base::Result<ContextHandle<R>, DeviceError> get_or_init(LogicalDeviceId device_id, Mesh mesh) {
  using namespace context_detail;
  VL_DEBUG(kTarget, "get_or_init: device_id={:?}, with mesh: {:?}", base::dbg(device_id), base::dbg(mesh));
  if (!device_id.npu_ids || device_id.npu_ids->empty()) base::panic("a logical device without NPUs");
  if (mesh.empty()) {
    VL_DEBUG(kTarget, "get_or_init: empty mesh, adding npu_ids to mesh");
    mesh = mesh_of(device_id);
  }
  // One hold of the lock for the opening and the lookup: a pass for another mesh in between
  // could close the NPUs just opened, which nothing holds yet.
  const std::lock_guard lock(registry_mutex());
  if (auto opened = init_mesh_locked<R>(mesh); !opened) return base::unexpected(std::move(opened).error());
  const std::map<DeviceId, Entry<R>>& entries = table<R>();
  const auto entry_of = [&](const DeviceId& id) -> const Entry<R>& {
    const auto found = entries.find(id);
    if (found == entries.end()) base::panic(fmt::format("{} is not in the mesh it was opened with", id));
    return found->second;
  };
  const std::vector<DeviceId>& ids = *device_id.npu_ids;
  const Entry<R>& first = entry_of(ids.front());
  std::optional<R> resources;
  if (device_id.num_npu_per_chip <= 1) {
    resources.emplace(first.resources);
  } else {
    std::vector<R> chip;
    for (const DeviceId& id : ids) {
      if (id.chip_id == ids.front().chip_id) chip.push_back(entry_of(id).resources);
    }
    std::vector<R> combined = VL_TRY(R::combine(std::move(chip)));
    if (combined.empty()) base::panic("combining the resources of a chip gave none");
    resources.emplace(std::move(combined.front()));
  }
  std::vector<std::shared_ptr<Npu>> devices;
  for (const DeviceId& id : ids) devices.push_back(entry_of(id).device);
  return ContextHandle<R>{std::move(devices), std::move(device_id), std::move(*resources), first.notifier};
}

}  // namespace device_runtime
