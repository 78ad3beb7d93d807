/*
 * Opens NPU devices as cores, runs command batches on their device handles and answers which other
 * cores share or can receive their DRAM. Opening checks the peers, gathers the runtime ids of
 * group and peers into a mesh, and builds a core from what the device runtime returns. The three
 * copy methods each wrap one command into a batch and go through execute to execute_on, which
 * spawns the batch as a separate task and waits for it. Neighbour queries read a table that can be
 * stored only once, so it has to be set before the first query.
 */
#include "sprinter/npu/core.h"

#include <initializer_list>
#include <utility>

#include "base/debug.h"
#include "base/event.h"
#include "device-runtime/context.h"

namespace sprinter {

namespace {

namespace c = device_runtime::device_command;
using base::async::Task;

constexpr const char* kCoreSpanTarget = "telemetry_uncategorized";

// Runs the batch on the device and lets go of what it holds once the batch has ended.
Task<base::Result<void, device_runtime::DeviceError>> run_holding(std::shared_ptr<device_runtime::Npu> npu,
                                                                  device_runtime::Commands commands,
                                                                  std::shared_ptr<const void> held) {
  base::Result<void, device_runtime::DeviceError> result = co_await npu->execute(std::move(commands));
  // Dropped here rather than with the coroutine frame, so this task's share of the memory and
  // locks is gone before the waiting caller sees the result.
  held.reset();
  co_return result;
}

// The span of a core copy: its addresses and byte count first, then `name` and `cat`.
base::log::Span copy_span(const char* span_name, const char* operation,
                          std::initializer_list<std::pair<const char*, uint64_t>> fields) {
  base::log::Span span(base::log::Level::Info, kCoreSpanTarget, span_name);
  // Without a recorder the fields are skipped, so a copy does not pay for formatting or storing
  // them.
  if (!span.is_enabled()) return span;
  for (const auto& [name, value] : fields) span.field(name, value);
  return std::move(span).field("name", operation).field("cat", "Sprinter");
}

// Translates a device into the runtime's ids; a failed translation is reported by device index and
// core range, without the underlying id error.
base::Result<RuntimeDeviceIds, NpuError> runtime_ids(const NpuDevice& device) {
  base::Result<RuntimeDeviceIds, device_id::DeviceIdError> ids = runtime_device_ids(device);
  if (!ids)
    return base::unexpected(NpuError(npu_error::UnsupportedCoreRange{device.device_idx, core_range_of(device)}));
  return std::move(*ids);
}

base::Result<NpuCore, NpuError> open_one(const NpuDevice& device, std::span<const NpuDevice> group,
                                         std::span<const NpuDevice> peers) {
  // Checked before anything is opened, so an overlap costs no device work. Only this device is
  // compared with its own peers; group members are not compared with each other here.
  for (const NpuDevice& peer : peers) {
    if (peer.overlaps(device)) return base::unexpected(NpuError(npu_error::OverlappingPeers{device, peer}));
  }
  const RuntimeDeviceIds ids = VL_TRY(runtime_ids(device));
  std::vector<device_id::DeviceId> mesh_ids;
  // The mesh takes the ids of the whole group first, this device's own included, and then those of
  // the peers. One member that cannot be translated fails the opening.
  for (std::span<const NpuDevice> devices : {group, peers}) {
    for (const NpuDevice& member : devices) {
      const RuntimeDeviceIds member_ids = VL_TRY(runtime_ids(member));
      mesh_ids.insert(mesh_ids.end(), member_ids.ids.begin(), member_ids.ids.end());
    }
  }
  base::Result<device_runtime::Mesh, device_id::DeviceIdError> mesh = device_runtime::Mesh::from(mesh_ids);
  if (!mesh) return base::unexpected(NpuError(npu_error::DeviceId{mesh.error()}));
  // The logical device names only this core's own ids, while the mesh above also covers the
  // devices it is opened among.
  device_runtime::LogicalDeviceId logical{
      std::make_shared<const std::vector<device_id::DeviceId>>(ids.ids.begin(), ids.ids.end()), ids.num_chips,
      ids.num_npu_per_chip};
  base::Result<device_runtime::ContextHandle<NpuAllocator>, device_runtime::DeviceError> opened =
      device_runtime::get_or_init<NpuAllocator>(std::move(logical), std::move(*mesh));
  if (!opened) return base::unexpected(NpuError::runtime(std::move(opened).error()));
  return std::make_shared<Core>(device, std::move(opened->devices), std::move(opened->resources),
                                std::move(opened->notifier));
}

}  // namespace

Core::Core(NpuDevice device, std::vector<std::shared_ptr<device_runtime::Npu>> handles, NpuAllocator allocator,
           device_runtime::Notifier notifier)
    : device_(device), handles_(std::move(handles)), allocator_(std::move(allocator)), notifier_(std::move(notifier)) {
  // device_id() reads the first handle and execute() runs on handle 0, so both depend on there
  // being at least one.
  if (handles_.empty()) base::panic(fmt::format("the core {} has no device handle", device_));
}

bool Core::set_neighbors(NeighborTable table) {
  bool stored = false;
  // The lambda runs only if the cell is still empty, so `stored` tells whether this call's table
  // was the one kept; otherwise the existing table stays unchanged.
  neighbors_.get_or_init([&] {
    stored = true;
    return std::move(table);
  });
  return stored;
}

const NeighborTable& Core::neighbors() const {
  return neighbors_.get_or_init([] { return NeighborTable(); });
}

const Neighbor* Core::neighbor_entry(const Core& other) const {
  const NeighborTable& table = neighbors();
  const auto entry = table.find(other.device_);
  // Matching the device key is not enough: the entry must still point at this very object. An
  // expired weak pointer locks to null and so never equals `&other`, and another core opened later
  // for the same device does not match either.
  if (entry == table.end() || entry->second.core.lock().get() != &other) return nullptr;
  return &entry->second;
}

bool Core::is_peered_with(const Core& other) const {
  if (&other == this) return false;
  const Neighbor* entry = neighbor_entry(other);
  // Only this core's table is consulted, so the answer can differ when asked from the other side.
  // For two distinct cores at most one of this and is_memory_unified_with is true, and both are
  // false without a live entry.
  return entry != nullptr && !entry->memory_unified;
}

bool Core::is_memory_unified_with(const Core& other) const {
  if (&other == this) return true;
  const Neighbor* entry = neighbor_entry(other);
  return entry != nullptr && entry->memory_unified;
}

Task<base::Result<void, NpuError>> Core::execute(device_runtime::Commands commands,
                                                 std::shared_ptr<const void> held) const {
  // Not a coroutine itself: it hands on the task of execute_on, so no extra frame is created.
  return execute_on(0, std::move(commands), std::move(held));
}

Task<base::Result<void, NpuError>> Core::execute_on(size_t handle, device_runtime::Commands commands,
                                                    std::shared_ptr<const void> held) const {
  // A core with two handles accepts 0 and 1; 2 panics before the batch is spawned. The core must
  // stay alive while this task runs, since its members are read through `this`; the spawned batch
  // keeps its own share of the handle.
  if (handle >= handles_.size()) {
    base::panic_index_out_of_bounds(fmt::format("{}", handles_.size()), fmt::format("{}", handle));
  }
  // The batch runs as a task of its own: a caller that stops waiting leaves it to end on the
  // device with what it holds.
  base::async::JoinHandle<base::Result<void, device_runtime::DeviceError>> flight =
      base::async::spawn(run_holding(handles_[handle], std::move(commands), std::move(held)));
  base::async::JoinResult<base::Result<void, device_runtime::DeviceError>> ended = co_await flight.join();
  // Two layers of failure: a batch task that ended without a result is a panic here, while an
  // error the device reported is returned to the caller as an NpuError below.
  if (!ended) base::panic(fmt::format("a device command on {} stopped: {}", device_, ended.error().message));
  if (!*ended) co_return base::unexpected(NpuError::runtime(std::move(*ended).error()));
  co_return base::Result<void, NpuError>();
}

Task<base::Result<void, NpuError>> Core::copy_from_host(uint64_t dest, const void* host, uint64_t length,
                                                        std::shared_ptr<const void> held) const {
  const base::log::Span span = copy_span("copy_from_host", "NpuCore::copy_from_host", {{"dest", dest}});
  // The device only reads the host bytes of a Write.
  hal2::IoBuffer source = hal2::IoBuffer::view(const_cast<void*>(host), length);
  // The command carries a raw host pointer, so `held` must keep those bytes valid until the batch
  // ends, even if the caller has stopped waiting.
  device_runtime::Commands write = device_runtime::Commands::single(c::Write{dest, std::move(source)});
  co_return co_await execute(std::move(write), std::move(held));
}

Task<base::Result<void, NpuError>> Core::copy_to_host(uint64_t src, void* host, uint64_t length,
                                                      std::shared_ptr<const void> held) const {
  const base::log::Span span = copy_span("copy_to_host", "NpuCore::copy_to_host", {{"src", src}});
  // The device may still write into this memory after a caller stops waiting, so `held` must own
  // it, not the caller's stack.
  hal2::IoBuffer destination = hal2::IoBuffer::view(host, length);
  device_runtime::Commands read = device_runtime::Commands::single(c::Read{src, std::move(destination)});
  co_return co_await execute(std::move(read), std::move(held));
}

Task<base::Result<void, NpuError>> Core::copy_to_device(const Core& to, uint64_t src, uint64_t dest, uint64_t bytes,
                                                        std::shared_ptr<const void> held) const {
  const base::log::Span span =
      copy_span("copy_to_device", "NpuCore::copy_to_device", {{"src", src}, {"dest", dest}, {"bytes", bytes}});
  // The batch runs on this core's first handle and names the first handle of `to` as its target.
  // The neighbour table is not consulted here, so `to` must already be known as a peer.
  device_runtime::Commands copy = device_runtime::Commands::copy(src, to.device_id(), dest, bytes);
  co_return co_await execute(std::move(copy), std::move(held));
}

bool debug_fmt(base::DebugWriter& writer, const Neighbor& neighbor) {
  // The weak pointer is not followed: two cores that list each other would otherwise print one
  // another without end.
  return writer.record("Neighbor")
      .field("core", [](base::DebugWriter& w) { return w.write("(Weak)"); })
      .field("memory_unified", [&](base::DebugWriter& w) { return base::render_debug(w, neighbor.memory_unified); })
      .finish();
}

fmt::appender format_display(fmt::appender out, const Core& core) { return format_display(out, core.device_); }

bool debug_fmt(base::DebugWriter& writer, const Core& core) {
  return writer.record("Core")
      .field("device", [&](base::DebugWriter& w) { return base::render_debug(w, core.device_); })
      .field("neighbors",
             [&](base::DebugWriter& w) {
               // Reads the cell without filling it, unlike neighbors(), so printing a core does
               // not fix its table as empty and a later set_neighbors still succeeds.
               const NeighborTable* table = core.neighbors_.get();
               return table ? base::render_debug(w, *table) : w.write("OnceCell(<uninit>)");
             })
      .finish();
}

base::Result<std::vector<NpuCore>, NpuError> open_cores(std::span<const NpuDevice> devices, const PeerMap& peers) {
  std::vector<NpuCore> cores;
  for (const NpuDevice& device : devices) {
    const auto listed = peers.find(device);
    // Stays empty for a device with no entry in `peers`. With devices A and B and a map listing C
    // for A, A opens among A, B and C, and B among A and B.
    std::span<const NpuDevice> own_peers;
    if (listed != peers.end()) own_peers = listed->second;
    // The first failure ends the call, and the cores opened before it are released with the vector
    // instead of being returned.
    cores.push_back(VL_TRY(open_one(device, devices, own_peers)));
  }
  return cores;
}

}  // namespace sprinter
