// The tensors the model's forward pass reads, one record per kind of pipeline: each field's
// name is the exact tensor name looked for, its type the element type and rank of its view.
#pragma once

#include <cstdint>
#include <variant>

#include "generator/tensor/shaped_tensor.h"

namespace generator {

using TokenTensor = ShapedTensor<std::int32_t, 2>;
using IndexTensor = ShapedTensor<std::int32_t, 1>;
using Mask2d = ShapedTensor<bool, 2>;
using Mask3d = ShapedTensor<bool, 3>;
using LogitsTensor = ShapedTensor<float, 3>;

struct BertInputs {
  TokenTensor input_ids;
  TokenTensor token_type_ids;
  Mask3d attention_mask;
  TokenTensor position_ids;
};

struct PrefillInputs {
  TokenTensor input_ids;
  Mask3d causal_mask;
  TokenTensor position_ids;
  TokenTensor new_key_location;
  TokenTensor new_value_location;
};

// Decode inputs of a plain decoder (a two-dimensional mask) and of a speculative target (a
// three-dimensional one, a row per drafted token).
template <class Mask>
struct DecodeInputsOf {
  TokenTensor input_ids;
  Mask attention_mask;
  TokenTensor position_ids;
  IndexTensor past_valid_key_indices;
  IndexTensor past_valid_value_indices;
  TokenTensor new_key_location;
  TokenTensor new_value_location;
};
using DecodeInputs = DecodeInputsOf<Mask2d>;
using TargetDecodeInputs = DecodeInputsOf<Mask3d>;

// Decode inputs of beam search, whose beams share the prompt's KV-cache indices.
struct BeamDecodeInputs {
  TokenTensor input_ids;
  Mask2d attention_mask;
  TokenTensor position_ids;
  IndexTensor past_valid_key_prompt_indices;
  IndexTensor past_valid_key_decode_indices;
  IndexTensor past_valid_value_prompt_indices;
  IndexTensor past_valid_value_decode_indices;
  TokenTensor new_key_location;
  TokenTensor new_value_location;
};

// The inputs of a decoder pipeline, by the kind its interface recorded for it.
using InputViews = std::variant<PrefillInputs, DecodeInputs, TargetDecodeInputs, BeamDecodeInputs>;

}  // namespace generator
