/*
 * Prepares the inputs of program building: a builder per pipeline with its compute task names, and
 * a table of the distinct parameters a group needs. group_param_sources uses ParamSource as a key,
 * so tensors that name the same stored data share one entry, and param_source_text gives such a
 * key a readable form.
 */
#include "generator/backend/sprinter_builder.h"

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

#include "base/debug.h"
#include "base/event.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "llm-common/schema_values.h"

namespace generator {

namespace {

constexpr std::string_view kBuilderTarget = "velmora_generator::backend::prepare";

std::vector<std::string> compute_task_names(const PipelineGraph& graph) {
  std::vector<std::string> names;
  for (const std::string& name : graph.order) {
    const auto found = graph.pipeline->supertasks.find(name);
    if (found == graph.pipeline->supertasks.end()) base::panic("no entry found for key");
    std::visit(base::Overloaded{
                   [&](const CompSuperTask&) { names.push_back(name); },
                   [](const InputSuperTask&) {},
                   [](const OutputSuperTask&) {},
                   [&](const CommSuperTask& comm) {
                     // A send needs a compute task earlier in the order, whereas a receive may
                     // come first. The order receive, c1, send, c2 passes and gives c1, c2; any
                     // other communication panics.
                     if (std::holds_alternative<comm_op::Send>(comm.op)) {
                       if (names.empty()) base::panic("No CompSuperTask is found before CommOp");
                     } else if (!std::holds_alternative<comm_op::Recv>(comm.op)) {
                       base::panic(fmt::format("internal error: entered unreachable code: Invalid CommOp: {}",
                                               comm_op_name(comm.op)));
                     }
                   },
               },
               found->second.kind);
  }
  if (names.empty()) base::panic("no supertasks found");
  return names;
}

}  // namespace

SprinterBuilders make_sprinter_builders(const PipelineTable& table) {
  SprinterBuilders builders;
  for (const auto& [id, graph] : table) {
    SprinterBuilder builder;
    builder.task_names = compute_task_names(graph);
    VL_TRACE(kBuilderTarget, "Sprinter ({}) is being prepared", fmt::format("pipe_{}", id));
    builders.insert_or_assign(id, std::move(builder));
  }
  return builders;
}

std::size_t ParamSourceHash::operator()(const ParamSource& source) const noexcept {
  std::size_t hash = std::filesystem::hash_value(source.path);
  boost::hash_combine(hash, source.name);
  // Bounds are mixed in sequence, so the same placements in another order usually hash
  // differently.
  for (const auto& [start, end] : source.placements) {
    boost::hash_combine(hash, start);
    boost::hash_combine(hash, end);
  }
  return hash;
}

std::string param_source_text(const ParamSource& source) {
  if (!source.path.has_filename()) base::panic(fmt::format("the parameter file {} has no file name", source.path.string()));
  std::string file = source.path.filename().string();
  if (!base::is_valid_utf8(file)) base::panic("invalid unicode encoding");
  const std::size_t last = file.rfind('.');
  // Keeps at most the last two dot-separated parts: a.b.bin becomes b.bin, while model.bin stays
  // whole. The test for last > 0 keeps last - 1 from wrapping around for a name such as .bin.
  if (last != std::string::npos && last > 0) {
    const std::size_t before = file.rfind('.', last - 1);
    if (before != std::string::npos) file = file.substr(before + 1);
  }
  return fmt::format("{}::{}::[{}]", file, source.name, llm_common::placements_text(source.placements));
}

ParamSources group_param_sources(std::span<const PipelineId> group, const PipelineTable& table) {
  ParamSources sources;
  for (const PipelineId id : group) {
    const PipelineGraph* graph = table.find(id);
    if (graph == nullptr) base::panic(fmt::format("no pipeline {} in the table", id));
    for (const auto& [name, placed] : graph->placed_tensors) {
      // Tensors without a value are no parameters and need no loading.
      if (placed.value == nullptr || !placed.value->has_value()) continue;
      const ParamValue& value = **placed.value;
      ParamSource source{value.param_file.path, value.name, value.placements};
      auto [entry, added] = sources.insert(std::move(source), {});
      // Runs for a known source as well, so a parameter used by pipelines 0 and 1 has one entry
      // with two users. The users point into the table, which must outlive the result and stay
      // unchanged.
      entry->second.push_back({id, &name, &placed});
    }
  }
  return sources;
}

}  // namespace generator
