#include "generator/backend/velmora_rt.h"

#include <fmt/format.h>

#include <string>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/device_handles.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/npu/core.h"
#include "sprinter/npu/core_table.h"

namespace generator {

namespace {

constexpr std::string_view kVelmoraRtTarget = "velmora_generator::backend::velmora_rt";

std::string display(const sprinter::Core& core) {
  fmt::memory_buffer text;
  format_display(fmt::appender(text), core);
  return fmt::to_string(text);
}

}  // namespace

void report_device_relations(std::span<const sprinter::NpuCore> cores) {
  for (const sprinter::NpuCore& a : cores) {
    for (const sprinter::NpuCore& b : cores) {
      if (a == b) continue;
      const bool unified = a->is_memory_unified_with(*b);
      const bool peered = a->is_peered_with(*b);
      const char* relation = unified ? (peered ? "peered and memory-unified with" : "memory-unified with")
                                     : (peered ? "peered with" : "not related to");
      const base::log::Level level = unified || peered ? base::log::Level::Info : base::log::Level::Trace;
      VL_EVENT(level, kVelmoraRtTarget, "{} is {} {}", display(*a), relation, display(*b));
    }
  }
}

base::Result<std::vector<sprinter::NpuCore>, sprinter::NpuError> open_reported_cores(
    std::span<const sprinter::CoreGroup> groups) {
  auto opened = sprinter::init_cores(groups);
  if (opened) report_device_relations(*opened);
  return opened;
}

base::Result<void, BadPipelineError> resolve_pipeline_devices(PipelineGraph& graph) {
  DeviceHandles handles;
  for (const auto& [key, device] : graph.devices) {
    const std::optional<sprinter::Device> plain = sprinter_device(device);
    if (!plain) base::panic("an abstract device was left after device resolution");
    auto resolved = sprinter::DeviceRef::resolve(*plain);
    if (!resolved) {
      return base::unexpected(BadPipelineError{BadPipelineKind::Device, fmt::format("{}", resolved.error()), {}});
    }
    auto [entry, inserted] = handles.insert(key, *resolved);
    if (!inserted) entry->second = std::move(*resolved);
  }
  graph.device_handles = std::move(handles);
  return {};
}

std::uint64_t npu_free_bytes(const sprinter::Device& device) {
  const sprinter::NpuDevice* npu = device.npu();
  if (npu == nullptr) base::panic(fmt::format("{:?} cannot hold KV-cache blocks: Only NPU devices are supported", base::dbg(device)));
  auto core = sprinter::core_for_device(*npu);
  if (!core) base::panic(fmt::format("the core of {:?} does not open: {}", base::dbg(device), core.error()));
  const sprinter::NpuAllocator& allocator = (*core)->allocator();
  const std::uint64_t available = allocator.available();
  if (available != allocator.largest_free_block()) {
    base::panic("available_size and max_available_size must be equal because deallocation has never happened");
  }
  return available;
}

std::uint64_t npu_num_blocks(const KvBytesPerBlock& needs) { return blocks_fitting(needs, &npu_free_bytes); }

}  // namespace generator
