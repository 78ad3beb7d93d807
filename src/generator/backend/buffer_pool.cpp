/*
 * Sizes, hands out and takes back host buffers. Building ranks the tensors of every listed
 * pipeline by element type and size, which yields one list of buffer specs, and then allocates
 * that list once per slot and device. Each pipeline keeps bindings from its tensor order to buffer
 * indices, so acquiring only pops a slot and slices its buffers. Releasing checks the permit
 * against the held flags before the slot returns to the free list; the two must always agree.
 */
#include "generator/backend/buffer_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/event.h"
#include "base/span_interest.h"
#include "base/panic.h"

namespace generator {

namespace {

// A tensor of the slot layout's pipeline while the pool is sized.
struct SizedTensor {
  // Borrows the key of the metadata map, so the models must outlive the build step.
  std::string_view name;
  bool output = false;
  DType dtype = DType::U8;
  std::uint64_t size = 0;
  sprinter::TensorLayout layout;
  std::uint64_t buffer_index = 0;
  // Set once a listed name has claimed this tensor, so a second listing finds nothing.
  bool bound = false;
};

// The map's tensors by name, each with its row-major layout.
void collect_sized_tensors(const llm_common::StringMap<llm_common::TensorMetadata>& tensors, bool output,
                           std::vector<SizedTensor>& into) {
  std::vector<const std::pair<const std::string, llm_common::TensorMetadata>*> entries;
  for (const auto& entry : tensors) entries.push_back(&entry);
  // Sorting by name makes the result independent of the map's iteration order. This order decides
  // in which order element types are met, and so the buffer indices.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    auto layout = sprinter::TensorLayout::contiguous(entry->second.shape);
    if (!layout) base::panic(fmt::format("tensor {} has no layout: {}", entry->first, layout.error()));
    const std::uint64_t size = layout->min_len();
    into.push_back({entry->first, output, entry->second.dtype, size, std::move(*layout)});
  }
}

// Largest first; at equal size outputs before inputs, then by name.
bool ranks_before(const SizedTensor* a, const SizedTensor* b) {
  if (a->size != b->size) return a->size > b->size;
  if (a->output != b->output) return a->output;
  return a->name < b->name;
}

}  // namespace

base::Result<BufferPool, BadPipelineError> BufferPool::build(const ModelTable& models, std::uint64_t slot_count) {
  const ModelTable* tables[] = {&models};
  return build_over(tables, slot_count);
}

base::Result<BufferPool, BadPipelineError> BufferPool::build(const PreparedModels& models, std::uint64_t slot_count) {
  const ModelTable* tables[] = {&models.models, models.draft_models ? &*models.draft_models : nullptr};
  // Without a draft the second array element is null; the span's length of 1 keeps it from being
  // read.
  return build_over(std::span(tables, models.draft_models ? 2 : 1), slot_count);
}

