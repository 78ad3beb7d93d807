// How a compiled model was built: its attention scheme and graph optimisations, the data types
// of its quantisation, its split across devices and the rewriting of its graph into blocks.
// Settings only: nothing here interprets them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/reflect.h"

namespace llm_common {

VL_ENUM_CLASS(AttentionType, uint8_t, Vanilla, PagedAttention, PreallocationConcat)
constexpr std::array<std::string_view, 3> artifact_spellings(const AttentionType*) {
  // Must follow the order of the enumerators, since reading and writing both go by position:
  // "PAGED_ATTENTION" at 1 stands for PagedAttention. A new enumerator needs its string at the
  // same place.
  return {"VANILLA", "PAGED_ATTENTION", "PREALLOCATION_CONCAT"};
}

VL_ENUM_CLASS(QDtype, uint8_t, Int4, Int8, Fp8, Bf16)
constexpr std::array<std::string_view, 4> artifact_spellings(const QDtype*) { return {"int4", "int8", "fp8", "bf16"}; }

// No field is optional, so an artifact in object form must name all thirteen. The initialisers do
// not stand in for a missing one.
struct OptimizationConfig {
  AttentionType attention_type = AttentionType::Vanilla;
  bool optimize_rope = false;
  bool optimize_packed = false;
  bool decompose_layernorm = false;
  bool optimize_velmora = false;
  bool use_unsplit_packed = false;
  bool compact_causal_mask = false;
  bool use_mrvt_gelu = false;
  bool causal_mask_free_decoding = false;
  bool kv_cache_sharing_across_beams = false;
  bool inbound_beamsearch_softmax = false;
  bool calculate_logit_only_for_last_token = false;
  bool optimized_for_speculative_decoding = false;
};
// The order listed here is the order of the array form and of the written keys.
VL_RECORD(OptimizationConfig, "OptimizationConfig", attention_type, optimize_rope, optimize_packed, decompose_layernorm,
          optimize_velmora, use_unsplit_packed, compact_causal_mask, use_mrvt_gelu, causal_mask_free_decoding,
          kv_cache_sharing_across_beams, inbound_beamsearch_softmax, calculate_logit_only_for_last_token,
          optimized_for_speculative_decoding)

struct QuantizationConfig {
  QDtype weight = QDtype::Int4;
  QDtype activation = QDtype::Int4;
  // Absent and null both read as empty, and both are written as null.
  std::optional<QDtype> kv_cache;
  bool use_mcp = false;
};
VL_RECORD(QuantizationConfig, "QuantizationConfig", weight, activation, kv_cache, use_mcp)

struct LLMConfig {
  OptimizationConfig optimization_config;
  std::optional<QuantizationConfig> quantization_config;
};
VL_RECORD(LLMConfig, "LLMConfig", optimization_config, quantization_config)

struct ParallelConfig {
  // Zero is only the value before a read, as both fields are required.
  std::uint64_t tensor_parallel_size = 0;
  std::uint64_t pipeline_parallel_size = 0;
};
VL_RECORD(ParallelConfig, "ParallelConfig", tensor_parallel_size, pipeline_parallel_size)

struct ModelRewritingConfig {
  bool do_decompositions_for_model_rewrite = false;
  bool use_blockwise_compile = false;
  bool embedding_layer_as_single_block = false;
  std::uint64_t num_blocks_per_supertask = 0;
  bool embed_all_constants_into_graph = false;
  bool optimize_logit_shape = false;
};
// In the array form [true, false, true, 4, false, true], the fourth element is
// num_blocks_per_supertask. Swapping two bool fields would still read such an array, but with
// their meanings exchanged.
VL_RECORD(ModelRewritingConfig, "ModelRewritingConfig", do_decompositions_for_model_rewrite, use_blockwise_compile,
          embedding_layer_as_single_block, num_blocks_per_supertask, embed_all_constants_into_graph,
          optimize_logit_shape)

}  // namespace llm_common
