// What segment preparation gathers for each pipeline before its program is built: the builder
// (the pipeline's compute supertasks, its loaded parameters, the bindings of its segment inputs
// and outputs, and finally its program), and for each device group the stored parameters its
// pipelines use, each with every use, so that each is read once.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/ordered_map.h"
#include "generator/backend/segment.h"
#include "generator/pipeline/pipeline_graph.h"
#include "generator/pipeline/pipeline_info.h"

namespace generator {

using PipelineTable = base::OrderedMap<PipelineId, PipelineGraph>;

struct SprinterBuilder {
  std::vector<std::string> task_names;
  std::vector<OwnDataBinding> bindings;
  std::vector<TensorBinding> input_entries;
  std::vector<TensorBinding> output_entries;
  TextMap<UntypedShapedTensor> params;
  TextMap<std::uint64_t> input_ids;
  TextMap<std::uint64_t> output_ids;
  std::shared_ptr<Runnable> program;
};

using SprinterBuilders = boost::unordered_flat_map<PipelineId, SprinterBuilder>;

// One builder per pipeline with the names of its compute supertasks in walk order. Stops with
// "No CompSuperTask is found before CommOp" for a send before any compute supertask, "internal
// error: entered unreachable code: Invalid CommOp: {}" for a collective, and "no supertasks
// found" for a pipeline without compute supertasks.
SprinterBuilders make_sprinter_builders(const PipelineTable& table);

// The identity of one stored parameter: its file, its name there and its placements.
struct ParamSource {
  std::filesystem::path path;
  std::string name;
  llm_common::Placements placements;
  friend bool operator==(const ParamSource&, const ParamSource&) = default;
};

struct ParamSourceHash {
  std::size_t operator()(const ParamSource& source) const noexcept;
};

// "<path>::<name>::[<placements>]", the whole path cut to its last two "."-separated pieces
// when it holds more than one "." ("/m/a.b.safetensors" gives "b.safetensors", "/a.b/m.x"
// gives "b/m.x"); a path that is not UTF-8 is a Panic.
std::string param_source_text(const ParamSource& source);

struct ParamUse {
  PipelineId pipeline_id = 0;
  const std::string* name = nullptr;
  const PlacedTensor* tensor = nullptr;
};

// In first-use order: by the group's pipelines, then each pipeline's placed tensors.
using ParamSources = base::OrderedMap<ParamSource, std::vector<ParamUse>, ParamSourceHash>;

ParamSources group_param_sources(std::span<const PipelineId> group, const PipelineTable& table);

}  // namespace generator
