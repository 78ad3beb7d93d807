/*
 * Builds the generation backend as one coroutine that runs fixed stages and returns the first
 * error it meets. Pipeline tables come first, because their ids key the later stages; devices are
 * then opened and bound, which fills the handles that the stack-size scan looks up. Target and
 * draft are prepared separately and merged into one segment table and one list of cache specs, so
 * that temporary memory and KV-cache blocks are sized over both models. The helpers above create
 * each perform one stage on the shared tables.
 */
#include "generator/backend/backend.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/arith.h"
#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/segment_preparation.h"
#include "generator/byte_size_text.h"

namespace generator {

namespace {

constexpr std::string_view kBackendTarget = "velmora_generator::backend";

GeneratorError invalid_pipeline(BadPipelineError error) {
  return GeneratorError(generator_error::BadPipelineError{std::move(error)});
}

// Keeps the largest stack size per device. Calling it for the target and then the draft with the
// same map takes the maximum over both: tasks asking for 4096 and 1024 on one device leave 4096.
base::Result<void, GeneratorError> add_dram_stacks(const PipelineTable& table, const DramStackReader& reader,
                                                   DramStackSizes& sizes) {
  for (const auto& [id, graph] : table) {
    for (const std::string& name : graph.order) {
      const SuperTask& supertask = graph.pipeline->supertasks.at(name);
      const CompSuperTask* comp = supertask.comp();
      if (comp == nullptr || comp->kind != CompSuperTaskKind::EDF) continue;
      const sprinter::DeviceRef* handle = graph.device_handles.find(comp->device);
      // Handles are filled by fill_handles, which must have succeeded on this table before; a
      // missing one is a broken invariant, not an input error.
      if (handle == nullptr) base::panic(fmt::format("no device handle for the device key {}", comp->device));
      // Without a reader the device still gets an entry, with size 0.
      std::uint64_t size = 0;
      if (reader) {
        auto read = reader(*comp);
        if (!read) return base::unexpected(std::move(read.error()));
        size = *read;
      }
      // try_emplace leaves an existing entry untouched, so the maximum below is what raises it.
      auto [entry, added] = sizes.try_emplace(handle->device(), size);
      entry->second = std::max(entry->second, size);
    }
  }
  return {};
}

// Ids are copied out first, so the graphs are changed through lookups and not while the table is
// being iterated. The first failure ends the loop, and graphs handled before it stay filled.
base::Result<void, GeneratorError> fill_handles(BackendForm& form, PipelineTable& table) {
  std::vector<PipelineId> ids;
  for (const auto& [id, graph] : table) ids.push_back(id);
  for (const PipelineId id : ids) {
    auto filled = form.fill_device_handles(*table.find(id));
    if (!filled) return base::unexpected(invalid_pipeline(std::move(filled.error())));
  }
  return {};
}

// Where the segment's inputs (the action's host buffers, then its parameters and KV-cache
// tensors) and outputs (host buffers) lie.
std::pair<std::vector<sprinter::DeviceRef>, std::vector<sprinter::DeviceRef>> segment_devices(
    const PreparedSegment& segment) {
  const sprinter::DeviceRef host(sprinter::HostRef{});
  std::vector<sprinter::DeviceRef> inputs(segment.tensors.inputs.size(), host);
  // A parameter lies where its storage was loaded. A KV-cache tensor is not allocated yet when
  // temp_pool runs, so its place is read from the planned device, with the host for anything but
  // an NPU.
  for (const OwnDataBinding& binding : segment.tensors.params) {
    if (binding.param) {
      inputs.push_back(binding.param->buffer.storage()->device_ref());
    } else if (const sprinter::NpuDevice* npu = binding.kv_cache->device.npu()) {
      inputs.emplace_back(*npu);
    } else {
      inputs.push_back(host);
    }
  }
  return {std::move(inputs), std::vector<sprinter::DeviceRef>(segment.tensors.outputs.size(), host)};
}

// Asks each segment's program how much temporary memory it needs for the given tensor placement
// and lets the builder combine the answers. It has to see the merged table, or the draft's needs
// would be left out.
base::Result<NpuBufferPool, GeneratorError> temp_pool(const PreparedSegmentTable& segments,
                                                      std::uint64_t npu_queue_limit) {
  NpuBufferPoolBuilder builder;
  for (const auto& [key, segment] : segments) {
    auto [inputs, outputs] = segment_devices(*segment);
    auto needs = segment->runnable->calculate_temp_bytes(std::move(inputs), std::move(outputs));
    if (!needs) return base::unexpected(std::move(needs.error()));
    builder.add_segment(key, *needs);
  }
  NpuBufferPool pool = std::move(builder).build(npu_queue_limit);
  VL_TRACE(kBackendTarget, "Temp DRAM usage: {}", binary_size_text(pool.temp_dram_usage()));
  return pool;
}

// The bytes per block of every cache tensor, the blocks that fit, and the tensors allocated.
std::uint64_t size_kv_cache(BackendForm& form, const std::vector<std::shared_ptr<KvCacheSpec>>& specs,
                            const PreparedSegmentTable& segments) {
  const KvBytesPerBlock needs = kv_bytes_per_block(specs);
  // The form's num_blocks may be called only when there are cache tensors, so a model without them
  // ends here with 0 blocks.
  if (needs.empty()) return 0;
  const std::uint64_t num_blocks = form.num_blocks(needs);
  VL_INFO(kBackendTarget, "Determine the maximized available num_block as {}", num_blocks);
  // These pointers borrow from the segment table, which must keep its segments alive until the
  // allocation returns.
  std::vector<const PreparedSegment*> list;
  for (const auto& [key, segment] : segments) list.push_back(segment.get());
  allocate_kv_caches(list, num_blocks,
                     [&](const sprinter::TensorLayout& layout, DType dtype, const sprinter::Device& device) {
                       return form.alloc(layout, dtype, device);
                     });
  return num_blocks;
}

std::vector<DeviceRow> table_device_rows(const PipelineTable& table) {
  std::vector<const PipelineGraph*> graphs;
  for (const auto& [id, graph] : table) graphs.push_back(&graph);
  return device_rows(graphs);
}

}  // namespace

// A pipeline's id is its position after sorting by name: inputs named "b", "a" become ids 1 and 0.
// The sort is stable, so equal names keep their input order and ids are reproducible for the same
// input.
base::Result<PipelineTable, BadPipelineError> build_pipeline_table(std::span<const Pipeline> pipelines) {
  std::vector<const Pipeline*> sorted;
  for (const Pipeline& pipeline : pipelines) sorted.push_back(&pipeline);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Pipeline* a, const Pipeline* b) { return a->name < b->name; });
  PipelineTable table;
  for (const Pipeline* pipeline : sorted) {
    auto graph = build_pipeline_graph(*pipeline);
    if (!graph) return base::unexpected(std::move(graph.error()));
    // The size before insertion is the next free id as long as ids are handed out densely from 0;
    // the check below stops if that no longer holds.
    const PipelineId id = table.size();
    if (!table.insert(id, std::move(*graph)).second) base::panic(fmt::format("Duplicated pipeline id: {}", id));
  }
  return table;
}

