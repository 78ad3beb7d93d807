/*
 * Puts the generator's device work onto NPU cores: opening them, giving pipelines their device
 * references, measuring free DRAM and building segment programs. Device rows become a grid of
 * chips, the grid becomes core groups, and the opened cores move into cores_, where the backend
 * keeps them. Loading and building go on to free functions, and this code turns failures of
 * loading or opening into a GeneratorError. The supertask reader read_ serves both the program
 * build and the DRAM stack reader.
 */
#include "generator/backend/velmora_rt.h"

#include <fmt/format.h>

#include <string>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/device_handles.h"
#include "generator/backend/npu_segment.h"
#include "generator/backend/param_loading.h"
#include "generator/pipeline/device_rows.h"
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

// Both questions are put to a about b, so each pair is asked in both orders: three distinct cores
// give 3 * 2 = 6 events, a single core gives none.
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

// The handles are gathered in a local map and moved into the graph only after the loop, so a
// device that fails to resolve leaves graph.device_handles as it was.
base::Result<void, BadPipelineError> resolve_pipeline_devices(PipelineGraph& graph) {
  DeviceHandles handles;
  for (const auto& [key, device] : graph.devices) {
    const std::optional<sprinter::Device> plain = sprinter_device(device);
    // Abstract devices must have been replaced before this runs, so one still here is a panic,
    // while a device that fails to resolve is returned as an error.
    if (!plain) base::panic("an abstract device was left after device resolution");
    auto resolved = sprinter::DeviceRef::resolve(*plain);
    if (!resolved) {
      return base::unexpected(BadPipelineError{BadPipelineKind::Device, fmt::format("{}", resolved.error()), {}});
    }
    // The insert is given an lvalue, so for a key already present *resolved is still whole and can
    // be moved over the earlier reference.
    auto [entry, inserted] = handles.insert(key, *resolved);
    if (!inserted) entry->second = std::move(*resolved);
  }
  graph.device_handles = std::move(handles);
  return {};
}

std::uint64_t npu_free_bytes(const sprinter::Device& device) {
  const sprinter::NpuDevice* npu = device.npu();
  if (npu == nullptr) base::panic_unreachable("Only NPU devices are supported");
  auto core = sprinter::core_for_device(*npu);
  if (!core) base::panic(fmt::format("the core of {:?} does not open: {}", base::dbg(device), core.error()));
  const sprinter::NpuAllocator& allocator = (*core)->allocator();
  const std::uint64_t available = allocator.available();
  // The caller gets one byte total, which tells what a single allocation can take only while the
  // free DRAM is one gap: 10 GiB free as gaps of 6 and 4 could not take 7 GiB, and stops here.
  if (available != allocator.largest_free_block()) {
    base::panic("available_size and max_available_size must be equal because deallocation has never happened");
  }
  return available;
}

std::uint64_t npu_num_blocks(const KvBytesPerBlock& needs) { return blocks_fitting(needs, &npu_free_bytes); }

