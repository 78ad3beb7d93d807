/*
 * Builds the program of a pipeline and packs the result into a shared segment.
 * prepare_pipeline_program derives the segment's input and output names from the compute
 * supertasks, sorts the inputs into own-data bindings and registered entries, and asks the form
 * for a program, gathering everything in the pipeline's SprinterBuilder. make_segments then
 * consumes that builder, so it must run after the build has succeeded. Tensor ids double as
 * positions, so the order in which names are entered matters.
 */
#include "generator/backend/segment_program.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/device_handles.h"
#include "generator/pipeline/device_rows.h"

namespace generator {

namespace {

constexpr std::string_view kProgramTarget = "velmora_generator::backend::prepare";

std::string tensor_id_text(const std::string& name) { return fmt::format("TensorId({:?})", base::dbg(name)); }

// The sorted order decides which ids prepare_pipeline_program hands out, so equal name sets get
// equal numbering.
std::vector<std::string> sorted(const NameSet& names) {
  std::vector<std::string> list(names.begin(), names.end());
  std::sort(list.begin(), list.end());
  return list;
}

// A repeated name shrinks the set: a, b, a gives 2 against 3 and panics with both numbers.
void require_distinct(const std::vector<std::string>& names, std::string_view what) {
  const NameSet set(names.begin(), names.end());
  if (set.size() != names.size()) {
    base::panic_assert_eq_failed(fmt::format("{}", set.size()), fmt::format("{}", names.size()),
                                 fmt::format("Duplicates in {}", what));
  }
}

void enter_id(TextMap<std::uint64_t>& ids, const std::string& name, std::uint64_t id) {
  if (!ids.emplace(name, id).second) base::panic(fmt::format("duplicated tensor_id: {}", tensor_id_text(name)));
}

std::string handles_text(const PipelineGraph& graph) {
  std::string text;
  for (const auto& [key, handle] : graph.device_handles) {
    fmt::format_to(std::back_inserter(text), "{}{}", text.empty() ? "" : ", ", handle);
  }
  return text;
}

}  // namespace

base::Result<void, BadPipelineError> register_sprint_tensor(const std::string& name, const PipelineGraph& graph,
                                                            TextMap<std::uint64_t>& ids,
                                                            std::vector<TensorBinding>& entries,
                                                            std::span<const std::string> origin_names) {
  const auto placed = graph.placed_tensors.find(name);
  if (placed == graph.placed_tensors.end()) {
    base::panic(fmt::format("No such tensor {} in {}", tensor_id_text(name), graph.pipeline->name));
  }
  const auto origin = graph.slice_origins.find(name);
  if (origin == graph.slice_origins.end()) {
    base::panic(fmt::format("tensor {} doesn't tied to any origin name", tensor_id_text(name)));
  }
  const auto position = std::find(origin_names.begin(), origin_names.end(), origin->second);
  if (position == origin_names.end()) {
    base::panic(fmt::format("the origin {} of tensor {} is none of the pipeline's names", origin->second,
                            tensor_id_text(name)));
  }
  // The layout is computed before anything is entered, so a failure here leaves both ids and
  // entries unchanged.
  auto layout = sprinter::TensorLayout::contiguous(*placed->second.shape);
  if (!layout) {
    return base::unexpected(BadPipelineError{BadPipelineKind::TensorLayoutError, fmt::format("{}", layout.error()), {}});
  }
  // The id is the index the entry is about to take, so this must come before the push_back.
  enter_id(ids, name, entries.size());
  // The origin index is separate from the tensor id: with origin names x, y, z, a tensor from y
  // gets 1 whatever its id. Several tensors may share an origin, since only tensor names have to
  // be unique.
  entries.push_back(TensorBinding{name, std::move(*layout), origin->second,
                                  static_cast<std::uint64_t>(position - origin_names.begin()), placed->second.dtype});
  return {};
}

SegmentInputsOutputs segment_inputs_outputs(const PipelineGraph& graph) {
  const std::vector<const SuperTask*> tasks = supertasks_of_kind(graph.order, graph.pipeline->supertasks);
  if (tasks.empty()) base::panic("no supertasks found");
  // The first task's inputs all count, even one found in comm_map; received names are left out
  // only for later tasks.
  NameSet inputs(tasks.front()->inputs.begin(), tasks.front()->inputs.end());
  const NameSet outputs(tasks.back()->outputs.begin(), tasks.back()->outputs.end());
  NameSet received;
  for (const auto& [sent, got] : graph.comm_map) received.insert(got);
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    const SuperTask& before = *tasks[i - 1];
    const SuperTask& after = *tasks[i];
    require_distinct(before.outputs, "before.outputs");
    require_distinct(after.inputs, "after.inputs");
    const NameSet produced(before.outputs.begin(), before.outputs.end());
    for (const std::string& input : after.inputs) {
      // Say the first task turns a and w1 into b, and the second reads b, w2 and a received r.
      // Then b and r are skipped, and the segment's inputs are a, w1 and w2. Only the outputs of
      // the task directly before are looked at.
      if (!received.contains(input) && !produced.contains(input)) inputs.insert(input);
    }
  }
  return {sorted(inputs), sorted(outputs)};
}