// The configuration pointers in target and draft are dereferenced after suspension points, so the
// caller must keep what they point to alive until the task finishes.
base::async::Task<base::Result<Backend, GeneratorError>> Backend::create(BackendForm& form, ModelPipelines target,
                                                                         std::optional<ModelPipelines> draft,
                                                                         std::uint64_t npu_queue_limit,
                                                                         DramStackReader dram_stack) {
  // The tables are shared with the blocking calls below, which a dropped construction does
  // not stop.
  struct Tables {
    PipelineTable target;
    std::optional<PipelineTable> draft;
  };
  auto tables = std::make_shared<Tables>();
  auto target_table = build_pipeline_table(target.pipelines);
  if (!target_table) co_return base::unexpected(invalid_pipeline(std::move(target_table.error())));
  tables->target = std::move(*target_table);
  if (draft) {
    auto table = build_pipeline_table(draft->pipelines);
    if (!table) co_return base::unexpected(invalid_pipeline(std::move(table.error())));
    tables->draft = std::move(*table);
  }
  std::vector<DeviceRow> rows = table_device_rows(tables->target);
  // Rows of both models are merged before opening, so one open_devices call covers them together.
  if (tables->draft) rows = merge_device_rows(std::move(rows), table_device_rows(*tables->draft));
  // Opening and binding devices block their thread while cores open: they run on the
  // runtime's blocking pool.
  auto opening = base::async::spawn_blocking([&form, rows = std::move(rows)] { return form.open_devices(rows); });
  if (auto opened = co_await std::move(opening); !opened) co_return base::unexpected(std::move(opened.error()));
  // Binding is awaited after opening has succeeded. The draft's table is reached only if the
  // target's handles were all filled.
  auto binding = base::async::spawn_blocking([&form, tables]() -> base::Result<void, GeneratorError> {
    VL_TRY(fill_handles(form, tables->target));
    if (tables->draft) VL_TRY(fill_handles(form, *tables->draft));
    return {};
  });
  if (auto filled = co_await std::move(binding); !filled) co_return base::unexpected(std::move(filled.error()));
  // One map serves both models, and it must be complete before the target is prepared, since both
  // preparations read it.
  DramStackSizes dram_stack_sizes;
  if (auto added = add_dram_stacks(tables->target, dram_stack, dram_stack_sizes); !added) {
    co_return base::unexpected(std::move(added.error()));
  }
  if (tables->draft) {
    if (auto added = add_dram_stacks(*tables->draft, dram_stack, dram_stack_sizes); !added) {
      co_return base::unexpected(std::move(added.error()));
    }
  }

  auto prepared = co_await prepare_pipeline_set(std::nullopt, tables->target, dram_stack_sizes, *target.hf_config,
                                                *target.config, form);
  if (!prepared) co_return base::unexpected(std::move(prepared.error()));
  std::optional<ModelTable> draft_models;
  if (tables->draft) {
    VL_DEBUG(kBackendTarget, "target/draft spec sampling enabled");
    // Draft ids start after the target's: with 3 target pipelines the offset is 3. The count comes
    // from the first model entry alone.
    const std::uint64_t offset = prepared->models.empty() ? 0 : prepared->models.begin()->second.pipelines.size();
    auto draft_prepared = co_await prepare_pipeline_set(offset, *tables->draft, dram_stack_sizes, *draft->hf_config,
                                                        *draft->config, form);
    if (!draft_prepared) co_return base::unexpected(std::move(draft_prepared.error()));
    const std::size_t first_count =
        draft_prepared->models.empty() ? 0 : draft_prepared->models.begin()->second.pipelines.size();
    // The draft must have exactly as many segments as its first model entry has pipelines. Two
    // pipelines prepared on two devices would give 4 segments against 2 and stop here.
    if (draft_prepared->segments.size() != first_count) {
      base::panic_assert_eq_failed(fmt::format("{}", draft_prepared->segments.size()), fmt::format("{}", first_count));
    }
    for (auto& [key, segment] : draft_prepared->segments) {
      // The id offset keeps draft keys apart from target keys; a collision would otherwise
      // silently drop a draft segment.
      if (!prepared->segments.emplace(key, std::move(segment)).second) base::panic("duplicated pipeline id");
    }
    draft_models = std::move(draft_prepared->models);
    // The draft's cache tensors join the target's, so a single block count is computed for both.
    for (auto& spec : draft_prepared->kv_caches) prepared->kv_caches.push_back(std::move(spec));
  } else {
    VL_DEBUG(kBackendTarget, "target/draft spec sampling is not enable");
  }

  auto pool = temp_pool(prepared->segments, npu_queue_limit);
  if (!pool) co_return base::unexpected(std::move(pool.error()));
  // Cache tensors are allocated through the segments, so this has to happen before the segments
  // are moved into the shared, const backend below.
  const std::uint64_t num_blocks = size_kv_cache(form, prepared->kv_caches, prepared->segments);
  auto shared = std::make_shared<PreparedBackend>(PreparedBackend{
      std::move(prepared->segments), PreparedModels{std::move(prepared->models), std::move(draft_models)}, num_blocks,
      std::move(*pool)});
  // Saturating: a product that wrapped would leave a huge limit a pool of a few slots, or of none
  // (every request then waits for a slot forever); the saturated count is refused when allocated.
  auto host_pool = BufferPool::build(shared->models, base::saturating_mul<std::uint64_t>(4, npu_queue_limit));
  if (!host_pool) co_return base::unexpected(invalid_pipeline(std::move(host_pool.error())));
  co_return Backend{std::move(shared), std::move(*host_pool)};
}

}  // namespace generator
