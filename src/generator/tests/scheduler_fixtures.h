// Test support: decoder pipelines of the four input layouts, host buffers for their inputs,
// and requests with their reply slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "generator/scheduler/request.h"
#include "generator/tests/prepared_model_fixtures.h"

namespace generator::test {

// Last extent of the logits of each decoder pipeline below. toy_token reduces its hash modulo this
// value, so the tokens it gives lie in 0 to 15 and index a logits row directly.
inline constexpr std::uint64_t kVocab = 16;

// The prompt tokens form a single row of `width` whatever `batch` is; `batch` sizes only the two
// location inputs and the logits, which have one position per batch row. The order of the inputs
// matters: toy_pass finds the ids at 0, the mask at 1 and the key locations second from the end.
// The closing `true` marks the pipeline as a prefill.
inline PipelineInfo prefill_pipeline(PipelineId id, std::uint64_t batch, std::uint64_t width) {
  PipelineInfo p = pipeline_of(id,
                               {{"input_ids", {1, width}, DType::I32},
                                {"causal_mask", {1, width, width}, DType::Bool},
                                {"position_ids", {1, width}, DType::I32},
                                {"new_key_location", {batch, width}, DType::I32},
                                {"new_value_location", {batch, width}, DType::I32}},
                               {{"logits", {batch, 1, kVocab}, DType::F32}}, true);
  // A prefill reads no cached tokens, so the cache size in the bucket is 0.
  p.bucket = {batch, width, 0};
  return p;
}

// One fed token per row, so `attention` counts the cached places plus one and must be at least 1,
// or the unsigned subtraction wraps. With batch 4 and attention 65, each past index input holds 4
// * 64 = 256 entries, row after row. `kv` goes into the bucket alone, and toy_pass steps through
// the past indices by it, so callers pass attention - 1.
inline PipelineInfo decode_pipeline(PipelineId id, std::uint64_t batch, std::uint64_t attention, std::uint64_t kv) {
  PipelineInfo p = pipeline_of(id,
                               {{"input_ids", {batch, 1}, DType::I32},
                                {"attention_mask", {batch, attention}, DType::Bool},
                                {"position_ids", {batch, 1}, DType::I32},
                                {"past_valid_key_indices", {batch * (attention - 1)}, DType::I32},
                                {"past_valid_value_indices", {batch * (attention - 1)}, DType::I32},
                                {"new_key_location", {batch, 1}, DType::I32},
                                {"new_value_location", {batch, 1}, DType::I32}},
                               {{"logits", {batch, 1, kVocab}, DType::F32}});
  p.bucket = {batch, attention, kv};
  return p;
}

// The rows of a beam group share one list of prompt indices, while each row has its own list of
// decode indices. With batch 4, nbeam 2, attention 10 and max_tokens 4 there are 2 groups, 2 * 6
// prompt indices and 4 * 3 decode indices; a mask row is then 6 prompt places, 3 decode places and
// the fed token. max_tokens must lie between 1 and attention.
inline PipelineInfo beam_decode_pipeline(PipelineId id, std::uint64_t batch, std::uint64_t attention,
                                         std::uint64_t max_tokens, std::uint64_t nbeam) {
  // `nbeam` must be nonzero and divide `batch`; a remainder would be dropped and leave rows
  // without a group.
  const std::uint64_t groups = batch / nbeam;
  PipelineInfo p = pipeline_of(id,
                               {{"input_ids", {batch, 1}, DType::I32},
                                {"attention_mask", {batch, attention}, DType::Bool},
                                {"position_ids", {batch, 1}, DType::I32},
                                {"past_valid_key_prompt_indices", {groups * (attention - max_tokens)}, DType::I32},
                                {"past_valid_key_decode_indices", {batch * (max_tokens - 1)}, DType::I32},
                                {"past_valid_value_prompt_indices", {groups * (attention - max_tokens)}, DType::I32},
                                {"past_valid_value_decode_indices", {batch * (max_tokens - 1)}, DType::I32},
                                {"new_key_location", {batch, 1}, DType::I32},
                                {"new_value_location", {batch, 1}, DType::I32}},
                               {{"logits", {batch, 1, kVocab}, DType::F32}});
  // The cached places are (attention - max_tokens) + (max_tokens - 1), which is attention - 1.
  p.bucket = {batch, attention, attention - 1};
  return p;
}

// Several tokens are fed per row, so the mask gains an axis: each fed token has its own line over
// the cache and the fed tokens. With batch 4, tokens 4 and cache 64 the mask is 4 x 4 x 68, and
// the logits cover all 4 fed positions, which verifying draft candidates needs.
inline PipelineInfo target_decode_pipeline(PipelineId id, std::uint64_t batch, std::uint64_t tokens,
                                           std::uint64_t cache) {
  PipelineInfo p = pipeline_of(id,
                               {{"input_ids", {batch, tokens}, DType::I32},
                                {"attention_mask", {batch, tokens, cache + tokens}, DType::Bool},
                                {"position_ids", {batch, tokens}, DType::I32},
                                {"past_valid_key_indices", {batch * cache}, DType::I32},
                                {"past_valid_value_indices", {batch * cache}, DType::I32},
                                {"new_key_location", {batch, tokens}, DType::I32},
                                {"new_value_location", {batch, tokens}, DType::I32}},
                               {{"logits", {batch, tokens, kVocab}, DType::F32}});
  p.bucket = {batch, cache + tokens, cache};
  return p;
}

// An encoder pipeline of `batch` rows of `width` tokens whose output has `hidden` values per
// token.
inline PipelineInfo bert_pipeline(PipelineId id, std::uint64_t batch, std::uint64_t width, std::uint64_t hidden = 2,
                                  bool is_prefill = true) {
  // The output is still named logits, but its last extent is `hidden` instead of kVocab. Each row
  // has its own square mask, unlike the single one of prefill_pipeline.
  PipelineInfo p = pipeline_of(id,
                               {{"input_ids", {batch, width}, DType::I32},
                                {"token_type_ids", {batch, width}, DType::I32},
                                {"attention_mask", {batch, width, width}, DType::Bool},
                                {"position_ids", {batch, width}, DType::I32}},
                               {{"logits", {batch, width, hidden}, DType::F32}}, is_prefill);
  p.bucket = {batch, width, 0};
  return p;
}

// Zeroed host buffers for the pipeline's inputs, in the order of its names.
inline std::vector<UntypedShapedTensor> input_buffers(const PipelineInfo& pipeline) {
  // The metadata is looked up by name, so the order comes from input_names alone; toy_pass reads
  // the buffers by position and depends on it.
  std::vector<UntypedShapedTensor> tensors;
  for (const std::string& name : pipeline.input_names) {
    const llm_common::TensorMetadata& meta = pipeline.metadata.tensors.inputs.at(name);
    // Starting from 1 makes an empty shape one element; an extent of 0 makes the length 0.
    std::uint64_t len = 1;
    for (const std::uint64_t extent : meta.shape) len *= extent;
    tensors.push_back({meta.shape, 0, {}, *sprinter::Buffer::allocate(meta.dtype, len, sprinter::Device::host())});
  }
  return tensors;
}

// The id also sets the wall time, so samples with growing ids have growing times and a test can
// order them by id.
inline SampleMetadata sample(SampleId id, std::uint64_t max_tokens = 8, std::int32_t best_of = 1) {
  SamplingParams params;
  params.max_tokens = max_tokens;
  params.best_of = best_of;
  return {id, WallTime{static_cast<std::int64_t>(id), 0}, params};
}

inline I32Matrix row(std::vector<std::int32_t> values) {
  // The size is read before the move, because the vector can no longer be asked for it afterwards.
  const std::uint64_t n = values.size();
  return I32Matrix(1, n, std::move(values));
}

inline PendingRequest<Prefill> prefill_request(SampleId id, std::vector<std::int32_t> prompt,
                                               std::uint64_t max_tokens = 8) {
  return make_request(sample(id, max_tokens), RequestMetadata{}, Prefill{row(std::move(prompt))});
}

// `next` holds the tokens to feed and `kv` the cache indices. A `shared` of 0 means that no prompt
// length is declared as shared.
inline PendingRequest<Decode> decode_request(SampleId id, I32Matrix next, I32Matrix kv, std::uint64_t shared = 0,
                                             std::uint64_t max_tokens = 8) {
  return make_request(sample(id, max_tokens), RequestMetadata{}, Decode{std::move(next), std::move(kv), shared});
}

}  // namespace generator::test
