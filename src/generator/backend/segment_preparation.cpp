/*
 * Turns a table of pipelines into runnable segments, one chip group after another.
 * prepare_pipeline_set groups the pipelines and describes the KV caches, then awaits
 * prepare_segments, which loads a group's parameters, builds its programs and hands the finished
 * segments to prepare_pipeline_infos for renumbering. The builders are shared by all groups and
 * shrink as make_segments takes them out. Recoverable failures come back as errors and drop
 * whatever was prepared so far, while broken invariants panic.
 */
#include "generator/backend/segment_preparation.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/async/span_scope.h"
#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/device_handles.h"
#include "generator/pipeline/device_rows.h"

namespace generator {

namespace {

struct BucketKey {
  bool is_prefill = false;
  llm_common::Bucket bucket;
  // Prefill first, then the bucket order.
  friend bool operator<(const BucketKey& a, const BucketKey& b) {
    // When the phases differ, a sorts first exactly if it is the prefill one. Keys of which
    // neither is less share a map entry, so pipelines of equal phase and bucket end up in one
    // group.
    if (a.is_prefill != b.is_prefill) return a.is_prefill;
    return a.bucket < b.bucket;
  }
};

BucketKey bucket_key(const PipelineGraph& graph) {
  return {graph.desc.phase == Phase::Prefill,
          llm_common::Bucket{graph.desc.batch_size, graph.desc.attn_size, graph.desc.kv_cache_size}};
}

bool is_decoder(ModelKind kind) {
  return kind == ModelKind::GptJ || kind == ModelKind::Llama || kind == ModelKind::Llama3SpecDec;
}

base::Result<KvCacheTable, GeneratorError> group_kv_caches(const PipelineGraph& first, ModelKind kind,
                                                           const HfConfig& hf_config) {
  // With an empty table no input matches a KV cache later, so inputs that are not parameters get
  // registered as ordinary pipeline inputs.
  if (!is_decoder(kind)) return KvCacheTable{};
  const auto layers = hf_config.num_hidden_layers();
  // A decoder's pipelines were compiled for its layer count: a configuration without one, or
  // with one that is no integer, breaks an invariant of the model and stops with the bare text.
  if (!layers) {
    const auto* invalid = std::get_if<generator_error::InvalidConfiguration>(&layers.error());
    base::panic(invalid != nullptr ? invalid->text : layers.error().display());
  }
  // Checked before the casts below, which would turn -1 into a huge unsigned count.
  if (*layers < 0) base::panic(fmt::format("num_hidden_layers must not be negative but got {}", *layers));
  const DType dtype = past_key_values_dtype(*first.pipeline);
  auto slices = past_key_values(*first.pipeline, static_cast<std::uint64_t>(*layers));
  if (!slices) return base::unexpected(GeneratorError(generator_error::BadPipelineError{std::move(slices.error())}));
  return kv_cache_specs(dtype, *slices, static_cast<std::uint64_t>(*layers));
}

using ChipGroups = std::vector<std::pair<std::uint8_t, std::vector<PipelineId>>>;
using KvTables = std::vector<std::pair<std::uint8_t, KvCacheTable>>;

struct SetInputs {
  const PipelineTable& table;
  const ChipGroups& groups;
  const KvTables& kv_tables;
  const DramStackSizes& dram_stack_sizes;
  const AttentionKind& attention;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> num_layers;
};

// The struct is taken by value but its members are references, so the caller has to keep the
// referents alive until this task ends; prepare_pipeline_set does so by awaiting it in its own
// frame.
base::async::Task<base::Result<PreparedSegments, GeneratorError>> prepare_segments(SetInputs in, BackendForm& form) {
  if (in.table.empty()) base::panic("the number of pipelines must be at least 1");
  SprinterBuilders builders = make_sprinter_builders(in.table);
  PreparedSegments prepared;
  for (std::size_t g = 0; g < in.groups.size(); ++g) {
    const auto& [chip, ids] = in.groups[g];
    const ParamSources sources = group_param_sources(ids, in.table);
    // Has to precede the program builds: prepare_pipeline_program recognises a parameter by
    // finding its name in builder.params.
    auto loaded = co_await form.load_parameters(sources, builders);
    if (!loaded) co_return base::unexpected(std::move(loaded.error()));
    // Starts null for each chip group and is passed by reference to its builds in turn, so what
    // one build leaves there reaches the next pipeline of the group but not another group.
    std::unique_ptr<GroupScratch> scratch;
    for (const PipelineId id : ids) {
      // groups and kv_tables run in parallel: index g names the same chip in both, because
      // prepare_pipeline_set appends one table per group in group order.
      auto built = co_await prepare_pipeline_program(id, in.table, in.kv_tables[g].second, in.dram_stack_sizes,
                                                     builders, form, scratch, in.num_layers, chip);
      if (!built) co_return base::unexpected(std::move(built.error()));
    }
    // The offset is not advanced between groups, so chips that serve the same buckets give them
    // the same ids. With offset 0, the first prefill bucket is id 0 on both chip 0 and chip 1, and
    // the device in the segment key keeps the two apart.
    prepared.models.insert_or_assign(chip, prepare_pipeline_infos(in.table, make_segments(ids, builders, in.table),
                                                                  in.attention, in.offset, prepared.segments));
  }
  for (const auto& [chip, kv] : in.kv_tables) {
    // These pointers share their specs with the segments' bindings, so a tensor put into a spec's
    // cell later is the one OwnDataBinding::buffer finds.
    for (const auto& [name, spec] : kv) prepared.kv_caches.push_back(spec);
  }
  co_return prepared;
}

// For chip 0 with one tensor k of shape 4 by 8 the text is {0: {"k": [4, 8]}}.
std::string kv_tables_text(const KvTables& tables) {
  std::string text;
  for (const auto& [chip, kv] : tables) {
    fmt::format_to(std::back_inserter(text), "{}{}: {{", text.empty() ? "" : ", ", chip);
    bool first = true;
    for (const auto& [name, spec] : kv) {
      fmt::format_to(std::back_inserter(text), "{}\"{}\": [{}]", first ? "" : ", ", name, fmt::join(spec->shape, ", "));
      first = false;
    }
    text += "}";
  }
  return "{" + text + "}";
}

}  // namespace

std::vector<std::pair<std::uint8_t, std::vector<PipelineId>>> chip_groups(const PipelineTable& table) {
  std::vector<std::pair<std::uint8_t, std::vector<PipelineId>>> groups;
  for (const auto& [id, graph] : table) {
    const std::vector<Device> devices = pipeline_devices(graph);
    if (devices.empty()) base::panic("No device in the pipeline");
    const std::uint8_t chip = devices.front().chip();
    // Groups keep the order in which their chips first appear. If the table yields ids 3, 4, 5 on
    // chips 1, 0, 1, the result is chip 1 with 3 and 5, then chip 0 with 4. A group is created
    // only together with its first id, so none is empty.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& entry) { return entry.first == chip; });
    if (group == groups.end()) group = groups.insert(groups.end(), {chip, {}});
    group->second.push_back(id);
  }
  return groups;
}

PreparedModel prepare_pipeline_infos(const PipelineTable& table, PreparedSegmentTable group_segments,
                                     AttentionKind attention, std::uint64_t offset, PreparedSegmentTable& into) {
  struct Member {
    SegmentKey key;
    std::shared_ptr<const PreparedSegment> segment;
    const PipelineGraph* graph;
  };
  // The ordered map does the numbering: walking it yields prefill buckets before the others, each
  // phase ascending. With offset 10, two prefill buckets and one decode bucket become ids 10, 11
  // and 12.
  std::map<BucketKey, std::vector<Member>> groups;
  for (auto& [key, segment] : group_segments) {
    const PipelineGraph* graph = table.find(key.pipeline_id);
    if (graph == nullptr) base::panic(fmt::format("no pipeline {} in the table", key.pipeline_id));
    groups[bucket_key(*graph)].push_back(Member{key, segment, graph});
  }
  PreparedModel model{std::move(attention), {}, {}};
  PipelineId id = offset;
  for (auto& [bucket, members] : groups) {
    // The devices in a fixed order, so that the first member does not depend on the hash.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.key.device < b.key.device; });
    const PipelineGraph& first = *members.front().graph;
    // The record is taken from the first member, including its cycle estimate, which is not
    // compared with the other members'. It must be read before the loop below moves the segments
    // out and leaves members.front().segment null.
    model.pipelines.push_back(PipelineInfo{id, bucket.is_prefill, bucket.bucket, first.input_names, first.output_names,
                                           first.pipeline->metadata,
                                           members.front().segment->runnable->estimated_cycle()});
    for (Member& member : members) {
      const SegmentKey key{id, 0, member.key.device};
      // Fails when two pipelines of one phase and bucket start on the same device. The table is
      // shared by the groups, so a clash with an earlier group's key is caught too.
      if (!into.emplace(key, std::move(member.segment)).second) {
        base::panic(fmt::format("duplicate prepared: {}", debug_text(key)));
      }
      // One PipelineInfo stands for all members, so metadata and names that differ from the first
      // member's would make it wrong for some device.
      if (!(member.graph->pipeline->metadata == first.pipeline->metadata) ||
          member.graph->input_names != first.input_names || member.graph->output_names != first.output_names) {
        base::panic(fmt::format("assertion `left == right` failed: the pipelines of PipelineId({}) differ in their "
                                "tensors",
                                id));
      }
      // A device that serves several buckets turns up once per bucket but is listed once.
      if (std::find(model.devices.begin(), model.devices.end(), key.device) == model.devices.end()) {
        model.devices.push_back(key.device);
      }
    }
    ++id;
  }
  std::sort(model.devices.begin(), model.devices.end());
  return model;
}

base::async::Task<base::Result<PreparedSegments, GeneratorError>> prepare_pipeline_set(
    std::optional<std::uint64_t> offset, const PipelineTable& table, const DramStackSizes& dram_stack_sizes,
    const HfConfig& hf_config, const llm_common::GeneratorConfig& config, BackendForm& form) {
  const ModelKind kind = model_kind_from_qname(config.model_qname);
  const ChipGroups groups = chip_groups(table);
  KvTables kv_tables;
  for (const auto& [chip, ids] : groups) {
    // The first pipeline speaks for its whole group. An empty table yields no groups, skips this
    // loop and stops in prepare_segments.
    auto kv_caches = group_kv_caches(*table.find(ids.front()), kind, hf_config);
    if (!kv_caches) co_return base::unexpected(std::move(kv_caches.error()));
    kv_tables.emplace_back(chip, std::move(*kv_caches));
  }
  const AttentionKind attention = attention_kind_of(kind);
  std::optional<std::uint64_t> num_layers;
  // A missing or negative layer count just leaves this empty, which matters for models that are no
  // decoders; for a decoder group_kv_caches has already stopped on it.
  if (const auto layers = hf_config.num_hidden_layers(); layers && *layers >= 0) {
    num_layers = static_cast<std::uint64_t>(*layers);
  }
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", "prepare_segments");
  if (span.is_enabled()) {
    span.field("kv_cache_metadatas", kv_tables_text(kv_tables))
        .field("interface_props", debug_text(attention))
        .field("pipeline_id_offset", offset.value_or(0))
        .field("name", "v2::prepare_segments")
        .field("cat", "Generator");
  }
  // Holds references to locals of this coroutine, which stay alive because the task is awaited
  // here rather than returned.
  const SetInputs inputs{table, groups, kv_tables, dram_stack_sizes, attention, offset.value_or(0), num_layers};
  co_return co_await base::async::in_span(std::move(span), prepare_segments(inputs, form));
}

}  // namespace generator