namespace {

sprinter::NpuDevice npu_device(Device device) {
  return sprinter::NpuDevice{device.chip(), device.byte2(), device.byte3()};
}

// Each row's debug text on a line of its own.
std::string rows_text(std::span<const DeviceRow> rows) {
  std::vector<std::string> lines;
  for (const DeviceRow& row : rows) lines.push_back(device_row_text(row));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string device_list_text(const std::vector<Device>& devices) {
  std::vector<std::string> texts;
  for (const Device device : devices) texts.push_back(device_debug_text(device));
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

// "[([Device::npu_fused(0, 0..=3)], {Device::npu_fused(0, 0..=3): []}), ...]".
std::string open_matrix_text(const std::vector<ChipDevices>& grid) {
  std::vector<std::string> entries;
  for (const ChipDevices& chip : grid) {
    std::vector<std::string> peers;
    for (const auto& [device, related] : chip.peers) {
      peers.push_back(fmt::format("{}: {}", device_debug_text(device), device_list_text(related)));
    }
    entries.push_back(fmt::format("({}, {{{}}})", device_list_text(chip.devices), fmt::join(peers, ", ")));
  }
  return fmt::format("[{}]", fmt::join(entries, ", "));
}

// Lives longer than one build: the caller keeps it behind the GroupScratch pointer and passes it
// again, so later programs of the group find what earlier ones left in the cache.
class ProgramScratch final : public GroupScratch {
 public:
  NpuProgramCache cache;
};

}  // namespace

base::Result<void, GeneratorError> VelmoraRtBackend::open_devices(std::span<const DeviceRow> rows) {
  VL_INFO(kVelmoraRtTarget, "Trying to open:\n{}", rows_text(rows));
  const std::vector<ChipDevices> grid = device_grid(rows);
  VL_TRACE(kVelmoraRtTarget, "Open matrix:\n{}", open_matrix_text(grid));
  std::vector<sprinter::CoreGroup> groups;
  for (const ChipDevices& chip : grid) {
    sprinter::CoreGroup group;
    for (const Device device : chip.devices) group.devices.push_back(npu_device(device));
    for (const auto& [device, related] : chip.peers) {
      // Indexing creates the entry even when the related list is empty, so a device without peers
      // still appears in group.peers, with an empty list.
      std::vector<sprinter::NpuDevice>& peers = group.peers[npu_device(device)];
      for (const Device peer : related) peers.push_back(npu_device(peer));
    }
    groups.push_back(std::move(group));
  }
  auto opened = open_reported_cores(groups);
  if (!opened) return base::unexpected(GeneratorError(generator_error::DeviceError{fmt::format("{}", opened.error())}));
  cores_ = std::move(*opened);
  return {};
}

// Both arguments are references used across a suspension, so the sources and the builders must
// stay alive until the task has finished. The qualified call reaches the free function, which this
// member's name would otherwise hide.
base::async::Task<base::Result<void, GeneratorError>> VelmoraRtBackend::load_parameters(const ParamSources& sources,
                                                                                        SprinterBuilders& builders) {
  auto loading = generator::load_parameters(sources, builders);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return base::unexpected(GeneratorError(generator_error::BadPipelineError{std::move(loaded.error())}));
  co_return base::Result<void, GeneratorError>{};
}

base::async::Task<base::Result<std::shared_ptr<Runnable>, GeneratorError>> VelmoraRtBackend::build_segment_program(
    const SegmentProgramRequest& request, std::unique_ptr<GroupScratch>& scratch) {
  // An empty pointer marks the first build of a group. The scratch must then outlive the task,
  // because the awaited build works on the cache inside it.
  if (!scratch) scratch = std::make_unique<ProgramScratch>();
  auto* programs = dynamic_cast<ProgramScratch*>(scratch.get());
  if (programs == nullptr) base::panic("the NPU backend's group scratch holds no program cache");
  co_return co_await generator::build_segment_program(request, request.phase_label, read_, programs->cache);
}

UntypedShapedTensor VelmoraRtBackend::alloc(const sprinter::TensorLayout& layout, DType dtype,
                                            const sprinter::Device& device) {
  auto resolved = sprinter::DeviceRef::resolve(device);
  if (!resolved) base::panic(fmt::format("{:?} does not resolve: {}", base::dbg(device), resolved.error()));
  auto tensor = npu_alloc(layout, dtype, *resolved);
  if (!tensor) base::panic(tensor.error().display());
  return std::move(*tensor);
}

DramStackReader VelmoraRtBackend::dram_stack_reader() const {
  // The closure holds a copy of read_ and not a pointer to the backend.
  return [read = read_](const CompSuperTask& task) -> base::Result<std::uint64_t, GeneratorError> {
    auto loaded = read(task);
    if (!loaded) return base::unexpected(std::move(loaded.error()));
    const std::vector<npu_ir::EdfNode>& nodes = loaded->graph.nodes;
    // The size is tested first, so front() is not called on an empty graph; no node, two nodes or
    // one of another kind all give null and panic below. The pointer looks into loaded, which
    // lives until the size is returned.
    const auto* npu = nodes.size() == 1 ? std::get_if<npu_ir::edf_node::Npu>(&nodes.front()) : nullptr;
    if (npu == nullptr) base::panic("Supertask graph contains multiple tasks or a non-NPU task");
    return npu->task_data.dram_stack_block ? npu->task_data.dram_stack_block->size : std::uint64_t{0};
  };
}

}  // namespace generator