base::async::Task<base::Result<void, GeneratorError>> prepare_pipeline_program(
    PipelineId id, const PipelineTable& table, const KvCacheTable& kv_caches, const DramStackSizes& dram_stack_sizes,
    SprinterBuilders& builders, BackendForm& form, std::unique_ptr<GroupScratch>& scratch,
    std::optional<std::uint64_t> num_layers, std::uint64_t chip) {
  const PipelineGraph* graph = table.find(id);
  if (graph == nullptr) base::panic(fmt::format("no pipeline {} in the table", id));
  const auto found = builders.find(id);
  if (found == builders.end()) base::panic(fmt::format("No such pipeline: PipelineId({})", id));
  SprinterBuilder& builder = found->second;
  std::optional<std::string> phase_label;
  if (const auto desc = graph->pipeline->desc()) phase_label = desc->label();

  const SegmentInputsOutputs names = segment_inputs_outputs(*graph);
  // Own-data inputs are numbered down from count - 1 and the others up from 0, so the two ranges
  // meet without a gap. For sorted inputs a, b, c, d, e with b, d and e carrying data, a and c get
  // 0 and 1, while b, d and e get 4, 3 and 2. This relies on the builder's bindings and input
  // entries being empty at the start.
  const std::uint64_t count = names.inputs.size();
  for (const std::string& name : names.inputs) {
    const auto param = builder.params.find(name);
    std::shared_ptr<const KvCacheSpec> kv_cache;
    if (param == builder.params.end()) {
      // KV caches are looked up by the origin's name, not the tensor's own. A name without an
      // origin falls through to register_sprint_tensor, which panics on it.
      if (const auto origin = graph->slice_origins.find(name); origin != graph->slice_origins.end()) {
        if (const auto spec = kv_caches.find(origin->second); spec != kv_caches.end()) kv_cache = spec->second;
      }
    }
    if (param != builder.params.end()) {
      // The parameter is copied, not moved, and stays in builder.params, where the output check
      // below still looks names up.
      builder.bindings.push_back(OwnDataBinding{param->second, nullptr});
    } else if (kv_cache) {
      builder.bindings.push_back(OwnDataBinding{std::nullopt, std::move(kv_cache)});
    } else {
      auto registered =
          register_sprint_tensor(name, *graph, builder.input_ids, builder.input_entries, graph->input_names);
      if (!registered) co_return base::unexpected(GeneratorError(generator_error::BadPipelineError{registered.error()}));
      continue;
    }
    // The binding has already been pushed, so the first one gets count - 1 rather than count.
    enter_id(builder.input_ids, name, count - builder.bindings.size());
  }
  // Bindings were collected with falling ids; reversing them puts them in ascending order. In the
  // example above they become e, d, b with ids 2, 3, 4, directly after the two registered inputs.
  std::reverse(builder.bindings.begin(), builder.bindings.end());
  for (const std::string& name : names.outputs) {
    if (builder.params.contains(name)) {
      base::panic(fmt::format("Sprint output {} is a parameter tensor", tensor_id_text(name)));
    }
    auto registered =
        register_sprint_tensor(name, *graph, builder.output_ids, builder.output_entries, graph->output_names);
    if (!registered) co_return base::unexpected(GeneratorError(generator_error::BadPipelineError{registered.error()}));
  }

  // The request holds the addresses of the graph and the builder, so both must stay in place until
  // the awaited build is done.
  const SegmentProgramRequest request{id, graph, std::move(phase_label), &builder, names.inputs, names.outputs,
                                      &dram_stack_sizes, num_layers, chip};
  auto program = co_await form.build_segment_program(request, scratch);
  if (!program) co_return base::unexpected(std::move(program.error()));
  // The debug text spans many lines, so it is built only when it will be logged.
  if (base::log::enabled(base::log::Level::Trace)) {
    VL_TRACE(kProgramTarget, "Prepared a RunProgram for PipelineId({}) {}: {}", id, handles_text(*graph),
             (*program)->debug_text());
  }
  // make_segments panics for a builder whose program was not set here.
  builder.program = std::move(*program);
  co_return base::Result<void, GeneratorError>{};
}

PreparedSegmentTable make_segments(std::span<const PipelineId> group, SprinterBuilders& builders,
                                   const PipelineTable& table) {
  PreparedSegmentTable segments;
  for (const PipelineId id : group) {
    const auto found = builders.find(id);
    if (found == builders.end()) base::panic(fmt::format("No such Sprinter builder for PipelineId({})", id));
    // The builder is moved out before the erase, which would leave found->second dangling. A
    // second call for the same id therefore stops with the missing-builder panic.
    SprinterBuilder builder = std::move(found->second);
    builders.erase(found);
    const PipelineGraph* graph = table.find(id);
    if (graph == nullptr) base::panic(fmt::format("no pipeline {} in the table", id));
    const std::vector<Device> devices = pipeline_devices(*graph);
    // Only the first device enters the key, even if the pipeline spans several. The panic below
    // covers both an empty device list and a first device that sprinter_device cannot convert.
    const std::optional<sprinter::Device> device = devices.empty() ? std::nullopt : sprinter_device(devices.front());
    if (!device) base::panic("No device in the pipeline");
    if (!builder.program) base::panic(fmt::format("no program was built for PipelineId({})", id));
    auto segment = std::make_shared<PreparedSegment>(
        PreparedSegment{{std::move(builder.bindings), std::move(builder.input_entries), std::move(builder.output_entries)},
                        std::move(builder.program)});
    segments.insert_or_assign(SegmentKey{id, 0, *device}, std::move(segment));
  }
  return segments;
}

}  // namespace generator