base::Result<BufferPool, BadPipelineError> BufferPool::build_over(std::span<const ModelTable* const> tables,
                                                                  std::uint64_t slot_count) {
  for (const ModelTable* models : tables) {
    // Rules out the empty table before begin() is dereferenced below.
    if (models->empty()) base::panic("the host buffer pool needs a model table entry");
  }
  BufferPool pool;
  std::vector<BufferSlot> specs;
  boost::unordered_flat_map<DType, std::vector<std::uint64_t>> specs_by_type;
  std::vector<const PipelineInfo*> pipelines;
  for (const ModelTable* models : tables) {
    for (const PipelineInfo& pipeline : models->begin()->second.pipelines) pipelines.push_back(&pipeline);
  }
  for (const PipelineInfo* listed : pipelines) {
    const PipelineInfo& pipeline = *listed;
    std::vector<SizedTensor> tensors;
    collect_sized_tensors(pipeline.metadata.tensors.inputs, false, tensors);
    collect_sized_tensors(pipeline.metadata.tensors.outputs, true, tensors);
    // Types in order of first appearance: inputs by name, then outputs by name.
    std::vector<DType> type_order;
    for (const SizedTensor& tensor : tensors) {
      if (std::find(type_order.begin(), type_order.end(), tensor.dtype) == type_order.end()) {
        type_order.push_back(tensor.dtype);
      }
    }
    for (const DType type : type_order) {
      std::vector<SizedTensor*> group;
      for (SizedTensor& tensor : tensors) {
        if (tensor.dtype == type) group.push_back(&tensor);
      }
      std::sort(group.begin(), group.end(), ranks_before);
      // The reference stays valid because nothing is inserted into specs_by_type while it is in
      // use; only specs grows.
      std::vector<std::uint64_t>& indices = specs_by_type[type];
      // Adds buffers only when this pipeline has more tensors of the type than any before it. If
      // one pipeline has sizes 100 and 40 and the next 60, 50 and 10, the type ends with three
      // buffers of 100, 50 and 10.
      while (indices.size() < group.size()) {
        indices.push_back(specs.size());
        specs.push_back({type, 0});
      }
      for (std::size_t rank = 0; rank < group.size(); ++rank) {
        BufferSlot& spec = specs[indices[rank]];
        spec.size = std::max(spec.size, group[rank]->size);
        // Ranks differ within a pipeline, so two of its tensors never share a buffer in one slot.
        group[rank]->buffer_index = indices[rank];
      }
    }
    // Turns a name list into bindings in the list's order, which is the order acquire_buffers
    // returns. Matching includes the kind, so an input and an output may carry the same name.
    const auto bind = [&](const std::vector<std::string>& names, bool output,
                          std::vector<Binding>& into) -> base::Result<void, BadPipelineError> {
      for (const std::string& name : names) {
        const auto found = std::find_if(tensors.begin(), tensors.end(), [&](const SizedTensor& tensor) {
          return tensor.output == output && !tensor.bound && tensor.name == name;
        });
        if (found == tensors.end()) {
          return base::unexpected(BadPipelineError{
              BadPipelineKind::Build,
              fmt::format("pipeline {}: {} tensor '{}' is listed twice or missing from the metadata", pipeline.id,
                          output ? "output" : "input", name),
              {}});
        }
        found->bound = true;
        std::optional<sprinter::TensorLayout> layout;
        if (!output) layout = found->layout;
        into.push_back({std::move(layout), found->buffer_index, found->size, found->dtype});
      }
      return {};
    };
    PipelineBindings bindings;
    VL_TRY(bind(pipeline.input_names, false, bindings.inputs));
    VL_TRY(bind(pipeline.output_names, true, bindings.outputs));
    pool.pipelines_.insert_or_assign(pipeline.id, std::move(bindings));
  }

  DeviceSlotTable table;
  for (const ModelTable* models : tables) {
    for (const auto& [index, model] : *models) {
      for (const sprinter::Device& device : model.devices) {
        // A device named by several entries or by both tables gets its slots once; a second pass
        // would append the same slot numbers and another set of buffers.
        if (pool.devices_.contains(device)) continue;
        assign_device_slots(table, device, specs, slot_count);
        DeviceSlots& slots = pool.devices_[device];
        slots.per_slot = specs.size();
        slots.held.assign(slot_count, false);
        // Slots are taken from the back, so with 4 slots the first acquisition gets slot 3.
        for (std::uint64_t slot = 0; slot < slot_count; ++slot) slots.free.push_back(slot);
        // The buffers must be appended slot by slot in spec order, because acquire_buffers
        // computes their positions from slot and index.
        for (const BufferSlot& slot : table.at(device)) {
          auto buffer = sprinter::Buffer::allocate(slot.dtype, slot.size, sprinter::Device::host());
          if (!buffer) base::panic(fmt::format("{}", buffer.error()));
          slots.buffers.push_back(std::move(*buffer));
        }
      }
    }
  }
  return pool;
}

// Panics for an unknown device, whereas free_slots reports 0 for one, so callers can ask before
// acquiring.
BufferPool::DeviceSlots& BufferPool::slots_of(const sprinter::Device& device) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) base::panic(fmt::format("the host buffer pool has no slots for {}", device));
  return found->second;
}

