// The compiled shape a pipeline serves, parsed from its name: "<model>-kv<kv>-b<batch>-attn<attn>"
// or "<model>-<any>-b<batch>-attn<attn>-<prefill|decode>" (tokens split on every "-"; the batch
// token's first byte and the attention token's first four are skipped unchecked; numbers are
// decimal, an optional "+", within 64 bits). Names come from model files, so every malformed
// one is a BadPipelineName carrying the field or the missing part: "batch_size",
// "phase is missing", ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/reflect.h"
#include "base/result.h"
#include "generator/backend_error.h"

namespace generator {

VL_ENUM_CLASS(Phase, uint8_t, Prefill, Decode)

// "prefill" or "decode" in any case; BadPipelineName "phase" otherwise.
base::Result<Phase, BadPipelineError> parse_phase(std::string_view token);

struct PipelineDesc {
  std::string pipeline_name;
  std::string model_name;
  Phase phase = Phase::Prefill;
  std::uint64_t batch_size = 0;
  std::uint64_t attn_size = 0;
  // 0 for a prefill pipeline; never above `attn_size`.
  std::uint64_t kv_cache_size = 0;

  // Also refuses a decode name of the phase-word form with attention size 0 and a KV-cache
  // size above the attention size ("kv_cache_size").
  static base::Result<PipelineDesc, BadPipelineError> parse(std::string_view name);
  // "Prefill [<batch>, <attn>]" or "Decode [...]": a decode pipeline whose attention size
  // exceeds its KV-cache size by 256 or more is labelled a prefill.
  std::string label() const;

  friend bool operator==(const PipelineDesc&, const PipelineDesc&) = default;
};
VL_RECORD(PipelineDesc, "PipelineDesc", pipeline_name, model_name, phase, batch_size, attn_size, kv_cache_size)

}  // namespace generator
