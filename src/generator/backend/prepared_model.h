// The backend's tables of prepared models: per model-table entry (keyed by its device index)
// the model's attention kind, its pipelines and the devices it runs on; and the same for the
// draft model of speculative decoding, when there is one. Every entry describes the same
// model, so whatever needs one pipeline list takes the first entry's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "generator/model_kind.h"
#include "generator/pipeline/pipeline_info.h"
#include "sprinter/device/device.h"

namespace generator {

using DeviceIndex = std::uint64_t;

struct PreparedModel {
  AttentionKind attention = attention_kind::Others{};
  std::vector<PipelineInfo> pipelines;
  std::vector<sprinter::Device> devices;
};

// Ordered by index: the first entry is the one of the lowest index.
using ModelTable = std::map<DeviceIndex, PreparedModel>;

struct PreparedModels {
  ModelTable models;
  std::optional<ModelTable> draft_models;
};

}  // namespace generator