std::uint64_t BufferPool::free_slots(const sprinter::Device& device) const {
  const auto found = devices_.find(device);
  return found == devices_.end() ? 0 : found->second.free.size();
}

AcquiredBuffers BufferPool::acquire_buffers(PipelineId pipeline_id, const sprinter::Device& device) {
  // The span encloses no event: only a subscriber that records spans sees it.
  base::log::Span span;
  if (base::log::spans_recorded()) span = base::log::Span(base::log::Level::Info, "telemetry_backend", "acquire_buffers");
  if (span.is_enabled()) {
    span.field("pipeline_id", fmt::format("PipelineId({})", pipeline_id))
        .field("device", fmt::format("{:?}", base::dbg(device)))
        .field("name", "backend::acquire_buffers")
        .field("cat", "Generator");
  }
  const base::log::SpanGuard entered = span.enter();
  DeviceSlots& slots = slots_of(device);
  const auto bindings = pipelines_.find(pipeline_id);
  if (bindings == pipelines_.end()) base::panic_no_entry_for_key();
  // Device, pipeline and free slot are all checked before the pool changes, so a stop up to here
  // leaves no slot taken.
  if (slots.free.empty()) base::panic("host buffer pool exhausted");
  const std::uint64_t slot = slots.free.back();
  slots.free.pop_back();
  slots.held[slot] = true;

  // Finds a binding's buffer within the taken slot: with 3 buffers per slot, slot 2 and index 1
  // give buffer 7. The index check keeps the sum from reaching into the next slot's buffers.
  const auto window = [&](const Binding& binding) {
    if (binding.buffer_index >= slots.per_slot) base::panic_index_out_of_bounds("the slot", "the buffer index");
    // The buffer is sized for the largest tensor of its rank in any pipeline, so it is cut to this
    // tensor's size.
    sprinter::Buffer buffer = slots.buffers[slot * slots.per_slot + binding.buffer_index].slice(0, binding.size);
    if (buffer.ty() != binding.dtype) base::panic(fmt::format("host buffer of {} bound to {}", buffer.ty(), binding.dtype));
    return buffer;
  };
  AcquiredBuffers acquired;
  acquired.permit = {slot};
  for (const Binding& binding : bindings->second.inputs) {
    // Dereferencing the layout relies on build_over having set it for every input binding; output
    // bindings have none.
    acquired.inputs.push_back(
        {binding.layout->shape(), binding.layout->base(), binding.layout->strides(), window(binding)});
  }
  for (const Binding& binding : bindings->second.outputs) acquired.outputs.push_back(window(binding));
  return acquired;
}

// The slot becomes available to the very next acquisition on the device, so the caller must be
// finished with the buffers' contents before releasing.
void BufferPool::release_buffers(const ActionContext& context) {
  base::log::Span span;
  if (base::log::spans_recorded()) span = base::log::Span(base::log::Level::Info, "telemetry_backend", "release_buffers");
  if (span.is_enabled()) {
    span.field("ctx", debug_text(context)).field("name", "backend::release_buffers").field("cat", "Generator");
  }
  const base::log::SpanGuard entered = span.enter();
  DeviceSlots& slots = slots_of(context.device);
  const std::uint64_t slot = context.permit.slot;
  // This bound check has to precede the held lookup, since indexing the vector does not check its
  // range.
  if (slot >= slots.held.size()) {
    base::panic(fmt::format("host buffer pool: {} is no slot of {} ({} slots)", debug_text(context.permit),
                            context.device, slots.held.size()));
  }
  // A second release would put the slot on the free list twice, and two actions could then be
  // given the same buffers.
  if (!slots.held[slot]) {
    base::panic(fmt::format("host buffer pool: {} of {} released twice", debug_text(context.permit), context.device));
  }
  slots.held[slot] = false;
  slots.free.push_back(slot);
}

}  // namespace generator
