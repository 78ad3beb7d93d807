#include <gtest/gtest.h>

#include <string>

#include "llm-common/artifact_deser_data.h"

namespace llm_common {
namespace {

// A small artifact as a person writes it: spaces and line breaks, keys out of order, an
// unknown key, a record in array form, optional fields left out.
constexpr std::string_view kSpacedArtifact = R"({
  "version": {"minor": 1, "major": 0},
  "comment": "dropped",
  "metadata": {"artifact_id": "id", "name": "tiny", "timestamp": 1700000000,
               "velmora_llm_version": "1.0", "velmora_compiler_version": "2.0"},
  "model": {
    "generator_config": {"position_id_pad": 1, "buckets": [[1, 128, 0]], "model_qname": "m.M"},
    "hf_config": {"vocab_size": 32000, "architectures": ["LlamaForCausalLM"], "eps": 1e-6},
    "model_metadata": {"pretrained_id": "p", "hf_configs": null,
      "llm_config": {"optimization_config": {"attention_type": "PAGED_ATTENTION", "optimize_rope": true,
        "optimize_packed": false, "decompose_layernorm": false, "optimize_velmora": true,
        "use_unsplit_packed": false, "compact_causal_mask": false, "use_mrvt_gelu": false,
        "causal_mask_free_decoding": false, "kv_cache_sharing_across_beams": false,
        "inbound_beamsearch_softmax": false, "calculate_logit_only_for_last_token": true,
        "optimized_for_speculative_decoding": false}}},
    "model_rewriting_config": [true, false, true, 4, false, true],
    "parallel_config": {"tensor_parallel_size": 4, "pipeline_parallel_size": 1},
    "pipelines": [],
    "pipeline_metadata_list": [{"output_logits_size": null}]
  }
})";

TEST(ArtifactDeserData, GivesTheCompactNormalFormWhichReadsBackToItself) {
  const auto first = artifact_deser_data(kSpacedArtifact);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            R"({"metadata":{"artifact_id":"id","name":"tiny","timestamp":1700000000,"velmora_llm_version":"1.0",)"
            R"("velmora_compiler_version":"2.0"},"model":{"generator_config":{"position_id_pad":1,"buckets":)"
            R"([{"batch_size":1,"attention_size":128,"kv_cache_size":0}],"model_qname":"m.M",)"
            R"("paged_attention_config":null,"packing_type":null,"kv_cache_sharing_across_beams_config":null,)"
            R"("num_speculative_tokens":null,"unpadded_vocab_size":null},"hf_config":{"architectures":)"
            R"(["LlamaForCausalLM"],"eps":1e-6,"vocab_size":32000},"model_metadata":{"pretrained_id":"p",)"
            R"("task_type":null,"llm_config":{"optimization_config":{"attention_type":"PAGED_ATTENTION",)"
            R"("optimize_rope":true,"optimize_packed":false,"decompose_layernorm":false,"optimize_velmora":true,)"
            R"("use_unsplit_packed":false,"compact_causal_mask":false,"use_mrvt_gelu":false,)"
            R"("causal_mask_free_decoding":false,"kv_cache_sharing_across_beams":false,)"
            R"("inbound_beamsearch_softmax":false,"calculate_logit_only_for_last_token":true,)"
            R"("optimized_for_speculative_decoding":false},"quantization_config":null},"hf_configs":null,)"
            R"("model_weight_path":null,"trust_remote_code":null,"allow_bfloat16_cast_with_mcp":null,)"
            R"("auto_bfloat16_cast":null},"model_rewriting_config":{"do_decompositions_for_model_rewrite":true,)"
            R"("use_blockwise_compile":false,"embedding_layer_as_single_block":true,"num_blocks_per_supertask":4,)"
            R"("embed_all_constants_into_graph":false,"optimize_logit_shape":true},"parallel_config":)"
            R"({"tensor_parallel_size":4,"pipeline_parallel_size":1},"pipelines":[],"pipeline_metadata_list":)"
            R"([{"output_logits_size":null}],"max_prompt_len":null},"speculative_model":null,"version":)"
            R"({"major":0,"minor":1}})");
  EXPECT_EQ(artifact_deser_data(*first), first);
}

TEST(ArtifactDeserData, FailuresHaveTheirFixedMessages) {
  const std::string nested(128, '[');
  const std::string not_json[] = {"", "{", "{} x", nested + std::string(128, ']')};
  for (const std::string& text : not_json) {
    const auto result = artifact_deser_data(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(message(result.error()), "String is not in json format`");
  }
  std::string without_minor(kSpacedArtifact);
  without_minor.replace(without_minor.find(R"("minor": 1, )"), 12, "");
  const std::string invalid[] = {"{}",         "[]", "null", "42", std::string(127, '[') + std::string(127, ']'),
                                 without_minor};
  for (const std::string& text : invalid) {
    const auto result = artifact_deser_data(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(message(result.error()), "Invalid artifact data is encountered for `ArtifactDeser`");
  }
  EXPECT_EQ(message(ArtifactDeserFailure::NotWritable), "Failed to serialize artifact into string");
}

}  // namespace
}  // namespace llm_common
