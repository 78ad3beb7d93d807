/*
 * Checks artifact_deser_data, which turns the text of an artifact into its compact normal form or
 * a failure. A small artifact is compared with its full expected text. The same artifact, given a
 * generated pipeline and then altered in one place at a time, must agree with reading it into
 * ArtifactDeser and writing that record back. The last test fixes the message of each failure.
 * Texts are altered by searching for exact substrings, so the spacing inside the raw strings
 * matters to the tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm-common/artifact_deser_data.h"
#include "llm-common/tests/artifact_test_support.h"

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

// The expected text shows each rule at work: fields in declaration order, the unknown "comment"
// dropped, omitted optionals written as null, and the bucket [1, 128, 0] turned into an object.
// Inside hf_config the keys are sorted, while 1e-6 keeps its spelling.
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
  // Normalising a second time must change nothing, so the normal form can be compared as text.
  EXPECT_EQ(artifact_deser_data(*first), first);
}

// kSpacedArtifact with one pipeline whose every map holds many entries.
std::string artifact_with_pipeline() {
  std::string devices, tensors, supertasks, blobs, inputs, slices;
  for (int i = 0; i < 30; ++i) {
    const std::string_view comma = i == 0 ? "" : ", ";
    devices += fmt::format(R"({}"d{}": "npu:{}")", comma, i, i);
    // Entry 3 has shape [2, 3] and placements [[0, 2], [0, 3]]. Every third entry names "f2",
    // which is not among the param_files below; it still reads, because nothing is checked across
    // records.
    tensors += fmt::format(R"({}"w{}": {{"shape": [2, {}], "dtype": "bf16", "value": {{"param_file": "f{}",)"
                           R"( "name": "w{}", "name_in_graph": "a{}", "placements": [[0, 2], [0, {}]]}}}})",
                           comma, i, i, i % 3, i, i, i);
    // The array form gives all nine fields of SuperTaskDeser by position, so group and data need
    // an explicit null. The metadata keys are written out of order, "k" before "j", to exercise
    // the ordering of maps.
    supertasks += fmt::format(R"({}"s{}": ["edf", ["w{}"], [], "d0", null, {}, {{"k{}": "v", "j": "u"}}, null,)"
                              R"( "b{}"])",
                              comma, i, i, i, i, i % 4);
    blobs += fmt::format(R"({}"b{}": null)", comma, i);
    inputs += fmt::format(R"({}"x{}": {{"idx": {}, "shape": [1, 8], "dtype": "int"}})", comma, i, i);
    // Also in array form: placements, origin, dtype and device, in the order of
    // TensorSliceMetadata.
    slices += fmt::format(R"({}"x{}": [[[0, 1]], "x{}", "f32", "d{}"])", comma, i, i, i % 2);
  }
  // Doubled braces are literal braces to fmt, and each {} takes one of the entry lists built
  // above.
  const std::string pipeline = fmt::format(
      R"({{"name": "p", "version": "0.1.0", "devices": {{{}}}, "tensors": {{{}}}, "supertasks": {{{}}},)"
      R"( "metadata": {{"tensors": {{"inputs": {{{}}}, "outputs": {{}}}}, "tensor_slices": {{"inputs": {{{}}},)"
      R"( "outputs": {{}}}}}}, "blobs": {{{}}}, "param_files": {{"f0": {{"path": "a", "format": "safetensors"}},)"
      R"( "f1": {{"path": "b", "format": "torchsave"}}}}, "device_constraints": [null]}})",
      devices, tensors, supertasks, inputs, slices, blobs);
  std::string text(kSpacedArtifact);
  // 15 is the length of "pipelines": [] with its quotes and space, so the empty list is replaced
  // whole. If the text were not found, replace would throw.
  text.replace(text.find(R"("pipelines": [])"), 15, "\"pipelines\": [" + pipeline + "]");
  return text;
}

// The normal form is what writing the record read from the text gives, maps in the same order,
// and it fails exactly where reading fails.
TEST(ArtifactDeserData, IsTheWrittenRecordAndFailsWhereReadingFails) {
  const std::string artifact = artifact_with_pipeline();
  // Changes only the first match: replacing "edf" alters supertask s0 and leaves the other 29. A
  // pattern that is not found fails the test but returns the text unchanged, so the remaining
  // variants still run.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = artifact;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // No variant states its expected outcome, because the loop takes it from read_and_write. Some
  // must fail: cutting "d0" leaves a slice with three of its four elements, and dropping "version"
  // leaves out a required field. Others give another accepted form, such as {"torchsave": null}
  // for an enumeration.
  const std::string variants[] = {
      artifact,
      replaced(R"("edf")", R"("sent")"),
      replaced(R"("bf16")", R"(7)"),
      replaced(R"("int")", R"("uint8")"),
      replaced(R"("int")", R"("u9")"),
      replaced(R"("idx": 0)", R"("idx": -1)"),
      replaced(R"([null])", R"([null, 0])"),
      replaced(R"("f32", "d0"])", R"("f32"])"),
      replaced(R"("f32", "d0"])", R"("f32", "d0", null])"),
      replaced(R"("version": "0.1.0", )", ""),
      replaced(R"("k0": "v")", R"("k0": 5)"),
      replaced(R"([0, 2], [0, 0])", R"([0, 2, 3], [0, 0])"),
      replaced(R"("safetensors")", R"({"torchsave": null})"),
      replaced(R"("safetensors")", R"({"torchsave": 1})"),
      replaced(R"("name": "p")", R"("name": "p", "unknown": {"x": [1]}, "name": "q")"),
      replaced(R"("eps": 1e-6)", R"("eps": [1e400])"),
      replaced(R"("pipeline_metadata_list": [{"output_logits_size": null}])",
               R"("pipeline_metadata_list": [[7]], "max_prompt_len": 4096)"),
      replaced(R"("timestamp": 1700000000)", R"("timestamp": 1.0)"),
      replaced(R"("generator_config": {"position_id_pad": 1, )", R"("generator_config": {)"),
  };
  for (const std::string& text : variants) {
    // One string carries either outcome, told apart by its prefix. A written record begins with a
    // brace, so it cannot be taken for an error.
    const std::string written = testing::read_and_write<ArtifactDeser>(text);
    const auto normal = artifact_deser_data(text);
    if (written.starts_with("parse error")) {
      EXPECT_FALSE(normal) << text;
    } else if (written.starts_with("error: ")) {
      // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
      ASSERT_FALSE(normal) << written;
      EXPECT_EQ(normal.error(), ArtifactDeserFailure::InvalidArtifact);
    } else {
      ASSERT_TRUE(normal) << text;
      // Compares whole texts, so a map written in a different order fails too.
      EXPECT_EQ(*normal, written);
      EXPECT_EQ(artifact_deser_data(*normal), normal);
    }
  }
  // The loop only checks that both ways agree, which would also hold if the base artifact failed
  // in both. This makes sure that it is accepted, so that a failing variant fails through its own
  // change.
  EXPECT_TRUE(artifact_deser_data(artifact));
}

TEST(ArtifactDeserData, FailuresHaveTheirFixedMessages) {
  // 128 nested arrays count as not JSON, while the 127 in the second list parse and fail only as
  // an artifact. The two lists together pin the depth limit of the parser.
  const std::string nested(128, '[');
  const std::string not_json[] = {"", "{", "{} x", nested + std::string(128, ']')};
  for (const std::string& text : not_json) {
    const auto result = artifact_deser_data(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(message(result.error()), "String is not in json format`");
  }
  std::string without_minor(kSpacedArtifact);
  // 12 is the length of "minor": 1 with its quotes and the comma and space after it, so the
  // version object stays valid JSON but lacks a required field.
  without_minor.replace(without_minor.find(R"("minor": 1, )"), 12, "");
  // Each of these parses but does not fit the record: {} lacks its required fields, [] is an array
  // form with no elements, and null and 42 are neither array nor object.
  const std::string invalid[] = {"{}",         "[]", "null", "42", std::string(127, '[') + std::string(127, ']'),
                                 without_minor};
  for (const std::string& text : invalid) {
    const auto result = artifact_deser_data(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(message(result.error()), "Invalid artifact data is encountered for `ArtifactDeser`");
  }
  // Taken from the failure value itself: writing fails only for a path that is not valid UTF-8,
  // and no text in this test holds one.
  EXPECT_EQ(message(ArtifactDeserFailure::NotWritable), "Failed to serialize artifact into string");
}

}  // namespace
}  // namespace llm_common
