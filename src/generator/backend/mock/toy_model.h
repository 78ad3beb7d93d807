// The mock's toy model: a decoder whose logits can be checked. It keeps a host KV store of token
// slots (one per device group, shared by the group's pipelines) and writes each fed token at its
// `new_key_location`. The logits row of a fed token at position p are W[h mod R, p], where h is
// the 64-bit FNV-1a hash (over 32-bit little-endian tokens) of the tokens the row sees: the
// cached tokens read back through the past KV indices where the attention mask is true, the
// tokens fed before it that the mask shows (by position), then the token itself. A wrong block id, index
// order, mask or trim thus changes the tokens. tests/python/llm_toy_model.py is its twin.
//
// Inputs are found by their pipeline names: input_ids, position_ids, new_key_location, and the
// mask with the past indices of the pipeline's kind: causal_mask [B, S, S] (prefill, no past),
// attention_mask [B, A] with past_valid_key_indices [B, A - 1] (decode; the last column is the
// token's own), attention_mask [B, T, W] with past_valid_key_indices [B, C] (columns C.. of the
// mask are the fed tokens), or attention_mask [B, A] with past_valid_key_prompt_indices
// [G, A - M] (shared by the B / G rows of a group) and past_valid_key_decode_indices [B, M - 1].
// A fed token is real when the mask shows it to itself; padding gives a zero row and no write.
// An output of as many positions per row as input_ids has columns maps them one to one;
// fewer positions take the row's last real tokens by position (a prefill holds its prompt reversed).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "generator/backend/segment.h"
#include "generator/generator_error.h"

namespace generator {

struct ToyWeights {
  std::vector<float> values;
  std::uint64_t rows = 0;
  std::uint64_t positions = 0;
  std::uint64_t vocab = 0;

  // The tensor `W` of the file; InvalidConfiguration when it is missing or not f32 of rank 3.
  static base::Result<std::shared_ptr<const ToyWeights>, GeneratorError> load(const std::string& path);
};

class ToyKvStore {
 public:
  explicit ToyKvStore(std::uint64_t slots) : tokens_(slots, -1) {}
  std::mutex& mutex() { return mutex_; }
  // Under the mutex.
  std::vector<std::int32_t>& tokens() { return tokens_; }

 private:
  std::mutex mutex_;
  std::vector<std::int32_t> tokens_;
};

// The positions of the toy model's inputs among the segment's input bindings.
struct ToyInputs {
  std::size_t input_ids = 0;
  std::size_t position_ids = 0;
  std::size_t new_key_location = 0;
  std::size_t mask = 0;
  std::optional<std::size_t> past;
  std::optional<std::size_t> past_prompt;
  std::optional<std::size_t> past_decode;

  // InvalidConfiguration naming the first input the segment lacks.
  static base::Result<ToyInputs, GeneratorError> find(std::span<const TensorBinding> inputs);
};

// One run: every output row written from the weights, then the fed tokens stored.
void run_toy_model(const ToyWeights& weights, ToyKvStore& store, const ToyInputs& where,
                   std::span<const sprinter::Buffer> inputs, const SegmentTensors& segment,
                   std::span<const sprinter::Buffer> outputs);

}  // namespace generator
