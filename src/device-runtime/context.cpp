/*
 * Plans how the NPUs of a mesh divide each chip's DRAM, and holds the parts of the device registry
 * that do not depend on the resource type. A mesh is normalised when built, and the planner relies
 * on that order to place neighbouring PE ranges one after the other. The registry templates take
 * the mutex, compare meshes and then ask for the layouts, matching them to the mesh's ids by
 * index.
 */
#include "device-runtime/context.h"

#include <algorithm>

#include "base/debug.h"
#include "device-runtime/spec.h"

namespace device_runtime {

base::Result<Mesh, device_id::DeviceIdError> Mesh::from(std::span<const DeviceId> ids) {
  if (ids.size() > kMaxDevices) return base::unexpected(device_id::DeviceIdError::TooManyDevices);
  Mesh mesh;
  mesh.ids_.assign(ids.begin(), ids.end());
  // Sorting must come first, as std::unique drops only adjacent duplicates. It also makes two
  // meshes of the same NPUs compare equal whatever order the callers listed them in.
  std::sort(mesh.ids_.begin(), mesh.ids_.end());
  mesh.ids_.erase(std::unique(mesh.ids_.begin(), mesh.ids_.end()), mesh.ids_.end());
  return mesh;
}

bool debug_fmt(base::DebugWriter& writer, const Mesh& mesh) {
  return writer.tuple("Mesh")
      .value([&](base::DebugWriter& w) { return base::render_debug(w, mesh.to_vector()); })
      .finish();
}

bool debug_fmt(base::DebugWriter& writer, const LogicalDeviceId& id) {
  return writer.record("LogicalDeviceId")
      .field("npu_ids",
             [&](base::DebugWriter& w) {
               return base::render_debug(w, id.npu_ids ? *id.npu_ids : std::vector<DeviceId>{});
             })
      .field("num_chips", [&](base::DebugWriter& w) { return base::render_debug(w, id.num_chips); })
      .field("num_npu_per_chip", [&](base::DebugWriter& w) { return base::render_debug(w, id.num_npu_per_chip); })
      .finish();
}

base::Result<std::vector<NpuMemoryLayout>, DeviceError> mesh_layouts(const Mesh& mesh) {
  const spec::PeeringSpec peering = spec::peering_spec();
  const spec::NpuMemorySpec memory = spec::npu_memory_spec();
  if (peering.num_pe_per_chip == 0) base::panic("a chip of no PEs");
  // PE ranges include both ends, so PEs 4 to 7 count as 7 - 4 + 1 = 4.
  const auto pe_count = [](const DeviceId& id) { return static_cast<uint8_t>(id.pe_id_end - id.pe_id + 1); };
  std::map<uint8_t, uint64_t> chip_pes;
  for (const DeviceId& id : mesh.ids()) chip_pes[id.chip_id] += pe_count(id);
  // A mesh on a single chip may cover just some of its PEs; full coverage is demanded only once
  // several chips take part.
  if (chip_pes.size() > 1) {
    for (const auto& [chip, pes] : chip_pes) {
      if (pes != peering.num_pe_per_chip) {
        return base::unexpected(DeviceError(base::Report(
            fmt::format("All devices in the mesh should have all PEs, but chip_id={} has {} PEs", chip, pes))));
      }
    }
  }
  base::Result<uint64_t, base::Report> region = spec::peer_region_size(peering, chip_pes.size());
  if (!region) return base::unexpected(DeviceError(std::move(region).error()));
  // The region is divided by all PEs of a chip, not by those in the mesh, so a PE's share does not
  // grow when the mesh leaves PEs out.
  const uint64_t share = *region / peering.num_pe_per_chip;
  const uint64_t local_per_pe = memory.dram_size - share;
  std::vector<NpuMemoryLayout> layouts;
  uint64_t offset = 0;
  const DeviceId* previous = nullptr;
  for (const DeviceId& id : mesh.ids()) {
    const bool follows = previous != nullptr && previous->chip_id == id.chip_id &&
                         id.pe_id == static_cast<uint8_t>(previous->pe_id_end + 1);
    // A new chip or a gap in the PEs starts a new plan at offset 0.
    if (!follows) offset = 0;
    const uint64_t pes = pe_count(id);
    // For PEs 0-3 followed by 4-7, the second range has offset 4: its peer base is 4 * share and
    // its local base is the region size plus 4 * local_per_pe. The values are positional and must
    // keep the field order of NpuMemoryLayout.
    layouts.push_back({pes * local_per_pe, pes * share, memory.dram_alignment, offset * local_per_pe + *region,
                       offset * share, static_cast<uint32_t>(memory.sram_size),
                       static_cast<uint32_t>(memory.sram_alignment),
                       static_cast<uint32_t>(memory.instruction_memory_size),
                       static_cast<uint32_t>(memory.instruction_memory_alignment), id.chip_id});
    offset += pes;
    previous = &id;
  }
  return layouts;
}

namespace context_detail {

// The mutex is never destroyed, so it stays usable while other static objects are torn down at
// exit.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

DeviceError mesh_mismatch() { return base::Report("Device mesh mismatch with already opened"); }

// Both ends are inclusive: 0-3 and 3-5 share PE 3, while 0-3 and 4-7 share none.
bool share_a_pe(const DeviceId& a, const DeviceId& b) {
  return a.chip_id == b.chip_id && a.pe_id <= b.pe_id_end && b.pe_id <= a.pe_id_end;
}

// Dereferences npu_ids unchecked; get_or_init rejects a null or empty list before calling this.
Mesh mesh_of(const LogicalDeviceId& device_id) {
  base::Result<Mesh, device_id::DeviceIdError> mesh = Mesh::from(*device_id.npu_ids);
  if (!mesh) base::panic(fmt::format("{:?}", mesh.error()));
  return std::move(*mesh);
}

}  // namespace context_detail

}  // namespace device_runtime
