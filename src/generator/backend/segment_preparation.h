// Segment preparation of one pipeline set (the target model's, or the draft model's): the
// pipelines grouped by the chip of their first device, each group's KV-cache tensors described
// from its first pipeline, its parameters loaded once, one program built per pipeline, and the
// prepared segments numbered as the engine knows its pipelines: one id per (phase, bucket),
// prefill pipelines first, each phase in bucket order, shared by every device that serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/async/detail/asio_fwd.h"
#include "base/result.h"
#include "generator/backend/backend_form.h"
#include "generator/backend/prepared_model.h"
#include "generator/backend/segment_program.h"
#include "generator/hf_config.h"
#include "llm-common/generator_config.h"

namespace generator {

struct PreparedSegments {
  PreparedSegmentTable segments;
  // Per chip, the group's pipelines and devices.
  ModelTable models;
  // Of every group, once each.
  std::vector<std::shared_ptr<KvCacheSpec>> kv_caches;
};

// The pipeline ids of each chip, in table order, by the chip of each pipeline's first device.
std::vector<std::pair<std::uint8_t, std::vector<PipelineId>>> chip_groups(const PipelineTable& table);

// One group's segments keyed anew by the engine's pipeline ids (offset + the position of
// their (phase, bucket) in the order above) and the group's pipeline records. Stops with
// "duplicate prepared: {}" for two segments of one key, and when the pipelines of one id differ
// in their metadata or names.
PreparedModel prepare_pipeline_infos(const PipelineTable& table, PreparedSegmentTable group_segments,
                                     AttentionKind attention, std::uint64_t offset, PreparedSegmentTable& into);

// Stops with "the number of pipelines must be at least 1" for an empty table; the first failure
// of a group (parameters, KV-cache description, programs) ends the preparation.
base::async::Task<base::Result<PreparedSegments, GeneratorError>> prepare_pipeline_set(
    std::optional<std::uint64_t> offset, const PipelineTable& table, const DramStackSizes& dram_stack_sizes,
    const HfConfig& hf_config, const llm_common::GeneratorConfig& config, BackendForm& form);

}  // namespace generator
